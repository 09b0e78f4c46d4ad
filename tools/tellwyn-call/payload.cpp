/*
 * Builds the method name and JSON payload of a request from command line arguments. BuildPayload
 * first looks for a whole payload, which readWhole loads and checks but does not reformat. Failing
 * that, it splits each argument into a key and a raw JSON value and joins these into one object.
 * Errors come back as a Result whose text names the argument, key or file at fault.
 */
#include "payload.hpp"

#include <fstream>
#include <istream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace tellwyn::tools {
namespace {

using base::Fail;
using base::Result;

// "-" must be the entire item and '@' its first character, but a brace or bracket may follow
// blanks. The early return for blank or empty items also protects item[0] and item[i].
bool isWholePayload(std::string_view item) {
  std::size_t i = item.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  return item == "-" || item[0] == '@' || item[i] == '{' || item[i] == '[';
}

Result<std::string> readFile(const std::string& path, std::string_view purpose) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("cannot read " + std::string(purpose) + " file " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return std::move(s).str();
}

Result<std::string> readWhole(std::string_view item, std::istream& in) {
  std::string text;
  std::string what = "the payload";
  if (item == "-") {
    // Reads until the stream ends, so an interactive caller has to close the input.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    what = "the payload on standard input";
  } else if (item[0] == '@') {
    std::string path(item.substr(1));
    auto read = readFile(path, "the payload");
    if (!read) return Fail(read.error());
    text = std::move(*read);
    what = "the payload in " + path;
  } else {
    text = std::string(item);
  }
  // Refused here rather than by the app, which would only see a frame it cannot decode.
  if (auto st = json::Validate(text); !st) {
    return Fail(what + " is not valid JSON: " + st.error().text);
  }
  return text;
}

}  // namespace

std::string FullMethodName(std::string_view name) {
  if (name.starts_with("tellwyn.")) return std::string(name);
  // The number removed is the length of "tellwyn_", which leaves "get_agent" of
  // "tellwyn_get_agent".
  if (name.starts_with("tellwyn_")) name.remove_prefix(8);
  return "tellwyn." + std::string(name);
}

Result<std::string> BuildPayload(std::span<const std::string> items, std::istream& in) {
  if (items.empty()) return std::string();
  // The mix is refused before readWhole runs, so "a=1 -" fails without touching standard input.
  // Past this loop every item is meant as a member.
  for (const auto& item : items) {
    if (!isWholePayload(item)) continue;
    if (items.size() > 1) {
      return Fail("a whole payload (" + item +
                  ") cannot be combined with other arguments; use key=value and key:=json "
                  "arguments, or one JSON payload");
    }
    return readWhole(item, in);
  }

  // A vector keeps the order of first appearance, which becomes the order of the object.
  std::vector<std::pair<std::string, std::string>> members;  // key, raw JSON value
  for (const auto& item : items) {
    std::size_t eq = item.find('=');
    // Splitting at the first '=' lets values contain more of them. Refusing position 0 also makes
    // item[eq - 1] below valid.
    if (eq == std::string::npos || eq == 0 || (eq == 1 && item[0] == ':')) {
      return Fail("argument " + json::Quote(item) +
                  " is not key=value, key:=json, a JSON payload, @file or -");
    }
    std::string key, value;
    // In "limit:=10" the '=' is at 6 and the colon at 5, so the key is the first five characters
    // and the text is "10".
    const bool isJSON = item[eq - 1] == ':';
    key = item.substr(0, isJSON ? eq - 1 : eq);
    std::string text = item.substr(eq + 1);
    // httpie's forms: key=@file embeds the file as text, key:=@file as JSON.
    if (text.starts_with('@')) {
      auto read = readFile(text.substr(1), "the " + key + " value");
      if (!read) return Fail(read.error());
      text = std::move(*read);
    }
    if (isJSON) {
      // Checks the value and drops blanks outside strings, so a JSON file's final newline
      // disappears here, whereas a text file's is kept and escaped.
      auto compact = json::Compact(text);
      if (!compact) {
        return Fail("the value of " + key + ":= is not valid JSON: " + compact.error().text +
                    " (use " + key + "=... for a text)");
      }
      value = std::move(*compact);
    } else {
      value = json::Quote(text);
    }
    bool replaced = false;
    // Overwriting in place keeps the key's first position: a=1 b=2 a:=3 gives a as 3, then b.
    for (auto& m : members) {
      if (m.first == key) {
        m.second = value;
        replaced = true;
      }
    }
    if (!replaced) members.emplace_back(std::move(key), std::move(value));
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size above 1 means a member already follows the brace.
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace tellwyn::tools
