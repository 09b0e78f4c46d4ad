/*
 * Runs the app as a child process in its own temporary directory and cleans up after it. Spawn
 * launches it, then alternates a trial connection with a non-blocking check for an early exit
 * until one succeeds or time runs out. pid_ ties the steps together: it is positive while a child
 * may still need stopping and -1 otherwise. The destructor goes through Stop, so a Spawn that
 * fails after creating the object cleans up the same way.
 */
#include "load/app_process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "base/fs.hpp"
#include "testing/spawn.hpp"

namespace tellwyn::load {

namespace {

using Clock = std::chrono::steady_clock;

std::string statusText(int st) {
  if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("killed by ") + ::strsignal(WTERMSIG(st));
  return "ended";
}

// waitUntil reaps pid if it ends before the limit; false while it still runs.
bool waitUntil(pid_t pid, Clock::time_point until, int* st) {
  for (;;) {
    pid_t r = ::waitpid(pid, st, WNOHANG);
    // waitpid gives 0 while the child runs. An error other than EINTR, such as no such child, also
    // ends the wait, since polling again would not help.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

base::Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, so the zeroed address keeps a terminating null: with a 108-byte
  // sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::MakeError("socket path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("connect", path, err));
  }
  return fd;
}

pid_t PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

base::Result<std::unique_ptr<AppProcess>> AppProcess::Spawn(const std::string& binary,
                                                            const std::string& backendURL,
                                                            std::chrono::milliseconds startLimit) {
  char tmpl[] = "/tmp/tellwyn-load.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the directory's path.
  if (!::mkdtemp(tmpl)) return base::Fail(base::ErrnoError("mkdtemp", tmpl, errno));
  std::unique_ptr<AppProcess> app(new AppProcess());
  app->dir_ = tmpl;
  app->socket_ = app->dir_ + "/s";
  app->stderrPath_ = app->dir_ + "/app.stderr";
  const std::string home = app->dir_ + "/home";
  std::filesystem::create_directory(home);

  testing::SpawnRequest child{
      .program = binary,
      .argv = {binary, "-socket", app->socket_, "-identity", app->dir_ + "/identity"},
      // Only what the app reads: no proxy variables, so broker traffic stays on loopback.
      .env =
          std::map<std::string, std::string>{
              {"HOME", home}, {"TELLWYN_BACKEND_URL", backendURL}, {"PATH", "/usr/bin:/bin"}},
      .err = {.path = app->stderrPath_}};
  // A broker with a private CA (a TLS broker started for a run) needs the app to trust it.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* v = std::getenv(name)) (*child.env)[name] = v;
  }
  auto pid = testing::SpawnChild(child);
  if (!pid) return base::Fail(pid.error());
  app->pid_ = *pid;

  const auto until = Clock::now() + startLimit;
  for (;;) {
    // A successful connection proves that the app is listening, which the socket file alone would
    // not.
    if (auto fd = ConnectUnix(app->socket_)) {
      ::close(*fd);
      return app;
    }
    int st = 0;
    if (::waitpid(app->pid_, &st, WNOHANG) == app->pid_) {
      // The child is reaped and its pid may be reused; -1 keeps the destructor from signalling
      // another process.
      app->pid_ = -1;
      return base::Fail(
          base::MakeError("app ended before listening (" + statusText(st) + "): " + app->Stderr()));
    }
    if (Clock::now() >= until) {
      // The message is built before app is destroyed, which deletes the standard error file it
      // reads.
      return base::Fail(base::MakeError("app did not listen in time: " + app->Stderr()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string AppProcess::Stderr() const { return base::ReadFile(stderrPath_).value_or(""); }

std::string AppProcess::Stop(std::chrono::milliseconds limit) {
  // With no child left, a repeated call just returns the status stored by the first.
  if (pid_ <= 0) return status_;
  int st = 0;
  ::kill(pid_, SIGTERM);
  if (!waitUntil(pid_, Clock::now() + limit, &st)) {
    ::kill(pid_, SIGKILL);
    // Waits again to reap the killed child, so it does not stay behind as a zombie.
    waitUntil(pid_, Clock::now() + std::chrono::seconds(10), &st);
    status_ = "did not stop on SIGTERM; killed";
  } else {
    status_ = statusText(st);
  }
  pid_ = -1;
  return status_;
}

AppProcess::~AppProcess() {
  // The child is stopped before its directory goes, so it is not still writing there during the
  // removal.
  Stop(std::chrono::seconds(5));
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace tellwyn::load
