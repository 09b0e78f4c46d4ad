// One client connection to a running app: connect to its socket, send a request envelope and wait
// for its answer within a time limit, with a tick each second of waiting for a progress line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "ipc/envelope.hpp"

namespace tellwyn::tools {

// Conn owns a connected socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) = delete;
  int fd() const { return fd_.Get(); }

 private:
  base::UniqueFd fd_;
};

// Dial connects to the app's Unix socket; a missing or refusing socket says so in the text. A path
// that is not a socket, or a socket served by a process of another user than this one or root,
// is refused before a byte is sent: in a shared folder it may be anybody's.
base::Result<Conn> Dial(const std::string& path);

// CheckPeer lets a client running as user `self` talk to a server at `path` whose process runs as
// `peer`: the same user or root.
base::Status CheckPeer(const std::string& path, uid_t peer, uid_t self);

// Waiting is called once per whole second of waiting, with the seconds waited so far.
using Waiting = std::function<void(int seconds)>;

// Request is a request envelope already encoded as the frame that carries it. Encoding comes first
// so that a request that can never be sent is refused on its own, before the connection is used.
struct Request {
  std::string reqID, method;
  std::string frame;
};

// EncodeRequest frames req. An envelope over the frame limit fails with Cause::kFrameTooLarge and
// a text giving its size and the limit.
base::Result<Request> EncodeRequest(const ipc::Envelope& req);

// Exchange sends req on c and reads the answer, failing when none arrives within `timeout`, when
// the app closes the connection, or when the answer does not carry req's id. When cancelFd (if
// not -1) becomes readable first, it stops waiting with Cause::kCanceled; the answer may then
// still come, so the connection must not be used again.
base::Result<ipc::Envelope> Exchange(const Conn& c, const Request& req,
                                     std::chrono::nanoseconds timeout, const Waiting& waiting,
                                     int cancelFd = -1);

// DurationText writes a time limit the way people type it: "70s", "500ms".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tellwyn::tools
