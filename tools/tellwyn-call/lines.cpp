#include "lines.hpp"

#include <algorithm>
#include <istream>
#include <streambuf>

namespace tellwyn::tools {
namespace {

constexpr std::streamsize kChunk = 64 * 1024;

}  // namespace

bool LineReader::fill() {
  std::streambuf* sb = in_.rdbuf();
  if (chunk_.empty()) chunk_.resize(kChunk);
  pos_ = 0;
  end_ = 0;
  // Only what the stream has buffered is taken in bulk: asking for more would block a pipe until
  // the writer sends it, and an agent waits for this line's answer before it does.
  std::streamsize ready = sb->in_avail();
  if (ready <= 0) {
    const auto c = sb->sbumpc();
    if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
      return false;
    }
    chunk_[end_++] = std::streambuf::traits_type::to_char_type(c);
    // The byte made the stream fetch whatever the writer had sent; take that too.
    ready = sb->in_avail();
  }
  if (ready > 0) {
    const auto room = static_cast<std::streamsize>(chunk_.size() - end_);
    end_ += static_cast<std::size_t>(sb->sgetn(chunk_.data() + end_, std::min(ready, room)));
  }
  return end_ > 0;
}

bool LineReader::Next() {
  line_.clear();
  length_ = 0;
  bool started = false;
  for (;;) {
    if (pos_ == end_ && !fill()) return started;
    started = true;
    std::string_view rest(chunk_.data() + pos_, end_ - pos_);
    const std::size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (length_ + piece.size() <= limit_) {
      line_.append(piece);
    } else {
      line_.clear();
    }
    length_ += piece.size();
    if (end != std::string_view::npos) {
      pos_ += end + 1;
      return true;
    }
    pos_ = end_;
  }
}

}  // namespace tellwyn::tools
