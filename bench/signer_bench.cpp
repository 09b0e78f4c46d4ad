// One request signature: canonical message, SHA-256 of the body, Ed25519 and base64.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "backend/signer.hpp"
#include "fixtures.hpp"

namespace tellwyn::bench {
namespace {

// signer makes a fresh identity in a temporary directory once; the key stays in memory, so the
// file and the directory are removed at once.
const backend::Signer* signer(std::string& error) {
  static std::optional<backend::Signer> s;
  static std::string failure;
  static bool made = false;
  if (!made) {
    made = true;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      failure = "mkdtemp failed";
    } else {
      const std::string path = dir + "/identity";
      auto made_signer = backend::NewSigner(path);
      if (made_signer) {
        s = std::move(*made_signer);
      } else {
        failure = made_signer.error().text;
      }
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
  }
  error = failure;
  return s ? &*s : nullptr;
}

void BM_Signer(benchmark::State& state) {
  std::string error;
  const backend::Signer* sign = signer(error);
  if (sign == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string& body = TypicalPayload();
  for (auto _ : state) {
    auto headers = (*sign)("PATCH", "/v1/contacts/c_7f3a9e21", body);
    benchmark::DoNotOptimize(headers);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Signer);

}  // namespace
}  // namespace tellwyn::bench
