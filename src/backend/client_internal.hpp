// What of the broker client's inside tests reach, and nothing else includes.
#pragma once

#include <cstddef>
#include <functional>

#include "backend/client.hpp"

namespace tellwyn::backend::internal {

// InterpretHook runs on the thread that is about to turn an answer into the call's result, with
// the size of the answer's body.
using InterpretHook = std::function<void(std::size_t bodySize)>;

// SetInterpretHook gives c's requests a hook; it is set before c's first request.
void SetInterpretHook(const Client& c, InterpretHook hook);

}  // namespace tellwyn::backend::internal
