// Lines of standard input for -batch, read with a bound on memory: a line longer than any request
// could be is read through and dropped, and only its length is kept.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tellwyn::tools {

// LineReader splits a stream into lines ending in a line feed; a last line without one counts.
// It never holds more than `limit` bytes of a line, plus one chunk of what the stream had ready;
// it never waits for more input than the current line needs, so a peer feeding lines one at a
// time gets each answer before it sends the next.
class LineReader {
 public:
  LineReader(std::istream& in, std::size_t limit) : in_(in), limit_(limit) {}

  // Next moves to the next line; false at the end of the stream (or a read error, which a stream
  // does not tell apart from it).
  bool Next();
  // Line is the current line without its line feed, or empty when it is TooLong.
  std::string_view Line() const { return line_; }
  // Length counts every byte of the current line but the line feed, also of one that was dropped.
  std::size_t Length() const { return length_; }
  bool TooLong() const { return length_ > limit_; }

 private:
  bool fill();

  std::istream& in_;
  std::size_t limit_;
  std::string chunk_;  // chunk_[pos_, end_) was read from the stream and not yet given out
  std::size_t pos_ = 0, end_ = 0;
  std::string line_;
  std::size_t length_ = 0;
};

}  // namespace tellwyn::tools
