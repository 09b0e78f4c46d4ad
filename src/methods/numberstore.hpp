// The local record of bought numbers: "~/.karvo/.tellwyn", one JSON object with an "entries" array.
// Purchases append to it; tellwyn.mynumber reads it back without a network call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/server.hpp"

namespace tellwyn::loop {
class WorkPool;
}

namespace tellwyn::methods {

inline constexpr std::string_view kStorePath = "~/.karvo/.tellwyn";
// How long a capture keeps trying for the cross-process lock before it gives up on recording.
inline constexpr std::chrono::milliseconds kLockPatience{2000};

// expandHome expands a leading "~/" with $HOME (unset or empty: p unchanged), cleaned lexically.
std::string expandHome(std::string_view p);

// captureWrap records every successful, non-blank answer of h in the store before answering it.
// The recording runs on pool (on the answering thread when pool is null). h runs with a context
// that never ends: neither a stop nor a caller that leaves aborts a purchase, which only its own
// deadline bounds. On a loop, the loop is held until the answer has been handed back to it.
ipc::Handler captureWrap(std::string store, ipc::Handler h,
                         std::shared_ptr<loop::WorkPool> pool = nullptr);

// WaitForCaptures waits, at most for patience, until no purchase that captureWrap wraps is under
// way (from its start until its answer is back on the connection's loop); true when none is. A
// stopping process calls it so that purchases in flight are recorded and answered.
bool WaitForCaptures(std::chrono::steady_clock::duration patience);

// localRead answers the store's document, or {"entries":[]} when there is nothing usable.
// The read runs on pool (at once, on the calling thread, when pool is null).
ipc::Handler localRead(std::string store, std::shared_ptr<loop::WorkPool> pool = nullptr);

// The store rewrite behind captureWrap, reachable from tests.
namespace internal {

// appendEntry adds one entry (de-duplicated by its decoded "id") and returns once it is on disk.
// Entries that arrive while a rewrite runs are written together by the next one. A failure never
// reaches the caller; it is logged, naming the store and the cause, and leaves the store as it was.
void appendEntry(const std::string& store, std::string_view entry);

}  // namespace internal

}  // namespace tellwyn::methods
