/*
 * Checks names, values and methods byte by byte against ASCII ranges, whatever the locale;
 * canonicalizing and name validation share one token test, so they agree on which bytes a name may
 * hold.
 */
#include "backend/header.hpp"

namespace tellwyn::backend {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isTokenByte(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void CanonicalizeHeaderKey(std::string& name) {
  // The whole name is checked before the first write, so a refused name is never left half
  // converted.
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any byte but '-' uses up the upper-case turn: in "a1-2b" the 2 does, so b stays lower.
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up don't compare as negative, so they pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool ValidMethod(std::string_view method) { return ValidHeaderName(method); }

}  // namespace tellwyn::backend
