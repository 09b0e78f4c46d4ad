// The Unix-socket server: listens at the path the daemon gave, hands each connection to one of
// its event loops (one per core), and stops accepting when the process context ends.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ipc/server.hpp"

namespace tellwyn::host {

// serve removes whatever stands at socketPath, listens there with a socket file only its owner
// may connect to (mode 0600), and accepts until ctx ends (then it returns no error) or accept
// fails ("accept: ..."); a failure to listen is "listen <path>: ...". On every return after
// listening it removes the socket file, then closes the listener. Open connections are not
// waited for: their loops keep serving them and end after the last one closes; each connection
// shares ownership of the table d.
base::Status serve(const base::Context& ctx, const std::string& socketPath,
                   std::shared_ptr<const ipc::Dispatcher> d);

// AcceptBackoff paces the retries of an accept that failed for want of resources, as mature
// servers do instead of giving up: 5 ms, doubling up to 1 s, and back to none after a success.
class AcceptBackoff {
 public:
  // Passing says whether accept's errno err is one that goes away by itself.
  static bool Passing(int err);
  // WaitMs is how long to wait before the next accept; -1 while not backing off.
  int WaitMs() const { return delayMs_ == 0 ? -1 : delayMs_; }
  // Failed records a passing failure; true when it starts an episode (the one to log).
  bool Failed();
  // Succeeded records an accepted connection, which ends an episode; true when one was running.
  bool Succeeded();

 private:
  static constexpr int kFirstMs = 5;
  static constexpr int kMaxMs = 1000;
  int delayMs_ = 0;
};

// RaiseOpenFileLimit raises the soft limit on open descriptors to the hard limit: each open
// connection with a call in flight holds two, and the default soft limit is far below what the
// system allows a process.
void RaiseOpenFileLimit();

// RemovePath removes a file or an empty directory at path, ignoring every error.
void RemovePath(const std::string& path);

}  // namespace tellwyn::host
