// Binds all 54 methods: the 52 cloud routes, the local number store and the help document.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backend/client.hpp"
#include "base/error.hpp"
#include "ipc/server.hpp"

namespace tellwyn::methods {

// registerHandlers binds every method name in table order. It fails only on a malformed duration
// text, with "bad generated duration <text>: <reason>"; start-up logs it behind "tellwyn-app: ".
base::Status registerHandlers(ipc::Dispatcher& d, std::shared_ptr<const backend::Client> c,
                              const std::string& version, const std::string& backendURL);

// StopPatience is how long a stop waits for the purchases under way: a purchase's own deadline,
// then the store's wait for its lock, then a moment for the reply.
std::chrono::nanoseconds StopPatience();

}  // namespace tellwyn::methods
