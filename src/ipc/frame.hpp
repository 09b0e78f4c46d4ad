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
