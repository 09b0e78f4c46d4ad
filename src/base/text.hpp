// Text rules shared by modules that must treat strings the way Go's strings, bytes and strconv
// packages do: UTF-8 decoding, Unicode and JSON white space, hex digits, and %q quoting in error
// texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tellwyn::base {

inline constexpr char32_t kBadRune = 0xfffd;

// DecodeRune reads one UTF-8 sequence at s[i], giving the code point and its length; an invalid,
// overlong or surrogate sequence gives U+FFFD with length 1.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// IsUnicodeSpace is Go's unicode.IsSpace: ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the
// Unicode space separators.
bool IsUnicodeSpace(char32_t r);

// TrimSpace drops leading and trailing Unicode white space; bytes that are not valid UTF-8 are not
// white space.
std::string_view TrimSpace(std::string_view s);

// IsJSONSpace is JSON's insignificant white space: space, tab, line feed and carriage return.
constexpr bool IsJSONSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// TrimJSONSpace drops leading and trailing JSON white space.
std::string_view TrimJSONSpace(std::string_view s);

// AsciiLower maps A-Z to a-z and keeps every other byte: header names, schemes and host names
// compare this way, and a locale must not change how they do.
std::string AsciiLower(std::string_view s);

// EqualFoldAscii is AsciiLower(a) == AsciiLower(b), without the copies.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Hex digits: Go writes \x and \u escapes in lower case, percent-escapes in URLs in upper case.
inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// AppendHex appends the two hex digits of c, taken from digits (kLowerHex or kUpperHex).
inline void AppendHex(std::string& out, unsigned char c, const char* digits) {
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xf]);
}

// GoQuote writes s as Go's %q does: double quotes, backslash escapes, \xNN for control bytes and
// for bytes that are not valid UTF-8.
std::string GoQuote(std::string_view s);

}  // namespace tellwyn::base
