// The server's command line: what it refuses before it reads a line, and that it names why.
#include "server.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "outcome.hpp"

namespace tellwyn::tools::mcp {
namespace {

// What one run of the server returned and wrote.
struct Outcome {
  int status;
  std::string out, err;
};

// The input is empty, so a run that gets past its checks ends instead of blocking. The socket
// variable is passed in explicitly, which keeps a TELLWYN_SOCKET set on the developer's machine
// out of the results.
Outcome start(std::vector<std::string> args, std::string socketEnv = "") {
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  int status = RunServer(args, io, {.socket = socketEnv});
  return {status, out.str(), err.str()};
}

// Each command line has one fault, or else the fault that is checked first, so the expected
// complaint depends on the order of checks in RunServer. A complaint may be just the start of the
// message, as with "-spawn needs -identity". The case "4x" shows that a number with trailing text
// is refused, not cut to 4.
TEST(RunServer, RefusesABadCommandLineBeforeReadingALine) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{}, "-socket is required (or set TELLWYN_SOCKET, or use -spawn)"},
      {{"-socket", "/x", "extra"}, "unexpected argument extra"},
      {{"-socket", "/x", "-spawn", "app", "-identity", "id"},
       "-spawn and -socket exclude each other"},
      {{"-spawn", "app"}, "-spawn needs -identity"},
      {{"-socket", "/x", "-connections", "0"}, "-connections must be from 1 to 64"},
      {{"-socket", "/x", "-connections", "4x"}, "-connections must be from 1 to 64"},
      {{"-socket", "/x", "-timeout", "0s"}, "-timeout must be more than 0"},
      {{"-socket", "/x", "-toolsets", "phone"}, R"(-toolsets: unknown toolset "phone")"},
      {{"-socket", "/x", "-limit", "place_call=5/w"},
       R"(-limit: "place_call=5/w": unknown period)"},
      {{"-socket", "/x", "-deny", "delete_agnet"}, R"(-deny: no tool matches "delete_agnet")"},
      {{"-nope"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    Outcome r = start(c.args);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_TRUE(r.out.empty()) << r.out;  // standard output is the protocol's alone
    EXPECT_NE(r.err.find("tellwyn-call mcp: " + c.complaint), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: tellwyn-call mcp"), std::string::npos);
  }
}

// The path comes from the environment alone, so this also covers the fallback used when -socket is
// absent. The failure must show without a call being made.
TEST(RunServer, AnAppThatCannotBeReachedEndsItAtOnce) {
  Outcome r = start({}, "/nonexistent/app.sock");
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("tellwyn-call mcp: connect /nonexistent/app.sock"), std::string::npos)
      << r.err;
}

// No socket is given: help has to be answered before the check that one is required.
TEST(RunServer, HelpGoesToStandardOutput) {
  Outcome r = start({"-h"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_TRUE(r.out.starts_with("Usage: tellwyn-call mcp [options]")) << r.out;
}

}  // namespace
}  // namespace tellwyn::tools::mcp
