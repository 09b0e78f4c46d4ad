/*
 * Runs perf or strace as a child process against a target pid and turns its report into one
 * number. Attach creates a private directory for the tool's report and stderr, starts the tool and
 * gives it time to settle; Stop interrupts it, waits for its exit and parses the report. A
 * positive pid_ means a child that has not been reaped, and the destructor relies on that to clean
 * up.
 */
#include "load/syscalls.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "testing/spawn.hpp"

namespace tellwyn::load {

namespace {

// perfCount reads `perf stat -x,` output: "<count>,,raw_syscalls:sys_enter,...".
std::optional<std::int64_t> perfCount(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    try {
      // A line starting "48213,," yields 48213; text in place of a number makes stoll throw, which
      // becomes no count.
      return std::stoll(line.substr(0, line.find(',')));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// straceCount reads the "total" row of `strace -c`: "100.00 <s> <us/call> <calls> [errors] total".
std::optional<std::int64_t> straceCount(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::vector<std::string> f;
    for (std::string w; row >> w;) f.push_back(w);
    // The errors column may be absent, so the row has five or six words, but the calls are the
    // fourth either way: "100.00 0.012 3 4000 total" gives 4000.
    if (f.size() >= 5 && f.back() == "total") {
      try {
        return std::stoll(f[3]);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<SyscallCounter>> SyscallCounter::Attach(const std::string& tool,
                                                                     pid_t pid) {
  if (tool != "perf" && tool != "strace") {
    return base::Fail(base::MakeError("-syscalls is perf or strace, not " + tool));
  }
  char tmpl[] = "/tmp/tellwyn-sys.XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Fail(base::ErrnoError("mkdtemp", tmpl, errno));
  // Owning the directory from here on means each later failure return removes it through the
  // destructor.
  std::unique_ptr<SyscallCounter> c(new SyscallCounter());
  c->tool_ = tool;
  c->dir_ = tmpl;
  c->out_ = c->dir_ + "/count";
  const std::string p = std::to_string(pid);
  std::vector<std::string> args =
      tool == "perf"
          ? std::vector<std::string>{"perf",  "stat", "-e", "raw_syscalls:sys_enter", "-x,", "-o",
                                     c->out_, "-p",   p}
          : std::vector<std::string>{"strace", "-c", "-f", "-o", c->out_, "-p", p};
  const std::string errPath = c->dir_ + "/stderr";
  auto child = testing::SpawnChild(
      {.program = tool, .searchPath = true, .argv = std::move(args), .err = {.path = errPath}});
  if (!child) return base::Fail(child.error());
  c->pid_ = *child;
  // Neither tool says when it is attached to every thread; both are within a few hundred ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(tool == "perf" ? 300 : 1000));
  int st = 0;
  // With WNOHANG a tool still running gives 0. Getting its pid back means it has exited and been
  // reaped, so pid_ is cleared to keep the destructor from signalling a number the system may
  // reuse.
  if (::waitpid(c->pid_, &st, WNOHANG) == c->pid_) {
    c->pid_ = -1;
    return base::Fail(
        base::MakeError(tool + " ended at once: " + base::ReadFile(errPath).value_or("")));
  }
  return c;
}

base::Result<std::int64_t> SyscallCounter::Stop() {
  // Works once per Attach: pid_ is cleared below, so a second call fails here.
  if (pid_ <= 0) return base::Fail(base::MakeError("not running"));
  ::kill(pid_, SIGINT);
  int st = 0;
  // The report is read only after the tool has exited, since it writes its totals on the way out;
  // a wait broken by a signal is resumed.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  const std::string text = base::ReadFile(out_).value_or("");
  auto n = tool_ == "perf" ? perfCount(text) : straceCount(text);
  if (!n) return base::Fail(base::MakeError(tool_ + " gave no count: " + text.substr(0, 200)));
  return *n;
}

// A tool never stopped is killed and reaped first, so it is gone before its directory is removed.
SyscallCounter::~SyscallCounter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tellwyn::load
