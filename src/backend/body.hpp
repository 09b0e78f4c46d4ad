// An answer body held in pieces, and the passes that turn it into the client's result. A broker
// answer may be up to 32 MiB although no reply over 1 MiB can ever be delivered, so each step
// keeps about one copy of it in memory: the body arrives in pieces (a growing buffer would hold
// the old and the new copy while it moves), becomes one string with room for what is made of it,
// and is wrapped or prefixed in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tellwyn::backend {

class Body {
 public:
  static constexpr std::size_t kPiece = 1 << 20;
  explicit Body(std::size_t piece = kPiece) : piece_(piece) {}

  void Append(std::string_view data);
  std::size_t size() const { return size_; }
  bool Whole() const { return pieces_.size() <= 1; }
  const std::vector<std::string>& Pieces() const { return pieces_; }
  // Take returns the body as one string with room for at least capacity bytes, releasing each
  // piece as soon as it is copied. The body is empty afterwards.
  std::string Take(std::size_t capacity);

 private:
  std::size_t piece_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// EscapedSize is the length of the body written as the inside of a JSON string (json::AppendString
// without the quotes), computed piece by piece.
std::size_t EscapedSize(const Body& body, std::size_t step = Body::kPiece);

// WrapText gives {"content_type":<contentType>,"content":<text>} as json::AppendString writes
// them. When text has the room (the wrapped size), it is wrapped in place. escaped is text's
// EscapedSize when known.
std::string WrapText(std::string_view contentType, std::string text,
                     std::size_t escaped = std::string::npos, std::size_t step = Body::kPiece);

// PrefixTrimmed gives prefix followed by text without its leading and trailing white space, in
// text's own buffer when it has the room.
std::string PrefixTrimmed(std::string_view prefix, std::string text);

}  // namespace tellwyn::backend
