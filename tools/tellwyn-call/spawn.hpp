// -spawn: a tellwyn-app child started the way the daemon starts it, with its socket in a fresh
// temporary folder, so one command can try the app without setting up a daemon.
//
// The app must not outlive the command, however the command ends. The kernel sends it SIGTERM
// when the thread that started it exits (a SIGKILL included), and while it runs SIGINT, SIGTERM
// and SIGHUP are caught to stop it and remove the folder before the command dies of the same
// signal. The folder itself lasts only while the app starts: once connected, the socket file, the
// log and the folder are removed, the connection being all a call needs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "conn.hpp"

namespace tellwyn::tools {

struct SpawnOptions {
  std::string program;   // the tellwyn-app binary; searched in PATH when it holds no '/'
  std::string identity;  // -identity for the child (required by the app)
  std::string manifest;  // -manifest for the child, left out when empty
  // keepSocket leaves the folder and its socket in place while the app runs, for a caller that
  // makes more connections than the first; they go when the app is stopped.
  bool keepSocket = false;
};

// Child is a running app; its destructor stops it (SIGTERM, then SIGKILL after 5 s) and gives the
// signals back their earlier dispositions.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child();

 private:
  pid_t pid_;
};

// Spawned is the app and the one connection made to it. The connection is declared last so that
// it closes before the app is stopped.
struct Spawned {
  Child app;
  Conn conn;
  std::string socket;  // the app's socket; gone already unless keepSocket was asked for
};

// Spawn starts the app and waits up to 10 s for its socket to accept a connection; when the app
// ends or never listens, the error carries what it logged. It must be called from a thread that
// lives as long as the app is wanted (the main thread), and one app at a time.
base::Result<std::unique_ptr<Spawned>> Spawn(const SpawnOptions& o);

}  // namespace tellwyn::tools
