/*
 * Parses command-line options in the style of Go's flag package against a list of flags that point
 * at the caller's strings. scanFlags does the work for both entry points: it writes values
 * straight through those pointers and reports where the options stopped. ParseFlags scans once and
 * returns the remainder, while ParseFlagsInterspersed scans again after each plain argument.
 * Because values are stored as they are met, flags ahead of a bad one have already been changed
 * when an error comes back.
 */
#include "host/flags.hpp"

#include <algorithm>
#include <optional>

namespace tellwyn::host {

namespace {

// Returns a pointer into the caller's list, or null; if a name appears twice, the first entry
// wins.
const StringFlag* find(std::span<const StringFlag> flags, std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

ParseResult complain(std::string_view program, std::span<const StringFlag> flags,
                     std::string complaint) {
  ParseResult r;
  r.outcome = ParseOutcome::kError;
  // The text is built before complaint is moved from on the next line; the other order would lose
  // the message.
  r.output = complaint + '\n' + UsageListing(program, flags);
  r.complaint = std::move(complaint);
  return r;
}

}  // namespace

std::string UsageListing(std::string_view program, std::span<const StringFlag> flags) {
  // Sorting pointers gives a listing by name while the caller's flags keep their order.
  std::vector<const StringFlag*> sorted;
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const StringFlag* a, const StringFlag* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const auto* f : sorted) {
    out.append("  -").append(f->name).append(f->boolean ? "\n    \t" : " string\n    \t");
    // A usage text of several lines keeps its continuation lines under the first.
    for (char c : f->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    out += '\n';
  }
  return out;
}

namespace {

// parseBool accepts the spellings of Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Scan is where one run of options stopped: at args[next], after a consumed "--" if dashDash.
struct Scan {
  std::size_t next = 0;
  bool dashDash = false;
};

// scanFlags reads options from args[from] on; on kHelp or kError it fills `r` and returns nothing.
std::optional<Scan> scanFlags(std::string_view program, std::span<const StringFlag> flags,
                              std::span<const std::string> args, std::size_t from, ParseResult& r) {
  std::size_t i = from;
  while (i < args.size()) {
    const std::string& s = args[i];
    // "-" alone and anything not starting with a dash end the options.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is itself consumed
        return Scan{i + 1, true};
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects "---x" and "-=x". As a name cannot begin with "=", the search below may start at 1.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r = complain(program, flags, "bad flag syntax: " + s);
      return std::nullopt;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-addr=a=b" sets addr to "a=b". The value is copied out before
    // name is shortened, since it is cut from the same view.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    const StringFlag* flag = find(flags, name);
    if (flag == nullptr) {
      // Reached only when the list has no such flag, so a program can define its own "h" or
      // "help".
      if (name == "help" || name == "h") {
        r.outcome = ParseOutcome::kHelp;
        r.output = UsageListing(program, flags);
        return std::nullopt;
      }
      r = complain(program, flags, "flag provided but not defined: -" + std::string(name));
      return std::nullopt;
    }
    if (flag->boolean) {
      // A boolean takes a value only after "=". In "-x false" the flag becomes true and "false" is
      // left as the next argument.
      std::optional<bool> b = hasValue ? parseBool(value) : true;
      if (!b) {
        r = complain(
            program, flags,
            "invalid boolean value \"" + value + "\" for -" + std::string(name) + ": parse error");
        return std::nullopt;
      }
      *flag->value = *b ? "true" : "false";
      continue;
    }
    // The next argument is taken whatever it looks like, so "-addr -db" sets addr to "-db".
    // "-addr=" already has a value, the empty one, and takes nothing.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      r = complain(program, flags, "flag needs an argument: -" + std::string(name));
      return std::nullopt;
    }
    *flag->value = std::move(value);
  }
  return Scan{i, false};
}

}  // namespace

ParseResult ParseFlags(std::string_view program, std::span<const StringFlag> flags,
                       std::span<const std::string> args) {
  ParseResult r;
  auto scan = scanFlags(program, flags, args, 0, r);
  if (!scan) return r;
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(scan->next), args.end());
  return r;
}

ParseResult ParseFlagsInterspersed(std::string_view program, std::span<const StringFlag> flags,
                                   std::span<const std::string> args) {
  ParseResult r;
  std::size_t i = 0;
  while (i < args.size()) {
    // For "a -db y b" the first scan stops at once and a is kept, the second reads -db with y, and
    // b is kept last. On an error r is replaced whole, dropping the arguments gathered so far.
    auto scan = scanFlags(program, flags, args, i, r);
    if (!scan) return r;
    i = scan->next;
    if (scan->dashDash) {
      r.rest.insert(r.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (i < args.size()) r.rest.push_back(args[i++]);
  }
  return r;
}

// The entries point into opts, which must stay alive and in place for as long as the list is used.
std::vector<StringFlag> AppFlags(AppOptions& opts) {
  return {
      {"socket", "unix socket path to listen on (provided by the karvo daemon)", &opts.socket},
      {"manifest", "path to the pinned manifest.json (its dir is the app root)", &opts.manifest},
      {"addr", "daemon address (unused by this app)", &opts.addr},
      {"db", "per-app sqlite path (unused: this app is stateless)", &opts.db},
      {"identity", "per-app ed25519 identity path (used to sign managed-broker requests)",
       &opts.identity},
      {"cap-state", "spend-cap state path (unused by this app)", &opts.capState},
  };
}

}  // namespace tellwyn::host
