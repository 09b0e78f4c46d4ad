// Descriptors and whole-file I/O shared by every module and tool: one descriptor owner, one
// whole-file read, one write loop and one directory maker, so no module carries its own copy.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tellwyn::base {

// UniqueFd owns one file descriptor and closes it when it goes; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  // Release hands the descriptor to the caller, who must close it.
  int Release() { return std::exchange(fd_, -1); }
  // Reset closes the descriptor held, if any, and takes fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ReadOptions narrows what ReadFile accepts. The defaults read anything that open(2) opens.
struct ReadOptions {
  // Above this many bytes the read fails with EFBIG; 0 means no bound.
  std::size_t maxSize = 0;
  // Only a regular file is read: the open never blocks (a FIFO would wait for a writer) and
  // anything else fails before a byte is read.
  bool regularOnly = false;
};

// FileError says which step of a file operation failed and why, so that each caller can phrase
// it in its own words. err is the errno value, or 0 for a file that is not a regular one.
struct FileError {
  std::string_view op;  // "open" or "read"
  int err = 0;
};

// FileErrorText phrases e for path: "open <path>: <reason>", "read <path>: <reason>" or
// "read <path>: not a regular file"; a missing file carries Cause::kNotFound.
Error FileErrorText(const FileError& e, std::string_view path);

// ReadFile reads the whole file at path.
std::expected<std::string, FileError> ReadFile(const std::string& path, ReadOptions opts = {});

// ReadFd reads fd to its end; above maxSize bytes (0: no bound) it fails with EFBIG.
std::expected<std::string, FileError> ReadFd(int fd, std::size_t maxSize = 0);

// Trust in the manner of OpenSSH's StrictModes, for files whose content decides what the app
// answers: another user who can change them, or the directories that lead to them, could make
// the app answer with any file it can read.
//
// FileOwnershipProblem says why the file st describes (at path) may not be trusted: it is not a
// regular file, not owned by uid, or writable by its group or others. nullopt: none.
std::optional<std::string> FileOwnershipProblem(const struct stat& st, std::string_view path,
                                                uid_t uid);

// DirChainProblem says why dir (absolute and resolved) or a directory above it may not be
// trusted. Each must be owned by uid or root. dir itself must be writable by no one else; those
// above it may be, when sticky (as /tmp is: no one else can rename or remove what is ours in
// it). The walk ends after stopAt (a home folder, say) or at "/". nullopt: none.
std::optional<std::string> DirChainProblem(const std::string& dir, uid_t uid,
                                           std::string_view stopAt = {});

// WriteAll writes every byte of data to fd, retrying short and interrupted writes. Returns 0, or
// the errno value of the write that failed.
int WriteAll(int fd, std::string_view data);

// MkdirAll creates dir and its missing ancestors with mode; an existing directory is success.
bool MkdirAll(const std::string& dir, mode_t mode);

}  // namespace tellwyn::base
