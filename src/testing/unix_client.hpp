// A client for a Unix stream socket that speaks the app's frame format (the length header of
// ipc/frame.hpp, then the body), with a timeout on every read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::testing {

// UnixClient is one connection to a Unix stream socket.
class UnixClient {
 public:
  static base::Result<std::unique_ptr<UnixClient>> Connect(const std::string& path);
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  // Send writes all bytes (a partial frame, several frames, anything).
  base::Status Send(std::string_view bytes);
  // SendFrame writes the 4-byte big-endian length of body, then body.
  base::Status SendFrame(std::string_view body);
  // ReadExactly reads n bytes; "EOF" / "unexpected EOF" when the peer closed first, "timeout"
  // when they did not come in time.
  base::Result<std::string> ReadExactly(std::size_t n, std::chrono::milliseconds timeout);
  // ReadFrame reads one frame and returns its body.
  base::Result<std::string> ReadFrame(std::chrono::milliseconds timeout);
  // WaitClosed waits for the peer to close the connection; unread data is discarded. False on
  // timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // NothingWithin is true when no byte arrives and the peer does not close within d: a check that
  // something does not happen, so keep d short.
  bool NothingWithin(std::chrono::milliseconds d);
  void ShutdownWrite();
  void Close();

 private:
  explicit UnixClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// RequestBody is a request envelope for method with id; an empty payload is left out.
std::string RequestBody(std::string_view id, std::string_view method, std::string_view payload);

}  // namespace tellwyn::testing
