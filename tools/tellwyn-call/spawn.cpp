#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "conn.hpp"

extern char** environ;

namespace tellwyn::tools {
namespace {

using namespace std::chrono_literals;
using base::Fail;

std::string readLog(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  std::string text = std::move(s).str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void removeDir(const std::string& dir) {
  ::unlink((dir + "/app.sock").c_str());
  ::unlink((dir + "/app.log").c_str());
  ::rmdir(dir.c_str());
}

// reap waits for pid for at most `limit`; true when it has ended.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, 5000ms)) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 5000ms);
    }
  }
  if (!dir_.empty()) removeDir(dir_);
}

base::Result<Child> Spawn(const SpawnOptions& o) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tellwyn-call.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(base::ErrnoError("mkdtemp", tmpl, errno));
  std::string dir = tmpl;
  std::string socket = dir + "/app.sock";
  std::string log = dir + "/app.log";

  std::vector<std::string> args = {o.program, "-socket", socket, "-identity", o.identity};
  if (!o.manifest.empty()) {
    args.push_back("-manifest");
    args.push_back(o.manifest);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child keeps none of our standard streams: standard input may hold a batch, and its log
  // is shown only when it fails to start.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, o.program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    removeDir(dir);
    return Fail(base::ErrnoError("start", o.program, rc));
  }

  auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::string text = o.program + " ended before listening";
      if (WIFEXITED(status)) text += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
      std::string logged = readLog(log);
      if (!logged.empty()) text += ":\n" + logged;
      removeDir(dir);
      return Fail(text);
    }
    if (Dial(socket)) return Child(pid, dir);
    if (std::chrono::steady_clock::now() >= end) {
      std::string text =
          o.program + " did not listen on " + socket + " within 10s:\n" + readLog(log);
      Child stop(pid, dir);
      return Fail(text);
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tellwyn::tools
