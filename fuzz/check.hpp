// FUZZ_CHECK states an invariant of a fuzz target. A broken one prints what broke and aborts, so
// the driver (or the fuzzing engine) keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tellwyn::fuzz {

[[noreturn]] inline void checkFailed(const char* file, int line, const char* cond,
                                     std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, cond);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace tellwyn::fuzz

#define FUZZ_CHECK(cond, detail)                                                  \
  do {                                                                            \
    if (!(cond)) ::tellwyn::fuzz::checkFailed(__FILE__, __LINE__, #cond, detail); \
  } while (0)
