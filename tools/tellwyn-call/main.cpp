#include <iostream>
#include <string>
#include <vector>

#include "call.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tellwyn::tools::RunCall(args, std::cin, std::cout, std::cerr);
}
