/*
 * Makes a uniquely named directory, writes files into it and removes the whole tree on
 * destruction. Setup failures print a message and abort, while errors during cleanup are dropped.
 * Paths handed out are built from path_, which is set once in the constructor.
 */
#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"

namespace tellwyn::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/tw-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files and folders read-only or unsearchable; give the owner everything back first
  // so that remove_all can descend.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows symlinks; without the second test a link would change permissions
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempDir::WriteFile(std::string_view name, std::string_view text) const {
  fs::path p = Path(name);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary);
  out << text;
  // A failed open or write leaves the stream in a failed state, so this one test covers both.
  if (!out.flush()) {
    std::fprintf(stderr, "TempDir::WriteFile %s failed\n", p.c_str());
    std::abort();
  }
}

std::string ReadWholeFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

}  // namespace tellwyn::testing
