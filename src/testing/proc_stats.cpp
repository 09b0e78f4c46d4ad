#include "testing/proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace tellwyn::testing {

namespace {

// socketInodes reads the inode column of a /proc/net table (tcp, tcp6, unix).
std::set<std::string> socketInodes(pid_t pid, const std::string& table) {
  std::set<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  std::getline(in, line);  // header
  const bool isUnix = table == "unix";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f;
    // tcp: sl local rem st tx:rx tr:when retrnsmt uid timeout inode; unix: Num RefCount Protocol
    // Flags Type St Inode [Path].
    const int column = isUnix ? 6 : 9;
    for (int i = 0; i <= column && fields >> f; ++i) {
    }
    out.insert(f);
  }
  return out;
}

// statusBytes reads the field of /proc/PID/status named `field` ("VmRSS:"), in bytes.
std::optional<std::size_t> statusBytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) {
      std::istringstream fields(line.substr(field.size()));
      std::size_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string FdCounts::Describe() const {
  return std::to_string(total) + " (tcp " + std::to_string(tcp) + ", unix " +
         std::to_string(local) + ", other " + std::to_string(other) + ")";
}

std::optional<FdCounts> OpenFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::set<std::string> tcp = socketInodes(pid, "tcp");
  tcp.merge(socketInodes(pid, "tcp6"));
  const std::set<std::string> unixSockets = socketInodes(pid, "unix");
  FdCounts c;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n < 0) continue;  // closed while we looked
    const std::string t(target, static_cast<std::size_t>(n));
    ++c.total;
    if (t.starts_with("socket:[")) {
      const std::string inode = t.substr(8, t.size() - 9);
      if (tcp.contains(inode)) {
        ++c.tcp;
      } else if (unixSockets.contains(inode)) {
        ++c.local;
      } else {
        ++c.other;
      }
    } else {
      ++c.other;
    }
  }
  ::closedir(d);
  return c;
}

std::optional<std::size_t> ResidentBytes(pid_t pid) { return statusBytes(pid, "VmRSS:"); }

std::optional<std::size_t> PeakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM:"); }

}  // namespace tellwyn::testing
