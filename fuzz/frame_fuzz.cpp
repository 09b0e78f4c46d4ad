// ReadFrame over an arbitrary byte stream: it must end every stream with an error and never crash
// or hang, and each outcome must be the one the bytes call for.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "check.hpp"
#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"

namespace {

using tellwyn::base::Cause;
using namespace tellwyn;

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = ::send(fd, data, size, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the reader went away early, which is its right
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}

bool sameEnvelope(const ipc::Envelope& a, const ipc::Envelope& b) {
  return a.Type == b.Type && a.ReqID == b.ReqID && a.Method == b.Method && a.AppID == b.AppID &&
         a.ManifestVersion == b.ManifestVersion && a.Payload == b.Payload && a.Error == b.Error;
}

// checkError compares a failed read with what the unread bytes say it should be.
void checkError(const base::Error& err, std::string_view rest) {
  const std::string& t = err.text;
  if (rest.empty()) {
    FUZZ_CHECK(t == "EOF" && err.Is(Cause::kEndOfStream), t);
    return;
  }
  if (rest.size() < ipc::kFrameHeaderSize) {
    FUZZ_CHECK(t == "unexpected EOF" && err.Is(Cause::kUnexpectedEndOfStream), t);
    return;
  }
  const std::uint32_t n = ipc::FrameLength(rest.data());
  const std::string_view body = rest.substr(ipc::kFrameHeaderSize);
  if (n == 0) {
    FUZZ_CHECK(t == "ipc: zero-length frame", t);
  } else if (n > ipc::MaxFrameSize) {
    FUZZ_CHECK(err == ipc::ErrFrameTooLarge(), t);
  } else if (body.empty()) {
    // A close right after a whole header still reads as an end of stream.
    FUZZ_CHECK(t == "ipc: read body: EOF" && err.Is(Cause::kEndOfStream), t);
  } else if (body.size() < n) {
    FUZZ_CHECK(t == "ipc: read body: unexpected EOF" && err.Is(Cause::kUnexpectedEndOfStream), t);
  } else {
    FUZZ_CHECK(t.starts_with("ipc: unmarshal envelope: "), t);
    FUZZ_CHECK(!ipc::DecodeEnvelope(body.substr(0, n)).has_value(), t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Small streams fit the socket buffer and are written up front; larger ones need a writer that
  // runs beside the reader.
  std::thread writer;
  auto produce = [&] {
    writeAll(sv[0], data, size);
    ::shutdown(sv[0], SHUT_WR);
  };
  if (size <= 64 * 1024) {
    produce();
  } else {
    writer = std::thread(produce);
  }

  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  for (;;) {
    auto env = ipc::ReadFrame(sv[1]);
    const std::string_view rest = stream.substr(pos);
    if (!env) {
      checkError(env.error(), rest);
      break;
    }
    FUZZ_CHECK(rest.size() >= ipc::kFrameHeaderSize, "a frame was read from a partial header");
    const std::size_t n = ipc::FrameLength(rest.data());
    FUZZ_CHECK(n >= 1 && n <= ipc::MaxFrameSize && rest.size() >= ipc::kFrameHeaderSize + n,
               "frame bounds");
    auto direct = ipc::DecodeEnvelope(rest.substr(ipc::kFrameHeaderSize, n));
    FUZZ_CHECK(direct.has_value() && sameEnvelope(*direct, *env), "ReadFrame and DecodeEnvelope");
    // Whatever was read must be writable again: its payload is a span of valid JSON.
    FUZZ_CHECK(ipc::EncodeEnvelope(*env).has_value(), "re-encoding a read envelope");
    pos += ipc::kFrameHeaderSize + n;
  }
  // Closing the reader first releases a writer still blocked on a full socket.
  ::close(sv[1]);
  if (writer.joinable()) writer.join();
  ::close(sv[0]);
  return 0;
}
