// Request signing with the app's Ed25519 identity, and the identity file that holds the key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::backend {

using PrivateKey = std::array<std::uint8_t, 64>;  // seed followed by public key

// Signer gives the three signature headers for one request; each call returns a new map.
using Signer = std::function<std::map<std::string, std::string>(
    std::string_view method, std::string_view path, std::string_view body)>;

// NewSigner loads the identity at path (creating it when missing) and returns its Signer. The
// key is kept in locked, read-only memory that is wiped when the last Signer goes, and the
// copies made on the way there are wiped.
base::Result<Signer> NewSigner(const std::string& path);

// IdentityExposure says, when the identity file at path is readable by its group or by others,
// what a start-up warning should say; nullopt otherwise. Such a file is still used: hosts that
// made it so would otherwise stop working.
std::optional<std::string> IdentityExposure(const std::string& path);

// The identity file and the signed message, reachable from tests and fuzz targets.
namespace internal {

// canonical is the signed message: method, path, timestamp and body digest, one per line.
std::string canonical(std::string_view method, std::string_view path, std::string_view ts,
                      std::string_view body);
base::Result<PrivateKey> loadIdentity(const std::string& path);
base::Result<PrivateKey> createIdentity(const std::string& path);
base::Result<PrivateKey> toPrivateKey(std::string_view key, const std::string& path);
base::Result<std::string> decodeKey(std::string_view text);

}  // namespace internal

}  // namespace tellwyn::backend
