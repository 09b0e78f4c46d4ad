/*
 * Turns a parsed value back into JSON text for the shared checker.
 */
#include "contract.hpp"

namespace tellwyn::sandbox {

std::optional<std::string> CheckValue(const Param& p, const Value& v) {
  return methods::CheckValue(p, Write(v));
}

}  // namespace tellwyn::sandbox
