// Identity key text: decodeKey must refuse or decode any text without crashing, what it decodes
// must survive an encode/decode trip, and any bytes must come back from their own encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/base64.hpp"
#include "backend/signer.hpp"
#include "check.hpp"

namespace {

using namespace tellwyn;
using backend::Base64Fill;

void checkText(std::string_view in) {
  auto key = backend::internal::decodeKey(in);
  if (!key) {
    FUZZ_CHECK(!key.error().text.empty(), "a decode error without text");
    return;
  }
  for (Base64Fill fill : {Base64Fill::kWith, Base64Fill::kWithout}) {
    auto again = backend::Base64Decode(backend::Base64Encode(*key, fill), fill);
    FUZZ_CHECK(again.has_value() && *again == *key, "decoded key does not survive a round trip");
  }
  auto sk = backend::internal::toPrivateKey(*key, "/fuzz/identity");
  FUZZ_CHECK(sk.has_value() == (key->size() == 32 || key->size() == 64), "key length rule");
}

void checkBytes(std::string_view in) {
  for (Base64Fill fill : {Base64Fill::kWith, Base64Fill::kWithout}) {
    const std::string text = backend::Base64Encode(in, fill);
    auto back = backend::Base64Decode(text, fill);
    FUZZ_CHECK(back.has_value() && *back == in, text);
    auto key = backend::internal::decodeKey(text + "\n");
    FUZZ_CHECK(key.has_value() && *key == in, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkText(in);
  checkBytes(in);
  return 0;
}
