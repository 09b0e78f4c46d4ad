/*
 * Trims, folds and quotes text without regard to locale. DecodeRune underlies the Unicode-aware
 * functions: TrimSpace uses it to judge the sequence at either end, and GoQuote advances by the
 * lengths it returns, which are at least 1, so bad bytes cannot stall the loop. The JSON and case
 * helpers look at single bytes instead. The trimming functions return views into the caller's
 * text, which must outlive them.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace tellwyn::base {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  // The cast matters where char is signed: a byte such as 0xc3 would be negative and pass for
  // ASCII below. Since b(0) is read at once, i must be less than s.size().
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const std::size_t len = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {kBadRune, 1};
  // The mask drops the length bits of the first byte. For c3 a9, len is 2 and the mask 0x1f,
  // leaving 3; then 3 << 6 | 0x29 gives 0xe9.
  char32_t r = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return {kBadRune, 1};
    r = r << 6 | (b(k) & 0x3f);
  }
  // Indexed by len, the smallest code point that needs that many bytes. c0 80 decodes to 0, below
  // 0x80, so it is overlong.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {kBadRune, 1};
  return {r, len};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

namespace {
// A decoded U+FFFD is white space for nobody, so an invalid byte stops the trimming as it should.
bool spaceAt(std::string_view s, std::size_t i, std::size_t* n) {
  auto [r, len] = DecodeRune(s, i);
  *n = len;
  return IsUnicodeSpace(r);
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && spaceAt(s, 0, &n)) s.remove_prefix(n);
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    // The sequence must also reach the end: in " \x80" the step back lands on the space, whose
    // length 1 leaves the stray byte uncovered, so trimming stops.
    if (!spaceAt(s, start, &n) || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

namespace {
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    unsigned char c = s[i];
    // A length of 1 tells a bad byte from an encoded U+FFFD, which has length 3 and is copied as
    // it stands.
    if (r == kBadRune && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (r < 0x20 || r == 0x7f) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += fmt::format("\\x{:02x}", c);
      }
    } else if (r >= 0x80 && r < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace tellwyn::base
