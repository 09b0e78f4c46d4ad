// Starting a child process, for tests and the load generator: posix_spawn with the standard
// streams chosen by the caller, and the signal dispositions and mask reset to their defaults
// whatever the caller did to its own, so that a child stops on SIGTERM or SIGINT as it would from
// a shell.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tellwyn::testing {

// ChildStream is where one of the child's standard output streams goes: to fd (ours, duplicated
// into place), else to the file at path (created or truncated, mode 0600), else to /dev/null.
struct ChildStream {
  int fd = -1;
  std::string path;
};

struct SpawnRequest {
  std::string program;  // a path; with searchPath, a bare name is looked up in PATH
  bool searchPath = false;
  std::vector<std::string> argv;  // argv[0] first
  // env is the child's whole environment; nothing gives it ours.
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;       // empty: ours
  ChildStream out, err;  // standard input is always /dev/null
};

// SpawnChild starts child.program and returns its pid; the error is "spawn <program>: <reason>".
base::Result<pid_t> SpawnChild(const SpawnRequest& child);

}  // namespace tellwyn::testing
