/*
 * Runs real children through SpawnChild and checks what they were given: streams, environment,
 * program lookup and signal state. Each child that starts is reaped with waitStatus. The checks go
 * by the child's output, its wait status or the error text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "testing/fd.hpp"
#include "testing/spawn.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::testing {
namespace {

// waitStatus reaps pid and returns its wait status.
int waitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

TEST(SpawnChild, SendsTheStreamsWhereAsked) {
  TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // Standard input is /dev/null: cat ends at once and adds nothing.
  auto pid = SpawnChild({.program = "/bin/sh",
                         .argv = {"sh", "-c", "cat; echo out; echo err >&2; echo \"$ONLY $HOME\""},
                         .env = std::map<std::string, std::string>{{"ONLY", "one"}},
                         .out = {.path = dir.Path("out")},
                         .err = {.fd = writeEnd.Get()}});
  ASSERT_THAT(pid, IsOk());
  // A pipe reports end of file only when all write ends are closed, so ours must go before
  // ReadToEnd.
  writeEnd.Reset();
  EXPECT_EQ(waitStatus(*pid), 0);
  // HOME is absent from the given map, so the last echo prints "one" and a space.
  EXPECT_EQ(ReadWholeFile(dir.Path("out")), "out\none \n")
      << "the environment is only what was given";
  EXPECT_EQ(ReadToEnd(readEnd.Get()), "err\n");
}

TEST(SpawnChild, LooksUpPathOnlyWhenAskedAndNamesWhatFailed) {
  auto found = SpawnChild({.program = "true", .searchPath = true, .argv = {"true"}});
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(waitStatus(*found), 0);
  // Without searchPath the bare name is a path relative to the current directory.
  EXPECT_THAT(SpawnChild({.program = "true", .argv = {"true"}}),
              HasErrorText("spawn true: no such file or directory"));
}

TEST(SpawnChild, ResetsIgnoredAndBlockedSignals) {
  // A caller that ignores SIGTERM and blocks SIGINT must still get a child that either ends.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  // Ignored signals and the signal mask survive exec, so without the reset in SpawnChild this
  // sleep would ignore the SIGTERM sent below.
  auto pid = SpawnChild({.program = "/bin/sleep", .argv = {"sleep", "30"}});
  ::sigaction(SIGTERM, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  // Checked only after our own signal state is restored, as a failed ASSERT leaves the test at
  // once.
  ASSERT_THAT(pid, IsOk());
  ::kill(*pid, SIGTERM);
  const int st = waitStatus(*pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "wait status " << st;
}

}  // namespace
}  // namespace tellwyn::testing
