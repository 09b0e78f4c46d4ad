/*
 * Creates, validates and stores the sandbox's JSON state, and hands out the ids, phone numbers and
 * time texts that go into it. EmptyState gives the top level and Account adds a caller's members
 * on first use; CheckState demands the collections Account creates, so the two must change
 * together. Loading parses the text and then runs CheckState, so a returned document has passed
 * both, while saving writes what it is given unchecked. The counters behind ids and phone numbers
 * live in the document itself, so a reloaded state continues the numbering.
 */
#include "state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tellwyn::sandbox {
namespace {

// CheckState refuses an account that lacks one of these, so adding a name makes state files saved
// earlier fail to load. "seq" holds NewId's counters, not items keyed by id.
constexpr const char* kCollections[] = {"agents",     "numbers", "contacts", "conversations",
                                        "messages",   "calls",   "cards",    "agentHooks",
                                        "deliveries", "seq"};

}  // namespace

Doc EmptyState(std::int64_t budgetCents) {
  Doc d;
  d.SetObject();
  auto& a = d.GetAllocator();
  SetInt(d, "version", kStateVersion, a);
  SetInt(d, "budgetCents", budgetCents, a);
  SetInt(d, "phoneSeq", 0, a);
  Set(d, "imessageCapable", Value(rapidjson::kArrayType), a);
  Set(d, "calleeScripts", Value(rapidjson::kObjectType), a);
  Set(d, "accounts", Value(rapidjson::kObjectType), a);
  return d;
}

// The reference points into the accounts object; adding another account can move its members in
// memory, so fetch it again after a call for a new caller.
Value& Account(Doc& state, std::string_view caller) {
  auto& a = state.GetAllocator();
  Value& accounts = Member(state, "accounts", a);
  if (Value* acct = Find(accounts, caller)) return *acct;
  Value acct(rapidjson::kObjectType);
  // Copied once at creation, so a later change to the state's budgetCents leaves existing accounts
  // alone.
  SetInt(acct, "budgetCents", Int(state, "budgetCents", kDefaultBudgetCents), a);
  SetInt(acct, "spentCents", 0, a);
  for (const char* c : kCollections) Set(acct, c, Value(rapidjson::kObjectType), a);
  Set(acct, "webhook", Value(rapidjson::kNullType), a);
  Set(acct, "events", Value(rapidjson::kArrayType), a);
  // AddMember leaves acct null, so the result is taken from the end of the member list, where the
  // new account now sits.
  accounts.AddMember(Str(caller, a), acct, a);
  return (accounts.MemberEnd() - 1)->value;
}

// Six digits are a minimum width: 42 gives "_000042", and 1000000 prints all seven.
std::string NewId(Value& account, std::string_view kind, Alloc& a) {
  Value& seq = Member(account, "seq", a);
  std::int64_t n = Int(seq, kind) + 1;
  SetInt(seq, kind, n, a);
  return fmt::format("{}_{:06d}", kind, n);
}

std::string NewPhoneNumber(Doc& state, std::string_view areaCode) {
  // One counter serves all accounts and area codes. n = 1 gives 2000 and n = 8000 gives 9999.
  std::int64_t n = Int(state, "phoneSeq") + 1;
  SetInt(state, "phoneSeq", n, state.GetAllocator());
  // 555-01xx is reserved for fiction; the sandbox counts within 555-2000..555-9999.
  return fmt::format("+1{}555{:04d}", areaCode, 2000 + (n - 1) % 8000);
}

base::Status CheckState(const Value& s) {
  auto fail = [](std::string why) { return base::Fail(base::MakeError(std::move(why))); };
  if (!s.IsObject()) return fail("the state is not a JSON object");
  // The default of -1 makes a missing version fail like a wrong one.
  if (Int(s, "version", -1) != kStateVersion) {
    return fail(fmt::format("the state has no \"version\":{}", kStateVersion));
  }
  const Value* accounts = Find(s, "accounts");
  if (!accounts || !accounts->IsObject()) return fail("the state has no \"accounts\" object");
  for (const auto& m : accounts->GetObject()) {
    std::string who(m.name.GetString(), m.name.GetStringLength());
    if (!m.value.IsObject()) return fail("account " + who + " is not an object");
    for (const char* c : kCollections) {
      const Value* v = Find(m.value, c);
      if (!v || !v->IsObject()) {
        return fail(fmt::format("account {} has no \"{}\" object", who, c));
      }
    }
    const Value* events = Find(m.value, "events");
    if (!events || !events->IsArray()) {
      return fail(fmt::format("account {} has no \"events\" array", who));
    }
    for (const char* n : {"budgetCents", "spentCents"}) {
      const Value* v = Find(m.value, n);
      // A number written as 5.0 is refused too, since it parses as a double.
      if (!v || !v->IsInt64()) return fail(fmt::format("account {} has no whole {}", who, n));
    }
  }
  // This list and calleeScripts below may be absent; only a wrong type is an error.
  for (const char* n : {"imessageCapable"}) {
    const Value* v = Find(s, n);
    if (v && !v->IsArray()) return fail(fmt::format("\"{}\" is not an array", n));
  }
  const Value* scripts = Find(s, "calleeScripts");
  if (scripts && !scripts->IsObject()) return fail("\"calleeScripts\" is not an object");
  return {};
}

base::Result<Doc> LoadStateFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return base::Fail(base::ErrnoError("open", path, errno));
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error, and only the open stream can tell which, so
  // ask before fclose.
  bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) return base::Fail(base::MakeError("read " + path + ": read error"));
  auto doc = Parse(text, kMaxStateDepth);
  if (!doc) return base::Fail(base::Wrap("state file " + path + " is damaged", doc.error()));
  if (auto ok = CheckState(*doc); !ok) {
    return base::Fail(base::Wrap("state file " + path + " is damaged", ok.error()));
  }
  return std::move(*doc);
}

base::Status SaveStateFile(const Value& state, const std::string& path) {
  std::string text = WritePretty(state);
  std::string tmp = path + ".tmp";
  // The state holds webhook secrets, hence a file created for its owner only. O_TRUNC discards
  // what an interrupted save left behind, and O_NOFOLLOW refuses a symbolic link at this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmp, errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept now because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write", tmp, err));
    }
    off += static_cast<std::size_t>(w);
  }
  // Data is flushed before the rename, so a crash cannot leave path naming a file whose contents
  // never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("sync", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename", tmp, err));
  }
  return {};
}

std::string Iso(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t ParseIso(std::string_view s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  std::string text(s.substr(0, 19));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) {
    return -1;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  std::int64_t t = static_cast<std::int64_t>(::timegm(&tm));
  // substr(19) would throw on a shorter text, hence the size test. Fractional digits are then
  // skipped, not rounded.
  std::string_view rest = s.size() > 19 ? s.substr(19) : std::string_view();
  while (!rest.empty() && (rest[0] == '.' || std::isdigit(static_cast<unsigned char>(rest[0])))) {
    rest.remove_prefix(1);
  }
  auto digit = [&](std::size_t i) {
    return std::isdigit(static_cast<unsigned char>(rest[i])) != 0;
  };
  // The length is tested first, which keeps the indexes below in bounds.
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digit(1) && digit(2) &&
      rest[3] == ':' && digit(4) && digit(5)) {
    int oh = std::stoi(std::string(rest.substr(1, 2)));
    int om = std::stoi(std::string(rest.substr(4, 2)));
    // A zone ahead of UTC is subtracted: 12:00:00+02:00 has off = 7200 and becomes 10:00:00Z.
    std::int64_t off = oh * 3600 + om * 60;
    t += rest[0] == '+' ? -off : off;
  } else if (rest != "Z" && !rest.empty()) {
    return -1;
  }
  return t;
}

}  // namespace tellwyn::sandbox
