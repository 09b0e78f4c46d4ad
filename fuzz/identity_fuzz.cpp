// The identity file as start-up reads it: any content either gives the key that an independent
// reading of the file gives (a JSON private_key member, else the whole text; base64 with or without
// fill; a seed expanded, a full key taken as it is) or fails with the text that reading predicts.
// A loaded key must sign requests that verify under its public half, and a file in the layout the
// app writes must load back to the key it holds.
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/signer.hpp"
#include "check.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace {

using namespace tellwyn;

std::string b64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> sodiumDecode(std::string_view text, int variant) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &len, nullptr, variant) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// checkDecodeKey holds decodeKey to libsodium's decoder wherever libsodium takes the text (it
// refuses a last character with non-zero spare bits, which decodeKey must accept). Debian's
// libsodium also takes some bytes outside the alphabet, so it is asked only about texts without.
void checkDecodeKey(std::string_view text) {
  const std::string_view trimmed = fuzz::TrimSpace(text);
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
  std::optional<std::string> want;
  if (trimmed.find_first_not_of(kAlphabet) == std::string_view::npos) {
    want = sodiumDecode(trimmed, sodium_base64_VARIANT_ORIGINAL);
    if (!want) want = sodiumDecode(trimmed, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  }
  auto got = backend::internal::decodeKey(text);
  if (want) FUZZ_CHECK(got.has_value() && *got == *want, "decodeKey refused or misread base64");
  if (!got) FUZZ_CHECK(got.error().text == "not valid base64 or hex", got.error().text);
}

std::string_view chars(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// checkSigner signs one request with the loaded key and verifies it with libsodium, building the
// signed message from its description rather than with the signer's own helper.
void checkSigner(const std::string& path, const backend::PrivateKey& sk, std::string_view body) {
  auto signer = backend::NewSigner(path);
  FUZZ_CHECK(signer.has_value(), signer.error().text);
  auto headers = (*signer)("POST", "/io.karvo.tellwyn/v1/numbers", body);
  FUZZ_CHECK(headers.size() == 3, "the signer gave other than three headers");
  const std::string& caller = headers["X-Karvo-Caller"];
  FUZZ_CHECK(caller == b64(chars(sk.data() + 32, 32), sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
             caller);
  const std::string& ts = headers["X-Karvo-Timestamp"];
  FUZZ_CHECK(!ts.empty() && ts.find_first_not_of("0123456789") == std::string::npos && ts[0] != '0',
             ts);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  const std::string msg =
      "POST\n/io.karvo.tellwyn/v1/numbers\n" + ts + "\n" +
      b64(chars(digest, sizeof digest), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  auto sig = sodiumDecode(headers["X-Karvo-Signature"], sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  FUZZ_CHECK(sig && sig->size() == crypto_sign_BYTES, headers["X-Karvo-Signature"]);
  // A 64-byte key is taken as it stands; its signature verifies only when its halves belong
  // together.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], full[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, full, sk.data());
  if (std::memcmp(pk, sk.data() + 32, sizeof pk) != 0) return;
  FUZZ_CHECK(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                         reinterpret_cast<const unsigned char*>(msg.data()),
                                         msg.size(), pk) == 0,
             "signature does not verify");
}

// expected is what reading the file by the rules gives: the key, or the error text.
struct Outcome {
  std::optional<backend::PrivateKey> key;
  std::string error;
};

std::optional<Outcome> expected(std::string_view content, const std::string& path) {
  std::optional<std::string> member;
  if (json::Valid(content)) {
#ifdef TELLWYN_FUZZ_ORACLE
    auto doc = fuzz::ParseForOracle(content);
    if (!doc) return std::nullopt;  // no independent reading of this one
    member = fuzz::TextRecordField(*doc, "private_key");
#else
    return std::nullopt;
#endif
  }
  const bool fromMember = member && !member->empty();
  auto bytes = backend::internal::decodeKey(fromMember ? *member : content);
  const std::string prefix = "managed adapter: identity " + path + ": ";
  if (!bytes) return Outcome{{}, prefix + (fromMember ? "private_key: " : "") + bytes.error().text};
  backend::PrivateKey sk{};
  if (bytes->size() == 32) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(pk, sk.data(), reinterpret_cast<const unsigned char*>(bytes->data()));
    return Outcome{sk, ""};
  }
  if (bytes->size() == 64) {
    std::memcpy(sk.data(), bytes->data(), sk.size());
    return Outcome{sk, ""};
  }
  return Outcome{{}, prefix + "unexpected key length " + std::to_string(bytes->size())};
}

void checkLoad(std::string_view content, const std::string& path) {
  fuzz::WriteFile(path, content);
  auto got = backend::internal::loadIdentity(path);
  FUZZ_CHECK(fuzz::ReadFile(path) == std::string(content), "loading changed the identity file");
  if (auto want = expected(content, path)) {
    if (want->key) {
      FUZZ_CHECK(got.has_value(), got.error().text);
      FUZZ_CHECK(*got == *want->key, "loaded another key than the file holds");
    } else {
      FUZZ_CHECK(!got.has_value(), "loaded a key from a file that holds none");
      FUZZ_CHECK(got.error().text == want->error, got.error().text);
    }
  } else if (!got) {
    FUZZ_CHECK(got.error().text.starts_with("managed adapter: identity " + path + ": "),
               got.error().text);
  }
  if (got) checkSigner(path, *got, content);
}

// checkWrittenLayout builds a file the way the app writes one, from a seed taken from the input,
// and loads it back.
void checkWrittenLayout(std::string_view in, const std::string& path) {
  if (in.size() < 32) return;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  backend::PrivateKey sk{};
  crypto_sign_seed_keypair(pk, sk.data(), reinterpret_cast<const unsigned char*>(in.data()));
  const std::string file = "{\n  \"private_key\": \"" +
                           b64(chars(sk.data(), sk.size()), sodium_base64_VARIANT_ORIGINAL) +
                           "\",\n  \"public_key\": \"" +
                           b64(chars(pk, sizeof pk), sodium_base64_VARIANT_ORIGINAL) + "\"\n}\n";
  fuzz::WriteFile(path, file);
  auto got = backend::internal::loadIdentity(path);
  FUZZ_CHECK(got.has_value() && *got == sk, "a written identity does not load back");
}

// checkCreated makes one new identity per process: it must have the written layout and load back.
void checkCreated(const std::string& dir) {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string path = dir + "/created";
  auto sk = backend::internal::loadIdentity(path);
  FUZZ_CHECK(sk.has_value(), sk.error().text);
  struct stat st {};
  FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "identity mode");
  const auto file = fuzz::ReadFile(path);
  const std::string want = "{\n  \"private_key\": \"" +
                           b64(chars(sk->data(), sk->size()), sodium_base64_VARIANT_ORIGINAL) +
                           "\",\n  \"public_key\": \"" +
                           b64(chars(sk->data() + 32, 32), sodium_base64_VARIANT_ORIGINAL) +
                           "\"\n}\n";
  FUZZ_CHECK(file == want, file ? *file : "no file");
  auto again = backend::internal::loadIdentity(path);
  FUZZ_CHECK(again.has_value() && *again == *sk, "a created identity does not load back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& dir = fuzz::ScratchDir();
  fuzz::EmptyDir(dir);
  checkCreated(dir);
  checkDecodeKey(in);
  checkLoad(in, dir + "/identity");
  checkWrittenLayout(in, dir + "/written");
  return 0;
}
