// What /proc tells about a running process: its open descriptors by kind and its resident memory,
// now and at its peak.
// Fault tests use these to see that descriptors and memory come back after a storm, and the
// sandbox's end-to-end test to bound its peak memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tellwyn::testing {

struct FdCounts {
  int total = 0;
  int tcp = 0;    // TCP sockets (the broker connections)
  int local = 0;  // Unix-domain sockets (the listener and the callers' connections)
  int other = 0;  // files, pipes, eventfds, anything else

  std::string Describe() const;
};

// OpenFds counts the entries of /proc/PID/fd; nothing when the process is gone.
std::optional<FdCounts> OpenFds(pid_t pid);

// ResidentBytes is VmRSS from /proc/PID/status; nothing when the process is gone.
std::optional<std::size_t> ResidentBytes(pid_t pid);

// PeakResidentBytes is VmHWM, the most VmRSS has been; nothing when the process is gone.
std::optional<std::size_t> PeakResidentBytes(pid_t pid);

}  // namespace tellwyn::testing
