#include "methods/numberstore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "json/json.hpp"
#include "loop/loop.hpp"

namespace tellwyn::methods {
namespace {

constexpr std::string_view kEmptyDocument = R"({"entries":[]})";

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

struct ReadResult {
  std::optional<std::string> content;    // absent: the read failed or the file is not trusted
  int err = 0;                           // errno of the failure
  std::optional<std::string> untrusted;  // why the store may be neither read nor replaced
  std::string file;  // the file the store path leads to (a symbolic link's target)
};

// trustProblem says why the store at `store` may not be used: its folder, or the folders that
// lead to the file a symbolic link names, could be changed by another user, or the link itself
// is someone else's. file is set to the path the store resolves to.
std::optional<std::string> trustProblem(const std::string& store, std::string& file) {
  const uid_t uid = ::geteuid();
  const char* home = std::getenv("HOME");
  std::string stopAt;
  if (home != nullptr && *home != '\0') {
    if (char* real = ::realpath(home, nullptr)) {
      stopAt = real;
      std::free(real);
    }
  }
  file = store;
  // No folder yet (before the first purchase): nothing to trust, and the open says what is wrong.
  char* realDir = ::realpath(base::Dir(store).c_str(), nullptr);
  if (realDir == nullptr) return std::nullopt;
  const std::string dir = realDir;
  std::free(realDir);
  if (auto why = base::DirChainProblem(dir, uid, stopAt)) return why;

  struct stat link {};
  if (::lstat(store.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return std::nullopt;
  if (link.st_uid != uid && link.st_uid != 0) {
    return fmt::format("{} is a symbolic link owned by uid {}", store, link.st_uid);
  }
  char* target = ::realpath(store.c_str(), nullptr);
  if (target == nullptr) return std::nullopt;  // dangling: answered as a missing file
  file = target;
  std::free(target);
  return base::DirChainProblem(base::Dir(file), uid, stopAt);
}

// readStore reads the store when it can be trusted. The open never blocks (a FIFO in its place
// would hold a thread until a writer came), and the checks that need the file itself are made on
// the descriptor that is then read.
ReadResult readStore(const std::string& store) {
  ReadResult r;
  if (auto why = trustProblem(store, r.file)) {
    r.untrusted = std::move(why);
    return r;
  }
  base::UniqueFd fd;
  do {
    fd.Reset(::open(r.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  } while (!fd.Ok() && errno == EINTR);
  if (!fd.Ok()) {
    r.err = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    r.err = errno;
    return r;
  }
  if (auto why = base::FileOwnershipProblem(st, r.file, ::geteuid())) {
    r.untrusted = std::move(why);
    return r;
  }
  auto content = base::ReadFd(fd.Get());
  if (!content) {
    r.err = content.error().err;
    return r;
  }
  r.content = std::move(*content);
  return r;
}

// logUntrusted says once why the store is not used, and again only when the reason changes, so
// that a poller of tellwyn.mynumber does not fill the log.
void logUntrusted(const std::string& store, const std::string& why) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (why == last) return;
  last = why;
  base::Log("tellwyn-app: number store " + store + " not used: " + why);
}

// storeEntries is the "entries" array of a store document, member name matched without regard to
// case with the last match winning; absent when the content holds no such array.
std::optional<std::vector<std::string_view>> storeEntries(std::string_view content) {
  if (!json::Valid(content) || json::KindOf(content) != json::Kind::kObject) return std::nullopt;
  auto members = json::Members(content);
  if (!members) return std::nullopt;
  static constexpr std::string_view kFields[] = {"entries"};
  std::optional<std::string_view> value;
  for (const auto& m : *members) {
    if (json::FieldIndex(m.name, kFields) == 0) value = m.value;
  }
  if (!value || json::KindOf(*value) != json::Kind::kArray) return std::nullopt;
  auto elems = json::Elements(*value);
  if (!elems) return std::nullopt;
  return std::move(*elems);
}

// stringID is the decoded text of an object's "id" member when that member is a JSON string.
std::optional<std::string> stringID(const std::map<std::string, std::string_view>& members) {
  auto it = members.find("id");
  if (it == members.end() || json::KindOf(it->second) != json::Kind::kString) return std::nullopt;
  auto text = json::Unquote(it->second);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool hasID(std::string_view element, const std::string& id) {
  if (json::KindOf(element) != json::Kind::kObject) return false;
  auto members = json::ObjectMap(element);
  if (!members) return false;
  auto other = stringID(*members);
  return other && *other == id;
}

// LockWait is one blocking flock(2) on a thread of its own. The kernel wakes it the moment the
// holder lets go, where a capture polling with pauses keeps missing the short gaps between
// another busy app's rewrites and gives up with nothing recorded. A capture that runs out of
// patience leaves the wait running; the store's next capture takes it over, and a wait that
// ends with nobody to take the lock lets go of it at once.
struct LockWait {
  std::mutex mu;
  std::condition_variable cv;
  base::UniqueFd fd;
  int err = 0;  // flock's errno when it failed
  bool done = false;
  bool wanted = true;
};

std::shared_ptr<LockWait> startLockWait(base::UniqueFd fd) {
  auto w = std::make_shared<LockWait>();
  w->fd = std::move(fd);
  std::thread([w] {
    int r;
    while ((r = ::flock(w->fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    const int err = r == 0 ? 0 : errno;
    std::lock_guard lock(w->mu);
    w->err = err;
    w->done = true;
    if (!w->wanted) w->fd.Reset();
    w->cv.notify_all();
  }).detach();
  return w;
}

// sameFile tells whether fd is still the file at path: a lock on a file that was removed and
// made again while we waited would exclude nobody.
bool sameFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat now {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// lockStore serialises captures across processes that share the store; we never remove the lock
// file, so every process locks the same inode. A lock that cannot be had (the path is
// a directory or a dangling link, no permission, another process holding it for too long) is
// given up after a while: writing without it is how two apps lose each other's entries. pending
// carries a wait that outlived its capture's patience over to the store's next capture.
base::Result<base::UniqueFd> lockStore(const std::string& store,
                                       std::shared_ptr<LockWait>& pending) {
  const std::string path = store + ".lock";
  const auto giveUp = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    if (!pending) {
      // A path that cannot be opened as a lock file rarely heals: a few quick tries.
      auto pause = std::chrono::milliseconds(1);
      base::UniqueFd fd;
      for (int tries = 1;; ++tries) {
        fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.Ok()) break;
        const int err = errno;
        if (tries >= 4 || std::chrono::steady_clock::now() >= giveUp) {
          return base::Fail(base::ErrnoError("lock", path, err));
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
      }
      // A flock that does not wait is never interrupted.
      if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return fd;
      if (const int err = errno; err != EWOULDBLOCK) {
        return base::Fail(base::ErrnoError("lock", path, err));
      }
      pending = startLockWait(std::move(fd));
    }
    std::shared_ptr<LockWait> w = pending;
    std::unique_lock lock(w->mu);
    w->wanted = true;  // again, when it is a wait an earlier capture gave up on
    if (!w->cv.wait_until(lock, giveUp, [&] { return w->done; })) {
      w->wanted = false;
      return base::Fail(base::ErrnoError("lock", path, EWOULDBLOCK));
    }
    pending.reset();
    if (w->err != 0) return base::Fail(base::ErrnoError("lock", path, w->err));
    // Taken over after a let-go, or held on a lock file that has since been replaced: start over.
    if (w->fd.Ok() && sameFile(w->fd.Get(), path)) return std::move(w->fd);
    if (std::chrono::steady_clock::now() >= giveUp) {
      return base::Fail(base::ErrnoError("lock", path, EWOULDBLOCK));
    }
  }
}

bool copyToNew(const std::string& path, std::string_view content) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Ok()) return false;
  if (base::WriteAll(fd.Get(), content) != 0 || ::fsync(fd.Get()) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// keepCorrupt puts the current store file under "<store>.corrupt-<unix-seconds>[.N]" without
// ever replacing an existing file. content is the bytes read, when they could be read.
bool keepCorrupt(const std::string& store, const std::optional<std::string>& content) {
  const std::string base = store + ".corrupt-" + std::to_string(std::time(nullptr));
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    if (::link(store.c_str(), name.c_str()) == 0) return true;
    if (errno == EEXIST) continue;
    // A file system without hard links: copy what was read instead.
    if (!content) return false;
    if (copyToNew(name, *content)) return true;
    if (errno == EEXIST) continue;
    return false;
  }
  return false;
}

std::string tempPrefix(const std::string& store) { return store + ".tmp-"; }

// removeDeadTemps deletes the temporary files that processes which died in the middle of a
// rewrite left beside the store. It runs under the cross-process lock, so a live process's file
// is never mid-rename; the pid in the name tells whether its writer still exists.
void removeDeadTemps(const std::string& store) {
  const std::string dir = base::Dir(store);
  const std::string prefix = tempPrefix(store).substr(store.rfind('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min(dash, rest.size()), pid);
    if (ec != std::errc() || dash == std::string_view::npos || end != rest.data() + dash ||
        pid <= 0) {
      continue;
    }
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// replaceFile puts data at path through a temporary file and rename(2), so readers see either
// the old document or the new one. The new file is 0600 whatever the old one was: what it holds
// is the user's alone.
base::Status replaceFile(const std::string& path, std::string_view data) {
  static std::atomic<unsigned> counter{0};

  std::string tmp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.Ok(); ++attempt) {
    tmp = tempPrefix(path) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = base::UniqueFd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Ok() && errno != EEXIST) return base::Fail(base::ErrnoError("create", tmp, errno));
  }
  if (!fd.Ok()) return base::Fail(base::ErrnoError("create", tmp, EEXIST));
  auto fail = [&](std::string_view op) {
    const int err = errno;
    fd = base::UniqueFd();
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(op, tmp, err));
  };
  if (base::WriteAll(fd.Get(), data) != 0) return fail("write");
  if (::fsync(fd.Get()) != 0) return fail("fsync");
  if (::close(fd.Release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  base::UniqueFd dir(::open(base::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Ok()) ::fsync(dir.Get());
  return {};
}

// PendingEntry is one capture's answer, checked, waiting for the next rewrite.
struct PendingEntry {
  std::string raw;
  std::optional<std::string> id;  // the decoded, non-empty "id", when there is one
};

// WriterState is what one store's rewrites carry from one to the next; only the capture that is
// writing touches it.
struct WriterState {
  bool tempsChecked = false;
  std::shared_ptr<LockWait> lockWait;
};

// writeEntries runs one read-modify-write for every entry waiting, in their order, as if each
// had been captured alone: one rewrite and one fsync however many purchases queued up meanwhile.
base::Status writeEntries(const std::string& store, const std::vector<PendingEntry>& batch,
                          WriterState& state) {
  base::MkdirAll(base::Dir(store), 0755);
  auto lock = lockStore(store, state.lockWait);
  if (!lock) return base::Fail(lock.error());
  // A store that cannot be trusted is neither read nor replaced: whoever can change it could
  // have put anything there, a link to another file included.
  ReadResult old = readStore(store);
  if (old.untrusted) return base::Fail(*old.untrusted);
  std::optional<std::vector<std::string_view>> existing;
  if (old.content) existing = storeEntries(*old.content);

  std::vector<std::string_view> entries;
  if (existing) entries = std::move(*existing);
  for (const PendingEntry& e : batch) {
    if (e.id) std::erase_if(entries, [&](std::string_view x) { return hasID(x, *e.id); });
    entries.push_back(e.raw);
  }

  std::string compact = R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) compact.push_back(',');
    if (!json::AppendCompact(compact, entries[i])) return base::Fail("encode: invalid entry");
  }
  compact.append("]}");

  std::string document;
  document.reserve(compact.size() * 2);
  if (!json::AppendIndent(document, compact, "  ")) return base::Fail("encode: invalid document");
  document.push_back('\n');

  // Content that contributes no entries is kept aside rather than destroyed; a blank or missing
  // file has nothing worth keeping. A file we may not read is kept too, since we cannot tell.
  bool keep = false;
  if (old.content) {
    keep = !existing && !isBlank(*old.content);
  } else if (old.err != ENOENT) {
    struct stat st {};
    keep = ::stat(old.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  // A symbolic link the user made stays one: the file it names is what gets replaced.
  if (!state.tempsChecked) {
    removeDeadTemps(old.file);
    state.tempsChecked = true;
  }
  if (keep && !keepCorrupt(old.file, old.content)) {
    return base::Fail(base::ErrnoError("keep unreadable", old.file, errno));
  }
  return replaceFile(old.file, document);
}

// StoreWriter gathers the captures of one store path. The first capture to find no rewrite
// running writes everything queued at that moment; the others wait for the rewrite that holds
// their entry, so under load the number of rewrites per second stays flat while the entries per
// rewrite grow.
struct StoreWriter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PendingEntry> queued;
  std::uint64_t enqueued = 0;  // sequence number of the latest queued entry
  std::uint64_t settled = 0;   // every entry up to this one has been written or given up
  bool writing = false;
  WriterState state;  // the writer's alone
};

StoreWriter& writerFor(const std::string& store) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<StoreWriter>, std::less<>> writers;
  std::lock_guard lock(mu);
  auto& w = writers[store];
  if (!w) w = std::make_unique<StoreWriter>();
  return *w;
}

// The captures under way in this process, from the start of the purchase to the end of its
// recording, so that a stop can let the ones already answered reach the disk.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

InFlight& captures() {
  static InFlight f;
  return f;
}

}  // namespace

std::string expandHome(std::string_view p) {
  if (!p.starts_with("~/")) return std::string(p);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(p);
  std::string joined(home);
  joined.push_back('/');
  joined.append(p.substr(2));
  return base::Clean(joined);
}

namespace internal {

void appendEntry(const std::string& store, std::string_view entry) {
  if (!json::Valid(entry)) return;
  const json::Kind kind = json::KindOf(entry);
  if (kind != json::Kind::kObject && kind != json::Kind::kNull) return;
  auto members = json::ObjectMap(entry);
  if (!members) return;
  PendingEntry p{std::string(entry), stringID(*members)};
  if (p.id && p.id->empty()) p.id.reset();

  StoreWriter& w = writerFor(store);
  std::unique_lock lock(w.mu);
  w.queued.push_back(std::move(p));
  const std::uint64_t mine = ++w.enqueued;
  while (w.settled < mine) {
    if (w.writing) {
      w.cv.wait(lock);
      continue;
    }
    w.writing = true;
    std::vector<PendingEntry> batch;
    batch.swap(w.queued);
    const std::uint64_t upTo = w.enqueued;
    lock.unlock();
    auto st = writeEntries(store, batch, w.state);
    if (!st) {
      // The purchase itself succeeded and its answer goes to the caller as it is; the one place
      // the loss can be seen is the log, so say which store and why.
      base::Log("tellwyn-app: number store " + store + ": " + std::to_string(batch.size()) +
                (batch.size() == 1 ? " purchase" : " purchases") +
                " not recorded: " + st.error().text);
    }
    lock.lock();
    w.settled = upTo;
    w.writing = false;
    w.cv.notify_all();
  }
}

}  // namespace internal

bool WaitForCaptures(std::chrono::steady_clock::duration patience) {
  InFlight& f = captures();
  std::unique_lock lock(f.mu);
  return f.cv.wait_for(lock, patience, [&] { return f.count == 0; });
}

ipc::Handler captureWrap(std::string store, ipc::Handler h, std::shared_ptr<loop::WorkPool> pool) {
  return [store = std::move(store), h = std::move(h), pool = std::move(pool)](
             const ipc::Call& call, const ipc::Envelope& req, ipc::Respond respond) {
    // Counted from the start of the purchase until its answer is handed to the connection.
    struct UnderWay {
      UnderWay() {
        InFlight& f = captures();
        std::lock_guard lock(f.mu);
        ++f.count;
      }
      ~UnderWay() {
        InFlight& f = captures();
        std::lock_guard lock(f.mu);
        if (--f.count == 0) f.cv.notify_all();
      }
    };
    auto counted = std::make_shared<UnderWay>();
    // A purchase is never cut off, neither by a stop nor by its caller leaving: the broker may
    // have charged for the number already, and only a finished purchase can be recorded. Its own
    // deadline still bounds it.
    loop::Loop* on = call.loop;
    if (on) on->Hold();  // the broker exchange runs on this loop, which must outlive it
    h(ipc::Call{base::Context{}, on}, req,
      ipc::Respond([store, pool, on, counted, respond = std::move(respond)](ipc::Answer a) mutable {
        // The answer goes to the connection on its loop, and only then does the purchase stop
        // counting, so a stop that waits for purchases lets their replies out too.
        auto answer = [on, counted = std::move(counted),
                       respond = std::move(respond)](ipc::Answer a) mutable {
          if (!on) {
            respond(std::move(a));
            return;
          }
          on->Post([on, counted = std::move(counted), respond = std::move(respond),
                    a = std::move(a)]() mutable {
            respond(std::move(a));
            counted.reset();
            on->Release();
          });
        };
        if (a.error || isBlank(ipc::PayloadText(a))) {
          answer(std::move(a));
          return;
        }
        // Recording waits on the disk and on other processes' locks: never on the loop.
        auto record = [store, answer = std::move(answer), a = std::move(a)]() mutable {
          internal::appendEntry(store, ipc::PayloadText(a));
          answer(std::move(a));
        };
        if (pool) {
          pool->Submit(std::move(record));
        } else {
          record();
        }
      }));
  };
}

ipc::Handler localRead(std::string store, std::shared_ptr<loop::WorkPool> pool) {
  return [store = std::move(store), pool = std::move(pool)](const ipc::Call&, const ipc::Envelope&,
                                                            ipc::Respond respond) {
    auto read = [store, respond = std::move(respond)]() mutable {
      ReadResult r = readStore(store);
      if (r.untrusted) logUntrusted(store, *r.untrusted);
      if (!r.content || !json::Valid(*r.content)) {
        respond(ipc::Answer{std::string(kEmptyDocument), std::nullopt});
        return;
      }
      respond(ipc::Answer{std::move(*r.content), std::nullopt});
    };
    if (pool) {
      pool->Submit(std::move(read));
    } else {
      read();
    }
  };
}

}  // namespace tellwyn::methods
