/*
 * Serves the sandbox's admin operations over HTTP and provides the command that calls them.
 * HandleAdmin picks an operation by method and by the path after kAdminPrefix, checks the body's
 * members where it has a list for them, then acts on the Sandbox and wraps the result or error in
 * a Reply. AdminMain is the other end: it maps a command word to a method and path through a
 * table, sends one request and turns the status into an exit code. A new operation that is to be
 * called by name needs an entry in both.
 */
#include "admin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "host/flags.hpp"
#include "simulator.hpp"

namespace tellwyn::sandbox {
namespace {

// For a body that is already finished text; replies built as a Value go through Ok instead.
Reply json(std::string body) { return {200, std::move(body)}; }

Reply done() {
  ReplyDoc out;
  return Ok(Builder(out.a()).B("ok", true).Done());
}

Reply magic() {
  ReplyDoc out;
  // The rows take their memory from out's allocator, so out must stay alive until Ok has used
  // them.
  Value rows(rapidjson::kArrayType);
  for (const MagicInput& m : MagicInputs()) {
    rows.PushBack(Builder(out.a()).S("input", m.input).S("effect", m.effect).Done(), out.a());
  }
  return Ok(rows);
}

// Member is one member an admin operation takes, with the kind its value must have.
struct Member {
  std::string_view name;
  // The order matters, as checkMembers uses the kind as an index into kWords: kBool is 2 and picks
  // "a boolean". kAny stays last because it has no word there and never fails the check.
  enum Kind { kText, kWhole, kBool, kTexts, kAny } kind;  // kAny: the operation checks it
};

// checkMembers refuses, as the broker routes do, a member the operation does not take (a typing
// mistake would otherwise be ignored and the default used) and a value of the wrong kind.
// A body that is not a JSON object is left to the operation, whose text says what it wants.
std::optional<std::string> checkMembers(std::string_view what, std::string_view body,
                                        std::initializer_list<Member> takes) {
  // An empty body counts as {}, so it passes here and the operation decides what a missing member
  // means.
  auto doc = Parse(body.empty() ? "{}" : body);
  if (!doc || !doc->IsObject()) return std::nullopt;
  std::vector<std::string_view> names;
  for (const Member& m : takes) names.push_back(m.name);
  for (const auto& member : doc->GetObject()) {
    // The length is passed along so that a name holding a NUL character is compared whole.
    std::string_view name(member.name.GetString(), member.name.GetStringLength());
    auto it =
        std::find_if(takes.begin(), takes.end(), [&](const Member& m) { return m.name == name; });
    if (it == takes.end()) {
      return fmt::format("{}: unknown field {} (this operation takes {})", what, name,
                         fmt::join(names, ", "));
    }
    const Value& v = member.value;
    // null is accepted for every kind, so code that reads a member after this check must still
    // cope with it.
    bool ok = v.IsNull();
    switch (it->kind) {
      case Member::kAny:
        ok = true;
        break;
      case Member::kText:
        ok = ok || v.IsString();
        break;
      case Member::kWhole:
        // IsInt64 goes by how the number was written: 30 passes, while 30.0 and "30" are refused.
        ok = ok || v.IsInt64();
        break;
      case Member::kBool:
        ok = ok || v.IsBool();
        break;
      case Member::kTexts:
        // An empty array passes, since all_of is true when there is nothing to test.
        ok = ok || (v.IsArray() &&
                    std::all_of(v.Begin(), v.End(), [](const Value& e) { return e.IsString(); }));
        break;
    }
    if (!ok) {
      constexpr std::string_view kWords[] = {"a string", "a whole number", "a boolean",
                                             "an array of strings"};
      return fmt::format("{}: field {} must be {}", what, name, kWords[it->kind]);
    }
  }
  return std::nullopt;
}

Reply faults(const std::vector<Fault>& faults) {
  ReplyDoc out;
  Value rows(rapidjson::kArrayType);
  for (const Fault& f : faults) {
    rows.PushBack(Builder(out.a())
                      .S("method", f.method)
                      .I("status", f.status)
                      .I("delayMs", f.delayMs)
                      .B("reset", f.reset)
                      .I("times", f.times)
                      .Done(),
                  out.a());
  }
  return Ok(rows);
}

base::Result<Fault> readFault(std::string_view json) {
  auto doc = Parse(json.empty() ? "{}" : json);
  if (!doc) return base::Fail(doc.error());
  // This test has to come before checkMembers, which lets a body that is not an object through
  // without complaint.
  if (!doc->IsObject()) return base::Fail(base::MakeError("a fault is a JSON object"));
  if (auto why = checkMembers("fault", json,
                              {{"method", Member::kText},
                               {"status", Member::kWhole},
                               {"delayMs", Member::kWhole},
                               {"reset", Member::kBool},
                               {"times", Member::kWhole}})) {
    return base::Fail(base::MakeError(*why));
  }
  Fault f;
  // A missing or empty method leaves the default that Fault sets.
  if (auto m = Text(*doc, "method"); !m.empty()) f.method = m;
  f.status = static_cast<int>(Int(*doc, "status", f.status));
  f.delayMs = static_cast<int>(Int(*doc, "delayMs", 0));
  f.times = static_cast<int>(Int(*doc, "times", 1));
  if (const Value* r = Find(*doc, "reset"); r && r->IsBool()) f.reset = r->GetBool();
  if (f.delayMs < 0 || f.delayMs > 30000) {
    return base::Fail(base::MakeError("delayMs must be from 0 to 30000"));
  }
  // {"delayMs":2000} ends up with status 0, {"delayMs":2000,"status":503} keeps 503, and a fault
  // with neither member keeps Fault's default status.
  if (f.delayMs > 0 && !Find(*doc, "status")) f.status = 0;  // slow, then answered as usual
  return f;
}

}  // namespace

std::string Origin(std::string_view url) {
  // The broker URL that run.sh prints carries the base path (/io.karvo.tellwyn); the admin
  // surface sits at the root of the same origin.
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(url.substr(0, path));
}

// The caller must pass only paths that begin with kAdminPrefix: the prefix is cut off by length
// without being compared, and substr throws when the path is shorter.
Reply HandleAdmin(Sandbox& sb, const HttpRequest& req) {
  std::string_view what = std::string_view(req.path).substr(kAdminPrefix.size());
  const std::string& m = req.method;
  auto bad = [](const base::Error& e) { return Problem(400, e.text); };
  if (m == "GET" && what == "health") return done();
  if (m == "GET" && what == "state") return json(sb.StateJson());
  if (m == "GET" && what == "deliveries") return json(sb.Deliveries());
  if (m == "GET" && what == "magic") return magic();
  if (m == "POST" && what == "reset") {
    sb.Reset();
    return done();
  }
  // No member check is made here, so Seed alone judges the body.
  if (m == "POST" && what == "seed") {
    auto ok = sb.Seed(req.body);
    return ok ? done() : bad(ok.error());
  }
  if (m == "POST" && (what == "inbound/sms" || what == "inbound/call")) {
    const bool sms = what == "inbound/sms";
    auto why =
        sms ? checkMembers("inbound sms", req.body,
                           {{"to", Member::kText},
                            {"from", Member::kText},
                            {"body", Member::kText},
                            {"channel", Member::kText},
                            {"media_urls", Member::kTexts}})
            : checkMembers(
                  "inbound call", req.body,
                  {{"to", Member::kText}, {"from", Member::kText}, {"turns", Member::kTexts}});
    // A refusal returns before Inbound is called, so a mistyped member leaves the sandbox
    // unchanged.
    if (why) return Problem(400, *why);
    auto r = sb.Inbound(sms ? "sms" : "call", req.body);
    return r ? json(*r) : bad(r.error());
  }
  if (m == "POST" && what == "advance") {
    std::int64_t seconds = -1;
    std::string member;
    // The query wins: when by is given, the body is not looked at.
    if (auto it = req.query.find("by"); it != req.query.end()) {
      member = "by";
      seconds = ParseSeconds(it->second);
      if (seconds < 0) {
        return Problem(
            400, "advance: by must be a duration such as 30s, 5m, 2h or 1d, not " + it->second);
      }
    } else {
      // kAny lets {"seconds":"5"} pass this check, so that the test further down can answer with
      // the allowed range instead of the general wording.
      if (auto why = checkMembers("advance", req.body, {{"seconds", Member::kAny}})) {
        return Problem(400, *why);
      }
      // The body is parsed again because checkMembers hands back only a message. Broken JSON, a
      // body that is not an object and a missing member all leave v null; the parser's text is
      // added for the first alone.
      auto doc = Parse(req.body.empty() ? "{}" : req.body);
      const Value* v = doc && doc->IsObject() ? Find(*doc, "seconds") : nullptr;
      if (!v) {
        return Problem(400, "advance wants {\"seconds\":N} or ?by=30s" +
                                (doc ? "" : " (" + doc.error().text + ")"));
      }
      member = "\"seconds\"";
      if (!v->IsInt64()) {
        return Problem(400, "advance: \"seconds\" must be a whole number from 0 to " +
                                std::to_string(kMaxAdvanceSeconds));
      }
      seconds = v->GetInt64();
    }
    // A value such as {"seconds":-5} gets this far, as only its type has been checked. The error
    // is prefixed with member, so it names the form the caller used.
    if (auto ok = sb.Advance(seconds); !ok) {
      return Problem(400, "advance: " + member + " " + ok.error().text);
    }
    ReplyDoc out;
    return Ok(Builder(out.a()).I("now", sb.Now()).Done());
  }
  if (m == "POST" && what == "script") {
    if (auto why = checkMembers("script", req.body,
                                {{"number", Member::kText}, {"turns", Member::kTexts}})) {
      return Problem(400, *why);
    }
    auto ok = sb.Script(req.body);
    return ok ? done() : bad(ok.error());
  }
  if (what == "faults" && m == "POST") {
    auto f = readFault(req.body);
    if (!f) return bad(f.error());
    auto ok = sb.AddFault(*f);
    return ok ? done() : bad(ok.error());
  }
  if (what == "faults" && m == "GET") return faults(sb.ActiveFaults());
  if (what == "faults" && m == "DELETE") {
    sb.ClearFaults();
    return done();
  }
  // A known operation asked for with the wrong method, such as GET on reset, also ends here and
  // gets 404.
  return Problem(404, fmt::format("no admin operation {} {}{}", m, kAdminPrefix, what));
}

// Returns 0 for a 2xx reply or a request for help, 2 for a bad command line, and 1 when the seed
// file cannot be opened, no reply arrives or the sandbox answers with another status.
int AdminMain(std::span<const std::string> args) {
  std::string url = "http://127.0.0.1:8787";
  std::vector<host::StringFlag> flags = {
      {"url", "the sandbox's address (default http://127.0.0.1:8787)", &url}};
  auto parsed = host::ParseFlags("tellwyn-sandbox admin", flags, args);
  const char* usage =
      "commands: state | reset | seed FILE | inbound-sms JSON | inbound-call JSON |\n"
      "          advance DURATION (30s, 5m, 2h) | deliveries | script JSON | fault JSON |\n"
      "          faults | clear-faults | magic | health\n";
  if (parsed.outcome != host::ParseOutcome::kOk) {
    std::fputs(parsed.output.c_str(), stderr);
    std::fputs(usage, stderr);
    return parsed.outcome == host::ParseOutcome::kHelp ? 0 : 2;
  }
  if (parsed.rest.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string& cmd = parsed.rest[0];
  std::string arg = parsed.rest.size() > 1 ? parsed.rest[1] : "";
  struct Op {
    std::string_view name, method, path;
    bool needsArg;
  };
  // Command words differ from paths in places: fault, faults and clear-faults share one path and
  // are told apart by method, which must match what HandleAdmin tests for.
  static const Op ops[] = {
      {"state", "GET", "state", false},
      {"reset", "POST", "reset", false},
      {"seed", "POST", "seed", true},
      {"inbound-sms", "POST", "inbound/sms", true},
      {"inbound-call", "POST", "inbound/call", true},
      {"advance", "POST", "advance", true},
      {"deliveries", "GET", "deliveries", false},
      {"script", "POST", "script", true},
      {"fault", "POST", "faults", true},
      {"faults", "GET", "faults", false},
      {"clear-faults", "DELETE", "faults", false},
      {"magic", "GET", "magic", false},
      {"health", "GET", "health", false},
  };
  const Op* op = nullptr;
  for (const Op& o : ops) {
    if (o.name == cmd) op = &o;
  }
  // The count must be exact, so a stray word after state is refused as firmly as a missing file
  // after seed.
  if (!op || (op->needsArg && parsed.rest.size() != 2) ||
      (!op->needsArg && parsed.rest.size() != 1)) {
    std::fprintf(stderr, "tellwyn-sandbox admin: bad command line\n%s", usage);
    return 2;
  }
  std::string path = std::string(kAdminPrefix) + std::string(op->path);
  std::string body;
  // The file is read on this side and its content sent, so the sandbox needs no access to it.
  if (cmd == "seed") {
    std::ifstream in(arg, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tellwyn-sandbox admin: cannot read %s\n", arg.c_str());
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  } else if (cmd == "advance") {
    // The duration travels in the query and the body stays empty: advance 5m asks for
    // advance?by=5m.
    path += "?by=" + arg;
  } else if (op->needsArg) {
    body = arg;
  }
  // Origin drops any path, so a broker URL with its base path works for the url flag too.
  httplib::Client cli(Origin(url));
  cli.set_read_timeout(60, 0);
  // Every request that changes the sandbox says application/json, body or none: the sandbox
  // refuses a POST without it, as one a web page could have sent.
  httplib::Result res = op->method == "GET"      ? cli.Get(path)
                        : op->method == "DELETE" ? cli.Delete(path, body, "application/json")
                                                 : cli.Post(path, body, "application/json");
  // A false result means that no HTTP reply came at all; an error status is still a reply and is
  // handled below.
  if (!res) {
    std::fprintf(stderr, "tellwyn-sandbox admin: %s: %s\n", url.c_str(),
                 httplib::to_string(res.error()).c_str());
    return 1;
  }
  // Integer division groups the statuses: 200 gives 2, 404 gives 4. Refusals go to stderr, so a
  // script reading stdout sees only successful replies.
  std::FILE* out = res->status / 100 == 2 ? stdout : stderr;
  std::fprintf(out, "%s\n", res->body.c_str());
  return res->status / 100 == 2 ? 0 : 1;
}

}  // namespace tellwyn::sandbox
