#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace tellwyn::base {

namespace {
// Lower-case first letter, as error texts of this program are lower case ("no such file ...").
std::string systemText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

Error ErrnoError(int err) {
  return Error{systemText(err), err == ENOENT ? Cause::kNotFound : Cause::kNone};
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string t;
  t.append(op).append(" ").append(path).append(": ").append(systemText(err));
  return Error{std::move(t), err == ENOENT ? Cause::kNotFound : Cause::kNone};
}

}  // namespace tellwyn::base
