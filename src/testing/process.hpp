// A child process for black-box tests of tellwyn-app (or any program): its standard error and
// output are captured while it runs. UnixClient (unix_client.hpp) talks to the app's socket.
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

namespace tellwyn::testing {

// kWait bounds every wait for something that should happen soon.
inline constexpr std::chrono::milliseconds kWait{20000};

// AppBinary is the path of the tellwyn-app under test.
std::string AppBinary();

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
  static void drain(int fd, Stream* s);
  bool tryReap();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Stream err_, out_;
  std::thread errReader_, outReader_;
};

}  // namespace tellwyn::testing
