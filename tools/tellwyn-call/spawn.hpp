// -spawn: a tellwyn-app child started the way the daemon starts it, with its socket in a fresh
// temporary folder, so one command can try the app without setting up a daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/error.hpp"

namespace tellwyn::tools {

struct SpawnOptions {
  std::string program;   // the tellwyn-app binary; searched in PATH when it holds no '/'
  std::string identity;  // -identity for the child (required by the app)
  std::string manifest;  // -manifest for the child, left out when empty
};

// Child is a running app; its destructor stops it (SIGTERM, then SIGKILL after 5 s) and removes
// the temporary folder.
class Child {
 public:
  Child(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), dir_(std::move(o.dir_)) {}
  Child& operator=(Child&&) = delete;
  ~Child();
  std::string SocketPath() const { return dir_ + "/app.sock"; }
  std::string LogPath() const { return dir_ + "/app.log"; }

 private:
  pid_t pid_;
  std::string dir_;
};

// Spawn starts the app and waits up to 10 s for its socket to accept connections; when the app
// ends or never listens, the error carries what it logged.
base::Result<Child> Spawn(const SpawnOptions& o);

}  // namespace tellwyn::tools
