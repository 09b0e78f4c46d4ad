/*
 * Turns bytes into base64 text and back. Encoding appends to the caller's string, with its size
 * taken from libsodium's length macro. Decoding looks each character up in a table built at
 * compile time, gathers up to four six-bit values into one number and splits that into at most
 * three bytes. Input that breaks a rule gives nullopt, and bytes already decoded from earlier
 * groups are discarded with it.
 */
#include "backend/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace tellwyn::backend {

namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  // Alphabet values run from 0 to 63, so 0xff can't be mistaken for one; "=" and line breaks keep
  // it too, and the decoder must handle them apart from the table.
  t.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

std::size_t skipLineBreaks(std::string_view s, std::size_t i) {
  while (i < s.size() && isLineBreak(s[i])) ++i;
  return i;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes, Base64Fill fill) {
  const int variant = fill == Base64Fill::kWith ? sodium_base64_VARIANT_ORIGINAL
                                                : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  const std::size_t at = out.size();
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), variant);
  // The length includes room for a NUL, so three bytes grow out by 5 here and by 4 in the end.
  out.resize(at + len);
  sodium_bin2base64(out.data() + at, len, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
}

std::string Base64Encode(std::string_view bytes, Base64Fill fill) {
  std::string out;
  AppendBase64(out, bytes, fill);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Fill fill) {
  std::string out;
  // Rounds up for a short last group: 7 characters reserve 6 bytes and yield 5.
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t i = 0;
  for (;;) {
    // Gather one group of up to four characters; line breaks do not count.
    std::uint32_t group = 0;
    int n = 0;
    bool filled = false;
    while (n < 4) {
      if (i == text.size()) break;
      const char c = text[i++];
      if (isLineBreak(c)) continue;
      const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        group = group << 6 | v;
        ++n;
        continue;
      }
      // Only "=" may end the text, and only after two or three characters of a group.
      if (c != '=' || fill == Base64Fill::kWithout || n < 2) return std::nullopt;
      if (n == 2) {
        i = skipLineBreaks(text, i);
        if (i == text.size() || text[i] != '=') return std::nullopt;
        ++i;
      }
      if (skipLineBreaks(text, i) != text.size()) return std::nullopt;
      i = text.size();
      filled = true;
      break;
    }
    if (n == 0) return out;
    // One character holds six bits, too few for a byte.
    if (n == 1) return std::nullopt;
    if (n < 4 && !filled && fill == Base64Fill::kWith) return std::nullopt;
    // Spare bits of a short group are dropped without looking at them.
    group <<= 6 * (4 - n);
    // For "TWE" the values 19, 22 and 4 make 0x4D6100 after the shift: 0x4D is "M", 0x61 is "a",
    // and the low byte is not written because n is 3.
    out.push_back(static_cast<char>(group >> 16));
    if (n >= 3) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (n == 4) out.push_back(static_cast<char>(group & 0xff));
    if (n < 4 || filled) return out;
  }
}

}  // namespace tellwyn::backend
