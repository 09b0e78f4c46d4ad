// Frames as bytes, for tests that write to a socket by hand: whole, cut short, or run together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/frame.hpp"

namespace tellwyn::testing {

// Frame is the wire form of body: its length header, then body.
inline std::string Frame(std::string_view body) {
  return ipc::FrameHeader(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace tellwyn::testing
