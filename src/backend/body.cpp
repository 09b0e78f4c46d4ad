#include "backend/body.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "json/json.hpp"

namespace tellwyn::backend {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// incompleteTail is how many bytes at the end of s may begin a UTF-8 sequence that the next bytes
// complete: a lead byte among the last three and the continuation bytes after it. Splitting text
// anywhere else leaves every character whole, and JSON escaping treats each part alike.
std::size_t incompleteTail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    char c = s[s.size() - k];
    if (!continuation(c)) return static_cast<unsigned char>(c) >= 0xC0 ? k : 0;
  }
  return 0;
}

// forEachEscaped escapes text in parts of about step bytes, split between characters, and hands
// each escaped part (without quotes) to out.
template <class F>
void forEachEscaped(std::string_view text, std::size_t step, std::string& scratch, F&& out) {
  while (!text.empty()) {
    std::size_t end = std::min(step, text.size());
    if (end < text.size()) {
      // Keep a character that the split would cut in the next part; when the part holds nothing
      // else, take the character whole instead.
      std::size_t tail = incompleteTail(text.substr(0, end));
      if (tail < end) {
        end -= tail;
      } else {
        while (end < text.size() && end < 4 && continuation(text[end])) ++end;
      }
    }
    std::string_view part = text.substr(0, end);
    scratch.clear();
    json::AppendString(scratch, part);
    out(std::string_view(scratch).substr(1, scratch.size() - 2));
    text.remove_prefix(part.size());
  }
}

}  // namespace

void Body::Append(std::string_view data) {
  size_ += data.size();
  while (!data.empty()) {
    if (pieces_.empty() || pieces_.back().size() >= piece_) {
      pieces_.emplace_back();
      // The first piece grows as small answers need; later ones are full-sized from the start.
      if (pieces_.size() > 1) pieces_.back().reserve(piece_);
    }
    std::string& p = pieces_.back();
    std::size_t n = std::min(piece_ - p.size(), data.size());
    p.append(data.substr(0, n));
    data.remove_prefix(n);
  }
}

std::string Body::Take(std::size_t capacity) {
  std::string out;
  if (pieces_.size() == 1) {
    out = std::move(pieces_.front());
  }
  out.reserve(std::max(capacity, size_));
  if (pieces_.size() > 1) {
    for (std::string& p : pieces_) {
      out.append(p);
      std::string().swap(p);
    }
  }
  pieces_.clear();
  size_ = 0;
  return out;
}

std::size_t EscapedSize(const Body& body, std::size_t step) {
  std::size_t total = 0;
  std::string scratch, carry;
  auto count = [&](std::string_view escaped) { total += escaped.size(); };
  for (std::string_view p : body.Pieces()) {
    if (!carry.empty()) {
      // Finish the character begun in an earlier piece; it may go on into the next one.
      std::size_t t = 0;
      while (t < p.size() && carry.size() + t < 4 && continuation(p[t])) ++t;
      carry.append(p.substr(0, t));
      p.remove_prefix(t);
      if (p.empty() && carry.size() < 4) continue;
      forEachEscaped(carry, step, scratch, count);
      carry.clear();
    }
    std::size_t tail = incompleteTail(p);
    carry.assign(p.substr(p.size() - tail));
    forEachEscaped(p.substr(0, p.size() - tail), step, scratch, count);
  }
  forEachEscaped(carry, step, scratch, count);
  return total;
}

std::string WrapText(std::string_view contentType, std::string text, std::size_t escaped,
                     std::size_t step) {
  std::string head = "{\"content_type\":";
  json::AppendString(head, contentType);
  head += ",\"content\":\"";
  std::string scratch;
  if (text.capacity() < text.size() + head.size() + 2) {
    std::string out = head;
    out.pop_back();
    json::AppendString(out, text);
    out += "}";
    return out;
  }
  if (escaped == std::string::npos) {
    escaped = 0;
    forEachEscaped(text, step, scratch, [&](std::string_view e) { escaped += e.size(); });
  }
  const std::size_t size = text.size(), total = head.size() + escaped + 2;
  if (text.capacity() < total) {
    std::string out;
    out.reserve(total);
    out = head;
    forEachEscaped(text, step, scratch, [&](std::string_view e) { out.append(e); });
    out += "\"}";
    return out;
  }
  // In place: the text moves to the end of the buffer and is escaped from there to the front.
  // Escaping never shortens a character, so the write position never passes the read position.
  text.resize(total);
  char* buf = text.data();
  std::memmove(buf + total - size, buf, size);
  std::memcpy(buf, head.data(), head.size());
  std::size_t w = head.size();
  forEachEscaped(std::string_view(buf + total - size, size), step, scratch,
                 [&](std::string_view e) {
                   std::memmove(buf + w, e.data(), e.size());
                   w += e.size();
                 });
  std::memcpy(buf + w, "\"}", 2);
  return text;
}

std::string PrefixTrimmed(std::string_view prefix, std::string text) {
  std::string_view kept = base::TrimSpace(text);
  const std::size_t start = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.replace(0, start, prefix);
  return text;
}

}  // namespace tellwyn::backend
