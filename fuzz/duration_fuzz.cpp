// Duration texts: dur must take exactly the texts of Go's grammar (an optional sign, then numbers
// with units) apart from overflow, give each term's value so that a text is the sum of its terms,
// treat signs symmetrically, read back every duration that Go's Duration.String writes, and fail
// only with Go's three messages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "methods/routes.hpp"

namespace {

using namespace tellwyn;

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},        {"\xc2\xb5s", 1000},
                           {"\xce\xbcs", 1000}, {"ms", 1000000},     {"s", 1000000000},
                           {"m", 60000000000},  {"h", 3600000000000}};

bool digit(char c) { return c >= '0' && c <= '9'; }

// quote is Go's time package quoting: printable ASCII as it is ('"' and '\' escaped), every other
// byte of a rune outside it as \xNN.
std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t width = 1;
    if (c >= 0x80) {
      // The width of a valid rune, else one byte.
      if (c >= 0xc2 && c <= 0xdf) width = 2;
      if (c >= 0xe0 && c <= 0xef) width = 3;
      if (c >= 0xf0 && c <= 0xf4) width = 4;
      bool ok = i + width <= s.size();
      for (std::size_t k = 1; ok && k < width; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        unsigned lo = 0x80, hi = 0xbf;
        if (k == 1 && c == 0xe0) lo = 0xa0;
        if (k == 1 && c == 0xed) hi = 0x9f;
        if (k == 1 && c == 0xf0) lo = 0x90;
        if (k == 1 && c == 0xf4) hi = 0x8f;
        ok = b >= lo && b <= hi;
      }
      if (!ok) width = 1;
    }
    if (c >= 0x80 || c < 0x20) {
      for (std::size_t k = 0; k < width; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
    i += width;
  }
  return out + "\"";
}

// goString is Go's Duration.String.
std::string goString(std::int64_t d) {
  const bool neg = d < 0;
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(d) + 1 : static_cast<std::uint64_t>(d);
  auto frac = [](std::uint64_t v, int prec, std::string& tail) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char dgt = static_cast<char>('0' + v % 10);
      print = print || dgt != '0';
      if (print) digits.insert(digits.begin(), dgt);
      v /= 10;
    }
    if (print) tail = "." + digits + tail;
    return v;
  };
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    std::string tail;
    int prec = 0;
    if (u < 1000) {
      tail = "ns";
    } else if (u < 1000000) {
      tail = "\xc2\xb5s";
      prec = 3;
    } else {
      tail = "ms";
      prec = 6;
    }
    const std::uint64_t whole = frac(u, prec, tail);
    out = std::to_string(whole) + tail;
  } else {
    std::string tail = "s";
    u = frac(u, 9, tail);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

struct Term {
  std::string_view text;
  std::string_view whole, fraction;  // the digits before and after the point
  std::uint64_t unitNs = 0;
};

// grammar splits a text without its sign into terms, or gives nothing if it is not one.
std::optional<std::vector<Term>> grammar(std::string_view s) {
  std::vector<Term> terms;
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    Term t;
    std::size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    t.whole = s.substr(0, i);
    std::size_t j = i;
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && digit(s[j])) ++j;
      t.fraction = s.substr(i + 1, j - i - 1);
    }
    if (t.whole.empty() && t.fraction.empty()) return std::nullopt;
    std::size_t k = j;
    while (k < s.size() && s[k] != '.' && !digit(s[k])) ++k;
    for (const auto& u : kUnits) {
      if (u.name == s.substr(j, k - j)) t.unitNs = u.ns;
    }
    if (t.unitNs == 0) return std::nullopt;
    t.text = s.substr(0, k);
    terms.push_back(t);
    s.remove_prefix(k);
  }
  return terms;
}

// exactValue is a term's value where it can be had without rounding: few digits, and a unit that
// the fraction's scale divides.
std::optional<std::uint64_t> exactValue(const Term& t) {
  if (t.whole.size() > 6 || t.fraction.size() > 9) return std::nullopt;
  std::uint64_t scale = 1, f = 0, v = 0;
  for (char c : t.fraction) {
    scale *= 10;
    f = f * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (char c : t.whole) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (t.unitNs % scale != 0) return std::nullopt;
  return v * t.unitNs + f * (t.unitNs / scale);
}

void checkErrorText(std::string_view s, const base::Error& e) {
  const std::string q = quote(s);
  const bool known =
      e.text == "time: invalid duration " + q || e.text == "time: missing unit in duration " + q ||
      (e.text.starts_with("time: unknown unit \"") && e.text.ends_with("\" in duration " + q));
  FUZZ_CHECK(known, e.text);
}

void checkText(std::string_view s) {
  const auto got = methods::internal::dur(s);
  if (!got) checkErrorText(s, got.error());

  std::string_view body = s;
  const bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_) body.remove_prefix(1);
  const auto terms = grammar(body);
  if (body == "0") {
    FUZZ_CHECK(got.has_value() && got->count() == 0, "zero");
    return;
  }
  if (!terms) {
    FUZZ_CHECK(!got.has_value(), "took a text outside the grammar");
    return;
  }
  if (!got) {
    FUZZ_CHECK(got.error().text == "time: invalid duration " + quote(s), got.error().text);
    return;
  }
  // The text is the sum of its terms; where a term's value is exact, it must be that value.
  if (!signed_ || s[0] == '+') {
    std::uint64_t sum = 0;
    for (const auto& t : *terms) {
      const auto part = methods::internal::dur(t.text);
      FUZZ_CHECK(part.has_value() && part->count() >= 0, std::string(t.text));
      if (auto exact = exactValue(t)) {
        FUZZ_CHECK(static_cast<std::uint64_t>(part->count()) == *exact, std::string(t.text));
      }
      sum += static_cast<std::uint64_t>(part->count());
    }
    FUZZ_CHECK(sum == static_cast<std::uint64_t>(got->count()), "not the sum of its terms");
  }
  if (!signed_) {
    const auto plus = methods::internal::dur("+" + std::string(s));
    FUZZ_CHECK(plus.has_value() && *plus == *got, "a plus sign changed the value");
    const auto minus = methods::internal::dur("-" + std::string(s));
    FUZZ_CHECK(minus.has_value() && *minus == -*got, "a minus sign did not negate");
  }
}

void checkRoundTrip(std::string_view in) {
  if (in.size() < 8) return;
  std::int64_t n;
  std::memcpy(&n, in.data(), sizeof n);
  // Vary the magnitude too, so that small durations come up as often as huge ones.
  n >>= static_cast<unsigned char>(in[0]) % 64;
  const std::string text = goString(n);
  const auto got = methods::internal::dur(text);
  FUZZ_CHECK(got.has_value() && got->count() == n, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkText(in);
  checkRoundTrip(in);
  return 0;
}
