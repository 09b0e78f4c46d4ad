// A stand-alone driver for the LLVMFuzzerTestOneInput targets, for machines where no
// coverage-guided engine can build the code. It replays every seed file, then runs a bounded
// random-mutation loop with a fixed seed, so a run in CI is reproducible input for input. An input
// that kills the process is written to a file first, so the failure can be replayed by passing that
// file alone.
//
//   <target> [-runs=N] [-seed=S] [-max_len=N] [-max_total_time=SECONDS] [dir-or-file ...]
//
// Built for AFL++ (TELLWYN_FUZZ_AFL), main instead takes its inputs from the fuzzer: in persistent
// mode through shared memory where the compiler's runtime offers it, else one per process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TELLWYN_HAVE_DEATH_CALLBACK 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#ifdef TELLWYN_FUZZ_AFL

#if !defined(TELLWYN_FUZZ_AFL_PERSISTENT) || !defined(__AFL_FUZZ_TESTCASE_LEN)
// Without a runtime for persistent mode (afl-g++'s assembler instrumentation has none), take one
// input per process from a file or stdin; the fork server still saves the start-up.
int main(int argc, char** argv) {
  std::string in;
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    in.assign(std::istreambuf_iterator<char>(f), {});
  } else {
    in.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  return 0;
}
#else
__AFL_FUZZ_INIT();
int main() {
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    const int len = __AFL_FUZZ_TESTCASE_LEN;
    LLVMFuzzerTestOneInput(buf, static_cast<std::size_t>(len));
  }
  return 0;
}
#endif

#else  // the replay and mutation driver

namespace {

// The input under test, kept where a dying process can still reach it without allocating.
const std::uint8_t* g_input = nullptr;
std::size_t g_inputSize = 0;
volatile sig_atomic_t g_dumped = 0;
char g_crashPath[256] = "crash-input";

void dumpInput() {
  if (g_dumped || g_input == nullptr) return;
  g_dumped = 1;
  int fd = ::open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < g_inputSize) {
    ssize_t w = ::write(fd, g_input + off, g_inputSize - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  static const char msg[] = "fuzz driver: failing input written to ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, g_crashPath, std::strlen(g_crashPath));
  (void)!::write(2, "\n", 1);
}

void onFatalSignal(int sig) {
  dumpInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installCrashDump(const char* argv0) {
  std::string_view name = argv0;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::snprintf(g_crashPath, sizeof g_crashPath, "crash-%.*s", static_cast<int>(name.size()),
                name.data());
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    // Leave a sanitizer's own handler in place; its death callback dumps the input instead.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) continue;
    ::sigaction(sig, &sa, nullptr);
  }
#ifdef TELLWYN_HAVE_DEATH_CALLBACK
  __sanitizer_set_death_callback(dumpInput);
#endif
}

void runOne(const std::string& in) {
  g_input = reinterpret_cast<const std::uint8_t*>(in.data());
  g_inputSize = in.size();
  LLVMFuzzerTestOneInput(g_input, g_inputSize);
  g_input = nullptr;
}

// splitmix64: small, fast and the same sequence on every machine for a given seed.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Tokens that the targets' grammars care about: JSON punctuation and literals, escapes that decode
// to surrogates and line separators, bytes that must be escaped on output, invalid UTF-8, envelope
// keys, and frame headers around the size limits.
const std::vector<std::string>& dictionary() {
  static const std::vector<std::string> words = {"{",
                                                 "}",
                                                 "[",
                                                 "]",
                                                 "\"",
                                                 ":",
                                                 ",",
                                                 "\\",
                                                 " ",
                                                 "\n",
                                                 "\t",
                                                 "\r",
                                                 "null",
                                                 "true",
                                                 "false",
                                                 "0",
                                                 "-",
                                                 "1.50",
                                                 "1e3",
                                                 "-0.0E+10",
                                                 "123456789012345678901234567890",
                                                 "\\u",
                                                 "\\u0041",
                                                 "\\ud83d\\ude00",
                                                 "\\ud800",
                                                 "\\udc00",
                                                 "\\u2028",
                                                 "\\n",
                                                 "\\\"",
                                                 "\\/",
                                                 "<",
                                                 ">",
                                                 "&",
                                                 "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9",
                                                 "\xe2\x80\x94",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xff",
                                                 "\xc0\x80",
                                                 "\xed\xa0\x80",
                                                 "\x00",
                                                 "{\"\":",
                                                 "\"type\":\"req\"",
                                                 "\"req_id\":",
                                                 "\"method\":",
                                                 "\"app_id\":",
                                                 "\"manifest_version\":",
                                                 "\"payload\":",
                                                 "\"error\":",
                                                 "\"TYPE\"",
                                                 "9223372036854775807",
                                                 "-9223372036854775808",
                                                 "9223372036854775808",
                                                 std::string("\x00\x00\x00\x28", 4),
                                                 std::string("\x00\x10\x00\x00", 4),
                                                 std::string("\x00\x10\x00\x01", 4),
                                                 std::string("\x00\x00\x00\x00", 4),
                                                 "{agent_id}",
                                                 "/",
                                                 "%",
                                                 "..",
                                                 "=",
                                                 "A"};
  return words;
}

void mutate(std::string& s, Rng& rng, const std::vector<std::string>& pool, std::size_t maxLen) {
  const auto& dict = dictionary();
  switch (rng.below(9)) {
    case 0:  // flip one bit
      if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
      break;
    case 1:  // set one byte
      if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
      break;
    case 2:  // insert a random byte
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng.below(s.size() + 1)),
               static_cast<char>(rng.next()));
      break;
    case 3:  // erase a range
      if (!s.empty()) {
        std::size_t at = rng.below(s.size());
        s.erase(at, 1 + rng.below(std::min<std::size_t>(s.size() - at, 16)));
      }
      break;
    case 4:  // duplicate a range
      if (!s.empty()) {
        std::size_t at = rng.below(s.size());
        std::string piece = s.substr(at, 1 + rng.below(std::min<std::size_t>(s.size() - at, 64)));
        s.insert(rng.below(s.size() + 1), piece);
      }
      break;
    case 5:  // insert a dictionary word
    case 6: {
      const std::string& w = dict[rng.below(dict.size())];
      s.insert(rng.below(s.size() + 1), w);
      break;
    }
    case 7: {  // overwrite with a dictionary word
      const std::string& w = dict[rng.below(dict.size())];
      std::size_t at = rng.below(s.size() + 1);
      s.replace(at, std::min(w.size(), s.size() - at), w);
      break;
    }
    case 8: {  // splice in a piece of another input
      const std::string& other = pool[rng.below(pool.size())];
      if (other.empty()) break;
      std::size_t from = rng.below(other.size());
      std::size_t len = 1 + rng.below(other.size() - from);
      s.insert(rng.below(s.size() + 1), other, from, len);
      break;
    }
  }
  if (s.size() > maxLen) s.resize(maxLen);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// collect adds a file, or every regular file of a directory in name order.
bool collect(const std::string& path, std::vector<std::string>& inputs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    std::string in;
    if (!readFile(path, in)) return false;
    inputs.push_back(std::move(in));
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string in;
    std::string full = path + "/" + name;
    struct stat fst {};
    if (::stat(full.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && readFile(full, in)) {
      inputs.push_back(std::move(in));
    }
  }
  return true;
}

bool numericFlag(std::string_view arg, std::string_view name, std::uint64_t& out) {
  if (!arg.starts_with(name)) return false;
  out = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 20000, seed = 1, maxLen = 4096, maxTime = 0;
  std::vector<std::string> seeds;
  bool onlyFiles = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (numericFlag(a, "-runs=", runs) || numericFlag(a, "-seed=", seed) ||
        numericFlag(a, "-max_len=", maxLen) || numericFlag(a, "-max_total_time=", maxTime)) {
      continue;
    }
    if (a.starts_with("-")) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    struct stat st {};
    if (::stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) onlyFiles = false;
    if (!collect(argv[i], seeds)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  installCrashDump(argv[0]);

  for (const auto& in : seeds) runOne(in);
  // Files named one by one are a reproduction: run them and nothing else.
  if (onlyFiles && !seeds.empty()) {
    std::fprintf(stderr, "replayed %zu input(s)\n", seeds.size());
    return 0;
  }

  std::vector<std::string> pool = seeds;
  pool.emplace_back();
  const std::size_t fixed = pool.size();
  constexpr std::size_t kPoolCap = 512;
  Rng rng{seed};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (; done < runs; ++done) {
    if (maxTime > 0 && (done & 255) == 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::seconds(maxTime)) {
      break;
    }
    std::string in = pool[rng.below(pool.size())];
    for (std::size_t n = 1 + rng.below(5); n > 0; --n) mutate(in, rng, pool, maxLen);
    runOne(in);
    // Keep some mutants as bases so that changes can pile up over the run.
    if (rng.below(8) == 0) {
      if (pool.size() < kPoolCap) {
        pool.push_back(std::move(in));
      } else if (fixed < kPoolCap) {
        pool[fixed + rng.below(kPoolCap - fixed)] = std::move(in);
      }
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "replayed %zu seed(s), ran %llu mutated input(s) in %.1f s (seed %llu)\n",
               seeds.size(), static_cast<unsigned long long>(done), secs,
               static_cast<unsigned long long>(seed));
  return 0;
}

#endif
