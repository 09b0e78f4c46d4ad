// Frames: a 4-byte big-endian length, then that many bytes of envelope JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ipc/envelope.hpp"

namespace tellwyn::ipc {

inline constexpr std::uint32_t MaxFrameSize = 1048576;

// The length header of a frame: 4 bytes, big-endian. Everything that reads or writes frames by
// hand (the server, the clients, load generators, fuzz targets and tests) goes through these.
inline constexpr std::size_t kFrameHeaderSize = 4;

// PutFrameLength writes n as a frame header at out, which has room for kFrameHeaderSize bytes.
inline void PutFrameLength(char* out, std::uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

// FrameHeader is the header of a frame whose body is n bytes long.
inline std::string FrameHeader(std::uint32_t n) {
  std::string out(kFrameHeaderSize, '\0');
  PutFrameLength(out.data(), n);
  return out;
}

// FrameLength reads the body length from the kFrameHeaderSize bytes at p.
inline std::uint32_t FrameLength(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}
// ErrFrameTooLarge is recognised by its cause, base::Cause::kFrameTooLarge.
base::Error ErrFrameTooLarge();

// WriteFrame encodes env and writes the header and the body as two whole writes on fd.
base::Status WriteFrame(int fd, const Envelope& env);
// WriteEncodedReply writes the frame of env carrying payload, which must already be compact and
// escaped: the bytes are those WriteFrame would send for env with that payload, but the payload
// is neither scanned nor copied. env's own Payload and Error must be empty.
base::Status WriteEncodedReply(int fd, const Envelope& env, std::string_view payload);
// WriteEncodedFrame writes frame, bytes that EncodeFrame made, in one whole write on fd; a peer
// that has gone is an error (EPIPE), never a signal.
base::Status WriteEncodedFrame(int fd, std::string_view frame);
// EncodeFrame is the bytes WriteFrame sends for env: the length header, then the body.
base::Result<std::string> EncodeFrame(const Envelope& env);
// EncodedReplyHead is the start of the frame WriteEncodedReply sends for env and a payload of
// payloadSize bytes: the frame is this, the payload, then "}".
base::Result<std::string> EncodedReplyHead(const Envelope& env, std::size_t payloadSize);
// ReadFrame reads one frame from fd with exact-length reads and decodes it.
base::Result<Envelope> ReadFrame(int fd);

}  // namespace tellwyn::ipc
