// The JSON passes on what a request carries: the help document that every tellwyn.help answer
// compacts, and a typical payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "json/json.hpp"

namespace tellwyn::bench {
namespace {

// The floor for any pass over the document: a plain copy of the same bytes. Compaction reads as
// a multiple of this.
void BM_HelpDocMemcpy(benchmark::State& state) {
  const std::string& doc = HelpDocument();
  // Sized to the document up front, so the copy stays in bounds and no allocation is timed.
  std::vector<char> out(doc.size());
  for (auto _ : state) {
    std::memcpy(out.data(), doc.data(), doc.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the copied bytes count as observed; otherwise the compiler could drop a copy that
    // nobody reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(std::to_string(doc.size()) + " bytes");
}
BENCHMARK(BM_HelpDocMemcpy);

void BM_HelpDocCompact(benchmark::State& state) {
  const std::string& doc = HelpDocument();
  std::string out;
  // Escaping can lengthen the text while dropping white space shortens it. Room for twice the
  // input, 80000 bytes for 40000, keeps buffer growth out of the timing up to that size.
  out.reserve(doc.size() * 2);
  for (auto _ : state) {
    // Resets the length but keeps the capacity; without it each result would be appended after the
    // last one.
    out.clear();
    auto st = json::AppendCompact(out, doc);
    if (!st) state.SkipWithError(st.error().text.c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts input bytes, not output, so the rate compares directly with BM_HelpDocMemcpy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_HelpDocCompact);

void BM_HelpDocValidate(benchmark::State& state) {
  const std::string& doc = HelpDocument();
  for (auto _ : state) {
    auto st = json::Validate(doc);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_HelpDocValidate);

void BM_PayloadValidate(benchmark::State& state) {
  const std::string& p = TypicalPayload();
  for (auto _ : state) {
    auto st = json::Validate(p);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
  state.SetLabel(std::to_string(p.size()) + " bytes");
}
BENCHMARK(BM_PayloadValidate);

void BM_PayloadMembers(benchmark::State& state) {
  const std::string& p = TypicalPayload();
  for (auto _ : state) {
    // m is built and destroyed inside the iteration, so both costs are part of the result.
    auto m = json::Members(p);
    if (!m) state.SkipWithError(m.error().text.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_PayloadMembers);

void BM_PayloadCompact(benchmark::State& state) {
  const std::string& p = TypicalPayload();
  std::string out;
  // Reserved once and reused, as in BM_HelpDocCompact, so that small-input timings are not swamped
  // by allocation.
  out.reserve(p.size() * 2);
  for (auto _ : state) {
    out.clear();
    auto st = json::AppendCompact(out, p);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_PayloadCompact);

}  // namespace
}  // namespace tellwyn::bench
