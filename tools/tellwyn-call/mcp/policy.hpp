// What an agent may do through the server, as the person who starts it decides: which tools are
// offered (toolsets, -read-only, -allow, -deny), how often a tool may be called (-limit) and which
// need the person's consent first (-confirm). A tool not offered does not exist for the client.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tools.hpp"

namespace tellwyn::tools::mcp {

struct PolicyOptions {
  std::string toolsets;  // comma-separated toolset names; "all"; "" or "none" for none
  bool readOnly = false;
  std::string allow, deny;  // tool names or globs with '*', comma-separated
  std::string limit;        // "buy_number=1,place_call=5/h"
  std::string confirm;      // tool names or globs
};

// Limit allows `count` calls of one tool per server run (per == 0) or within any `per` window.
struct Limit {
  std::string tool;  // full tool name
  long count = 0;
  std::chrono::seconds per{0};
  std::string text;  // as given: "place_call=5/h"
};

struct Policy {
  std::vector<const Tool*> offered;  // sorted by name
  std::vector<Limit> limits;
  std::vector<std::string> confirm;  // full tool names, sorted

  // Find is the offered tool of that name, nullptr for one that is not offered or not a tool.
  const Tool* Find(std::string_view name) const;
  bool NeedsConfirm(std::string_view name) const;
};

// MakePolicy reads the options. The tools offered are those of the toolsets and those -allow
// names, less those -deny names (deny wins), less every tool that is not read-only under
// -read-only (it wins over -allow). A pattern that matches no tool at all, an unknown toolset or a
// limit that cannot be read is an error that names it: a typing mistake in a guard must not pass
// unnoticed.
base::Result<Policy> MakePolicy(const PolicyOptions& o);

// Matches is true when the pattern (a name with '*' standing for any run of characters) matches
// the tool's name, with or without its "tellwyn_" prefix.
bool Matches(std::string_view pattern, std::string_view toolName);

// Limiter counts the calls of the limited tools; it is shared by the calls in flight.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limiter(std::vector<Limit> limits) : limits_(std::move(limits)) {}

  // Check gives the refusal text when one more call of the tool would go over its limit. With
  // take, a call within the limit is counted.
  std::optional<std::string> Check(std::string_view tool, Clock::time_point now, bool take);

 private:
  std::vector<Limit> limits_;
  std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> calls_;
};

}  // namespace tellwyn::tools::mcp
