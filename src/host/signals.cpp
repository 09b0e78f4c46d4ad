#include "host/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tellwyn::host {

namespace {

// The handler's only view of the binding: the write end of the relay pipe, or -1.
std::atomic<int> gRelayFd{-1};

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

// The handler is the fallback for a thread that does not block the two signals (one a library
// started with a mask of its own); every thread started after Bind blocks them, and for those
// the kernel keeps the signal for the relay's signalfd.
extern "C" void OnSignal(int) {
  const int saved = errno;
  int fd = gRelayFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // Non-blocking: a full pipe already holds a wake-up, so a lost byte loses nothing.
    [[maybe_unused]] auto n = ::write(fd, &kSignalByte, 1);
  }
  errno = saved;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// drain reads every signal the descriptor still holds, so none outlives the binding.
void drain(int signalFd) {
  signalfd_siginfo info;
  while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace

struct SignalBinding::State {
  int readFd = -1;
  int writeFd = -1;
  int signalFd = -1;
  sigset_t oldMask{};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread relay;
  bool released = false;
};

SignalBinding::SignalBinding(base::CancelSource cancel)
    : cancel_(std::move(cancel)), state_(std::make_unique<State>()) {}

base::Result<std::unique_ptr<SignalBinding>> SignalBinding::Bind(const base::Context& parent) {
  // The signals are taken from a descriptor rather than run as handlers: a handler runs at an
  // arbitrary point of whichever thread the kernel picks, and where a runtime defers it to that
  // thread's next library call (ThreadSanitizer's does) it can be lost or wait for ever.
  const sigset_t stops = stopSignals();
  int sfd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return base::Fail(base::Wrap("signalfd", base::ErrnoError(errno)));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(sfd);
    return base::Fail(base::Wrap("pipe", base::ErrnoError(err)));
  }
  // Only the handler's end must never block.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);

  std::unique_ptr<SignalBinding> b(new SignalBinding(base::WithCancel(parent)));
  State& s = *b->state_;
  s.readFd = fds[0];
  s.writeFd = fds[1];
  s.signalFd = sfd;
  gRelayFd.store(s.writeFd);

  // Blocked before the relay starts, so it and every thread started from here on inherit the
  // mask; a signal that came meanwhile waits in the descriptor.
  ::pthread_sigmask(SIG_BLOCK, &stops, &s.oldMask);

  // The first signal cancels; later ones are read and dropped until Release says stop.
  s.relay = std::thread([readFd = s.readFd, signalFd = s.signalFd, b = b.get()] {
    for (;;) {
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {readFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        drain(signalFd);
        b->cancel_.Cancel();
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char c;
        ssize_t n = ::read(readFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kStopByte) return;
        b->cancel_.Cancel();
      }
    }
  });

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s.oldInt);
  ::sigaction(SIGTERM, &sa, &s.oldTerm);
  return b;
}

void SignalBinding::Release() {
  if (!state_ || state_->released) return;
  State& s = *state_;
  s.released = true;
  // A blocking write: the stop byte must arrive even when signal bytes filled the pipe, which the
  // relay thread is draining.
  ::fcntl(s.writeFd, F_SETFL, ::fcntl(s.writeFd, F_GETFL) & ~O_NONBLOCK);
  for (;;) {
    ssize_t n = ::write(s.writeFd, &kStopByte, 1);
    if (n == 1 || (n < 0 && errno != EINTR)) break;
  }
  if (s.relay.joinable()) s.relay.join();
  // Signals that came while bound were absorbed; one still held must not reach the restored
  // disposition when the mask lifts.
  drain(s.signalFd);
  ::sigaction(SIGINT, &s.oldInt, nullptr);
  ::sigaction(SIGTERM, &s.oldTerm, nullptr);
  gRelayFd.store(-1);
  ::pthread_sigmask(SIG_SETMASK, &s.oldMask, nullptr);
  ::close(s.readFd);
  ::close(s.writeFd);
  ::close(s.signalFd);
}

SignalBinding::~SignalBinding() { Release(); }

void IgnoreSIGPIPE() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tellwyn::host
