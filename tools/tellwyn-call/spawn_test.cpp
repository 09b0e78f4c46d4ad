// The real tellwyn-call, run as a process of its own with -spawn, ended from outside while its app
// is busy or still starting: the app must go with it and its folder must not stay behind.
#include "spawn.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/mock_broker.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::tools {
namespace {

using namespace std::chrono_literals;
using ::tellwyn::testing::kWait;
using ::tellwyn::testing::MockBroker;
using ::tellwyn::testing::MockReply;
using ::tellwyn::testing::Process;
using ::tellwyn::testing::RecordedRequest;
using ::tellwyn::testing::TempDir;

// stateOf reads the state letter of /proc/PID/stat ('R', 'S', 'Z'...), or 0 when there is no such
// process, and its parent's pid.
char stateOf(pid_t pid, pid_t* parent = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The command name is in parentheses and may hold blanks and parentheses of its own.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  char state = line[close + 2];
  if (parent != nullptr) *parent = std::stoi(line.substr(close + 4));
  return state;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    pid_t ppid = 0;
    if (stateOf(static_cast<pid_t>(pid), &ppid) != 0 && ppid == parent) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

// endsWithin is true once pid has ended: gone, or a zombie that nobody has reaped yet (a
// container's first process may never reap orphans).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char s = stateOf(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"<cannot open " + dir + ">"};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Caller is tellwyn-call running `usage` against a spawned APP, with a TMPDIR of its own.
struct Caller {
  TempDir tmp;
  std::string tmpdir = tmp.Path("tmp");
  std::unique_ptr<Process> process;

  Caller(const std::string& app, const std::string& backendURL) {
    ::mkdir(tmpdir.c_str(), 0700);
    auto env = ::tellwyn::testing::HermeticEnv(tmp.Path("home"));
    env["TMPDIR"] = tmpdir;
    if (!backendURL.empty()) env["TELLWYN_BACKEND_URL"] = backendURL;
    auto started =
        Process::Spawn({.binary = TELLWYN_CALL_PATH,
                        .args = {"-spawn", app, "-identity", tmp.Path("id.json"), "usage"},
                        .env = env});
    EXPECT_TRUE(started.has_value()) << started.error().text;
    if (started) process = std::move(*started);
  }

  // app waits for the one child of tellwyn-call; 0 when none came.
  pid_t app() const {
    for (auto end = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      auto kids = childrenOf(process->pid());
      if (!kids.empty()) return kids[0];
    }
    return 0;
  }
};

TEST(SpawnTest, AppEndsWithItsCallerKilledInACallAndNoFolderStays) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    MockBroker broker;
    broker.SetRule([](const RecordedRequest&) {
      MockReply r;
      r.hang = true;
      return r;
    });
    Caller caller(TELLWYN_APP_PATH, broker.URL("/io.karvo.tellwyn"));
    ASSERT_TRUE(caller.process);
    ASSERT_TRUE(broker.WaitForRequests(1, kWait)) << caller.process->Stderr();
    pid_t app = caller.app();
    ASSERT_GT(app, 0);
    // Connected and waiting: the folder has already gone, so not even SIGKILL can leave it.
    EXPECT_EQ(entries(caller.tmpdir), std::vector<std::string>{});

    ASSERT_TRUE(caller.process->Signal(sig));
    auto st = caller.process->WaitExit(kWait);
    ASSERT_TRUE(st.has_value());
    // Ended by the signal itself, as a shell expects of a command it interrupted.
    EXPECT_FALSE(st->exited) << "exit status " << st->code;
    EXPECT_EQ(st->signal, sig);
    EXPECT_TRUE(endsWithin(app, kWait)) << "the app, pid " << app << ", is still running";
    EXPECT_EQ(entries(caller.tmpdir), std::vector<std::string>{});
    EXPECT_EQ(caller.process->Stdout(), "");
    broker.Release();
  }
}

TEST(SpawnTest, CallerStoppedWhileItsAppStartsRemovesTheFolder) {
  // An app that never listens keeps tellwyn-call waiting with the folder in place.
  TempDir bin;
  bin.WriteFile("app", "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(::chmod(bin.Path("app").c_str(), 0755), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    Caller caller(bin.Path("app"), "");
    ASSERT_TRUE(caller.process);
    pid_t app = caller.app();
    ASSERT_GT(app, 0);
    ASSERT_EQ(entries(caller.tmpdir).size(), 1u);

    ASSERT_TRUE(caller.process->Signal(sig));
    auto st = caller.process->WaitExit(kWait);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, sig);
    EXPECT_TRUE(endsWithin(app, kWait));
    EXPECT_EQ(entries(caller.tmpdir), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tellwyn::tools
