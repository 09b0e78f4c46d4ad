#include "host/serve.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "loop/loop.hpp"

namespace tellwyn::host {

namespace {

base::Error sysError(std::string_view op, int err) {
  auto e = base::ErrnoError(err);
  return base::Wrap(op, e);
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);  // errors, EINTR included, leave nothing to retry on Linux
}

// listenUnix makes a non-blocking listening socket at path, so the accept loop can poll it
// together with the wake-up fd and never block inside accept(2).
base::Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail(sysError("bind", path.empty() ? EINVAL : ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(sysError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    closeFd(fd);
    return base::Fail(sysError("bind", err));
  }
  // Whoever can connect can buy numbers and place calls, so only the owner may, whatever the
  // umask. Nobody can connect before listen(2), so narrowing the mode here leaves no window.
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    closeFd(fd);
    RemovePath(path);
    return base::Fail(sysError("chmod", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    closeFd(fd);
    RemovePath(path);  // bind created the file; a failed listen must not leave it behind
    return base::Fail(sysError("listen", err));
  }
  return fd;
}

void logClosed(base::Status st) {
  if (!st) base::Log("tellwyn-app: conn closed with error: " + st.error().text);
}

// loopCount is one loop per core this process may run on.
unsigned loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// startLoops starts n loops on detached threads of their own. Each ends, and frees what it owns,
// once it is told to stop when idle and its last connection has closed.
base::Result<std::vector<loop::Loop*>> startLoops(unsigned n) {
  std::vector<loop::Loop*> loops;
  for (unsigned i = 0; i < n; ++i) {
    auto l = loop::Loop::New();
    if (!l) {
      for (auto* started : loops) started->StopWhenIdle();
      return base::Fail(l.error());
    }
    loop::Loop* raw = l->get();
    try {
      std::thread([owned = std::move(*l)] { owned->Run(); }).detach();
    } catch (const std::system_error& e) {
      for (auto* started : loops) started->StopWhenIdle();
      return base::Fail(base::ErrnoError(e.code().value()));
    }
    loops.push_back(raw);
  }
  return loops;
}

}  // namespace

bool AcceptBackoff::Passing(int err) {
  // Out of descriptors or memory: connections that end, or calls that finish, give them back.
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool AcceptBackoff::Failed() {
  const bool first = delayMs_ == 0;
  delayMs_ = first ? kFirstMs : std::min(delayMs_ * 2, kMaxMs);
  return first;
}

bool AcceptBackoff::Succeeded() {
  const bool was = delayMs_ != 0;
  delayMs_ = 0;
  return was;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // failing leaves the limit as it was, which still works
}

void RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

base::Status serve(const base::Context& ctx, const std::string& socketPath,
                   std::shared_ptr<const ipc::Dispatcher> table) {
  // The loops exist before the socket does: a peer that connects finds a server ready for it.
  auto started = startLoops(loopCount());
  if (!started) return base::Fail(base::Wrap("event loops", started.error()));
  // Connections already open stay with their loops after a stop, as they would on threads of
  // their own; each loop ends when its last one closes.
  struct StopLoops {
    std::vector<loop::Loop*>& loops;
    ~StopLoops() {
      for (auto* l : loops) l->StopWhenIdle();
    }
  } stopLoops{*started};
  const std::vector<loop::Loop*>& loops = *started;

  RemovePath(socketPath);
  auto listened = listenUnix(socketPath);
  if (!listened) return base::Fail(base::Wrap("listen " + socketPath, listened.error()));
  const int listener = *listened;

  // The wake-up fd stands in for closing the listener: a close does not wake a thread blocked in
  // accept(2) on Linux, but the eventfd makes poll return.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    RemovePath(socketPath);
    closeFd(listener);
    return base::Fail(base::Wrap("accept", sysError("eventfd", err)));
  }
  base::Registration watcher = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  struct Cleanup {
    const std::string& path;
    int listener;
    int wake;
    base::Registration& watcher;
    ~Cleanup() {
      RemovePath(path);
      closeFd(listener);
      watcher.Release();  // after this the callback can no longer touch `wake`
      closeFd(wake);
    }
  } cleanup{socketPath, listener, wake, watcher};

  std::size_t next = 0;
  AcceptBackoff backoff;

  base::Log("tellwyn-app: listening on " + socketPath);

  for (;;) {
    // While backing off, only the stop is listened for: the listener stays readable with the
    // connection that could not be taken, and would wake the loop at once.
    pollfd fds[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
    const int waitMs = backoff.WaitMs();
    if (::poll(fds, waitMs < 0 ? 2 : 1, waitMs) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap("accept", sysError("poll", errno)));
    }
    if (ctx.Done()) return {};
    if (waitMs < 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      int err = errno;
      // These mean no connection is waiting after all, not that accepting is broken.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (ctx.Done()) return {};
      if (!AcceptBackoff::Passing(err))
        return base::Fail(base::Wrap("accept", base::ErrnoError(err)));
      if (backoff.Failed())
        base::Log("tellwyn-app: accept: " + base::ErrnoError(err).text + " (retrying)");
      continue;
    }
    backoff.Succeeded();
    // Connections go to the loops in turn; from here on one loop alone runs this one.
    loop::Loop* l = loops[next++ % loops.size()];
    l->Post([l, conn, ctx, table] { ipc::Attach(*l, conn, ctx, table, logClosed); });
  }
}

}  // namespace tellwyn::host
