/*
 * Turns a duration text into signed nanoseconds by consuming it from the front: one optional sign,
 * then pairs of number and unit until nothing is left. Each pair is scaled by its unit and added
 * to an unsigned total, and the sign is applied last. Messages quote the whole input, so orig is
 * kept beside the shrinking view.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace tellwyn::base {
namespace {

// quoteDuration is the quoting of the duration parser's messages: '"' and '\' escaped, every
// byte below 0x20 or above 0x7f as \x and two lower-case hex digits.
std::string quoteDuration(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // As unsigned char, bytes from 0x80 up compare as 128 to 255; a signed char would make them
  // negative.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out.append("\\x");
      AppendHex(out, c, kLowerHex);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// The magnitude of INT64_MIN, one more than INT64_MAX. The loop admits it for the negative case; a
// positive total this large is refused at the end.
constexpr std::uint64_t kMaxDuration = std::uint64_t{1} << 63;

struct UnitEntry {
  std::string_view name;
  std::uint64_t ns;
};

constexpr UnitEntry kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", std::uint64_t{60} * 1000 * 1000 * 1000},
    {"h", std::uint64_t{3600} * 1000 * 1000 * 1000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + quoteDuration(orig)); };

  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign, so "+0" and "-0" pass too, while "00" goes on and lacks a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid();

    // Integer part: an overflow here is an invalid duration.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kMaxDuration / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxDuration) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits only stop adding precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed, or the unit would seem to start with a digit.
        if (overflow) continue;
        if (f > (kMaxDuration - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMaxDuration) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + quoteDuration(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    for (const auto& e : kUnits) {
      if (e.name == unitText) unit = e.ns;
    }
    if (unit == 0) {
      return Fail("time: unknown unit " + quoteDuration(unitText) + " in duration " +
                  quoteDuration(orig));
    }
    // Dividing first keeps the product in range: for "h" the limit is 2562047, so "3000000h" stops
    // here.
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 1.8e12 to 3.6e12. The cast drops any part
      // below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    if (d > kMaxDuration) return invalid();
  }
  // Negation in unsigned arithmetic: 2^63 maps to itself and converts to INT64_MIN, where negating
  // a signed value would overflow.
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(~d + 1)};
  if (d > kMaxDuration - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

}  // namespace tellwyn::base
