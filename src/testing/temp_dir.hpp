// TempDir: a fresh directory under /tmp for one test, removed with everything in it when the
// object goes away. The path is short so that Unix socket paths inside it fit in sun_path.
#pragma once

#include <string>
#include <string_view>

namespace tellwyn::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path joins name onto the directory: Path("s.sock") is "<dir>/s.sock".
  std::string Path(std::string_view name) const;
  // WriteFile writes text to Path(name), creating missing parent directories; it aborts the
  // program if it cannot, since every later check would fail for the wrong reason.
  void WriteFile(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// ReadWholeFile returns the file's bytes, "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace tellwyn::testing
