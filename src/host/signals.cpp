#include "host/signals.hpp"

#include <fcntl.h>
#include <signal.h>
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

extern "C" void OnSignal(int) {
  const int saved = errno;
  int fd = gRelayFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // Non-blocking: a full pipe already holds a wake-up, so a lost byte loses nothing.
    [[maybe_unused]] auto n = ::write(fd, &kSignalByte, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalBinding::State {
  int readFd = -1;
  int writeFd = -1;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread relay;
  bool released = false;
};

SignalBinding::SignalBinding(base::CancelSource cancel)
    : cancel_(std::move(cancel)), state_(std::make_unique<State>()) {}

base::Result<std::unique_ptr<SignalBinding>> SignalBinding::Bind(const base::Context& parent) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Wrap("pipe", base::ErrnoError(errno)));
  // Only the handler's end must never block.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);

  std::unique_ptr<SignalBinding> b(new SignalBinding(base::WithCancel(parent)));
  State& s = *b->state_;
  s.readFd = fds[0];
  s.writeFd = fds[1];
  gRelayFd.store(s.writeFd);

  // The first signal byte cancels; later ones are read and dropped until Release says stop.
  s.relay = std::thread([readFd = s.readFd, b = b.get()] {
    for (;;) {
      char c;
      ssize_t n = ::read(readFd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kStopByte) return;
      b->cancel_.Cancel();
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
  ::sigaction(SIGINT, &s.oldInt, nullptr);
  ::sigaction(SIGTERM, &s.oldTerm, nullptr);
  gRelayFd.store(-1);
  // A blocking write: the stop byte must arrive even when signal bytes filled the pipe, which the
  // relay thread is draining.
  ::fcntl(s.writeFd, F_SETFL, ::fcntl(s.writeFd, F_GETFL) & ~O_NONBLOCK);
  for (;;) {
    ssize_t n = ::write(s.writeFd, &kStopByte, 1);
    if (n == 1 || (n < 0 && errno != EINTR)) break;
  }
  if (s.relay.joinable()) s.relay.join();
  ::close(s.readFd);
  ::close(s.writeFd);
}

SignalBinding::~SignalBinding() { Release(); }

void IgnoreSIGPIPE() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tellwyn::host
