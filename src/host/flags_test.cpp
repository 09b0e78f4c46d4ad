/*
 * Checks the option parser against literal listings, complaints, stored values and leftover
 * arguments. Two helpers stand between the tests and the parser: one binds the app's option table
 * to a fresh AppOptions, the other binds one text and one boolean option to two strings, and both
 * return the stored values beside the ParseResult. Most tests walk a table of argument vectors
 * through one of them and trace the vector, so a failure names its row. The boolean table runs
 * through both parsers, which shows where stopping at the first non-option and reading past it
 * differ.
 */
#include "host/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tellwyn::host {
namespace {

// Compared byte for byte, so a changed option or usage text in AppFlags needs the same change
// here. The order is by name, and each usage text starts with four spaces and a tab.
const char kListing[] =
    "Usage of /bin/app:\n"
    "  -addr string\n"
    "    \tdaemon address (unused by this app)\n"
    "  -cap-state string\n"
    "    \tspend-cap state path (unused by this app)\n"
    "  -db string\n"
    "    \tper-app sqlite path (unused: this app is stateless)\n"
    "  -identity string\n"
    "    \tper-app ed25519 identity path (used to sign managed-broker requests)\n"
    "  -manifest string\n"
    "    \tpath to the pinned manifest.json (its dir is the app root)\n"
    "  -socket string\n"
    "    \tunix socket path to listen on (provided by the karvo daemon)\n";

struct Parsed {
  ParseResult result;
  AppOptions opts;
};

// The table points into p.opts, so p must exist before it. Parsing is over by the return, and the
// table dies here, so nothing keeps a pointer to the strings the caller receives.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  auto flags = AppFlags(p.opts);
  p.result = ParseFlags("/bin/app", flags, args);
  return p;
}

TEST(UsageListing, ListsEveryOptionInNameOrder) {
  AppOptions opts;
  auto flags = AppFlags(opts);
  EXPECT_EQ(UsageListing("/bin/app", flags), kListing);
}

TEST(UsageListing, ContinuesAMultiLineUsageUnderTheFirstLine) {
  std::string v;
  // The line feed inside the usage text must be followed by the same four spaces and tab that open
  // the first line.
  StringFlag f[] = {{"x", "one\ntwo", &v}};
  EXPECT_EQ(UsageListing("p", f), "Usage of p:\n  -x string\n    \tone\n    \ttwo\n");
}

// An expected empty string covers both an option that was not given and one stored as empty, since
// the strings start out empty: "-socket=" and no arguments at all look alike here.
TEST(ParseFlags, AcceptsEverySyntaxForm) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    std::string identity;
    std::vector<std::string> rest;
  };
  // The value is split off at the first "=", so "-socket=a=b" stores "a=b". A lone "-" is a plain
  // argument and stays in rest, while the first "--" ends the options and is dropped: "-identity
  // /i -- -- x" leaves "--" and "x".
  const Case cases[] = {
      {{"-socket", "/s"}, "/s", "", {}},
      {{"-socket=/s"}, "/s", "", {}},
      {{"--socket", "/s"}, "/s", "", {}},
      {{"--socket=/s"}, "/s", "", {}},
      {{"-socket="}, "", "", {}},
      {{"-socket=a=b"}, "a=b", "", {}},
      // The next argument is the value even when it looks like an option.
      {{"-socket", "-identity", "x"}, "-identity", "", {"x"}},
      {{"-socket", "--"}, "--", "", {}},
      {{"-socket", "/a", "-socket", "/b"}, "/b", "", {}},
      {{"-socket=/a", "--socket=/b", "-identity", "/i"}, "/b", "/i", {}},
      // Parsing stops at the first non-option; what follows is left alone.
      {{"-socket", "/s", "extra", "-identity", "/i"}, "/s", "", {"extra", "-identity", "/i"}},
      {{"-", "-socket", "/s"}, "", "", {"-", "-socket", "/s"}},
      {{"--", "-socket", "/s"}, "", "", {"-socket", "/s"}},
      {{"-identity", "/i", "--", "--", "x"}, "", "/i", {"--", "x"}},
      {{}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = parse(c.args);
    // Fatal, because the stored values say nothing about a parse that failed; the output then
    // shows the complaint.
    ASSERT_EQ(p.result.outcome, ParseOutcome::kOk) << p.result.output;
    EXPECT_EQ(p.result.output, "");
    EXPECT_EQ(p.opts.socket, c.socket);
    EXPECT_EQ(p.opts.identity, c.identity);
    EXPECT_EQ(p.result.rest, c.rest);
  }
}

TEST(ParseFlags, IgnoredOptionsAreAcceptedWithAnyValue) {
  auto p = parse({"-addr", "x:1", "--db=/d.sqlite", "-cap-state", "", "-manifest", "/m.json"});
  ASSERT_EQ(p.result.outcome, ParseOutcome::kOk);
  EXPECT_EQ(p.opts.addr, "x:1");
  EXPECT_EQ(p.opts.db, "/d.sqlite");
  EXPECT_EQ(p.opts.capState, "");
  // This also proves that the empty argument was consumed as the value of -cap-state: left over as
  // a non-option, it would have ended the parse before -manifest.
  EXPECT_EQ(p.opts.manifest, "/m.json");
}

TEST(ParseFlags, ComplainsThenListsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // An undefined or incomplete option is reported with one dash and without its value, so
  // "--sockets=/s" becomes "-sockets". Bad syntax quotes the argument as typed, dashes and value
  // included. Names are case-sensitive.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--sockets=/s"}, "flag provided but not defined: -sockets"},
      {{"-Socket", "/s"}, "flag provided but not defined: -Socket"},
      {{"-socket", "/s", "-nope"}, "flag provided but not defined: -nope"},
      {{"---socket", "/s"}, "bad flag syntax: ---socket"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-identity", "/i", "--socket"}, "flag needs an argument: -socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = parse(c.args);
    EXPECT_EQ(p.result.outcome, ParseOutcome::kError);
    EXPECT_EQ(p.result.output, c.complaint + "\n" + kListing);
    EXPECT_EQ(p.result.complaint, c.complaint);
  }
}

// Help ends the parse where it stands: in the last row the undefined -nope after -h draws no
// complaint. A value on the help option, as in "-help=yes", changes nothing.
TEST(ParseFlags, HelpPrintsOnlyTheListing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"-help"},
                                        {"--help"},
                                        {"--h"},
                                        {"-help=yes"},
                                        {"-socket", "/s", "-h", "-nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto p = parse(args);
    EXPECT_EQ(p.result.outcome, ParseOutcome::kHelp);
    EXPECT_EQ(p.result.output, kListing);
  }
}

TEST(ParseFlags, HelpAfterTheOptionsEndIsAnArgument) {
  auto p = parse({"stop", "-h"});
  EXPECT_EQ(p.result.outcome, ParseOutcome::kOk);
  EXPECT_EQ(p.result.rest, (std::vector<std::string>{"stop", "-h"}));
}

// ClientFlags is a table with a boolean option beside a text one, as the command-line client has.
struct ClientParsed {
  ParseResult result;
  // raw holds text, so it has three states: "true", "false", and empty when the option was not
  // given.
  std::string socket, raw;
};

// Both parsers get the same table, so a difference in results comes from the parser alone. The
// trailing true in the second entry marks raw as boolean.
ClientParsed parseClient(std::vector<std::string> args, bool interspersed) {
  ClientParsed p;
  StringFlag flags[] = {{"socket", "the socket", &p.socket}, {"raw", "raw output", &p.raw, true}};
  p.result = interspersed ? ParseFlagsInterspersed("c", flags, args) : ParseFlags("c", flags, args);
  return p;
}

TEST(ParseFlags, BooleanOptionsTakeNoSeparateArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string raw;
    std::vector<std::string> rest;
  };
  // Spellings are normalised, so "T" is stored as "true" and "F" as "false", and the last one
  // given wins. In "-raw false" the second word is not a value: raw becomes "true" and "false"
  // stays an argument.
  const Case cases[] = {
      {{"-raw"}, "true", {}},        {{"--raw", "x"}, "true", {"x"}},
      {{"-raw=false"}, "false", {}}, {{"-raw=0", "-raw=T"}, "true", {}},
      {{"-raw=F"}, "false", {}},     {{"-raw", "false"}, "true", {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = parseClient(c.args, false);
    ASSERT_EQ(p.result.outcome, ParseOutcome::kOk) << p.result.output;
    EXPECT_EQ(p.raw, c.raw);
    EXPECT_EQ(p.result.rest, c.rest);
  }
  auto bad = parseClient({"-raw=yes"}, false);
  EXPECT_EQ(bad.result.outcome, ParseOutcome::kError);
  EXPECT_TRUE(
      bad.result.output.starts_with("invalid boolean value \"yes\" for -raw: parse error\n"))
      << bad.result.output;
  // A boolean option is listed without the word "string" after its name.
  EXPECT_NE(bad.result.output.find("  -raw\n    \traw output\n"), std::string::npos);
}

TEST(ParseFlagsInterspersed, ReadsOptionsBetweenArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string socket, raw;
    std::vector<std::string> rest;
  };
  // In the second row "get" and "a=1" are each kept and parsing resumes after them, so --raw is
  // still read. Only the first "--" is dropped. A text option takes the next argument here too:
  // "-socket -raw x" stores "-raw" and leaves raw empty.
  const Case cases[] = {
      {{"usage", "-raw"}, "", "true", {"usage"}},
      {{"-socket", "/s", "get", "a=1", "--raw", "b:=2"}, "/s", "true", {"get", "a=1", "b:=2"}},
      {{"get", "-", "-socket=/s"}, "/s", "", {"get", "-"}},
      // After "--" every argument is kept, options included.
      {{"get", "--", "-raw", "--"}, "", "", {"get", "-raw", "--"}},
      {{"-socket", "-raw", "x"}, "-raw", "", {"x"}},
      {{}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = parseClient(c.args, true);
    ASSERT_EQ(p.result.outcome, ParseOutcome::kOk) << p.result.output;
    EXPECT_EQ(p.socket, c.socket);
    EXPECT_EQ(p.raw, c.raw);
    EXPECT_EQ(p.result.rest, c.rest);
  }
  auto late = parseClient({"get", "x", "-nope"}, true);
  EXPECT_EQ(late.result.outcome, ParseOutcome::kError);
  EXPECT_TRUE(late.result.output.starts_with("flag provided but not defined: -nope\n"));
  // With the plain parser the same -h after an argument would be left in rest.
  auto help = parseClient({"get", "-h"}, true);
  EXPECT_EQ(help.result.outcome, ParseOutcome::kHelp);
}

}  // namespace
}  // namespace tellwyn::host
