// Command-line options: any argument list gets the outcome, values, leftover arguments and output
// that a model of Go's flag package (written from its documented rules) predicts for the app's six
// text options. Input: the arguments, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "host/flags.hpp"

namespace {

using namespace tellwyn;

// What a run of the parser should produce. After an error or help, rest stays empty and values may
// hold options read before the stop; the target compares neither in those cases.
struct Model {
  host::ParseOutcome outcome = host::ParseOutcome::kOk;
  std::string complaint;
  std::map<std::string, std::string> values;
  std::vector<std::string> rest;
};

const std::vector<std::string_view> kNames = {"socket", "manifest", "addr",
                                              "db",     "identity", "cap-state"};

bool defined(std::string_view name) {
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// Walks the arguments once from the left and stops at the first non-option, at "--", or at the
// first error or help request, so an earlier fault hides later ones.
Model predict(const std::vector<std::string>& args) {
  Model m;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" ends the options and stays in rest, whereas "--" below is
    // skipped first and does not.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes mean the same, so "-db" and "--db" both give "db"; "---db" leaves "-db",
    // which is refused as bad syntax.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      m.outcome = host::ParseOutcome::kError;
      m.complaint = "bad flag syntax: " + a;
      return m;
    }
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-db=a=b" gives db the value "a=b", and "-db=" counts as an
    // explicit empty value, so the next argument is not consumed.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (!defined(name)) {
      if (name == "h" || name == "help") {
        m.outcome = host::ParseOutcome::kHelp;
      } else {
        m.outcome = host::ParseOutcome::kError;
        m.complaint = "flag provided but not defined: -" + name;
      }
      return m;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        m.outcome = host::ParseOutcome::kError;
        m.complaint = "flag needs an argument: -" + name;
        return m;
      }
      // The next argument is taken whatever it looks like: in "-addr -db", "-db" becomes the value
      // of addr.
      value = args[++i];
    }
    // A repeated option overwrites its earlier value, so the last one wins.
    m.values[name] = value;
  }
  m.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return m;
}

std::string listing(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  host::AppOptions opts;
  // The map puts the options in name order, whatever order AppFlags lists them in.
  std::map<std::string_view, std::string_view> usage;
  for (const auto& f : host::AppFlags(opts)) usage[f.name] = f.usage;
  for (const auto& [name, text] : usage) {
    out += "  -" + std::string(name) + " string\n    \t" + std::string(text) + "\n";
  }
  return out;
}

std::string valueOf(const host::AppOptions& o, std::string_view name) {
  if (name == "socket") return o.socket;
  if (name == "manifest") return o.manifest;
  if (name == "addr") return o.addr;
  if (name == "db") return o.db;
  if (name == "identity") return o.identity;
  return o.capState;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!in.empty()) {
    // A trailing NUL yields a final empty argument: "a\0" becomes "a" and "", while empty input
    // gives no arguments at all.
    for (;;) {
      const auto nul = in.find('\0');
      args.emplace_back(in.substr(0, nul));
      if (nul == std::string_view::npos) break;
      in.remove_prefix(nul + 1);
    }
  }
  const std::string program = args.size() % 2 ? "/usr/lib/karvo/tellwyn-app" : "tellwyn-app";

  // ParseFlags is handed only flags, yet the results are read from opts, so opts must stay alive
  // and in place until the last check.
  host::AppOptions opts;
  const auto flags = host::AppFlags(opts);
  FUZZ_CHECK(flags.size() == kNames.size(), "the app has six options");
  const host::ParseResult got = host::ParseFlags(program, flags, args);
  const Model want = predict(args);
  const std::string usage = listing(program);
  FUZZ_CHECK(host::UsageListing(program, flags) == usage, host::UsageListing(program, flags));

  FUZZ_CHECK(got.outcome == want.outcome, got.output);
  switch (want.outcome) {
    case host::ParseOutcome::kHelp:
      FUZZ_CHECK(got.output == usage, got.output);
      return 0;
    case host::ParseOutcome::kError:
      FUZZ_CHECK(got.output == want.complaint + "\n" + usage, got.output);
      return 0;
    case host::ParseOutcome::kOk:
      break;
  }
  FUZZ_CHECK(got.output.empty(), got.output);
  FUZZ_CHECK(got.rest == want.rest, "leftover arguments differ");
  for (auto name : kNames) {
    auto it = want.values.find(std::string(name));
    // An option that was not given must still be empty.
    FUZZ_CHECK(valueOf(opts, name) == (it == want.values.end() ? "" : it->second),
               valueOf(opts, name));
  }
  return 0;
}
