// Test helpers shared by the sandbox's tests: a signing caller, and readers
// of answer members.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "backend/signer.hpp"
#include "jsonv.hpp"
#include "sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::sandbox::testing {

inline const std::string kBase(kDefaultBase);

using ::tellwyn::testing::TempDir;

// Field is a member of a JSON object as text: a string's value, else its JSON.
inline std::string Field(const std::string& body, std::string_view name) {
  auto doc = Parse(body);
  if (!doc || !doc->IsObject()) return "<not an object: " + body + ">";
  const Value* v = Find(*doc, name);
  if (!v) return "<missing " + std::string(name) + ">";
  if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
  return Write(*v);
}

// Caller is one identity with its own signer, as one tellwyn-app would have.
struct Caller {
  backend::Signer sign;
  explicit Caller(const std::string& identityPath) {
    auto s = backend::NewSigner(identityPath);
    EXPECT_TRUE(s.has_value()) << s.error().text;
    sign = *s;
  }
  // Request builds a request under the base path, signed over what it carries. route is the
  // path as sent: escapes in it are decoded for the signature, as the app signs.
  HttpRequest Request(const std::string& method, const std::string& route, std::string body = "",
                      std::map<std::string, std::string> query = {}) const {
    HttpRequest r{method, kBase + route, {}, std::move(query), std::move(body)};
    std::string decoded;
    for (std::size_t i = 0; i < r.path.size(); ++i) {
      if (r.path[i] == '%' && i + 2 < r.path.size()) {
        decoded += static_cast<char>(std::stoi(r.path.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += r.path[i];
      }
    }
    for (auto& [k, v] : sign(r.method, decoded, r.body)) r.headers[k] = v;
    return r;
  }
};

}  // namespace tellwyn::sandbox::testing
