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

// RemovePath removes a file or an empty directory at path, ignoring every error.
void RemovePath(const std::string& path);

}  // namespace tellwyn::host
