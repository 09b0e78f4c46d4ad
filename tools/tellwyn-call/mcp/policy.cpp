/*
 * Turns the guard options into a Policy and counts calls against its limits. MakePolicy splits
 * each comma list, resolves patterns to full tool names through Matches, filters the tool table
 * and stops at the first mistake it finds. From then on full names are the common key: Find,
 * NeedsConfirm and Limiter::Check compare them exactly, so patterns and short names matter only
 * while the options are read. Limiter is the one part whose state changes after that, and a mutex
 * guards its record of calls.
 */
#include "policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "json/json.hpp"

namespace tellwyn::tools::mcp {
namespace {

using base::Fail;

constexpr std::string_view kPrefix = "tellwyn_";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty items are skipped, so "a,,b," gives a and b, and an empty list gives nothing. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> items(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Matches the whole of s, not a part of it. With "a*bc" against "abbc" the star first takes
// nothing; b matches, then c meets the second b, so the star takes one b and the rest is tried
// again from there, which succeeds.
bool glob(std::string_view p, std::string_view s) {
  // The classic two-pointer match: on a mismatch, the last '*' takes one more character.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // Only the latest star is retried. The mark moves forward each time, so the loop ends.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Pattern left over after trailing stars means that s was too short.
  return pi == p.size();
}

// expand gives the names of every tool that one of the patterns matches.
base::Result<std::vector<std::string>> expand(std::string_view option, std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view pattern : items(list)) {
    bool any = false;
    for (const Tool& t : AllTools()) {
      if (Matches(pattern, t.name)) {
        out.push_back(t.name);
        any = true;
      }
    }
    // Checked per pattern, so one misspelt item fails the option even when its neighbours match.
    if (!any) {
      return Fail(fmt::format("-{}: no tool matches {} (tellwyn-call list shows the methods)",
                              option, json::Quote(pattern)));
    }
  }
  // Two patterns may name the same tool, as "get_agent,get_*" does. Sorting brings the copies
  // together for unique and is also what the binary search in has() needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

base::Result<Limit> parseLimit(std::string_view item) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("-limit: {}: {} (want TOOL=N or TOOL=N/s, /m, /h or /d)",
                            json::Quote(item), why));
  };
  std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) return bad("no '='");
  std::string_view name = trim(item.substr(0, eq));
  std::string_view rule = trim(item.substr(eq + 1));
  // Without a star Matches is plain equality, with or without the prefix, so "call" does not find
  // place_call.
  if (name.find('*') != std::string_view::npos) return bad("a limit names one tool, not a pattern");
  const Tool* tool = nullptr;
  for (const Tool& t : AllTools()) {
    if (Matches(name, t.name)) tool = &t;
  }
  if (tool == nullptr) return bad("no such tool");
  // The full name is stored, not the one typed, because Limiter::Check and the test for two limits
  // compare names exactly.
  Limit l{.tool = tool->name, .text = std::string(trim(item))};
  std::string_view count = rule.substr(0, rule.find('/'));
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), l.count);
  // The end check refuses trailing text such as "5x" or "5 /h", which from_chars would otherwise
  // read as 5. An empty count or one too large for a long is reported in ec.
  if (ec != std::errc{} || end != count.data() + count.size() || l.count < 0 ||
      l.count > 1'000'000) {
    return bad("the count must be a whole number from 0 to 1000000");
  }
  // Without a slash per stays 0, which means for the whole run. "5/" has an empty unit and is
  // refused as an unknown period.
  if (std::size_t slash = rule.find('/'); slash != std::string_view::npos) {
    std::string_view unit = rule.substr(slash + 1);
    if (unit == "s") {
      l.per = std::chrono::seconds(1);
    } else if (unit == "m") {
      l.per = std::chrono::minutes(1);
    } else if (unit == "h") {
      l.per = std::chrono::hours(1);
    } else if (unit == "d") {
      l.per = std::chrono::hours(24);
    } else {
      return bad("unknown period " + json::Quote(unit));
    }
  }
  return l;
}

// Knows only the four periods that parseLimit sets; anything else would read as a day.
std::string_view periodWord(std::chrono::seconds per) {
  if (per == std::chrono::seconds(1)) return "second";
  if (per == std::chrono::minutes(1)) return "minute";
  if (per == std::chrono::hours(1)) return "hour";
  return "day";
}

}  // namespace

bool Matches(std::string_view pattern, std::string_view toolName) {
  if (glob(pattern, toolName)) return true;
  // The prefix is dropped whole or not at all, so "ellwyn_usage" matches nothing.
  return toolName.starts_with(kPrefix) && glob(pattern, toolName.substr(kPrefix.size()));
}

const Tool* Policy::Find(std::string_view name) const {
  // The binary search relies on offered being in name order.
  auto it = std::lower_bound(offered.begin(), offered.end(), name,
                             [](const Tool* t, std::string_view n) { return t->name < n; });
  return it != offered.end() && (*it)->name == name ? *it : nullptr;
}

bool Policy::NeedsConfirm(std::string_view name) const { return has(confirm, name); }

base::Result<Policy> MakePolicy(const PolicyOptions& o) {
  std::vector<std::string_view> sets = items(o.toolsets);
  // "none" counts only when it stands alone; in "none,usage" it is refused as an unknown toolset.
  if (sets.size() == 1 && sets[0] == "none") sets.clear();
  for (std::string_view s : sets) {
    if (s != "all" &&
        std::find(std::begin(kToolsets), std::end(kToolsets), s) == std::end(kToolsets)) {
      return Fail(fmt::format("-toolsets: unknown toolset {} ({}, all or none)", json::Quote(s),
                              fmt::join(kToolsets, ", ")));
    }
  }
  auto allow = expand("allow", o.allow);
  if (!allow) return Fail(allow.error());
  auto deny = expand("deny", o.deny);
  if (!deny) return Fail(deny.error());
  auto confirm = expand("confirm", o.confirm);
  if (!confirm) return Fail(confirm.error());
  const bool all = std::find(sets.begin(), sets.end(), "all") != sets.end();

  Policy p;
  for (const Tool& t : AllTools()) {
    // Toolsets and -allow can only add a tool. The next line can only remove one, which is why
    // deny and read-only win whatever the order of the options.
    bool chosen =
        all || std::find(sets.begin(), sets.end(), t.toolset) != sets.end() || has(*allow, t.name);
    if (!chosen || has(*deny, t.name) || (o.readOnly && !t.hints.readOnly)) continue;
    // Tools keep the order of AllTools, so that table must be sorted by name for Find to work. The
    // pointers lead into it, so it must outlive the policy.
    p.offered.push_back(&t);
  }
  // Not narrowed to the offered tools: NeedsConfirm may be true for a tool that Find does not
  // give.
  p.confirm = std::move(*confirm);
  for (std::string_view item : items(o.limit)) {
    auto l = parseLimit(item);
    if (!l) return Fail(l.error());
    for (const Limit& other : p.limits) {
      if (other.tool == l->tool) {
        return Fail(
            fmt::format("-limit: {} has two limits ({} and {})", l->tool, other.text, l->text));
      }
    }
    p.limits.push_back(std::move(*l));
  }
  return p;
}

std::optional<std::string> Limiter::Check(std::string_view tool, Clock::time_point now, bool take) {
  auto l =
      std::find_if(limits_.begin(), limits_.end(), [&](const Limit& x) { return x.tool == tool; });
  if (l == limits_.end()) return std::nullopt;
  // The lock covers both the count and the record, so two calls at once cannot both take the last
  // place. The limits above are read without it because they do not change after construction.
  std::lock_guard lock(mu_);
  auto it = calls_.find(tool);
  if (it == calls_.end())
    it = calls_.emplace(std::string(tool), std::vector<Clock::time_point>{}).first;
  auto& times = it->second;
  if (l->per.count() > 0) {
    // Only the calls inside the window count; the older ones are forgotten.
    auto first = std::find_if(times.begin(), times.end(),
                              [&](Clock::time_point t) { return now - t < l->per; });
    // Drops everything before the first call still inside the window, which relies on calls being
    // recorded in order of time.
    times.erase(times.begin(), first);
  }
  // A count of 0 refuses every call, as 0 >= 0 holds at once.
  if (static_cast<long>(times.size()) >= l->count) {
    std::string allowed = fmt::format("{} time{}", l->count, l->count == 1 ? "" : "s");
    std::string span = l->per.count() > 0 ? fmt::format("per {}", periodWord(l->per))
                                          : std::string("while this server runs");
    return fmt::format("limit reached: {} may be called {} {} (-limit {}); nothing was sent", tool,
                       allowed, span, l->text);
  }
  // A refused call has returned above and is not recorded, so repeated attempts do not push the
  // end of the wait further away.
  if (take) times.push_back(now);
  return std::nullopt;
}

}  // namespace tellwyn::tools::mcp
