// The envelope codec and the frame path of one request or answer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixtures.hpp"
#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"

namespace tellwyn::bench {
namespace {

// Encodes env once before the loop, so the timing covers DecodeEnvelope alone and each iteration
// reads the same bytes.
void decodeBench(benchmark::State& state, const ipc::Envelope& env) {
  auto body = ipc::EncodeEnvelope(env);
  if (!body) {
    state.SkipWithError(body.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = ipc::DecodeEnvelope(*body);
    if (!got) state.SkipWithError(got.error().text.c_str());
    benchmark::DoNotOptimize(got);
  }
  // iterations() is read after the loop, when it holds the count that ran: 1000 iterations over a
  // 300-byte body report 300000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
  state.SetLabel(std::to_string(body->size()) + " bytes");
}

void encodeBench(benchmark::State& state, const ipc::Envelope& env) {
  // Lives outside the loop because body dies with each iteration; env does not change, so the last
  // size stands for all of them.
  std::size_t size = 0;
  for (auto _ : state) {
    auto body = ipc::EncodeEnvelope(env);
    if (!body) state.SkipWithError(body.error().text.c_str());
    size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}

void BM_EnvelopeDecodeRequest(benchmark::State& s) { decodeBench(s, TypicalRequest()); }
void BM_EnvelopeDecodeReply(benchmark::State& s) { decodeBench(s, TypicalReply()); }
void BM_EnvelopeEncodeRequest(benchmark::State& s) { encodeBench(s, TypicalRequest()); }
void BM_EnvelopeEncodeReply(benchmark::State& s) { encodeBench(s, TypicalReply()); }
BENCHMARK(BM_EnvelopeDecodeRequest);
BENCHMARK(BM_EnvelopeDecodeReply);
BENCHMARK(BM_EnvelopeEncodeRequest);
BENCHMARK(BM_EnvelopeEncodeReply);

// One frame written on one end of a connected socket pair and read on the other: two writes, two
// exact reads and the codec, on one thread (the frame fits the socket buffer).
void frameRoundTrip(benchmark::State& state, const ipc::Envelope& env) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::size_t size = 0;
  // The 4 is the frame's length header: a 300-byte body counts as 304 bytes. If encoding fails
  // here, size stays 0.
  if (auto body = ipc::EncodeEnvelope(env)) size = body->size() + 4;
  for (auto _ : state) {
    // The write has to come first: with one thread, a read on the empty socket would wait for a
    // frame nobody else can send.
    if (auto st = ipc::WriteFrame(sv[0], env); !st) {
      state.SkipWithError(st.error().text.c_str());
      // Leaves the loop instead of returning, so that both descriptors are still closed below.
      break;
    }
    auto got = ipc::ReadFrame(sv[1]);
    if (!got) {
      state.SkipWithError(got.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}

void BM_FrameRoundTripRequest(benchmark::State& s) { frameRoundTrip(s, TypicalRequest()); }
// The first HelpDocument() call runs the help handler, but as part of building the argument,
// before the timed loop.
void BM_FrameRoundTripHelpReply(benchmark::State& s) {
  frameRoundTrip(s, ipc::Envelope{.Type = "reply", .ReqID = "1", .Payload = HelpDocument()});
}
BENCHMARK(BM_FrameRoundTripRequest);
BENCHMARK(BM_FrameRoundTripHelpReply);

}  // namespace
}  // namespace tellwyn::bench
