// Standard-alphabet base64 (RFC 4648) for the identity file and the signature headers. Encoding
// is libsodium's; decoding is our own because identity files written by other tools may end in a
// character whose spare bits are not zero, which libsodium's decoder refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tellwyn::backend {

enum class Base64Fill { kWith, kWithout };

// Base64Encode writes bytes in the standard alphabet, with "=" fill or without it.
std::string Base64Encode(std::string_view bytes, Base64Fill fill);
// AppendBase64 is Base64Encode writing at the end of out.
void AppendBase64(std::string& out, std::string_view bytes, Base64Fill fill);

// Base64Decode reads standard-alphabet text. kWith demands complete four-character groups, the
// last one filled with "=" as needed, and nothing but line breaks after the fill; kWithout allows
// a short last group and no "=" at all. Both skip CR and LF anywhere, accept non-zero spare bits
// in the last character, and reject any other byte. Empty text decodes to no bytes.
std::optional<std::string> Base64Decode(std::string_view text, Base64Fill fill);

}  // namespace tellwyn::backend
