// The local record of bought numbers: "~/.karvo/.tellwyn", one JSON object with an "entries" array.
// Purchases append to it; tellwyn.mynumber reads it back without a network call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ipc/server.hpp"

namespace tellwyn::methods {

inline constexpr std::string_view kStorePath = "~/.karvo/.tellwyn";

// expandHome expands a leading "~/" with $HOME (unset or empty: p unchanged), cleaned lexically.
std::string expandHome(std::string_view p);

// captureWrap records every successful, non-blank answer of h in the store before returning it.
ipc::Handler captureWrap(std::string store, ipc::Handler h);

// appendEntry adds one entry (de-duplicated by its decoded "id") and returns once it is on disk.
// Entries that arrive while a rewrite runs are written together by the next one. A failure never
// reaches the caller; it is logged, naming the store and the cause, and leaves the store as it was.
void appendEntry(const std::string& store, std::string_view entry);

// WaitForCaptures waits, at most for patience, until no purchase that captureWrap wraps is under
// way; true when none is. A stopping process calls it so that answered purchases reach the store.
bool WaitForCaptures(std::chrono::steady_clock::duration patience);

// localRead answers the store's document, or {"entries":[]} when there is nothing usable.
ipc::Handler localRead(std::string store);

}  // namespace tellwyn::methods
