#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tellwyn::tools {
namespace {

using namespace std::chrono_literals;
using base::Fail;

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
// SIGTERM rather than SIGKILL: the app then finishes a purchase under way and records it.
constexpr int kDeathSignal = SIGTERM;
constexpr int kStopMs = 5000;  // between SIGTERM and SIGKILL, and after SIGKILL

// What the signal handler sees of the app. The paths are written before the handlers are
// installed and left alone until they are removed, so the handler reads finished text; the
// atomics say whether there is still an app to stop and a folder to remove.
struct Guard {
  std::atomic<pid_t> pid{0};
  std::atomic<bool> named{false};  // the folder, its socket and its log are still there
  bool armed = false;
  std::string dir, socket, log;
  struct sigaction old[std::size(kCaught)] = {};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
Guard gGuard;

void removeFolder() {
  ::unlink(gGuard.socket.c_str());
  ::unlink(gGuard.log.c_str());
  ::rmdir(gGuard.dir.c_str());
}

// waitEnded waits up to ms for pid to end, without reaping it when keep is set (its pid then
// stays its own while the handler may still signal it). Only async-signal-safe calls: the
// handler uses it too.
bool waitEnded(pid_t pid, int ms, bool keep) {
  for (int waited = 0;; waited += 10) {
    if (keep) {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid) return true;
      if (r != 0 && errno == ECHILD) return true;
    } else {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) return true;
    }
    if (waited >= ms) return false;
    ::poll(nullptr, 0, 10);
  }
}

void stopApp(pid_t pid, bool keep) {
  ::kill(pid, SIGTERM);
  if (!waitEnded(pid, kStopMs, keep)) {
    ::kill(pid, SIGKILL);
    waitEnded(pid, kStopMs, keep);
  }
}

extern "C" void OnCaught(int sig) {
  // A second signal ends this process at once; the app, sent the death signal by the kernel then,
  // goes on stopping by itself.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t caught;
  sigemptyset(&caught);
  for (std::size_t i = 0; i < std::size(kCaught); ++i) {
    if (gGuard.old[i].sa_handler != SIG_IGN) ::sigaction(kCaught[i], &dfl, nullptr);
    sigaddset(&caught, kCaught[i]);
  }
  ::sigprocmask(SIG_UNBLOCK, &caught, nullptr);
  pid_t pid = gGuard.pid.load();
  // The app may be binding its socket in the folder: the folder goes once the app has ended.
  if (pid > 0) stopApp(pid, false);
  if (gGuard.named.load()) removeFolder();
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// BlockCaught keeps the caught signals pending on this thread while gGuard changes.
class BlockCaught {
 public:
  BlockCaught() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCaught) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockCaught() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

// arm installs the handler for the caught signals that are not ignored: a command started with
// SIGINT ignored, as a shell starts background jobs, keeps ignoring it.
void arm(const std::string& dir) {
  gGuard.dir = dir;
  gGuard.socket = dir + "/app.sock";
  gGuard.log = dir + "/app.log";
  gGuard.named = true;
  struct sigaction sa {};
  sa.sa_handler = OnCaught;
  sigemptyset(&sa.sa_mask);
  for (int s : kCaught) sigaddset(&sa.sa_mask, s);
  for (std::size_t i = 0; i < std::size(kCaught); ++i) {
    ::sigaction(kCaught[i], nullptr, &gGuard.old[i]);
    if (gGuard.old[i].sa_handler != SIG_IGN) ::sigaction(kCaught[i], &sa, nullptr);
  }
  gGuard.armed = true;
}

// disarm reaps pid (already ended, or not waited for any more), removes the folder if it is
// still there and gives the signals back their earlier dispositions.
void disarm(pid_t pid) {
  BlockCaught block;
  gGuard.pid = 0;
  if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
  if (gGuard.named) removeFolder();
  gGuard.named = false;
  for (std::size_t i = 0; i < std::size(kCaught); ++i) {
    ::sigaction(kCaught[i], &gGuard.old[i], nullptr);
  }
  gGuard.armed = false;
}

std::string readLog(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  std::string text = std::move(s).str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// execCandidates is where execvp would look for program, worked out before the fork so that the
// child only calls execve.
std::vector<std::string> execCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path;
  if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, path.data(), path.size());
    path.resize(path.find('\0'));
  }
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    out.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ChildPlan is everything the child needs, ready before the fork: between fork and exec only
// async-signal-safe calls are made, as the parent may have other threads.
struct ChildPlan {
  std::vector<char*> candidates, argv;
  char** envp;
  const char* log;
  int errFd;
  pid_t parent;
  sigset_t mask;
};

[[noreturn]] void childFail(const ChildPlan& p, int err) {
  [[maybe_unused]] auto n = ::write(p.errFd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void childMain(const ChildPlan& p) {
  // Signals stay blocked until the parent's handlers are gone from this process.
  for (std::size_t i = 0; i < std::size(kCaught); ++i) {
    ::sigaction(kCaught[i], &gGuard.old[i], nullptr);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(kDeathSignal, &dfl, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, kDeathSignal) != 0) childFail(p, errno);
  // A parent that died before the line above sends no signal any more.
  if (::getppid() != p.parent) ::_exit(127);

  // The child keeps none of our standard streams: standard input may hold a batch, and its log
  // is shown only when it fails to start.
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) childFail(p, errno);
  if (in != 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  int out = ::open(p.log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) childFail(p, errno);
  if (out != 1) {
    ::dup2(out, 1);
    if (out != 2) ::close(out);
  }
  ::dup2(1, 2);
  ::sigprocmask(SIG_SETMASK, &p.mask, nullptr);

  // execvp's search: a candidate that is missing is passed over, one that may not be run is
  // remembered, any other failure stops the search.
  int err = ENOENT;
  bool denied = false;
  for (char* c : p.candidates) {
    ::execve(c, p.argv.data(), p.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      childFail(p, err);
    }
  }
  childFail(p, denied ? EACCES : err);
}

}  // namespace

Child::~Child() {
  if (pid_ <= 0) return;
  stopApp(pid_, true);
  disarm(pid_);
}

base::Result<std::unique_ptr<Spawned>> Spawn(const SpawnOptions& o) {
  if (gGuard.armed) return Fail("an app started by this process is still running");
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tellwyn-call.XXXXXX";
  std::vector<std::string> candidates = execCandidates(o.program);
  std::vector<std::string> args = {o.program, "-socket", "", "-identity", o.identity};
  if (!o.manifest.empty()) {
    args.push_back("-manifest");
    args.push_back(o.manifest);
  }

  pid_t pid = -1;
  int errRead = -1;
  {
    // From here until the pid is known to the handler, a signal waits: it must find the folder
    // and the app recorded, never half of them.
    BlockCaught block;
    if (::mkdtemp(dir.data()) == nullptr) return Fail(base::ErrnoError("mkdtemp", dir, errno));
    arm(dir);
    args[2] = gGuard.socket;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int err = errno;
      disarm(-1);
      return Fail(base::ErrnoError("pipe", "", err));
    }
    // The child puts its standard streams on 0 to 2: the error pipe must not be one of them.
    int errWrite = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[1]);
    errRead = fds[0];
    if (errWrite < 0) {
      ::close(errRead);
      disarm(-1);
      return Fail(base::ErrnoError("pipe", "", err));
    }

    ChildPlan plan;
    for (auto& c : candidates) plan.candidates.push_back(c.data());
    for (auto& a : args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    plan.envp = environ;
    plan.log = gGuard.log.c_str();
    plan.errFd = errWrite;
    plan.parent = ::getpid();
    plan.mask = block.old();
    pid = ::fork();
    if (pid == 0) childMain(plan);
    err = errno;
    ::close(errWrite);
    if (pid < 0) {
      ::close(errRead);
      disarm(-1);
      return Fail(base::ErrnoError("start", o.program, err));
    }
    gGuard.pid = pid;
  }

  // The pipe closes without a byte when exec succeeds.
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(errRead, &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(errRead);
  if (n == sizeof execErr) {
    waitEnded(pid, kStopMs, true);
    disarm(pid);
    return Fail(base::ErrnoError("start", o.program, execErr));
  }

  auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      std::string text = o.program + " ended before listening";
      if (info.si_code == CLD_EXITED)
        text += " (exit status " + std::to_string(info.si_status) + ")";
      std::string logged = readLog(gGuard.log);
      if (!logged.empty()) text += ":\n" + logged;
      disarm(pid);
      return Fail(text);
    }
    if (auto conn = Dial(gGuard.socket)) {
      // The connection is all the call needs: with the names gone now, nothing is left behind
      // even when this process is killed outright.
      if (!o.keepSocket) {
        removeFolder();
        gGuard.named = false;
      }
      return std::make_unique<Spawned>(Child(pid), std::move(*conn), gGuard.socket);
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::string text = o.program + " did not listen on " + gGuard.socket + " within 10s:\n" +
                         readLog(gGuard.log);
      Child stop(pid);
      return Fail(text);
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tellwyn::tools
