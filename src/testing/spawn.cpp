/*
 * Turns a request into posix_spawn file actions, attributes and argument arrays, starts the child
 * and returns its pid or the error. File actions run in the child in the order they were added:
 * standard input, output, error, then the change of directory. The call returns without waiting,
 * so the caller has to reap the child.
 */
#include "testing/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace tellwyn::testing {

namespace {

void addStream(posix_spawn_file_actions_t* fa, int target, const ChildStream& s) {
  if (s.fd >= 0) {
    posix_spawn_file_actions_adddup2(fa, s.fd, target);
  } else if (!s.path.empty()) {
    posix_spawn_file_actions_addopen(fa, target, s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  } else {
    posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
  }
}

}  // namespace

base::Result<pid_t> SpawnChild(const SpawnRequest& child) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  addStream(&fa, 1, child.out);
  addStream(&fa, 2, child.err);
  // Added last, so relative stream paths above still resolve against our directory, not cwd.
  if (!child.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, child.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn takes non-const strings; these copies are what it gets.
  std::vector<std::string> argvS = child.argv;
  // The pointers refer into argvS, which must stay unchanged until the spawn call returns.
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  std::vector<char*> envp;
  if (child.env) {
    for (const auto& [k, v] : *child.env) envS.push_back(k + "=" + v);
    // Pointers are taken only once envS is complete, since growing it could move the strings.
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** envArg = child.env ? envp.data() : environ;

  pid_t pid;
  const int rc = child.searchPath
                     ? ::posix_spawnp(&pid, child.program.c_str(), &fa, &attr, argv.data(), envArg)
                     : ::posix_spawn(&pid, child.program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Fail(base::ErrnoError("spawn", child.program, rc));
  return pid;
}

}  // namespace tellwyn::testing
