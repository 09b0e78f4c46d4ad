/*
 * Prepares answers and error texts for a person to read. HumanJSON indents first and then walks
 * the result once, decoding escapes only inside strings; hex4 reads an escape, printable decides
 * whether it may be shown and appendUTF8 writes it. TerminalText is separate and works the other
 * way, turning control characters into visible escapes.
 */
#include "pretty.hpp"

#include "json/json.hpp"

namespace tellwyn::tools {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// hex4 reads the four hex digits after "\u" at s[i]; -1 if they are not there.
long hex4(std::string_view s, std::size_t i) {
  // The length test comes first, so HumanJSON may ask for a second escape at or beyond the end of
  // the text and simply get -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Picks one to four bytes by range: U+00E9 becomes 0xc3 0xa9. Surrogates must be filtered out
// before the call, as HumanJSON does.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// printable leaves out what would break the line or the string if written raw: C0 and C1
// controls, DEL, the quote and backslash, and the two Unicode line separators.
bool printable(char32_t r) {
  if (r < 0x20 || r == '"' || r == '\\' || (r >= 0x7f && r <= 0x9f)) return false;
  return r != 0x2028 && r != 0x2029;
}

}  // namespace

std::string HumanJSON(std::string_view raw) {
  std::string indented;
  // The original text is returned, so nothing half indented gets out.
  if (!json::AppendIndent(indented, raw)) return std::string(raw);
  std::string out;
  out.reserve(indented.size());
  bool inString = false;
  std::string_view s = indented;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    // Bytes of multi-byte UTF-8 characters also pass through here, as none of them equals a quote
    // or backslash.
    if (c != '\\') {
      out += c;
      continue;
    }
    // An escape: the input is valid JSON, so a character follows.
    char e = s[i + 1];
    if (e == '/') {
      out += '/';
      ++i;
      continue;
    }
    // Both characters are consumed together. Otherwise an escaped quote would end the string, and
    // the second backslash of a pair could be taken for the start of a new escape.
    if (e != 'u') {
      out.append(s.substr(i, 2));
      ++i;
      continue;
    }
    long v = hex4(s, i);
    char32_t r = static_cast<char32_t>(v);
    std::size_t len = 6;
    if (v >= 0xd800 && v < 0xdc00) {
      long lo = hex4(s, i + 6);
      if (lo >= 0xdc00 && lo < 0xe000) {
        r = 0x10000 + ((static_cast<char32_t>(v) - 0xd800) << 10) +
            (static_cast<char32_t>(lo) - 0xdc00);
        len = 12;
      } else {
        r = 0;  // a lone surrogate stays escaped
      }
    } else if (v >= 0xdc00 && v < 0xe000) {
      r = 0;
    }
    if (r != 0 && printable(r)) {
      appendUTF8(out, r);
    } else {
      out.append(s.substr(i, len == 12 ? 12 : 6));
    }
    // The loop adds the last step itself.
    i += len - 1;
  }
  return out;
}

std::string TerminalText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare correctly and index kHex within its bounds.
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else if (b == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto c = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace tellwyn::tools
