#include "lines.hpp"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <streambuf>
#include <vector>

namespace tellwyn::tools {
namespace {

// Pieces hands out its text one piece per read with nothing ready in between, the way a pipe
// does when the writer sends a little at a time; reads counts how often it was asked for more.
class Pieces : public std::streambuf {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  static Pieces Every(const std::string& text, std::size_t step) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size(); i += step) pieces.push_back(text.substr(i, step));
    return Pieces(std::move(pieces));
  }
  int reads = 0;

 protected:
  int_type underflow() override {
    if (next_ == pieces_.size()) return traits_type::eof();
    ++reads;
    std::string& p = pieces_[next_++];
    setg(p.data(), p.data(), p.data() + p.size());
    return traits_type::to_int_type(p[0]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

struct Got {
  std::string line;
  std::size_t length;
  bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << '"' << g.line.substr(0, 20) << "\" (" << g.length << " bytes)";
}

std::vector<Got> readAll(std::istream& in, std::size_t limit) {
  LineReader r(in, limit);
  std::vector<Got> got;
  while (r.Next()) {
    EXPECT_EQ(r.TooLong(), r.Length() > limit);
    got.push_back({std::string(r.Line()), r.Length()});
  }
  return got;
}

TEST(LineReader, SplitsLinesAndDropsThoseOverTheLimitKeepingTheirLength) {
  const std::string big(200 * 1024, 'x');  // more than one chunk of the reader
  struct Case {
    std::string name, input;
    std::size_t limit;
    std::vector<Got> want;  // a dropped line reads as empty with its whole length
  };
  const std::vector<Case> cases = {
      {"nothing", "", 8, {}},
      {"one empty line", "\n", 8, {{"", 0}}},
      {"last line without a line feed", "a\nbc", 8, {{"a", 1}, {"bc", 2}}},
      {"empty lines between", "a\n\n\nb\n", 8, {{"a", 1}, {"", 0}, {"", 0}, {"b", 1}}},
      {"carriage return is part of the line", "a\r\n", 8, {{"a\r", 2}}},
      {"exactly the limit is kept", "abcd\nx\n", 4, {{"abcd", 4}, {"x", 1}}},
      {"one over the limit is dropped, the next line is whole",
       "abcde\nxy\n",
       4,
       {{"", 5}, {"xy", 2}}},
      {"dropped at the end of the input", "a\nabcdefghij", 4, {{"a", 1}, {"", 10}}},
      {"long line kept across chunks", big + "\nz\n", big.size(), {{big, big.size()}, {"z", 1}}},
      {"long line dropped across chunks",
       "a\n" + big + "\nz",
       1000,
       {{"a", 1}, {"", big.size()}, {"z", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("all ready at once");
      std::istringstream in(c.input);
      EXPECT_EQ(readAll(in, c.limit), c.want);
    }
    for (std::size_t step : {1, 3, 4096}) {
      SCOPED_TRACE("in pieces of " + std::to_string(step));
      Pieces buf = Pieces::Every(c.input, step);
      std::istream in(&buf);
      EXPECT_EQ(readAll(in, c.limit), c.want);
    }
  }
}

TEST(LineReader, DoesNotWaitForInputPastTheLine) {
  // A batch fed by an agent gets its next line only once it has answered this one: reading on
  // would hang both sides.
  Pieces buf({"{\"method\":", "\"usage\"}\n", "second\n"});
  std::istream in(&buf);
  LineReader r(in, 1024);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Line(), "{\"method\":\"usage\"}");
  EXPECT_EQ(buf.reads, 2);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Line(), "second");
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace tellwyn::tools
