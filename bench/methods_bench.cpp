// The method surface's per-call work: the help answer, and splitting a payload into the fields
// that fill a route's path.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "fixtures.hpp"
#include "ipc/envelope.hpp"
#include "ipc/server.hpp"
#include "methods/help.hpp"
#include "methods/routes.hpp"

namespace tellwyn::bench {
namespace {

const char kVersion[] = "1.0.0";
const char kBackend[] = "https://broker.example/io.karvo.tellwyn";

// Times the help handler alone, without dispatch or envelope encoding. The handler is built once
// before the loop, so its construction is not measured, and comparing with BM_HelpAnswer shows
// what the surrounding steps add.
void BM_HelpHandler(benchmark::State& state) {
  auto handler = methods::helpHandler(kVersion, kBackend);
  const base::Context ctx;
  const ipc::Envelope req{.Type = "req", .ReqID = "7", .Method = "tellwyn.help"};
  std::size_t size = 0;
  for (auto _ : state) {
    auto answer = ipc::CallAndWait(handler, ctx, req);
    size = ipc::PayloadText(answer).size();
    benchmark::DoNotOptimize(answer);
  }
  // Uses the size of the last answer for all iterations, which holds because the request never
  // changes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HelpHandler);

// The whole answer to tellwyn.help short of the socket: dispatch, the handler's copy, and the
// reply envelope's encoding, which compacts the document again.
void BM_HelpAnswer(benchmark::State& state) {
  ipc::Dispatcher d = ipc::NewDispatcher();
  d.Register("tellwyn.help", methods::helpHandler(kVersion, kBackend));
  const base::Context ctx;
  // Method must equal the name registered above for the dispatcher to find the handler.
  const ipc::Envelope req{.Type = "req", .ReqID = "7", .Method = "tellwyn.help"};
  std::size_t size = 0;
  for (auto _ : state) {
    auto body = ipc::EncodeEnvelope(ipc::internal::dispatchOne(ctx, d, req));
    if (!body) state.SkipWithError(body.error().text.c_str());
    size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // The label shows the encoded reply's size beside the timing.
  state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_HelpAnswer);

// Measures parsing and path filling together: the payload is split afresh on every pass, while the
// parameter lists are built once outside the loop.
void BM_ObjectFieldsFillPath(benchmark::State& state) {
  const std::string& payload = TypicalPayload();
  const std::vector<std::string> pathParams = {"contact_id"};
  const std::vector<std::string> none;
  for (auto _ : state) {
    auto fields = methods::internal::objectFields(payload);
    if (!fields) {
      state.SkipWithError(fields.error().text.c_str());
      // Leaving the loop matters here, because fields holds no value for fillPath to use.
      break;
    }
    auto path = methods::internal::fillPath("/v1/contacts/{contact_id}", pathParams, none, *fields);
    if (!path) state.SkipWithError(path.error().text.c_str());
    benchmark::DoNotOptimize(path);
  }
  // Throughput is counted in payload bytes read, not in bytes of the path produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ObjectFieldsFillPath);

}  // namespace
}  // namespace tellwyn::bench
