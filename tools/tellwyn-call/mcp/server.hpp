// tellwyn-call mcp: the MCP server on standard input and output, as an agent host starts it. It
// reads its options, finds the app (a running one, or one it starts), and feeds the session the
// lines it reads until the input ends.
#pragma once

#include <span>
#include <string>

#include "call.hpp"

namespace tellwyn::tools::mcp {

// RunServer is `tellwyn-call mcp`: args are the arguments after "mcp". Returns the exit status:
// 0 when the input ended, 2 for a usage error or an app that cannot be reached at the start.
int RunServer(std::span<const std::string> args, const Streams& io, const Environment& env);

}  // namespace tellwyn::tools::mcp
