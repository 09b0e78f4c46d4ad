/*
 * Starts a child with its output and error on two pipes, each drained by its own thread so that
 * the child never blocks on one full pipe while the other is read. The threads append to a Stream
 * under its mutex and mark it closed at the end; waiting methods sleep on its condition variable.
 * tryReap collects the exit status once into status_, after which the pid is no longer signalled
 * or waited for, as the system may reuse it. status_ has no lock, so use Signal, Running and
 * WaitExit from one thread.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "testing/spawn.hpp"

namespace tellwyn::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string AppBinary() { return TELLWYN_APP_BINARY; }

std::map<std::string, std::string> HermeticEnv(const std::string& home) {
  std::error_code ec;
  fs::create_directories(home, ec);
  std::map<std::string, std::string> env{
      {"HOME", home},
      // Port 1 on loopback refuses at once: a request that escapes gets an error, not a hang.
      {"TELLWYN_BACKEND_URL", "http://127.0.0.1:1"},
  };
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  return env;
}

base::Result<std::unique_ptr<Process>> Process::Spawn(SpawnOptions opts) {
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of a write end would
  // hold back end of file.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return base::Fail(base::ErrnoError("pipe", "", e));
  }
  SpawnRequest child{.program = opts.binary,
                     .env = std::move(opts.env),
                     .cwd = opts.cwd,
                     .out = {.fd = outPipe[1]},
                     .err = {.fd = errPipe[1]}};
  child.argv.push_back(opts.argv0.empty() ? opts.binary : opts.argv0);
  child.argv.insert(child.argv.end(), opts.args.begin(), opts.args.end());
  // The parent's write ends are closed right after this, whether or not the spawn worked: while
  // one is open, drain never reads end of file.
  auto pid = SpawnChild(child);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  if (!pid) {
    ::close(errPipe[0]);
    ::close(outPipe[0]);
    return base::Fail(pid.error());
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->errReader_ = std::thread(drain, errPipe[0], &p->err_);
  p->outReader_ = std::thread(drain, outPipe[0], &p->out_);
  return p;
}

void Process::drain(int fd, Stream* s) {
  char buf[4096];
  for (;;) {
    // Read without the lock, so that Stderr() and Stdout() work while the child is quiet.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(s->mu);
    if (n <= 0) {
      s->closed = true;
      s->cv.notify_all();
      break;
    }
    s->data.append(buf, static_cast<std::size_t>(n));
    s->cv.notify_all();
  }
  ::close(fd);
}

Process::~Process() {
  // Kill before joining: the readers finish only when the write ends of the pipes are closed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (errReader_.joinable()) errReader_.join();
  if (outReader_.joinable()) outReader_.join();
}

std::string Process::Stderr() const {
  std::lock_guard lock(err_.mu);
  return err_.data;
}

std::string Process::Stdout() const {
  std::lock_guard lock(out_.mu);
  return out_.data;
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                            int count) const {
  auto occurrences = [&] {
    int n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The caller holds err_.mu.
    for (std::size_t at = err_.data.find(needle); at != std::string::npos;
         at = err_.data.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  };
  std::unique_lock lock(err_.mu);
  return err_.cv.wait_for(lock, timeout, [&] { return occurrences() >= count || err_.closed; }) &&
         occurrences() >= count;
}

std::vector<std::string> Process::StderrLines() const {
  std::vector<std::string> lines;
  std::string all = Stderr();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    // "a\n\nb" gives "a", "", "b"; a final line feed adds no empty line.
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool Process::Signal(int sig) { return !status_ && ::kill(pid_, sig) == 0; }

bool Process::tryReap() {
  if (status_) return true;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  return true;
}

bool Process::Running() { return !tryReap(); }

std::optional<ExitStatus> Process::WaitExit(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // waitpid cannot time out; poll it, backing off to a few milliseconds.
  auto pause = std::chrono::microseconds(200);
  while (!tryReap()) {
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  // Output written just before the exit may still be in the pipes, so wait for both streams under
  // the same deadline.
  for (Stream* s : {&err_, &out_}) {
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_until(lock, until, [&] { return s->closed; })) return std::nullopt;
  }
  return status_;
}

}  // namespace tellwyn::testing
