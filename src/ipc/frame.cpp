#include "ipc/frame.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

namespace tellwyn::ipc {

namespace {

constexpr std::size_t kFirstBodyChunk = 4096;

// readFull fills buf[0..n) from fd, the way io.ReadFull does: EOF when the stream ended before the
// first byte, unexpected EOF when it ended later, else the system's error.
base::Status readFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return base::Fail(got == 0 ? base::EndOfStream() : base::UnexpectedEndOfStream());
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(errno));
  }
  return {};
}

// writeAll delivers every byte or reports why not. MSG_NOSIGNAL turns a vanished peer into EPIPE
// instead of a SIGPIPE that would end the process; a descriptor that is not a socket (a pipe in a
// tool or a test) falls back to write(2).
base::Status writeAll(int fd, const char* data, std::size_t n) {
  bool socket = true;
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (w >= 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    return base::Fail(base::ErrnoError(errno));
  }
  return {};
}

// writeAllVec is writeAll for several pieces sent as one stream, so a reply goes out in one
// system call without first being gathered into one buffer.
// written counts the bytes that went out, also when it fails.
base::Status writeAllVec(int fd, iovec* iov, int count, std::size_t& written) {
  bool socket = true;
  written = 0;
  while (count > 0) {
    ssize_t w;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      w = ::writev(fd, iov, count);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return base::Fail(base::ErrnoError(errno));
    }
    auto done = static_cast<std::size_t>(w);
    written += done;
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return {};
}

}  // namespace

base::Error ErrFrameTooLarge() {
  return base::MakeError("ipc: frame exceeds max size", base::Cause::kFrameTooLarge);
}

base::Result<std::string> EncodeFrame(const Envelope& env) {
  std::string out(kFrameHeaderSize, '\0');
  if (auto st = AppendEnvelope(out, env); !st) {
    return base::Fail(base::Wrap("ipc: marshal envelope", st.error()));
  }
  const std::size_t size = out.size() - kFrameHeaderSize;
  if (size > MaxFrameSize) return base::Fail(ErrFrameTooLarge());
  PutFrameLength(out.data(), static_cast<std::uint32_t>(size));
  return out;
}

base::Result<std::string> EncodedReplyHead(const Envelope& env, std::size_t payloadSize) {
  std::string out(kFrameHeaderSize, '\0');
  AppendEnvelopeHead(out, env);
  const std::size_t size = out.size() - kFrameHeaderSize + payloadSize + 1;
  if (size > MaxFrameSize) return base::Fail(ErrFrameTooLarge());
  PutFrameLength(out.data(), static_cast<std::uint32_t>(size));
  return out;
}

base::Status WriteEncodedReply(int fd, const Envelope& env, std::string_view payload) {
  auto head = EncodedReplyHead(env, payload.size());
  if (!head) return base::Fail(head.error());
  char close = '}';
  iovec iov[3] = {{head->data(), head->size()},
                  {const_cast<char*>(payload.data()), payload.size()},
                  {&close, 1}};
  std::size_t written = 0;
  if (auto st = writeAllVec(fd, iov, 3, written); !st) {
    // Named as WriteFrame names them, by the part that could not be sent.
    return base::Fail(base::Wrap(
        written < kFrameHeaderSize ? "ipc: write length" : "ipc: write body", st.error()));
  }
  return {};
}

base::Status WriteEncodedFrame(int fd, std::string_view frame) {
  return writeAll(fd, frame.data(), frame.size());
}

base::Status WriteFrame(int fd, const Envelope& env) {
  auto frame = EncodeFrame(env);
  if (!frame) return base::Fail(frame.error());
  if (auto st = writeAll(fd, frame->data(), kFrameHeaderSize); !st) {
    return base::Fail(base::Wrap("ipc: write length", st.error()));
  }
  if (auto st = writeAll(fd, frame->data() + kFrameHeaderSize, frame->size() - kFrameHeaderSize);
      !st) {
    return base::Fail(base::Wrap("ipc: write body", st.error()));
  }
  return {};
}

base::Result<Envelope> ReadFrame(int fd) {
  char header[kFrameHeaderSize];
  if (auto st = readFull(fd, header, sizeof header); !st) {
    return base::Fail(st.error());
  }
  const std::uint32_t n = FrameLength(header);
  if (n == 0) return base::Fail("ipc: zero-length frame");
  // The body stays unread: the stream is no longer at a frame boundary and the caller drops it.
  if (n > MaxFrameSize) return base::Fail(ErrFrameTooLarge());
  // The announced length is the peer's word, not bytes in hand: the buffer grows with what
  // arrives, so a thousand peers announcing a megabyte and sending nothing cost next to nothing.
  std::string body;
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = std::min<std::size_t>(n, std::max(kFirstBodyChunk, got * 2));
    body.resize(want);
    auto st = readFull(fd, body.data() + got, want - got);
    if (!st) {
      // Once part of the body is in, an end of stream is unexpected even at a chunk boundary.
      base::Error e = st.error();
      if (got > 0 && e.Is(base::Cause::kEndOfStream)) e = base::UnexpectedEndOfStream();
      return base::Fail(base::Wrap("ipc: read body", e));
    }
    got = want;
  }
  auto env = DecodeEnvelope(body);
  if (!env) return base::Fail(base::Wrap("ipc: unmarshal envelope", env.error()));
  return env;
}

}  // namespace tellwyn::ipc
