// A signer for client tests with a real Ed25519 key pair: it signs "method\npath\nbody-digest" in
// hex, so a mock broker can verify what the client signed against what it received.
#pragma once

#include <sodium.h>

#include <map>
#include <string>
#include <string_view>

#include "backend/signer.hpp"

namespace tellwyn::backend::testing {

inline std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

inline std::string Message(std::string_view method, std::string_view path, std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return std::string(method) + "\n" + std::string(path) + "\n" + Hex(digest, sizeof digest);
}

struct FakeKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  FakeKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }

  // Signer gives lower-case header names on purpose: the client must canonicalise them.
  Signer MakeSigner() const {
    return [this](std::string_view method, std::string_view path, std::string_view body) {
      std::string msg = Message(method, path, body);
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

  // Verify checks a signature header against a message the caller built from what it received.
  bool Verify(std::string_view sigHex, std::string_view method, std::string_view path,
              std::string_view body) const {
    unsigned char sig[crypto_sign_BYTES];
    std::size_t len = 0;
    if (sodium_hex2bin(sig, sizeof sig, sigHex.data(), sigHex.size(), nullptr, &len, nullptr) !=
            0 ||
        len != sizeof sig) {
      return false;
    }
    std::string msg = Message(method, path, body);
    return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()),
                                       msg.size(), pk) == 0;
  }
};

}  // namespace tellwyn::backend::testing
