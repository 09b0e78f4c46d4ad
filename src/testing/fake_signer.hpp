// A signer for client tests with a real Ed25519 key pair: it signs "method\npath\nbody-digest" in
// hex, so a test can verify what the client signed against what the broker received.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tellwyn::testing {

// Hex is the lower-case hexadecimal text of n bytes.
std::string Hex(const unsigned char* p, std::size_t n);

struct FakeKey {
  // The shape of backend::Signer, spelled out so that test support does not depend on backend.
  using Signer = std::function<std::map<std::string, std::string>(
      std::string_view method, std::string_view path, std::string_view body)>;

  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  FakeKey();

  // MakeSigner gives lower-case header names on purpose: the client must canonicalise them. The
  // signer refers to this key, which must outlive it.
  Signer MakeSigner() const;

  // Verify checks a signature header against a message the caller built from what it received.
  bool Verify(std::string_view sigHex, std::string_view method, std::string_view path,
              std::string_view body) const;
};

}  // namespace tellwyn::testing
