/*
 * Runs the number store against a real temporary directory and checks what is left on disk, what
 * the reader answers and what goes to stderr. StoreTest works out the paths, Seed or writeAll sets
 * a starting state, Capture sends one answer through captureWrap, and compactFile,
 * AnswerOfLocalRead and stderrOf show the outcome. Capture passes no pool, so the recording is
 * over when it returns and checks can follow at once. The umask, HOME, the working directory and
 * descriptor 2 belong to the whole process, so code that changes one has to put it back. Lock
 * contention is played out with further opens of the lock file, with threads and with a forked
 * child.
 */
#include "methods/numberstore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::methods {
namespace {

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to ask exists as well.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Truncates in place: an existing file keeps its inode and mode, and a link is written through to
// its target.
void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// stat follows links, so for a linked store this is the mode of the target. The mask 07777 drops
// the file type but keeps the sticky and set-id bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A directory that cannot be opened gives an empty list. The order is whatever readdir yields, so
// callers must not rely on it.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// A missing path is fine, which lets table tests call this before their first case. Because of
// lstat a link is unlinked and not followed, so files outside the tree survive.
void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& n : listDir(path)) removeTree(path + "/" + n);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// The compact form of the store file, so expectations need not spell out the indentation.
std::string compactFile(const std::string& path) {
  // Invalid JSON comes back in a marked text that equals no expected document and shows the raw
  // bytes in the failure message.
  auto c = json::Compact(readAll(path));
  return c ? *c : "<invalid: " + readAll(path) + ">";
}

// lockFreeWithin tells whether another process could take the lock at path within timeout.
bool lockFreeWithin(const std::string& path, std::chrono::milliseconds timeout) {
  // Opens without O_CREAT, so a missing lock file is retried like a held one and ends in false.
  // The deadline is checked before an attempt: with a timeout of zero none is made.
  for (const auto giveUp = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < giveUp;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // flock belongs to the open file description, so this fresh open conflicts with a holder in
    // the same process too. A lock won here is given up by the close that follows.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
  }
  return false;
}

// stderrOf runs fn with file descriptor 2 sent to a temporary file and returns what was written.
template <class F>
std::string stderrOf(F fn) {
  // A file takes any amount of output, whereas a pipe would block fn once full, since nothing
  // reads until fn has returned. It is unlinked at once and lives on through its descriptor.
  char name[] = "/tmp/tw-stderr-XXXXXX";
  const int file = ::mkstemp(name);
  EXPECT_GE(file, 0);
  ::unlink(name);
  // Keeps the real stderr for restoring. Descriptor 2 is process-wide, so output of other threads
  // during fn is caught as well.
  const int saved = ::dup(2);
  ::dup2(file, 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  // Descriptor 2 and file shared one offset, which the writes moved to the end, so reading has to
  // seek back to the start first.
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(file, 0, SEEK_SET);
  while ((n = ::read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(file);
  return out;
}

// Counts newlines, so a log of one finished line gives 1 and silence gives 0.
std::size_t lineCount(std::string_view s) { return std::ranges::count(s, '\n'); }

// The payload is captured by value, so the handler may outlive the argument it was made from.
ipc::Handler answering(std::string payload) {
  return ipc::Inline([payload](const base::Context&, const ipc::Envelope&) {
    return ipc::Answer{payload, std::nullopt};
  });
}

// Starts each test with paths worked out but nothing created below root_, so a test that does not
// call Seed also covers the creation of both directories.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a fixed umask of 022 the expected modes do not depend on the environment: a mkdir with
    // 0777 gives 0755.
    oldMask_ = ::umask(022);
    dir_ = root_ + "/home/.karvo";
    store_ = dir_ + "/.tellwyn";
  }
  void TearDown() override { ::umask(oldMask_); }

  // The answer must come back unchanged and without an error even where recording fails, so
  // failure tests use this helper too and look for the failure in the log.
  void Capture(const std::string& answer) {
    auto h = captureWrap(store_, answering(answer));
    ipc::Answer a = ipc::CallAndWait(h, base::Context(), ipc::Envelope{});
    EXPECT_EQ(a.payload, answer);
    EXPECT_FALSE(a.error.has_value());
  }

  // Both directories must be absent, so a second Seed in one test needs removeTree first. A failed
  // ASSERT leaves this helper but not the test that called it.
  void Seed(std::string_view content) {
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    writeAll(store_, content);
  }

  // Returns full paths, ready for readAll, of the files into which undecodable stores were put
  // aside.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& n : listDir(dir_)) {
      if (n.starts_with(".tellwyn.corrupt-")) out.push_back(dir_ + "/" + n);
    }
    return out;
  }

  // Builds a new handler per call, so whatever has to hold across two reads, such as a warning
  // given once, cannot rest on state inside one handler.
  std::string AnswerOfLocalRead() {
    return ipc::CallAndWait(localRead(store_), base::Context(), ipc::Envelope{}).payload;
  }

  mode_t oldMask_ = 0;
  ::tellwyn::testing::TempDir tmp_;
  // Members are initialised in the order of declaration, so root_ has to stay below tmp_, whose
  // path it copies.
  std::string root_ = tmp_.path(), dir_, store_;
};

struct ExpandCase {
  const char* name;
  // Kept apart from an empty string because the two are set up differently, by unsetenv and by
  // setenv with "", though both must leave the path alone.
  std::optional<const char*> home;  // nullopt: HOME unset
  const char* in;
  const char* want;
};

TEST(ExpandHome, Table) {
  // Cleaning follows expansion: "/home//u/./" with "~/a//./b/../c/" gives "/home/u/a/c", and a
  // ".." at the root stays there, so three of them from "/home/u" give "/x". Paths that are not
  // expanded are not cleaned either, as "/etc/./x" shows.
  const ExpandCase cases[] = {
      {"plain", "/home/u", "~/.karvo/.tellwyn", "/home/u/.karvo/.tellwyn"},
      {"home with trailing slash", "/home/u/", "~/.karvo/.tellwyn", "/home/u/.karvo/.tellwyn"},
      {"cleaned", "/home//u/./", "~/a//./b/../c/", "/home/u/a/c"},
      {"dot-dot above home", "/home/u", "~/../../../x", "/x"},
      {"relative home", "rel/h", "~/../x", "rel/x"},
      {"root home", "/", "~/x", "/x"},
      {"tilde slash alone", "/home/u", "~/", "/home/u"},
      {"lone tilde", "/home/u", "~", "~"},
      {"tilde user", "/home/u", "~user/x", "~user/x"},
      {"tilde inside", "/home/u", "a/~/b", "a/~/b"},
      {"absolute untouched", "/home/u", "/etc/./x", "/etc/./x"},
      {"HOME empty", "", "~/.karvo/.tellwyn", "~/.karvo/.tellwyn"},
      {"HOME unset", std::nullopt, "~/.karvo/.tellwyn", "~/.karvo/.tellwyn"},
  };
  const char* saved = std::getenv("HOME");
  // Copied, because the string getenv points to may change or vanish with the setenv and unsetenv
  // calls below.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      ::setenv("HOME", *c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(expandHome(c.in), c.want);
  }
  if (keep) {
    ::setenv("HOME", keep->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Without HOME the "~" stays in the path as an ordinary name, so the store ends up below a
// directory literally called "~".
TEST_F(StoreTest, WithoutHomeTheStoreIsRelativeToTheWorkingDirectory) {
  const char* saved = std::getenv("HOME");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Moves into the temporary directory first, so that the literal "~" directory is created there
  // and not where the test was started.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::unsetenv("HOME");
  const std::string store = expandHome(kStorePath);
  internal::appendEntry(store, R"({"id":"a"})");
  // The working directory and HOME are put back before the checks on the results, so a failing
  // check does not disturb later tests.
  ASSERT_EQ(::chdir(cwd), 0);
  if (keep) ::setenv("HOME", keep->c_str(), 1);
  EXPECT_EQ(store, "~/.karvo/.tellwyn");
  EXPECT_EQ(compactFile(root_ + "/~/.karvo/.tellwyn"), R"({"entries":[{"id":"a"}]})");
}

// The answers are captured one after another into a store that does not exist at the start of the
// case.
struct SequenceCase {
  const char* name;
  std::vector<std::string> answers;
  const char* want;  // compact document; nullptr: no store file
};

TEST_F(StoreTest, CaptureSequences) {
  const SequenceCase cases[] = {
      {"same id replaced, latest last, others keep order",
       {R"({"id":"a","n":1})", R"({"id":"b"})", R"({"id":"c"})", R"({"id":"a","n":2})"},
       R"({"entries":[{"id":"b"},{"id":"c"},{"id":"a","n":2}]})"},
      {"escaped id equals plain id",
       {R"({"id":"abc","v":1})", R"({"id":"\u0061bc","v":2})"},
       R"({"entries":[{"id":"\u0061bc","v":2}]})"},
      {"plain id replaces escaped stored id",
       {R"({"id":"x\/y"})", R"({"id":"x/y","v":2})"},
       R"({"entries":[{"id":"x/y","v":2}]})"},
      {"entries without a usable id accumulate",
       {R"({"n":1})", R"({"n":1})", R"({"id":1})", R"({"id":1})", R"({"id":null})",
        R"({"id":null})", R"({"id":""})", R"({"id":""})", R"({"ID":"a"})", R"({"ID":"a"})"},
       R"({"entries":[{"n":1},{"n":1},{"id":1},{"id":1},{"id":null},{"id":null},{"id":""},)"
       R"({"id":""},{"ID":"a"},{"ID":"a"}]})"},
      {"stored non-string id is never replaced",
       {R"({"id":1})", R"({"id":["a"]})", R"({"id":"1"})", R"({"id":"a"})"},
       R"({"entries":[{"id":1},{"id":["a"]},{"id":"1"},{"id":"a"}]})"},
      {"last duplicate id of an answer counts",
       {R"({"id":"b"})", R"({"id":"a","id":"b"})"},
       R"({"entries":[{"id":"a","id":"b"}]})"},
      {"arrays and scalars are not recorded",
       {R"([{"id":"a"}])", R"("s")", "3", "true", "false"},
       nullptr},
      {"invalid answers are not recorded", {R"({"id":)", "{} {}", "nul"}, nullptr},
      {"null and empty object are recorded",
       {"null", "{}", " null "},
       R"({"entries":[null,{},null]})"},
      {"members keep their order and escapes; <>& escaped",
       {"{ \"z\" : 1.50, \"id\":\"q\", \"a\":\"\\u00e9<&>\\u2028\", \"u\":\"\xe2\x80\xa8\" }"},
       R"({"entries":[{"z":1.50,"id":"q","a":"\u00e9\u003c\u0026\u003e\u2028","u":"\u2028"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root_ + "/home");
    for (const auto& a : c.answers) Capture(a);
    // Answers that are refused must not leave even an empty document behind.
    if (c.want == nullptr) {
      EXPECT_FALSE(exists(store_));
    } else {
      EXPECT_EQ(compactFile(store_), c.want);
      // A store that captures wrote themselves must not be taken for a damaged one by the next
      // capture.
      EXPECT_TRUE(backups().empty());
    }
  }
}

struct ExistingCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* want;     // compact document after capturing {"id":"new"}
  bool keptAside;       // the old content is found under a ".corrupt-" name
};

TEST_F(StoreTest, CaptureOverExistingContent) {
  // Empty and blank files count as having no entries and are simply overwritten. Other content
  // without a usable array is kept aside, even when it is valid JSON such as null. The member name
  // is matched without regard to case and the last match counts, so "entries":[1] followed by
  // "ENTRIES":[2] carries over the 2.
  const ExistingCase cases[] = {
      {"missing", nullptr, R"({"entries":[{"id":"new"}]})", false},
      {"empty", "", R"({"entries":[{"id":"new"}]})", false},
      {"blank", " \n\t\r\n", R"({"entries":[{"id":"new"}]})", false},
      {"invalid", "{\"entries\":[1,", R"({"entries":[{"id":"new"}]})", true},
      {"array", "[1,2]", R"({"entries":[{"id":"new"}]})", true},
      {"null", "null", R"({"entries":[{"id":"new"}]})", true},
      {"object without entries", R"({"other":[1]})", R"({"entries":[{"id":"new"}]})", true},
      {"entries null", R"({"entries":null})", R"({"entries":[{"id":"new"}]})", true},
      {"entries not an array", R"({"entries":{"id":"x"}})", R"({"entries":[{"id":"new"}]})", true},
      {"capitalised member", R"({"Entries":[{"id":"k"}]})",
       R"({"entries":[{"id":"k"},{"id":"new"}]})", false},
      {"last matching member wins", R"({"entries":[1],"ENTRIES":[2]})",
       R"({"entries":[2,{"id":"new"}]})", false},
      {"other members not written back", R"({"version":3,"entries":[1],"x":{}})",
       R"({"entries":[1,{"id":"new"}]})", false},
      {"foreign elements carried over", R"({"entries":[7,"s",null,true,[1],{"n":1},{}]})",
       R"({"entries":[7,"s",null,true,[1],{"n":1},{},{"id":"new"}]})", false},
      {"stored duplicate removed in place",
       R"({"entries":[{"id":"a"},{"id":"new","old":true},{"id":"b"},{"id":"new"}]})",
       R"({"entries":[{"id":"a"},{"id":"b"},{"id":"new"}]})", false},
      {"empty entries", "{\"entries\": [ ]}\n", R"({"entries":[{"id":"new"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root_ + "/home");
    // With no content the directories are missing too, not just the file.
    if (c.content != nullptr) Seed(c.content);
    Capture(R"({"id":"new"})");
    EXPECT_EQ(compactFile(store_), c.want);
    auto kept = backups();
    if (c.keptAside) {
      ASSERT_EQ(kept.size(), 1u);
      // The backup must hold the old bytes unchanged, since it is all that is left of them.
      EXPECT_EQ(readAll(kept[0]), c.content);
    } else {
      EXPECT_TRUE(kept.empty());
    }
    // The 2 stands for the store and its lock file, which stays after use. A temporary file left
    // behind by the rewrite would raise the count and fail here.
    EXPECT_EQ(listDir(dir_).size(), 2u + kept.size()) << "only store, lock file and backups";
  }
}

// Two damaged versions in quick succession need two backup names, or the second would overwrite
// the first.
TEST_F(StoreTest, EveryUndecodableVersionIsKeptAside) {
  Seed("garbage one");
  Capture(R"({"id":"a"})");
  // This overwrites the good document holding "a" as well, which is why only "b" is in the store
  // at the end.
  writeAll(store_, "garbage two");
  Capture(R"({"id":"b"})");
  std::vector<std::string> contents;
  for (const auto& b : backups()) contents.push_back(readAll(b));
  // Sorted because the directory listing has no fixed order.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"garbage one", "garbage two"}));
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"b"}]})");
}

// Compares exact bytes: two spaces per level, empty arrays and objects kept on one line, members
// in the order received and a final newline. The captured null becomes an element of its own.
TEST_F(StoreTest, FileLayout) {
  Capture(R"({"id":"n1","phoneNumber":"+14155550100","tags":[],"meta":{},"a":[1,{"b":null}]})");
  Capture("null");
  EXPECT_EQ(readAll(store_),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"n1\",\n"
            "      \"phoneNumber\": \"+14155550100\",\n"
            "      \"tags\": [],\n"
            "      \"meta\": {},\n"
            "      \"a\": [\n"
            "        1,\n"
            "        {\n"
            "          \"b\": null\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    null\n"
            "  ]\n"
            "}\n");
}

TEST_F(StoreTest, CreatedModes) {
  Capture(R"({"id":"a"})");
  // The directories are open to readers as the umask allows, while the store and its lock are
  // private to the owner.
  EXPECT_EQ(modeOf(root_ + "/home"), 0755);
  EXPECT_EQ(modeOf(dir_), 0755);
  EXPECT_EQ(modeOf(store_), 0600);
  EXPECT_EQ(modeOf(store_ + ".lock"), 0600);
}

TEST_F(StoreTest, ARewrittenStoreIsPrivateWhateverItReplaced) {
  // These modes let nobody else write, so the store is accepted, but the old mode must not be
  // carried over. With 0400 an ordinary owner could not open the file for writing, so the capture
  // has to put a new file in its place.
  for (mode_t mode : {0640, 0644, 0400}) {
    SCOPED_TRACE(mode);
    removeTree(root_ + "/home");
    Seed(R"({"entries":[]})");
    ASSERT_EQ(::chmod(store_.c_str(), mode), 0);
    Capture(R"({"id":"a"})");
    EXPECT_EQ(modeOf(store_), 0600);
    EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"a"}]})");
  }
}

// What another user could have changed is neither read nor replaced: with a folder others can
// write, a link of theirs could name any file the app can read (its identity, say) and make
// tellwyn.mynumber answer with it.
TEST_F(StoreTest, AStoreOthersCouldChangeIsNeitherReadNorReplaced) {
  // Giving a file to another uid takes root, so those cases are skipped for an ordinary user.
  const bool root = ::geteuid() == 0;
  const std::string secret = root_ + "/secret.json";
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> make;
    // The exact reason expected in the log, both when reading and when recording.
    std::string why;
  };
  const Case cases[] = {
      {"the store's folder is writable by others", false,
       [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); },
       "folder " + dir_ + " is writable by group or others (mode 0777)"},
      {"the store's folder is writable by its group", false,
       [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0); },
       "folder " + dir_ + " is writable by group or others (mode 0775)"},
      {"the store's folder is sticky and writable by all", false,
       [&] { ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0); },
       "folder " + dir_ + " is writable by group or others (mode 1777)"},
      {"the store is writable by others", false,
       [&] { ASSERT_EQ(::chmod(store_.c_str(), 0666), 0); },
       store_ + " is writable by group or others (mode 0666)"},
      {"the store belongs to another user", true,
       [&] { ASSERT_EQ(::chown(store_.c_str(), 65534, 65534), 0); },
       store_ + " is owned by uid 65534, not 0"},
      {"the store's folder belongs to another user", true,
       [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); },
       "folder " + dir_ + " is owned by uid 65534, not 0 or root"},
      {"another user's link to a private file", true,
       [&] {
         ::unlink(store_.c_str());
         ASSERT_EQ(::symlink(secret.c_str(), store_.c_str()), 0);
         // lchown changes the owner of the link and not of the secret file. The target stays
         // acceptable, so the link's own owner has to be what gets it refused.
         ASSERT_EQ(::lchown(store_.c_str(), 65534, 65534), 0);
       },
       store_ + " is a symbolic link owned by uid 65534"},
      {"a link to a file in a folder others can write", false,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/open").c_str(), 0777), 0);
         // mkdir applies the umask, so 0777 would come out as 0755 and the folder would be
         // accepted; chmod sets the mode as given.
         ASSERT_EQ(::chmod((root_ + "/open").c_str(), 0777), 0);
         writeAll(root_ + "/open/store.json", R"({"entries":[{"id":"planted"}]})");
         ::unlink(store_.c_str());
         ASSERT_EQ(::symlink((root_ + "/open/store.json").c_str(), store_.c_str()), 0);
       },
       "folder " + root_ + "/open is writable by group or others (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    removeTree(root_ + "/home");
    removeTree(root_ + "/open");
    // A valid document with an "entries" array, so that following the link would visibly return
    // its content instead of failing to parse.
    writeAll(secret, R"({"entries":[{"private_key":"k"}]})");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    Seed(R"({"entries":[{"id":"old"}]})");
    // Starts from a private store, so the one change made by the case is the sole reason for a
    // refusal.
    ASSERT_EQ(::chmod(store_.c_str(), 0600), 0);
    c.make();

    std::string answer;
    const std::string readLog = stderrOf([&] { answer = AnswerOfLocalRead(); });
    EXPECT_EQ(answer, R"({"entries":[]})");
    EXPECT_EQ(lineCount(readLog), 1u) << readLog;
    // Matches through the newline, so extra text after the reason would fail as well.
    EXPECT_NE(readLog.find("tellwyn-app: number store " + store_ + " not used: " + c.why + "\n"),
              std::string::npos)
        << readLog;
    // Said once, not at every read.
    EXPECT_EQ(stderrOf([&] { AnswerOfLocalRead(); }), "");

    struct stat before {};
    // lstat takes the inode of the name itself, link or file. A rewrite puts another file under
    // that name, so an equal inode afterwards shows that none took place.
    ASSERT_EQ(::lstat(store_.c_str(), &before), 0);
    // The reason was already logged for reading, yet a lost purchase has to be reported again.
    const std::string writeLog = stderrOf([&] { Capture(R"({"id":"new"})"); });
    EXPECT_NE(writeLog.find("1 purchase not recorded: " + c.why), std::string::npos) << writeLog;
    struct stat after {};
    ASSERT_EQ(::lstat(store_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the store was replaced";
    // Shows that the capture did not write through the link either.
    EXPECT_EQ(readAll(secret), R"({"entries":[{"private_key":"k"}]})");
  }
}

// A link the user made is followed for reading and writing, and stays a link.
TEST_F(StoreTest, TheUsersOwnLinkStaysUsable) {
  // Used here just to create the directories; the file itself makes way for the link.
  Seed("");
  ::unlink(store_.c_str());
  ASSERT_EQ(::mkdir((root_ + "/synced").c_str(), 0700), 0);
  const std::string target = root_ + "/synced/numbers.json";
  writeAll(target, R"({"entries":[{"id":"a"}]})");
  // Being readable by others does not rule a target out; being writable by them would. The rewrite
  // then tightens it to 0600.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), store_.c_str()), 0);

  EXPECT_EQ(AnswerOfLocalRead(), R"({"entries":[{"id":"a"}]})");
  Capture(R"({"id":"b"})");
  struct stat st {};
  ASSERT_EQ(::lstat(store_.c_str(), &st), 0);
  // The new file has to be renamed over the target. Renamed over the store's own path it would
  // replace the link and leave the target out of date.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(compactFile(target), R"({"entries":[{"id":"a"},{"id":"b"}]})");
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(AnswerOfLocalRead(), readAll(target));
}

// A FIFO in the store's place would hold the reading thread until a writer came: every work
// thread, one poll after another, and then the next purchase.
TEST_F(StoreTest, AFifoInTheStoresPlaceIsAnsweredAtOnce) {
  Seed("");
  ::unlink(store_.c_str());
  ASSERT_EQ(::mkfifo(store_.c_str(), 0600), 0);
  // Both calls run on threads of their own, so a blocking open shows up as a timeout instead of
  // hanging the test.
  auto read = std::async(std::launch::async, [&] { return AnswerOfLocalRead(); });
  // Descriptor 2 is shared, so the warning of the concurrent read may land in this log too. The
  // check below therefore looks for the purchase's text and does not count lines.
  auto purchase =
      std::async(std::launch::async, [&] { return stderrOf([&] { Capture(R"({"id":"new"})"); }); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                        purchase.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A future from std::async waits in its destructor, so a failed ASSERT would hang while a reader
  // is blocked. Opening the write end releases a waiting reader; without one the open fails at
  // once and close(-1) does nothing.
  if (!answered) {
    // Let the blocked open go, so that the test can end.
    for (int i = 0; i < 2; ++i) ::close(::open(store_.c_str(), O_WRONLY | O_NONBLOCK));
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(read.get(), R"({"entries":[]})");
  EXPECT_NE(purchase.get().find("1 purchase not recorded: " + store_ + " is not a regular file"),
            std::string::npos);
}

TEST_F(StoreTest, WriteFailuresAreLoggedOnceAndLeaveTheAnswer) {
  // A regular file where the directory should be: nothing can be created under it.
  writeAll(root_ + "/home", "not a directory");
  // The lock file is the first thing that cannot be created, so the cause names its path and not
  // the store's.
  std::string log = stderrOf([&] { Capture(R"({"id":"a"})"); });
  EXPECT_EQ(readAll(root_ + "/home"), "not a directory");
  EXPECT_EQ(lineCount(log), 1u) << log;
  EXPECT_NE(log.find("tellwyn-app: number store " + store_ + ": 1 purchase not recorded: lock " +
                     store_ + ".lock: not a directory"),
            std::string::npos)
      << log;

  // A directory in the store's place: the rename cannot replace it.
  removeTree(root_ + "/home");
  ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(store_.c_str(), 0755), 0);
  log = stderrOf([&] { Capture(R"({"id":"a"})"); });
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A recording that fails must not leave its temporary file behind.
  for (const auto& n : listDir(dir_)) EXPECT_FALSE(n.find(".tmp-") != std::string::npos) << n;
  EXPECT_EQ(lineCount(log), 1u) << log;
  EXPECT_NE(log.find(": 1 purchase not recorded: " + store_ + " is not a regular file"),
            std::string::npos)
      << log;
}

// Writing without the cross-process lock is how two apps sharing a home lose each other's
// purchases, so a capture that cannot lock gives up on recording instead.
TEST_F(StoreTest, ACaptureThatCannotLockLeavesTheStoreUntouchedAndSaysSo) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> block;
    const char* cause;
  };
  // Set by the third case's block and closed by the loop; -1 means that there is no holder to
  // release.
  int holder = -1;
  // The causes are the system's texts for EISDIR, ELOOP and EAGAIN, beginning in lower case. ELOOP
  // is what an open reports when it is told not to follow a link.
  const Case cases[] = {
      {"a directory in the lock's place",
       [](const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0); },
       "is a directory"},
      {"a symbolic link in the lock's place",
       [](const std::string& lock) { ASSERT_EQ(::symlink("elsewhere", lock.c_str()), 0); },
       "too many levels of symbolic links"},
      {"another holder that never lets go",
       [&](const std::string& lock) {
         holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(holder, 0);
         // A lock taken through another open of the file shuts out the capture even within one
         // process, so no second process is needed here.
         ASSERT_EQ(::flock(holder, LOCK_EX), 0);
       },
       "resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root_ + "/home");
    Seed(R"({"entries":[{"id":"old"}]})");
    const std::string before = readAll(store_);
    c.block(store_ + ".lock");
    // With the holder in place this call lasts about kLockPatience, 2000 ms, before it gives up.
    const std::string log = stderrOf([&] { Capture(R"({"id":"new"})"); });
    if (holder >= 0) {
      ::close(holder);
      holder = -1;
      // The wait the capture gave up on gets the lock now, and must let go of it at once. The
      // pause lets it wake first: a look taken before it does would find the lock free anyway.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(lockFreeWithin(store_ + ".lock", std::chrono::seconds(10)));
    }
    EXPECT_EQ(readAll(store_), before);
    EXPECT_EQ(lineCount(log), 1u) << log;
    EXPECT_NE(log.find("1 purchase not recorded: lock " + store_ + ".lock: " + c.cause),
              std::string::npos)
        << log;
  }
}

// A wait given up on is still under way when the next capture comes: that capture takes it
// over and records its entry once the holder lets go.
TEST_F(StoreTest, TheNextCaptureTakesOverAWaitGivenUpOn) {
  Seed(R"({"entries":[{"id":"old"}]})");
  const int holder = ::open((store_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // Lasts for the full patience. The entry reported as not recorded must not turn up later, once
  // the lock is won after all.
  const std::string log = stderrOf([&] { Capture(R"({"id":"lost"})"); });
  EXPECT_NE(log.find("1 purchase not recorded"), std::string::npos) << log;
  std::thread release([&] {
    // 200 ms is well inside the patience of 2000 ms, so the second capture gets the lock and logs
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(holder);
  });
  EXPECT_EQ(stderrOf([&] { Capture(R"({"id":"new"})"); }), "");
  release.join();
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"old"},{"id":"new"}]})");
  // The wait that was taken over must not keep the lock after the rewrite.
  EXPECT_TRUE(lockFreeWithin(store_ + ".lock", std::chrono::seconds(10)));
}

TEST_F(StoreTest, ALockHeldForAMomentIsWaitedFor) {
  Seed(R"({"entries":[{"id":"old"}]})");
  const int holder = ::open((store_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // The release comes after 200 ms of the 2000 ms patience, so the entry is recorded on the first
  // attempt.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(holder);
  });
  Capture(R"({"id":"new"})");
  release.join();
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"old"},{"id":"new"}]})");
}

// Another app rewriting back to back leaves the lock free only for moments. A capture has to
// get in at one of them; polling with pauses steps past them until its patience runs out.
TEST_F(StoreTest, AnotherAppRewritingBackToBackLetsACaptureIn) {
  Seed(R"({"entries":[{"id":"old"}]})");
  const std::string lock = store_ + ".lock";
  std::atomic<bool> done{false};
  // Makes sure that the lock is held before the capture begins; otherwise it could slip in before
  // the first rewrite.
  std::latch holding(1);
  std::thread busy([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The 10 second limit ends the thread even if the capture never comes back to set done.
    for (bool first = true; !done && std::chrono::steady_clock::now() < giveUp; first = false) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      // Counted down even when locking failed, or the main thread would wait for good. It happens
      // in the first round alone, because a latch must not go below zero.
      if (first) holding.count_down();
      if (!locked) {
        ADD_FAILURE() << "cannot take " << lock << ": " << errno;
        break;
      }
      // Held for 50 ms and free for 0.2 ms, the lock is open about 0.4% of the time, some 40 short
      // gaps within the 2000 ms patience.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one rewrite
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // until the next one
    }
  });
  holding.wait();
  const std::string log = stderrOf([&] { Capture(R"({"id":"new"})"); });
  // Has to come before the join, or the thread would go on until its time limit.
  done = true;
  busy.join();
  EXPECT_EQ(log, "");
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"old"},{"id":"new"}]})");
}

TEST_F(StoreTest, TemporaryFilesOfDeadWritersAreRemoved) {
  Seed(R"({"entries":[]})");
  const pid_t dead = ::fork();
  // _exit skips exit handlers and destructors, so the child does not touch the test's directory or
  // its report.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Reaping is needed: until then the ended child is a zombie and its pid still counts as
  // existing.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string deadTemp = store_ + ".tmp-" + std::to_string(dead) + "-7";
  // The parent is a process that is surely running, so a temporary file with its pid may still be
  // in use and has to stay.
  const std::string liveTemp = store_ + ".tmp-" + std::to_string(::getppid()) + "-0";
  // No pid can be read from this name, so its owner is unknown and it is left alone.
  const std::string unrelated = store_ + ".tmp-notapid";
  for (const auto& p : {deadTemp, liveTemp, unrelated}) writeAll(p, "{");
  Capture(R"({"id":"a"})");
  EXPECT_FALSE(exists(deadTemp));
  EXPECT_TRUE(exists(liveTemp));
  EXPECT_TRUE(exists(unrelated));
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"a"}]})");
}

TEST_F(StoreTest, AStopCanWaitForThePurchasesUnderWay) {
  // One latch tells that the purchase has begun and the other holds back its answer, so the checks
  // in between do not depend on timing.
  std::latch entered(1);
  std::latch answer(1);
  auto h = captureWrap(store_, ipc::Inline([&](const base::Context&, const ipc::Envelope&) {
                         entered.count_down();
                         answer.wait();
                         return ipc::Answer{R"({"id":"late"})", std::nullopt};
                       }));
  // Wrapping a handler does not count as a purchase; a call to it does.
  EXPECT_TRUE(WaitForCaptures(std::chrono::milliseconds(0)));
  std::thread purchase([&] { ipc::CallAndWait(h, base::Context(), ipc::Envelope{}); });
  // Without this the next check might run before the purchase has started and find nothing under
  // way.
  entered.wait();
  EXPECT_FALSE(WaitForCaptures(std::chrono::milliseconds(20)));
  answer.count_down();
  EXPECT_TRUE(WaitForCaptures(std::chrono::seconds(20)));
  // Once the wait is over, the purchase is on disk.
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"late"}]})");
  purchase.join();
}

TEST_F(StoreTest, CaptureLeavesErrorsAndBlankAnswersAloneAndIgnoresTheCallersEnd) {
  struct Seen {
    bool ctxEnded = false;
    std::string reqID;
  } got;
  auto failing = ipc::Inline([&got](const base::Context& ctx, const ipc::Envelope& req) {
    got = {ctx.Done(), req.ReqID};
    // The payload would be fit for recording by itself, so the error alone must keep it out of the
    // store.
    return ipc::Answer{R"({"id":"a"})", base::MakeError("backend: status 402")};
  });
  // The caller's context has ended, as at a stop or when the caller has left; the purchase
  // itself must not see that, or it would be aborted after the broker may have charged for it.
  auto src = base::WithCancel(base::Context{});
  src.Cancel();
  const base::Context& ctx = src.context();
  ipc::Envelope req;
  req.ReqID = "r-7";
  ipc::Answer a = ipc::CallAndWait(captureWrap(store_, failing), ctx, req);
  EXPECT_FALSE(got.ctxEnded);
  EXPECT_EQ(got.reqID, "r-7");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->text, "backend: status 402");
  EXPECT_EQ(a.payload, R"({"id":"a"})");
  EXPECT_FALSE(exists(store_));

  // The caller's context is still cancelled here, and blank answers are passed on byte for byte.
  for (const char* blank : {"", " ", "\n\t\r "}) {
    ipc::Answer b = ipc::CallAndWait(captureWrap(store_, answering(blank)), ctx, req);
    EXPECT_EQ(b.payload, blank);
    EXPECT_FALSE(b.error.has_value());
  }
  // Stronger than a missing store: with nothing to record, not even the directory or the lock file
  // is created.
  EXPECT_FALSE(exists(dir_));
}

TEST_F(StoreTest, LocalReadAnswers) {
  const std::string kEmpty = R"({"entries":[]})";
  EXPECT_EQ(AnswerOfLocalRead(), kEmpty) << "no file";

  // Any single valid JSON value is returned with its whitespace untouched, even an array that a
  // capture would put aside. Two values in a row are invalid and give the empty document.
  struct {
    const char* name;
    const char* content;
    std::string want;
  } cases[] = {
      {"empty", "", kEmpty},
      {"blank", " \n ", kEmpty},
      {"invalid", "{\"entries\":[", kEmpty},
      {"two values", "{} {}", kEmpty},
      {"array returned as is", " [1, 2]\n", " [1, 2]\n"},
      {"other object returned as is", "{\"x\" : \"<\"}", "{\"x\" : \"<\"}"},
  };
  // Seeded once; the loop then overwrites the file in place, so the directories need no clearing
  // between cases.
  Seed("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(store_, c.content);
    EXPECT_EQ(AnswerOfLocalRead(), c.want);
  }

  // The last case left an object without entries in the store, so this capture puts it aside and
  // starts afresh with "a" alone.
  Capture(R"({"id":"a"})");
  EXPECT_EQ(AnswerOfLocalRead(), readAll(store_)) << "the file's bytes, read afresh";
  EXPECT_EQ(compactFile(store_), R"({"entries":[{"id":"a"}]})");

  removeTree(store_);
  ASSERT_EQ(::mkdir(store_.c_str(), 0755), 0);
  EXPECT_EQ(AnswerOfLocalRead(), kEmpty) << "a directory in the store's place";

  ipc::Envelope withPayload;
  // A request's payload has no influence on the answer.
  withPayload.Payload = R"({"anything":1})";
  EXPECT_EQ(ipc::CallAndWait(localRead(store_), base::Context(), withPayload).payload, kEmpty);
}

// Gives -1 for anything that is not an object with an "entries" array. That is below any real
// count, so the concurrent reader flags such a document even when it has seen no entry yet.
int entryCount(std::string_view doc) {
  auto members = json::ObjectMap(doc);
  if (!members || !members->contains("entries")) return -1;
  auto elems = json::Elements(members->at("entries"));
  return elems ? static_cast<int>(elems->size()) : -1;
}

TEST_F(StoreTest, ConcurrentCapturesLoseNothingAndReadersSeeWholeDocuments) {
  constexpr int kWriters = 32;
  // 32 writers and the reader are let go together, which makes overlapping rewrites likely.
  std::latch start(kWriters + 1);
  std::atomic<bool> done{false};
  // Touched by the reader thread alone until it is joined, so it needs no lock.
  std::vector<std::string> badReads;
  std::thread reader([&] {
    start.arrive_and_wait();
    // Reads before the first capture find no file and answer an empty array, which counts 0 and is
    // not flagged.
    int last = 0;
    while (!done.load()) {
      std::string doc = AnswerOfLocalRead();
      int n = entryCount(doc);
      // The file is always replaced whole: never a half document, never fewer entries than before.
      if (n < last) badReads.push_back(doc);
      if (n > last) last = n;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      // The ids are all different, from n0 to n31, so de-duplication cannot lower the count and a
      // missing entry is a lost one.
      Capture(R"({"id":"n)" + std::to_string(i) + R"("})");
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(entryCount(readAll(store_)), kWriters);
  // The streamed text is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(badReads.empty()) << badReads.front();
}

// Threads of one process could be kept in order by a mutex; between two processes it takes the
// lock file.
TEST_F(StoreTest, CapturesFromTwoProcessesLoseNothing) {
  constexpr int kEach = 16;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no gtest checks, as their results would stay in its own memory. The parent
  // judges by the exit status and the file.
  if (child == 0) {
    ::close(ready[1]);
    // Waits for the parent's byte, so both loops start at about the same time. The child has
    // closed its own write end, so a parent that dies first ends the read instead of leaving it
    // waiting.
    char go;
    (void)!::read(ready[0], &go, 1);
    for (int i = 0; i < kEach; ++i)
      internal::appendEntry(store_, R"({"id":"child-)" + std::to_string(i) + R"("})");
    ::_exit(0);
  }
  ::close(ready[0]);
  (void)!::write(ready[1], "g", 1);
  ::close(ready[1]);
  for (int i = 0; i < kEach; ++i)
    internal::appendEntry(store_, R"({"id":"parent-)" + std::to_string(i) + R"("})");
  int status = 0;
  // The child must have finished before the entries are counted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 16 entries from each side, with prefixes that keep the ids apart, make 32.
  EXPECT_EQ(entryCount(readAll(store_)), 2 * kEach);
}

}  // namespace
}  // namespace tellwyn::methods
