// Counting the system calls a process makes during a measurement, with an outside tool attached
// to it by pid: perf (the raw_syscalls:sys_enter tracepoint, cheap, follows new threads) or
// strace -c -f (slows the process down a lot, but needs no tracepoint access).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tellwyn::load {

class SyscallCounter {
 public:
  // Attach starts `tool` ("perf" or "strace") on pid and waits until it has had time to attach.
  static base::Result<std::unique_ptr<SyscallCounter>> Attach(const std::string& tool, pid_t pid);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // Stop detaches the tool and returns the number of system calls it saw.
  base::Result<std::int64_t> Stop();

 private:
  SyscallCounter() = default;
  std::string tool_, dir_, out_;
  pid_t pid_ = -1;
};

}  // namespace tellwyn::load
