/*
 * Tests the file helpers against real files, pipes and descriptors. The fixture gives each of its
 * tests a directory of its own, and the remaining tests need none. Descriptor ownership is judged
 * by asking the kernel with fcntl whether a number is still open.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tellwyn::base {
namespace {

// ScratchDir is a fresh directory per test, removed with everything in it.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "fs-XXXXXX";
    // mkdtemp replaces the X's inside tmpl, so the name is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Put(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(FsTest, ReadFile) {
  const std::string big(100000, 'x');  // more than one read's buffer
  const std::string small = Put("small", "abc");
  const std::string large = Put("large", big);
  const std::string empty = Put("empty", "");
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name, path;
    ReadOptions opts;
    std::string want;     // when ok
    std::string_view op;  // when failing
    int err;
  };
  // An empty op marks a row that must succeed. The three-byte file passes with a bound of 3 and
  // fails with 2. "bound without stat" leaves regularOnly off, so the limit is enforced by ReadFd,
  // whose first read already exceeds 10 bytes. The FIFO has no writer and would hang a blocking
  // open.
  const Case cases[] = {
      {"small", small, {}, "abc", "", 0},
      {"large", large, {}, big, "", 0},
      {"empty", empty, {.regularOnly = true}, "", "", 0},
      {"at the bound", small, {.maxSize = 3, .regularOnly = true}, "abc", "", 0},
      {"over the bound", small, {.maxSize = 2, .regularOnly = true}, "", "read", EFBIG},
      {"bound without stat", large, {.maxSize = 10}, "", "read", EFBIG},
      {"missing", dir_ + "/none", {}, "", "open", ENOENT},
      {"directory", dir_, {.regularOnly = true}, "", "read", EISDIR},
      {"fifo refused before blocking", fifo, {.regularOnly = true}, "", "read", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(c.path, c.opts);
    if (c.op.empty()) {
      ASSERT_TRUE(got.has_value()) << FileErrorText(got.error(), c.path).text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().op, c.op);
      EXPECT_EQ(got.error().err, c.err);
    }
  }
}

TEST(FileErrorTextTest, PhrasesEachKind) {
  // Only ENOENT carries a cause; the other two rows compare equal to errors without one.
  EXPECT_EQ(FileErrorText({"open", ENOENT}, "/x"),
            MakeError("open /x: no such file or directory", Cause::kNotFound));
  EXPECT_EQ(FileErrorText({"read", EISDIR}, "/d"), MakeError("read /d: is a directory"));
  EXPECT_EQ(FileErrorText({"read", 0}, "/f"), MakeError("read /f: not a regular file"));
}

TEST(WriteAllTest, DeliversEverythingOrTheErrno) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  const std::string data(60000, 'z');  // under the pipe's capacity, more than one page
  // Nothing reads until this returns, so data larger than the pipe's capacity would block the test
  // for good.
  EXPECT_EQ(WriteAll(w.Get(), data), 0);
  // The read loop below ends only when read returns 0, which needs every write end closed.
  w.Reset();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(r.Get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, data);
  EXPECT_EQ(WriteAll(r.Get(), "x"), EBADF) << "a read end cannot be written";
  EXPECT_EQ(WriteAll(r.Get(), ""), 0) << "nothing to write is no write";
}

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // Moving goes through Release, which leaves -1 behind, so a closes nothing when it goes.
    EXPECT_FALSE(a.Ok());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), raw);
    // F_GETFD returns the descriptor's flags, so this shows both that raw is still open and that
    // close-on-exec is kept.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when its owner went";
  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = d.Release();
  EXPECT_FALSE(d.Ok());
  EXPECT_GE(::fcntl(kept, F_GETFD), 0) << "released, not closed";
  ::close(kept);
}

TEST_F(FsTest, MkdirAll) {
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0755)) << "an existing directory is success";
  // The doubled and the trailing slash must not stop the walk up to the parents.
  EXPECT_TRUE(MkdirAll(dir_ + "/x//y/", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/x/y"));
  const std::string file = Put("file", "");
  EXPECT_FALSE(MkdirAll(file, 0755)) << "a file is in the way";
  // The parent exists but is no directory, so the recursion fails before any mkdir.
  EXPECT_FALSE(MkdirAll(file + "/sub", 0755));
}

}  // namespace
}  // namespace tellwyn::base
