// Helpers shared by the fuzz targets that need more than one text per input, files on disk, or an
// independent view of Go's decoding rules to compare the program's against.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.hpp"

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#define TELLWYN_FUZZ_ORACLE 1
#endif

#include "check.hpp"

namespace tellwyn::fuzz {

// Parts splits an input at NUL bytes into at most n parts; the last part keeps any further NULs.
// NUL never occurs in the texts the targets feed on, so it is a separator a fuzzer finds at once.
inline std::vector<std::string_view> Parts(std::string_view in, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const auto nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  while (out.size() < n) out.emplace_back();
  return out;
}

// GoText is what Go's decoder makes of a decoded string's bytes: each byte that does not start a
// valid UTF-8 sequence becomes U+FFFD on its own.
inline std::string GoText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t len = SequenceLength(s, i); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

// TrimSpace drops what Go's strings.TrimSpace drops: leading and trailing runes with Unicode's
// White_Space property. Bytes that are not valid UTF-8 are not white space.
inline std::string_view TrimSpace(std::string_view s) {
  auto spaceAt = [&](std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    for (std::string_view sp : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
      if (s.substr(i).starts_with(sp)) {
        len = sp.size();
        return true;
      }
    }
    // U+2000 to U+200A
    if (s.substr(i).starts_with("\xe2\x80") && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8a) {
      len = 3;
      return true;
    }
    return false;
  };
  std::size_t len = 0;
  while (!s.empty() && spaceAt(0, len)) s.remove_prefix(len);
  // From the back: try each possible length of the last rune.
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (spaceAt(s.size() - n, len) && len == n) {
        s.remove_suffix(n);
        more = true;
        break;
      }
    }
  }
  return s;
}

// FoldsTo says whether Go's decoder fills the record field `field` (lower-case ASCII) from the
// object key `key`: ASCII letters match in either case, and the Kelvin sign and the long s, which
// Unicode simple folding puts with k and s, stand for those letters.
inline bool FoldsTo(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c == f || (c >= 'A' && c <= 'Z' && c - 'A' + 'a' == f)) {
      ++i;
    } else if (f == 'k' && key.substr(i).starts_with("\xe2\x84\xaa")) {
      i += 3;
    } else if (f == 's' && key.substr(i).starts_with("\xc5\xbf")) {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

#ifdef TELLWYN_FUZZ_ORACLE
// ParseForOracle parses with RapidJSON, or gives nothing where RapidJSON judges differently from
// Go by design (NUL bytes, lone surrogate escapes, numbers beyond a double): the caller then has
// no oracle for that input.
inline std::optional<rapidjson::Document> ParseForOracle(std::string_view in) {
  if (in.find('\0') != std::string_view::npos) return std::nullopt;
  // RapidJSON writes a lone low surrogate escape as raw bytes, which Go decodes differently, and
  // refuses a lone high one: leave out every escape of the surrogate range.
  for (std::size_t i = 0; i + 3 < in.size(); ++i) {
    if (in[i] != '\\') continue;
    if (in[i + 1] == 'u' && (in[i + 2] == 'd' || in[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(in[i + 3]) != std::string_view::npos) {
      return std::nullopt;
    }
    ++i;  // the escaped byte, which may itself be a backslash
  }
  rapidjson::Document doc;
  doc.Parse(in.data(), in.size());
  if (doc.HasParseError()) return std::nullopt;
  return doc;
}

// TextRecordField is what Go's decoder puts in a record whose only field is the text `field`:
// nothing when the decode fails (not an object or null, or a matching member that is neither a
// string nor null), else the last matching string (null leaves the field as it was).
inline std::optional<std::string> TextRecordField(const rapidjson::Value& doc,
                                                  std::string_view field) {
  if (doc.IsNull()) return std::string();
  if (!doc.IsObject()) return std::nullopt;
  std::string value;
  bool failed = false;
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
    const std::string_view key(m->name.GetString(), m->name.GetStringLength());
    if (!FoldsTo(GoText(key), field)) continue;
    if (m->value.IsNull()) continue;
    if (!m->value.IsString()) {
      failed = true;
      continue;
    }
    value = GoText({m->value.GetString(), m->value.GetStringLength()});
  }
  if (failed) return std::nullopt;
  return value;
}
#endif

inline void EmptyDir(const std::string& dir);

// ScratchDir is a private directory for one fuzzing process, in memory where the system has a
// RAM file system. Each input empties it first; a process that ends normally removes it, one that
// is killed leaves it behind.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = "/dev/shm";
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(base.c_str(), W_OK)) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string tmpl = base + "/tellwyn-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr, tmpl);
    return tmpl;
  }();
  // Registered after dir is complete, so that it runs before dir is destroyed.
  [[maybe_unused]] static const bool removed = std::atexit([] {
                                                 EmptyDir(ScratchDir());
                                                 ::rmdir(ScratchDir().c_str());
                                               }) == 0;
  return dir;
}

// EmptyDir removes every file (and every empty directory) below dir, leaving dir itself.
inline void EmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EmptyDir(path);
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
}

inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  FUZZ_CHECK(fd >= 0, path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace tellwyn::fuzz
