// Test helpers shared by the ipc tests: raw frame bytes, and the descriptor helpers of the
// testing library under the names the ipc tests use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fd.hpp"

namespace tellwyn::ipc::testing {

using ::tellwyn::testing::Fd;
using ::tellwyn::testing::MakeSocketPair;
using ::tellwyn::testing::Pending;
using ::tellwyn::testing::ReadToEnd;
using ::tellwyn::testing::SendAll;
using ::tellwyn::testing::SocketPair;

// Header is the 4-byte big-endian length field for n.
inline std::string Header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string Frame(std::string_view body) {
  return Header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace tellwyn::ipc::testing
