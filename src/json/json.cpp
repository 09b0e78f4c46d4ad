// One hand-written scanner serves Validate and AppendCompact: it follows the same grammar and
// reports the same first error as Go's encoding/json state machine, but walks the input with a
// position and an explicit container stack so that runs of ordinary bytes can be skipped (and, when
// compacting, copied) in bulk. The remaining passes work on input that scanner has accepted.
#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"

namespace tellwyn::json {
using base::Fail;

namespace {

// Go's decoder refuses documents nested deeper than this.
constexpr int kMaxDepth = 10000;

constexpr bool isSpace(unsigned char c) { return base::IsJSONSpace(c); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Byte classes for string bodies.
constexpr unsigned char kEnd = 1;   // '"', '\\' or a control byte: ends a plain run when scanning
constexpr unsigned char kHtml = 2;  // '<' '>' '&': escaped when writing
constexpr unsigned char kE2 = 4;    // first byte of U+2028/U+2029
constexpr unsigned char kHigh = 8;  // any byte >= 0x80

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    unsigned char v = 0;
    if (c < 0x20 || c == '"' || c == '\\') v |= kEnd;
    if (c == '<' || c == '>' || c == '&') v |= kHtml;
    if (c == 0xE2) v |= kE2;
    if (c >= 0x80) v |= kHigh;
    t[c] = v;
  }
  return t;
}
constexpr std::array<unsigned char, 256> kClass = makeClasses();

// findStop returns the first position from i on whose byte belongs to one of the classes in kStop,
// or n. Strings make up most of the bytes of the documents this program passes through, so they are
// searched 16 bytes at a time where the processor allows it.
template <unsigned char kStop>
size_t findStop(const unsigned char* p, size_t i, size_t n) {
  // Short runs are common (keys, numbers as text, escaped text); they end before a vector would
  // pay off.
  for (size_t shortEnd = std::min(n, i + 16); i < shortEnd; ++i) {
    if (kClass[p[i]] & kStop) return i;
  }
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(char(0xE2));
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_setzero_si128();
    if constexpr (kStop & kEnd) {
      m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // v <= 0x1F
    }
    if constexpr (kStop & kHtml) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    }
    if constexpr (kStop & kE2) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, e2));
    unsigned mask = unsigned(_mm_movemask_epi8(m));
    if constexpr (kStop & kHigh) mask |= unsigned(_mm_movemask_epi8(v));
    if (mask != 0) return i + unsigned(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !(kClass[p[i]] & kStop)) ++i;
  return i;
}

// utf8Len returns the length of the valid UTF-8 sequence starting at p[0] (p[0] >= 0x80), or 0
// when the byte starts no valid sequence; the accepted ranges are those of Go's utf8.DecodeRune.
size_t utf8Len(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// decodeRune is Go's utf8.DecodeRune: an invalid byte gives U+FFFD with length 1.
char32_t decodeRune(const unsigned char* p, size_t avail, size_t& len) {
  unsigned char c = p[0];
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = utf8Len(p, avail);
  switch (len) {
    case 2:
      return char32_t(c & 0x1F) << 6 | (p[1] & 0x3F);
    case 3:
      return char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    case 4:
      return char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
             (p[3] & 0x3F);
    default:
      len = 1;
      return 0xFFFD;
  }
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    char b[2] = {char(0xC0 | (r >> 6)), char(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    char b[3] = {char(0xE0 | (r >> 12)), char(0x80 | ((r >> 6) & 0x3F)), char(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {char(0xF0 | (r >> 18)), char(0x80 | ((r >> 12) & 0x3F)),
                 char(0x80 | ((r >> 6) & 0x3F)), char(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// quoteChar writes a byte the way Go's syntax errors show it: the byte taken as a code point and
// quoted as strconv.Quote would, between single quotes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        base::AppendHex(s, c, base::kLowerHex);
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += "\\u00";
        base::AppendHex(s, c, base::kLowerHex);
      } else {
        appendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

base::Error syntaxError(unsigned char c, std::string_view context) {
  std::string t = "invalid character ";
  t += quoteChar(c);
  t += ' ';
  t += context;
  return base::Error{std::move(t)};
}

base::Error endOfInput() { return base::Error{"unexpected end of JSON input"}; }

// Span marks one member or element of the outermost container: the key token (objects only) and
// the value, as offsets into the input.
struct Span {
  size_t keyBegin, keyEnd, valueBegin, valueEnd;
};

enum class Mode {
  kValidate,  // check only
  kCompact,   // check and append the compact, escaped form
  kSpans,     // check and record the spans of the outermost container's members or elements
};

// Scanner checks one document in a single pass and, depending on the mode, compacts it or records
// the spans of its top-level members. Ordinary bytes are never copied one at a time: `run_` marks
// the start of the bytes not yet copied, and they go out in one append whenever something must be
// dropped or replaced. Steps return false on the first error, which err_ then holds.
template <Mode kMode>
class Scanner {
  static constexpr bool kCompact = kMode == Mode::kCompact;

 public:
  Scanner(std::string_view raw, std::string* out, std::vector<Span>* spans = nullptr)
      : p_(reinterpret_cast<const unsigned char*>(raw.data())),
        n_(raw.size()),
        out_(out),
        spans_(spans) {}

  Status Run() {
    if (!document()) return Fail(std::move(err_));
    if constexpr (kCompact) flush();
    return {};
  }

 private:
  // at gives the byte at i, or a blank past the end: Go completes a document by feeding one blank,
  // so an unfinished token reports "invalid character ' '" rather than an unexpected end.
  unsigned char at(size_t i) const { return i < n_ ? p_[i] : ' '; }

  bool fail(unsigned char c, std::string_view context) {
    err_ = syntaxError(c, context);
    return false;
  }
  bool failEnd() {
    err_ = endOfInput();
    return false;
  }

  void flush() {
    if constexpr (kCompact) {
      if (i_ > run_) out_->append(reinterpret_cast<const char*>(p_) + run_, i_ - run_);
    }
  }

  void skipSpace() {
    if (i_ < n_ && isSpace(p_[i_])) {
      flush();
      do ++i_;
      while (i_ < n_ && isSpace(p_[i_]));
      run_ = i_;
    }
  }

  bool push(bool object) {
    if (depth_ >= kMaxDepth) return false;
    auto bit = uint64_t{1} << (depth_ & 63);
    if (object)
      stack_[depth_ >> 6] |= bit;
    else
      stack_[depth_ >> 6] &= ~bit;
    ++depth_;
    return true;
  }
  bool topIsObject() const {
    int d = depth_ - 1;
    return (stack_[d >> 6] >> (d & 63)) & 1;
  }

  bool document() {
    enum { kValue, kKey, kEndValue } next = kValue;
    for (;;) {
      switch (next) {
        case kValue: {
          skipSpace();
          if (i_ >= n_) return failEnd();
          if constexpr (kMode == Mode::kSpans) {
            if (depth_ == 1) span_.valueBegin = i_;
          }
          unsigned char c = p_[i_];
          if (c == '{' || c == '[') {
            if (!push(c == '{')) return fail(c, "exceeded max depth");
            ++i_;
            skipSpace();
            if (i_ >= n_) return failEnd();
            if (p_[i_] == (c == '{' ? '}' : ']')) {
              ++i_;
              --depth_;
              next = kEndValue;
            } else {
              next = c == '{' ? kKey : kValue;
            }
            continue;
          }
          bool ok;
          if (c == '"') {
            ok = string();
          } else if (c == '-' || isDigit(c)) {
            ok = number();
          } else if (c == 't') {
            ok = literal("true");
          } else if (c == 'f') {
            ok = literal("false");
          } else if (c == 'n') {
            ok = literal("null");
          } else {
            return fail(c, "looking for beginning of value");
          }
          if (!ok) return false;
          next = kEndValue;
          continue;
        }
        case kKey: {
          skipSpace();
          if (i_ >= n_) return failEnd();
          if (p_[i_] != '"') return fail(p_[i_], "looking for beginning of object key string");
          if constexpr (kMode == Mode::kSpans) {
            if (depth_ == 1) span_.keyBegin = i_;
          }
          if (!string()) return false;
          if constexpr (kMode == Mode::kSpans) {
            if (depth_ == 1) span_.keyEnd = i_;
          }
          skipSpace();
          if (i_ >= n_) return failEnd();
          if (p_[i_] != ':') return fail(p_[i_], "after object key");
          ++i_;
          next = kValue;
          continue;
        }
        case kEndValue: {
          // Every arrival here at depth 1 ends a value of the outermost container: a scalar, or
          // a container just closed.
          if constexpr (kMode == Mode::kSpans) {
            if (depth_ == 1) {
              span_.valueEnd = i_;
              spans_->push_back(span_);
            }
          }
          skipSpace();
          if (depth_ == 0) {
            if (i_ < n_) return fail(p_[i_], "after top-level value");
            return true;
          }
          if (i_ >= n_) return failEnd();
          unsigned char c = p_[i_];
          if (topIsObject()) {
            if (c == ',') {
              ++i_;
              next = kKey;
            } else if (c == '}') {
              ++i_;
              --depth_;
            } else {
              return fail(c, "after object key:value pair");
            }
          } else {
            if (c == ',') {
              ++i_;
              next = kValue;
            } else if (c == ']') {
              ++i_;
              --depth_;
            } else {
              return fail(c, "after array element");
            }
          }
          continue;
        }
      }
    }
  }

  bool literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      unsigned char c = at(i_);
      if (c != static_cast<unsigned char>(word[k])) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting '";
        ctx += word[k];
        ctx += "')";
        return fail(c, ctx);
      }
    }
    return true;
  }

  bool number() {
    if (p_[i_] == '-') {
      ++i_;
      if (!isDigit(at(i_))) return fail(at(i_), "in numeric literal");
    }
    if (p_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!isDigit(at(i_))) return fail(at(i_), "after decimal point in numeric literal");
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!isDigit(at(i_))) return fail(at(i_), "in exponent of numeric literal");
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    return true;
  }

  void escapeHere(std::string_view esc, size_t len) {
    flush();
    out_->append(esc);
    i_ += len;
    run_ = i_;
  }

  bool string() {
    ++i_;  // opening quote
    constexpr unsigned char kStop = kCompact ? (kEnd | kHtml | kE2) : kEnd;
    for (;;) {
      i_ = findStop<kStop>(p_, i_, n_);
      if (i_ >= n_) return failEnd();
      unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        unsigned char e = at(i_);
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++i_;
            continue;
          case 'u':
            ++i_;
            for (int k = 0; k < 4; ++k, ++i_) {
              if (!isHex(at(i_))) return fail(at(i_), "in \\u hexadecimal character escape");
            }
            continue;
          default:
            return fail(e, "in string escape code");
        }
      }
      if (c < 0x20) return fail(c, "in string literal");
      if constexpr (kCompact) {
        if (c == '<') {
          escapeHere("\\u003c", 1);
        } else if (c == '>') {
          escapeHere("\\u003e", 1);
        } else if (c == '&') {
          escapeHere("\\u0026", 1);
        } else if (i_ + 2 < n_ && p_[i_ + 1] == 0x80 && (p_[i_ + 2] & 0xFE) == 0xA8) {
          escapeHere(p_[i_ + 2] == 0xA8 ? "\\u2028" : "\\u2029", 3);
        } else {
          ++i_;  // some other character starting with 0xE2
        }
      }
    }
  }

  const unsigned char* p_;
  size_t n_;
  std::string* out_;
  std::vector<Span>* spans_;
  size_t i_ = 0;
  size_t run_ = 0;
  int depth_ = 0;
  Span span_{};
  base::Error err_;
  uint64_t stack_[(kMaxDepth + 63) / 64];  // one bit per open container: 1 = object
};

// The helpers below walk input that Validate has accepted, so they need no error checks.

size_t skipSpaceAt(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// skipString returns the position just past the string token that starts at i.
size_t skipString(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  ++i;
  for (;;) {
    while (p[i] != '"' && p[i] != '\\') ++i;
    if (p[i] == '"') return i + 1;
    i += 2;
  }
}

unsigned hexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

unsigned read4(const unsigned char* p) {
  return hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 | hexValue(p[3]);
}

// unquoteValid decodes a string token known to be valid.
void unquoteValid(std::string_view token, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  size_t n = token.size() - 1;  // index of the closing quote
  size_t i = 1;
  out.reserve(out.size() + n - 1);
  while (i < n) {
    size_t start = i;
    i = findStop<kEnd | kHigh>(p, i, n);
    out.append(token.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8Len(p + i, n - i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(token.data() + i, len);
        i += len;
      }
      continue;
    }
    // c is a backslash: the only kEnd byte a valid string holds before its end.
    unsigned char e = p[i + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t r = read4(p + i + 2);
        i += 6;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one makes one code point; anything else
          // is replaced, and the following escape is read on its own.
          if (r < 0xDC00 && i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
            char32_t lo = read4(p + i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              continue;
            }
          }
          r = 0xFFFD;
        }
        appendRune(out, r);
        continue;
      }
      default:
        out.push_back(char(e));
        break;  // '"', '\\', '/'
    }
    i += 2;
  }
}

std::string kindError(Kind k, std::string_view type) {
  std::string t = "json: cannot unmarshal ";
  t += KindName(k);
  t += " into Go value of type ";
  t += type;
  return t;
}

std::string fieldError(std::string_view value, std::string_view field, std::string_view type) {
  std::string t = "json: cannot unmarshal ";
  t += value;
  t += " into Go struct field ";
  t += field;
  t += " of type ";
  t += type;
  return t;
}

// foldedRune reads one rune of a member name for case-insensitive matching: ASCII letters and the
// two non-ASCII runes that fold onto ASCII letters (KELVIN SIGN, LATIN SMALL LETTER LONG S) give
// the upper-case letter; other runes stand for themselves, an invalid byte for U+FFFD.
char32_t foldedRune(std::string_view s, size_t& i) {
  size_t len;
  char32_t r = decodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, len);
  i += len;
  if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
  if (r == 0x212A) return 'K';
  if (r == 0x17F) return 'S';
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldedRune(a, i) != foldedRune(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

Status Validate(std::string_view raw) { return Scanner<Mode::kValidate>(raw, nullptr).Run(); }

Kind KindOf(std::string_view valid) {
  size_t i = skipSpaceAt(valid, 0);
  if (i >= valid.size()) return Kind::kNull;
  switch (valid[i]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

Status AppendCompact(std::string& out, std::string_view raw) {
  size_t mark = out.size();
  out.reserve(mark + raw.size());
  auto st = Scanner<Mode::kCompact>(raw, &out).Run();
  if (!st) out.resize(mark);
  return st;
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  if (auto st = AppendCompact(out, raw); !st) return Fail(st.error());
  return out;
}

Status AppendIndent(std::string& out, std::string_view raw, std::string_view indent) {
  std::string compact;
  if (auto st = AppendCompact(compact, raw); !st) return st;
  const auto* p = reinterpret_cast<const unsigned char*>(compact.data());
  size_t n = compact.size();
  out.reserve(out.size() + n + n / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    switch (c) {
      case '"': {
        size_t end = skipString(compact, i);
        out.append(compact, i, end - i);
        i = end;
        continue;
      }
      case '{':
      case '[':
        out.push_back(char(c));
        if (p[i + 1] == '}' || p[i + 1] == ']') {
          out.push_back(char(p[i + 1]));
          i += 2;
          continue;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(char(c));
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default: {
        size_t start = i;
        while (i < n && p[i] != ',' && p[i] != ']' && p[i] != '}') ++i;
        out.append(compact, start, i - start);
        continue;
      }
    }
    ++i;
  }
  return {};
}

void AppendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0, i = 0;
  while (i < n) {
    i = findStop<kEnd | kHtml | kHigh>(p, i, n);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8Len(p + i, n - i);
      if (len != 0 && !(len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8)) {
        i += len;  // ordinary UTF-8 stays in the run
        continue;
      }
      out.append(text.data() + run, i - run);
      if (len == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      }
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', base::kLowerHex[c >> 4], base::kLowerHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

Result<std::string> Unquote(std::string_view token) {
  if (auto st = Validate(token); !st) return Fail(st.error());
  if (token.empty() || token.front() != '"' || token.back() != '"') {
    Kind k = KindOf(token);
    if (k != Kind::kString) return Fail(kindError(k, "string"));
    return Fail("json: string token has surrounding white space");
  }
  std::string out;
  unquoteValid(token, out);
  return out;
}

namespace {

// containerSpans validates raw and, when its value is of kind `want`, gives the spans of its
// members or elements in one pass. A value of another kind gives its kind with no spans.
Result<Kind> containerSpans(std::string_view raw, Kind want, std::vector<Span>& spans) {
  size_t i = skipSpaceAt(raw, 0);
  char open = want == Kind::kObject ? '{' : '[';
  if (i < raw.size() && raw[i] == open) {
    if (auto st = Scanner<Mode::kSpans>(raw, nullptr, &spans).Run(); !st) return Fail(st.error());
    return want;
  }
  if (auto st = Validate(raw); !st) return Fail(st.error());
  return KindOf(raw);
}

// kSpansAtOnce is the room made for a container's members up front: an envelope or a payload
// has a handful, and growing the list one doubling at a time cost an allocation each.
constexpr std::size_t kSpansAtOnce = 16;

}  // namespace

Result<std::vector<Member>> Members(std::string_view raw) {
  std::vector<Span> spans;
  spans.reserve(kSpansAtOnce);
  auto k = containerSpans(raw, Kind::kObject, spans);
  if (!k) return Fail(k.error());
  std::vector<Member> members;
  if (*k == Kind::kNull) return members;
  if (*k != Kind::kObject) return Fail(kindError(*k, "map[string]json.RawMessage"));
  members.resize(spans.size());
  for (size_t m = 0; m < spans.size(); ++m) {
    const Span& s = spans[m];
    unquoteValid(raw.substr(s.keyBegin, s.keyEnd - s.keyBegin), members[m].name);
    members[m].value = raw.substr(s.valueBegin, s.valueEnd - s.valueBegin);
  }
  return members;
}

Result<std::map<std::string, std::string_view>> ObjectMap(std::string_view raw) {
  auto members = Members(raw);
  if (!members) return Fail(members.error());
  std::map<std::string, std::string_view> m;
  for (auto& mem : *members) m.insert_or_assign(std::move(mem.name), mem.value);
  return m;
}

Result<std::vector<std::string_view>> Elements(std::string_view raw) {
  std::vector<Span> spans;
  spans.reserve(kSpansAtOnce);
  auto k = containerSpans(raw, Kind::kArray, spans);
  if (!k) return Fail(k.error());
  std::vector<std::string_view> elems;
  if (*k == Kind::kNull) return elems;
  if (*k != Kind::kArray) return Fail(kindError(*k, "[]json.RawMessage"));
  elems.reserve(spans.size());
  for (const Span& s : spans) elems.push_back(raw.substr(s.valueBegin, s.valueEnd - s.valueBegin));
  return elems;
}

int FieldIndex(std::string_view key, std::span<const std::string_view> fields) {
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f] == key) return int(f);
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (equalFold(fields[f], key)) return int(f);
  }
  return -1;
}

Result<std::string> DecodeText(std::string_view value, std::string_view field) {
  if (auto st = Validate(value); !st) return Fail(st.error());
  value = base::TrimJSONSpace(value);
  Kind k = KindOf(value);
  if (k == Kind::kNull) return std::string();
  if (k != Kind::kString) return Fail(fieldError(KindName(k), field, "string"));
  std::string out;
  unquoteValid(value, out);
  return out;
}

Result<std::int64_t> DecodeInt64(std::string_view value, std::string_view field) {
  if (auto st = Validate(value); !st) return Fail(st.error());
  value = base::TrimJSONSpace(value);
  Kind k = KindOf(value);
  if (k == Kind::kNull) return 0;
  if (k != Kind::kNumber) return Fail(fieldError(KindName(k), field, "int64"));
  // Only an integer in range is accepted, as strconv.ParseInt decides it.
  std::string what = "number ";
  what += value;
  size_t i = 0;
  bool neg = value[0] == '-';
  if (neg) ++i;
  std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (!isDigit(static_cast<unsigned char>(c))) return Fail(fieldError(what, field, "int64"));
    unsigned d = unsigned(c - '0');
    if (v > (limit - d) / 10) return Fail(fieldError(what, field, "int64"));
    v = v * 10 + d;
  }
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

}  // namespace tellwyn::json
