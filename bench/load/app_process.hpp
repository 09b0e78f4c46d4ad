// The app under load when tellwyn-load starts it itself: a temporary directory (home, socket,
// identity, the app's standard error), the child process, and its orderly stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tellwyn::load {

class AppProcess {
 public:
  // Spawn starts binary with a fresh HOME, socket and identity under a new temporary directory
  // and TELLWYN_BACKEND_URL set to backendURL, and waits until the socket accepts a connection.
  static base::Result<std::unique_ptr<AppProcess>> Spawn(const std::string& binary,
                                                         const std::string& backendURL,
                                                         std::chrono::milliseconds startLimit);
  // The destructor stops the app (SIGTERM, SIGKILL if it lingers) and removes the directory.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  // Stderr is what the app has written to standard error so far.
  std::string Stderr() const;
  // Stop sends SIGTERM and waits up to limit, then kills; the exit status text, e.g. "exit 0".
  std::string Stop(std::chrono::milliseconds limit);

 private:
  AppProcess() = default;
  std::string dir_, socket_, stderrPath_;
  pid_t pid_ = -1;
  std::string status_;
};

// ConnectUnix opens a stream connection to a Unix socket path (close-on-exec).
base::Result<int> ConnectUnix(const std::string& path);

// PeerPid is the process at the other end of a Unix socket connection, or -1.
pid_t PeerPid(int fd);

}  // namespace tellwyn::load
