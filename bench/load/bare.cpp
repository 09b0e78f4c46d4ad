// tellwyn-bare: the floor for a Unix-socket request/answer. It answers every frame it reads with
// the same fixed frame (a reply captured from the app once), so the cost left is the kernel's:
// accept, read, write, wake-ups. Nothing is parsed beyond the frame lengths.
//
//   tellwyn-bare -socket PATH -reply FILE [-mode threads|epoll] [-threads N]
//
// threads: one blocking thread per connection (a request costs one read and one write);
// epoll: N threads (default: one per CPU), each with its own epoll set, connections handed out
// round robin (a request costs epoll_wait, read and write, but many ready connections share one
// wait). It runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame.hpp"

namespace {

namespace ipc = tellwyn::ipc;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "tellwyn-bare: %s\n", msg.c_str());
  std::exit(1);
}

// Conn is one client's read buffer; whole frames are answered, a partial one waits for more.
struct Conn {
  int fd = -1;
  std::string buf = std::string(1 << 16, '\0');
  std::size_t have = 0;
};

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only in epoll mode with a reader slower than us: wait for room rather than buffer.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      ::select(fd + 1, nullptr, &set, nullptr, nullptr);
    } else if (!(w < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// serveRead consumes what one read returned: false when the connection is done.
bool serveRead(Conn& c, const std::string& reply) {
  ssize_t n = ::read(c.fd, c.buf.data() + c.have, c.buf.size() - c.have);
  if (n == 0) return false;
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  c.have += static_cast<std::size_t>(n);
  std::size_t at = 0;
  int frames = 0;
  while (c.have - at >= ipc::kFrameHeaderSize) {
    const std::size_t frame = ipc::kFrameHeaderSize + ipc::FrameLength(c.buf.data() + at);
    if (c.have - at < frame) {
      if (frame > c.buf.size()) c.buf.resize(frame);
      break;
    }
    at += frame;
    ++frames;
  }
  std::memmove(c.buf.data(), c.buf.data() + at, c.have - at);
  c.have -= at;
  if (frames == 1) return writeAll(c.fd, reply.data(), reply.size());
  std::string out;
  out.reserve(reply.size() * static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) out += reply;
  return writeAll(c.fd, out.data(), out.size());
}

void epollLoop(int ep, const std::string& reply) {
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (!serveRead(*c, reply)) {
        ::close(c->fd);  // closing removes it from the set
        delete c;
      }
    }
  }
}

std::string flag(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  if (!def) die(std::string("missing ") + name);
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = flag(argc, argv, "-socket", nullptr);
  const std::string mode = flag(argc, argv, "-mode", "threads");
  const int nThreads = std::atoi(
      flag(argc, argv, "-threads", std::to_string(std::thread::hardware_concurrency()).c_str())
          .c_str());
  std::ifstream in(flag(argc, argv, "-reply", nullptr), std::ios::binary);
  if (!in) die("cannot read -reply");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const std::size_t n = body.size();
  std::string reply = ipc::FrameHeader(static_cast<std::uint32_t>(n)) + body;

  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) die("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0) {
    die("listen " + path + ": " + std::strerror(errno));
  }

  std::vector<int> sets;
  if (mode == "epoll") {
    for (int i = 0; i < std::max(1, nThreads); ++i) {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) die("epoll_create1");
      sets.push_back(ep);
      std::thread([ep, &reply] { epollLoop(ep, reply); }).detach();
    }
  } else if (mode != "threads") {
    die("-mode is threads or epoll");
  }

  for (std::size_t next = 0;; ++next) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      die(std::string("accept: ") + std::strerror(errno));
    }
    auto* c = new Conn;
    c->fd = fd;
    if (sets.empty()) {
      std::thread([c, &reply] {
        while (serveRead(*c, reply)) {
        }
        ::close(c->fd);
        delete c;
      }).detach();
    } else {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      ::epoll_ctl(sets[next % sets.size()], EPOLL_CTL_ADD, fd, &ev);
    }
  }
}
