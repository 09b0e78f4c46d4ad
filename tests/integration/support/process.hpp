// Test fixtures for black-box tests of tellwyn-app: a temporary directory, a child process whose
// standard error and output are captured while it runs, and a client for the app's Unix socket
// that speaks the frame format (4-byte big-endian length, then the body).
//
// Typical use:
//   TempDir dir;
//   auto app = Process::Spawn({.args = {"-socket", dir.Path("s"), "-identity", dir.Path("id")},
//                              .env = HermeticEnv(dir.Path("home"))});
//   ASSERT_TRUE(app->WaitForStderr("listening on", kWait));
//   auto c = UnixClient::Connect(dir.Path("s"));
//   c->SendFrame(R"({"type":"req","req_id":"1","method":"x"})");
//   auto body = c->ReadFrame(kWait);
//   app->Signal(SIGTERM);
//   auto st = app->WaitExit(kWait);   // st->exited && st->code == 0
//
// Every wait takes a timeout and reports failure instead of hanging; the timeouts used by tests
// are generous (kWait) because the machine may be loaded. A Process still running when it is
// destroyed is killed with SIGKILL and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::itest {

// kWait bounds every wait for something that should happen soon.
inline constexpr std::chrono::milliseconds kWait{20000};

// AppBinary is the path of the tellwyn-app under test.
std::string AppBinary();

using ::tellwyn::testing::TempDir;

// HermeticEnv is an environment that keeps the app off the real home and network: HOME as given
// (created if missing), TELLWYN_BACKEND_URL at a closed local port, PATH kept, nothing else.
std::map<std::string, std::string> HermeticEnv(const std::string& home);

struct SpawnOptions {
  std::string binary = AppBinary();
  std::string argv0;                       // empty: binary
  std::vector<std::string> args;           // after argv[0]
  std::map<std::string, std::string> env;  // the child's whole environment
  std::string cwd;                         // empty: the test's working directory
};

struct ExitStatus {
  bool exited = false;  // ended by exit; otherwise by signal `signal`
  int code = -1;
  int signal = 0;
};

class Process {
 public:
  // Spawn starts the program with stdin from /dev/null and stdout and stderr captured.
  static base::Result<std::unique_ptr<Process>> Spawn(SpawnOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Stderr and Stdout return everything captured so far.
  std::string Stderr() const;
  std::string Stdout() const;
  // WaitForStderr waits until standard error contains needle `count` times; false on timeout or
  // when the stream ended without it.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                     int count = 1) const;
  // StderrLines splits what was captured into lines, without their line feeds.
  std::vector<std::string> StderrLines() const;
  // Signal sends sig to the process (only while it has not been reaped).
  bool Signal(int sig);
  // WaitExit waits for the process to end and for its output streams to close; nothing on
  // timeout. Once it has returned a status it returns the same one again.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // Running is true until the process has ended (reaping it if it has).
  bool Running();

 private:
  struct Stream {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string data;
    bool closed = false;
  };
  Process() = default;
  static void Drain(int fd, Stream* s);
  bool TryReap();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Stream err_, out_;
  std::thread errReader_, outReader_;
};

// UnixClient is one connection to a Unix stream socket.
class UnixClient {
 public:
  static base::Result<std::unique_ptr<UnixClient>> Connect(const std::string& path);
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  int fd() const { return fd_; }
  // Send writes all bytes (a partial frame, several frames, anything).
  base::Status Send(std::string_view bytes);
  // SendFrame writes the 4-byte big-endian length of body, then body.
  base::Status SendFrame(std::string_view body);
  // ReadExactly reads n bytes; "EOF" / "unexpected EOF" when the peer closed first, "timeout"
  // when they did not come in time.
  base::Result<std::string> ReadExactly(std::size_t n, std::chrono::milliseconds timeout);
  // ReadFrame reads one frame and returns its body.
  base::Result<std::string> ReadFrame(std::chrono::milliseconds timeout);
  // WaitClosed waits for the peer to close the connection; unread data is discarded. False on
  // timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // NothingWithin is true when no byte arrives and the peer does not close within d: a check that
  // something does not happen, so keep d short.
  bool NothingWithin(std::chrono::milliseconds d);
  void ShutdownWrite();
  void Close();

 private:
  explicit UnixClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Frame is the wire form of body: its 4-byte big-endian length, then body.
std::string Frame(std::string_view body);

// RequestBody is a request envelope for method with id; an empty payload is left out.
std::string RequestBody(std::string_view id, std::string_view method, std::string_view payload);

// ReadWholeFile returns the file's bytes, "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace tellwyn::itest
