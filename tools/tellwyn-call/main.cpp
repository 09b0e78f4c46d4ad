#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "call.hpp"
#include "mcp/server.hpp"

int main(int argc, char** argv) {
  // The program writes nothing through C's stdio; unsynchronised, std::cin reads in blocks
  // instead of one getc per byte, which took 3 s of CPU for a 200 MiB -batch line.
  std::ios_base::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  tellwyn::tools::Environment env;
  if (const char* s = std::getenv("TELLWYN_SOCKET")) env.socket = s;
  tellwyn::tools::Streams io{std::cin, std::cout, std::cerr, ::isatty(2) == 1};
  // "mcp" is a program of its own with its own options, so it must come first.
  int status = !args.empty() && args[0] == "mcp"
                   ? tellwyn::tools::mcp::RunServer(std::span(args).subspan(1), io, env)
                   : tellwyn::tools::RunCall(args, io, env);
  std::cout.flush();
  return status;
}
