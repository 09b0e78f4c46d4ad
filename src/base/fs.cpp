/*
 * Thin layers over the POSIX file calls. ReadFile opens a path, optionally inspects the open
 * descriptor, and leaves the reading to ReadFd; the descriptor is closed by its UniqueFd on every
 * return. Interrupted opens, reads and writes are repeated. The two ownership checks return a
 * sentence naming the first problem they meet.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/path.hpp"

namespace tellwyn::base {

// A negative fd_ means nothing is held. The old descriptor is closed first, so fd must not be the
// one already held.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error FileErrorText(const FileError& e, std::string_view path) {
  // Zero is ReadFile's mark for a file of the wrong kind; there is no system text to show for it.
  if (e.err == 0) return MakeError(fmt::format("read {}: not a regular file", path));
  return ErrnoError(e.op, path, e.err);
}

std::expected<std::string, FileError> ReadFile(const std::string& path, ReadOptions opts) {
  const int flags = O_RDONLY | O_CLOEXEC | (opts.regularOnly ? O_NONBLOCK | O_NOCTTY : 0);
  UniqueFd fd;
  do {
    fd.Reset(::open(path.c_str(), flags));
  } while (!fd.Ok() && errno == EINTR);
  if (!fd.Ok()) return std::unexpected(FileError{"open", errno});
  if (opts.regularOnly) {
    struct stat st {};
    // Asking the descriptor rather than the path ensures that the file checked is the file read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd.Get(), &st) != 0) return std::unexpected(FileError{"read", errno});
    if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{"read", EISDIR});
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{"read", 0});
    if (opts.maxSize != 0 && static_cast<std::uintmax_t>(st.st_size) > opts.maxSize) {
      return std::unexpected(FileError{"read", EFBIG});
    }
  }
  return ReadFd(fd.Get(), opts.maxSize);
}

std::expected<std::string, FileError> ReadFd(int fd, std::size_t maxSize) {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{"read", errno});
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was opened.
    if (maxSize != 0 && data.size() > maxSize) return std::unexpected(FileError{"read", EFBIG});
  }
}

namespace {

// The mask drops the file type bits: 0100664 becomes "0664".
std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace

std::optional<std::string> FileOwnershipProblem(const struct stat& st, std::string_view path,
                                                uid_t uid) {
  if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
  if (st.st_uid != uid) return fmt::format("{} is owned by uid {}, not {}", path, st.st_uid, uid);
  // 022 is the write bit of group and of others: 0664 leaves 020 and is refused, 0644 leaves 0.
  if ((st.st_mode & 022) != 0) {
    return fmt::format("{} is writable by group or others (mode {})", path, modeText(st.st_mode));
  }
  return std::nullopt;
}

std::optional<std::string> DirChainProblem(const std::string& dir, uid_t uid,
                                           std::string_view stopAt) {
  std::string d = dir;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) return ErrnoError("stat", d, errno).text;
    if (st.st_uid != uid && st.st_uid != 0) {
      return fmt::format("folder {} is owned by uid {}, not {} or root", d, st.st_uid, uid);
    }
    const bool othersWrite = (st.st_mode & 022) != 0;
    // first is true for dir alone. A folder with mode 1777 therefore fails as dir itself but
    // passes as an ancestor.
    if (othersWrite && (first || (st.st_mode & S_ISVTX) == 0)) {
      return fmt::format("folder {} is writable by group or others (mode {})", d,
                         modeText(st.st_mode));
    }
    // Tested after the checks above, so stopAt itself is examined too. A relative path ends the
    // walk here, as it may never reach "/".
    if (d == "/" || d == stopAt || d.empty() || d[0] != '/') return std::nullopt;
    d = Dir(d);
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the rest for the next turn.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Recursion makes the ancestors first and ends at one that exists, at "." or "/", or where Dir
// gives back the same path.
bool MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir != "." && dir != "/") {
    const std::string parent = Dir(dir);
    if (parent != dir && !MkdirAll(parent, mode)) return false;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  const int err = errno;
  // Something else may have created dir since the first stat; that counts as success if it is a
  // directory.
  return (err == EEXIST) && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tellwyn::base
