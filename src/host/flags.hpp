// The command-line option parser: text and boolean options with one or two leading dashes, the
// value after "=" or as the next argument, parsing up to the first non-option, and the usage
// listing that the help option and every complaint print. The app has only text options; the
// boolean kind serves the command-line client and the sandbox, and the parse that reads options
// between arguments the command-line client.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tellwyn::host {

// StringFlag is one option; Parse stores its value through `value`. A boolean option takes no
// separate argument: "-name" stores "true", "-name=v" stores "true" or "false" for any of Go's
// boolean spellings (1, t, T, TRUE, true, True and their false counterparts).
struct StringFlag {
  std::string_view name;
  std::string_view usage;
  std::string* value;
  bool boolean = false;
};

enum class ParseOutcome {
  kOk,    // all options read; `rest` holds the arguments after them
  kHelp,  // -h, -help or --help: print `output` to standard error and exit 0
  kError  // bad command line: print `output` to standard error and exit 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string output;             // complaint line and usage listing, or the listing alone
  std::string complaint;          // the complaint alone, without its line feed, on an error
  std::vector<std::string> rest;  // arguments left after the options
};

// UsageListing is "Usage of <program>:" and, for each option in name order, its name, the word
// "string" and its usage text on a line of its own.
std::string UsageListing(std::string_view program, std::span<const StringFlag> flags);

// ParseFlags reads args (the command line without the program name). An option given twice keeps
// its last value. A text option without "=" takes the next argument even when it starts with "-".
ParseResult ParseFlags(std::string_view program, std::span<const StringFlag> flags,
                       std::span<const std::string> args);

// ParseFlagsInterspersed reads options anywhere on the command line: it parses up to a non-option,
// keeps that argument and parses on after it, until a lone "--", after which every argument is
// kept as it stands. `rest` holds the kept arguments in their order.
ParseResult ParseFlagsInterspersed(std::string_view program, std::span<const StringFlag> flags,
                                   std::span<const std::string> args);

// AppOptions holds the app's six options; addr, db and capState are accepted and ignored.
struct AppOptions {
  std::string socket;
  std::string manifest;
  std::string addr;
  std::string db;
  std::string identity;
  std::string capState;
};

// AppFlags is the app's option table, storing into opts (which must outlive the table).
std::vector<StringFlag> AppFlags(AppOptions& opts);

}  // namespace tellwyn::host
