// tellwyn-call: call the methods of a running tellwyn-app over its Unix socket from a shell or an
// agent framework: one call with key=value arguments, a batch of calls on one connection, the
// method list and descriptions, and tool definitions for agent frameworks.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "outcome.hpp"

namespace tellwyn::tools {

// Streams are the program's standard streams; errIsTerminal turns on the progress line.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;
};

// Environment holds what the program reads from its environment.
struct Environment {
  std::string socket;  // TELLWYN_SOCKET
};

// RunCall is the whole program: args is the command line without the program name. Returns the
// exit status (outcome.hpp).
int RunCall(std::span<const std::string> args, const Streams& io, const Environment& env);

}  // namespace tellwyn::tools
