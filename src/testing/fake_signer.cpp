/*
 * Signs requests with a freshly generated Ed25519 key and verifies such signatures. MakeSigner and
 * Verify both build the signed text through message, so they agree on its layout, and a changed
 * method, path or body makes verification fail.
 */
#include "testing/fake_signer.hpp"

#include <cstdlib>

namespace tellwyn::testing {

namespace {

std::string message(std::string_view method, std::string_view path, std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return std::string(method) + "\n" + std::string(path) + "\n" + Hex(digest, sizeof digest);
}

}  // namespace

std::string Hex(const unsigned char* p, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL: 32 bytes need 65 characters, and pop_back leaves
  // the 64 digits.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

FakeKey::FakeKey() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk, sk);
}

FakeKey::Signer FakeKey::MakeSigner() const {
  return [this](std::string_view method, std::string_view path, std::string_view body) {
    std::string msg = message(method, path, body);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return std::map<std::string, std::string>{
        {"x-karvo-caller", Hex(pk, sizeof pk)},
        {"x-karvo-timestamp", "1700000000"},
        {"x-karvo-signature", Hex(sig, sizeof sig)},
    };
  };
}

bool FakeKey::Verify(std::string_view sigHex, std::string_view method, std::string_view path,
                     std::string_view body) const {
  unsigned char sig[crypto_sign_BYTES];
  std::size_t len = 0;
  // Shorter hex text can decode without error, so the length check keeps a partly filled sig from
  // being verified.
  if (sodium_hex2bin(sig, sizeof sig, sigHex.data(), sigHex.size(), nullptr, &len, nullptr) != 0 ||
      len != sizeof sig) {
    return false;
  }
  std::string msg = message(method, path, body);
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()),
                                     msg.size(), pk) == 0;
}

}  // namespace tellwyn::testing
