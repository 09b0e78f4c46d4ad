/*
 * Runs one invocation of the tool, from the argument list to an exit status. RunCall parses the
 * flags into Options, answers help, version and the catalog commands without a connection, then
 * dials the socket or spawns an app and sends its request, or hands the connection to runBatch. A
 * single request is built and encoded before anything is started or connected, so bad input is
 * refused early. Program carries the streams and the error style, and most failures leave through
 * its methods, which print and return the exit status in one step. Batch results go to standard
 * output as JSON lines instead, and the first failure decides the batch's status.
 */
#include "call.hpp"

#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "base/duration.hpp"
#include "base/version.hpp"
#include "catalog.hpp"
#include "conn.hpp"
#include "host/flags.hpp"
#include "ipc/frame.hpp"
#include "json/json.hpp"
#include "lines.hpp"
#include "payload.hpp"
#include "pretty.hpp"
#include "spawn.hpp"

namespace tellwyn::tools {
namespace {

using base::Fail;
using base::Result;

// Goes to standard output for -h and to standard error after a complaint. The default timeout, the
// 1048576 byte limit and the exit statuses are written out by hand here, so a change to
// Options::timeoutText, ipc::MaxFrameSize or the kExit values has to be repeated in this text. The
// tests look for "Usage:" at its start and for "Exit status:".
constexpr std::string_view kUsage =
    R"(Usage: tellwyn-call [options] METHOD [ARGUMENT...]
       tellwyn-call [options] -batch < requests.ndjson
       tellwyn-call list | describe METHOD | schema [mcp|openai|anthropic]
       tellwyn-call mcp [options]    an MCP server for agent hosts (tellwyn-call mcp -h)

Calls a method of a running tellwyn-app over its Unix socket and prints the answer.
Options may come before or after the method; "--" ends them.

  METHOD     "tellwyn." is put in front when missing: "help" calls tellwyn.help, and
             the tool names of "schema" (tellwyn_get_agent) work too
  ARGUMENT   key=value   a text member of the payload object:  name=Bob
             key:=json   a JSON member:  limit:=10  enableMessaging:=true  tags:='["a"]'
             key=@FILE   a text member holding FILE's contents:  body=@note.txt
             key:=@FILE  a JSON member read from FILE:  media_urls:=@urls.json
             JSON        one whole payload:  '{"agent_id":"a1"}'
             @FILE       one whole payload read from FILE
             -           one whole payload read from standard input
             no ARGUMENT sends no payload

Commands that need no app (they read the method table built into this program):
  list                  the methods, one line each
  describe METHOD       parameters, cost and duration class of one method
  schema [FORMAT]       every method as a tool definition: mcp (default; a Model Context
                        Protocol tools/list result), openai (function tools), anthropic

Options:
  -socket PATH        the app's Unix socket (default: $TELLWYN_SOCKET)
  -timeout DURATION   how long to wait for each answer, such as 70s, 2m or 500ms (default 70s)
  -raw                print the answer exactly as the app sent it (compact JSON)
  -json-errors        print failures to standard error as one JSON line:
                      {"error":TEXT,"exit":STATUS,"http_status":CODE}
  -batch              read one request per line from standard input, such as
                      {"method":"get_agent","payload":{"agent_id":"a1"},"req_id":"x"},
                      send them all on one connection and print one JSON line per answer,
                      in order: {"req_id":..,"method":..,"payload":..} or
                      {"req_id":..,"method":..,"error":..,"exit":..,"http_status":..};
                      a line that cannot be sent (not a request, or more than the
                      1048576 bytes a request carries) gets an error line with exit 2
                      and the batch goes on
  -spawn APP          start APP (a tellwyn-app binary) with its socket in a temporary
                      folder, call it, and stop it
  -identity PATH      with -spawn: the app's identity file (created when missing)
  -manifest PATH      with -spawn: the app's manifest
  -version            print the version and exit
  -h, -help           print this text

While an answer takes longer than a second, a progress line is shown on standard error
when it is a terminal.

Exit status:
  0  the app answered with a reply (-batch: every request did)
  1  the app answered with an error that is not a broker status (unknown method, bad
     payload, the broker unreachable)
  2  usage error, no connection, no answer in time, or a broken answer
  3  the broker answered 429 (too many requests): the same call may pass later
  4  the broker answered with another 4xx status (402: the budget would be overdrawn; 404: no
     such object; 400: a bad argument)
  5  the broker answered with a 5xx status
  With -batch: the status of the first request that failed.

Examples:
  export TELLWYN_SOCKET=/tmp/tellwyn.sock
  tellwyn-call usage
  tellwyn-call get_agent agent_id=agent_000001
  tellwyn-call send_message agent_id=a1 to_number=+14155550100 body='hi there'
  tellwyn-call describe place_call
  printf '%s\n' '{"method":"usage"}' '{"method":"list_agents"}' | tellwyn-call -batch
  tellwyn-call -spawn ./tellwyn-app -identity ~/.tellwyn-id.json help
)";

// Flag values stay text because the flag table writes through std::string pointers. A switch
// counts as on when its text is exactly "true"; left empty, it is off.
struct Options {
  std::string socket, timeoutText = "70s", raw, jsonErrors, batch, spawn, identity, manifest,
                      version;
  // Zero until RunCall has parsed timeoutText and found it to be more than 0; catalog commands get
  // Options with it already set.
  std::chrono::nanoseconds timeout{};
  bool Raw() const { return raw == "true"; }
  bool JsonErrors() const { return jsonErrors == "true"; }
  bool Batch() const { return batch == "true"; }
};

// The entries point into o, so o must stay where it is for as long as the table is used. A
// trailing true marks a switch that can stand without a value: in "-raw usage", the word usage is
// still the METHOD.
std::vector<host::StringFlag> flagTable(Options& o) {
  return {
      {"socket", "", &o.socket},         {"timeout", "", &o.timeoutText},
      {"raw", "", &o.raw, true},         {"json-errors", "", &o.jsonErrors, true},
      {"batch", "", &o.batch, true},     {"spawn", "", &o.spawn},
      {"identity", "", &o.identity},     {"manifest", "", &o.manifest},
      {"version", "", &o.version, true},
  };
}

// Program carries the streams and the chosen error style through one run.
struct Program {
  // A reference, so the Streams passed to RunCall must outlive this object and the progress
  // callback made from it.
  const Streams& io;
  bool jsonErrors = false;

  // Prints one failure and hands the status back, so that callers can write "return p.Fail(...)".
  // The 0 stands for no HTTP status, and ErrorJSON then leaves http_status out of the line.
  int Fail(std::string_view text, int exit = kExitFailure) const {
    if (jsonErrors) {
      io.err << ErrorJSON(text, exit, 0) << '\n';
    } else {
      io.err << "tellwyn-call: " << TerminalText(text) << '\n';
    }
    return exit;
  }

  // With -json-errors the usage text is dropped, because standard error must then hold a single
  // JSON line for the failure.
  int Usage(std::string_view complaint) const {
    if (jsonErrors) return Fail(complaint);
    io.err << "tellwyn-call: " << TerminalText(complaint) << "\n\n" << kUsage;
    return kExitFailure;
  }

  // AppError reports an err envelope, with the closest names for a method the app does not know.
  int AppError(const std::string& method, const std::string& text) const {
    // The exit status comes from the error text itself: one with "-> 402: ..." gives
    // kExitBroker4xx and HTTP status 402, while one without a broker status gives kExitAppError.
    AppErrorClass c = ClassifyAppError(text);
    std::vector<std::string> near;
    // Keyed on the app's exact wording, so a change of that message silently ends the suggestions.
    // They appear in the text form alone; the JSON line keeps its fixed members.
    if (text.starts_with("method not found: ")) near = Suggest(BuiltinCatalog(), method);
    if (jsonErrors) {
      io.err << ErrorJSON(text, c.exit, c.httpStatus) << '\n';
      return c.exit;
    }
    // The app's text is printed without the "tellwyn-call: " prefix, which sets it apart from
    // failures of this program. Control characters are escaped, since a broker's reply may be part
    // of the text.
    io.err << TerminalText(text) << '\n';
    if (!near.empty()) io.err << "tellwyn-call: did you mean " << Joined(near) << "?\n";
    return c.exit;
  }

  // Joins names for a sentence: {a} gives "a", {a, b} gives "a or b" and {a, b, c} gives "a, b or
  // c". An empty list gives "".
  static std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += i + 1 == names.size() ? " or " : ", ";
      s += names[i];
    }
    return s;
  }

  // Progress shows, on a terminal only, how long the current call has been waiting.
  Waiting Progress(const std::string& method, bool& shown) const {
    // An empty callback means that no progress is wanted.
    if (!io.errIsTerminal) return {};
    // A -batch line names its method as it likes, escapes included.
    return [this, method = TerminalText(method), &shown](int seconds) {
      // The carriage return makes each update overwrite the last one, and no line feed is written,
      // so the line stays erasable. The flush is needed because the text would otherwise sit in
      // the buffer while the call waits.
      io.err << "\rtellwyn-call: waiting for " << method << "... " << seconds << "s" << std::flush;
      shown = true;
    };
  }

  void ClearProgress(bool shown) const {
    // Goes back to the first column and erases to the end of the line, so that the answer or error
    // starts on a clean line. Skipped when no progress was written, which keeps escape sequences
    // out of redirected output.
    if (shown) io.err << "\r\x1b[K" << std::flush;
  }

  void PrintPayload(const std::string& payload, bool raw) const {
    if (payload.empty()) return;  // a reply without payload prints nothing
    // The raw form is the payload's own bytes plus one line feed.
    io.out << (raw ? payload : HumanJSON(payload)) << '\n';
  }
};

// Expects rest[0] to be list, describe or schema. Whatever is not one of the first two is handled
// as schema, so a new command needs its own branch here as well as in RunCall's test.
int runCatalogCommand(const Program& p, const Options& o, std::span<const std::string> rest) {
  const Catalog& catalog = BuiltinCatalog();
  const std::string& cmd = rest[0];
  if (cmd == "list") {
    if (rest.size() != 1) return p.Usage("list takes no arguments");
    p.io.out << ListText(catalog);
    return kExitOk;
  }
  if (cmd == "describe") {
    if (rest.size() != 2) return p.Usage("describe takes one METHOD");
    std::string name = FullMethodName(rest[1]);
    const MethodEntry* m = FindMethod(catalog, name);
    if (m == nullptr) {
      std::string text = "no method " + name;
      auto near = Suggest(catalog, name);
      if (!near.empty()) text += "; did you mean " + Program::Joined(near) + "?";
      // Reported through Fail, not Usage: the command was well formed, and the long usage text
      // would bury the suggestion.
      return p.Fail(text);
    }
    p.io.out << DescribeText(catalog, *m);
    return kExitOk;
  }
  if (rest.size() > 2) return p.Usage("schema takes at most one FORMAT");
  auto schema = SchemaJSON(catalog, rest.size() == 2 ? rest[1] : "mcp");
  if (!schema) return p.Usage(schema.error().text);
  p.io.out << (o.Raw() ? *schema : HumanJSON(*schema)) << '\n';
  return kExitOk;
}

// batchLine is one answer line of -batch.
std::string batchLine(const std::string& reqID, const std::string& method, const ipc::Envelope* a,
                      std::string_view error, int exit, int httpStatus) {
  // An empty method is left out, as for a line that could not be read or had none, while req_id is
  // written in every case.
  std::string out = "{\"req_id\":";
  json::AppendString(out, reqID);
  if (!method.empty()) {
    out += ",\"method\":";
    json::AppendString(out, method);
  }
  // A reply ends here, so error, exit and httpStatus matter just for failures.
  if (a != nullptr && a->Type == ipc::kTypeReply) {
    // The payload is JSON already and is added as it stands; quoting it would turn it into a text.
    if (!a->Payload.empty()) out += ",\"payload\":" + a->Payload;
    return out + "}";
  }
  std::string e = ErrorJSON(error, exit, httpStatus);
  out += ',';
  out.append(e, 1);
  return out;
}

std::string linePrefix(int lineNo) { return "line " + std::to_string(lineNo) + ": "; }

// When error is not empty, env is not to be sent, but its ReqID and Method still label the answer
// line.
struct BatchRequest {
  ipc::Envelope env;
  std::string error;  // the line could not be read as a request
};

// Turns one line into an envelope, or into an error that starts with "line N: ". The line number
// serves as req_id until the line supplies its own.
BatchRequest parseBatchLine(std::string_view line, int lineNo) {
  BatchRequest r;
  r.env.Type = std::string(ipc::kTypeReq);
  r.env.ReqID = std::to_string(lineNo);
  auto bad = [&](std::string_view why) {
    r.error = linePrefix(lineNo);
    r.error += why;
    return r;
  };
  // Checked first, so the calls below work on text already known to be JSON.
  if (auto st = json::Validate(line); !st) return bad("not JSON: " + st.error().text);
  if (json::KindOf(line) != json::Kind::kObject) {
    return bad(R"(want an object such as {"method":"usage","payload":{}})");
  }
  auto members = json::Members(line);
  if (!members) return bad(members.error().text);
  // Every member is read before the first complaint is made, so that an error line carries the
  // line's own req_id and method wherever they stand in it.
  std::string method, why;
  for (const auto& m : *members) {
    if (m.name == "method" || m.name == "req_id") {
      auto text = json::DecodeText(m.value, m.name);
      if (!text) {
        // Just the first complaint is kept, and the loop goes on to collect the remaining members.
        if (why.empty()) why = m.name + " must be a text";
        continue;
      }
      (m.name == "method" ? method : r.env.ReqID) = std::move(*text);
    } else if (m.name == "payload") {
      r.env.Payload = std::string(m.value);
    } else if (why.empty()) {
      why = "unknown member " + json::Quote(m.name) + " (method, payload, req_id)";
    }
  }
  // Set even when there is a complaint, so that the error line can name the method.
  if (!method.empty()) r.env.Method = FullMethodName(method);
  // Covers a missing method and an empty one. A method that is not a text has its own complaint by
  // now, which stands.
  if (why.empty() && method.empty()) why = "no method";
  if (!why.empty()) return bad(why);
  return r;
}

// Handles one line at a time: a request is sent after the previous one was answered. Lines that
// cannot be sent get an error line and the loop continues; a failed Exchange ends it.
int runBatch(const Program& p, const Options& o, const Conn& conn) {
  int status = kExitOk;
  auto note = [&](int exit) {
    // Later failures leave the status alone, so a 404 followed by a bad line still ends in
    // kExitBroker4xx.
    if (status == kExitOk) status = exit;
  };
  // An envelope is its line compacted, with members of its own added, so a line longer than a
  // frame holds no request that can be sent (short of blanks or repeated members padding it
  // out): it is read through rather than held, whatever its size.
  LineReader lines(p.io.in, ipc::MaxFrameSize);
  int lineNo = 0;
  while (lines.Next()) {
    // Counted before blank lines are skipped, so the numbers match the input as an editor shows
    // it.
    ++lineNo;
    BatchRequest r;
    std::optional<Request> req;
    if (lines.TooLong()) {
      // The line's text is not parsed, so a req_id inside it is unknown and the line number takes
      // its place.
      r.env.ReqID = std::to_string(lineNo);
      r.error = linePrefix(lineNo) + "request too large to send: the line is " +
                std::to_string(lines.Length()) + " bytes, a request carries at most " +
                std::to_string(ipc::MaxFrameSize);
    } else {
      std::string_view line = lines.Line();
      // The \r lets an empty line with a CRLF ending count as blank. Blank lines get no answer.
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      r = parseBatchLine(line, lineNo);
      if (r.error.empty()) {
        // Can still refuse a line that fits the reader's limit, because escaping characters such
        // as < makes the encoded request longer than the line.
        auto encoded = EncodeRequest(r.env);
        if (encoded) {
          req = std::move(*encoded);
        } else {
          r.error = linePrefix(lineNo) + encoded.error().text;
        }
      }
    }
    if (!req) {
      // Nothing of this line went out, so the connection is still at a frame boundary.
      p.io.out << batchLine(r.env.ReqID, r.env.Method, nullptr, r.error, kExitFailure, 0) << '\n'
               << std::flush;
      note(kExitFailure);
      continue;
    }
    bool shown = false;
    auto answer = Exchange(conn, *req, o.timeout, p.Progress(req->method, shown));
    p.ClearProgress(shown);
    if (!answer) {
      // The connection can no longer be trusted to be at a frame boundary: stop here.
      p.io.out << batchLine(r.env.ReqID, r.env.Method, nullptr, answer.error().text, kExitFailure,
                            0)
               << '\n'
               << std::flush;
      // Unlike a bad line, this is also reported on standard error, since the remaining input goes
      // unanswered.
      p.Fail(answer.error().text);
      note(kExitFailure);
      return status;
    }
    if (answer->Type == ipc::kTypeErr) {
      AppErrorClass c = ClassifyAppError(answer->Error);
      p.io.out << batchLine(r.env.ReqID, r.env.Method, &*answer, answer->Error, c.exit,
                            c.httpStatus);
      note(c.exit);
    } else {
      p.io.out << batchLine(r.env.ReqID, r.env.Method, &*answer, "", 0, 0);
    }
    // Flushed per answer so that an agent feeding lines one by one sees each answer at once.
    p.io.out << '\n' << std::flush;
  }
  return status;
}

}  // namespace

int RunCall(std::span<const std::string> args, const Streams& io, const Environment& env) {
  Options o;
  auto flags = flagTable(o);
  host::ParseResult parsed = host::ParseFlagsInterspersed("tellwyn-call", flags, args);
  // Built after parsing, so a -json-errors that came before a bad flag already shapes the
  // complaint about it.
  Program p{io, o.JsonErrors()};
  if (parsed.outcome == host::ParseOutcome::kHelp) {
    io.out << kUsage;
    return kExitOk;
  }
  if (parsed.outcome == host::ParseOutcome::kError) {
    return p.Usage(parsed.complaint);
  }
  // Answered ahead of the other checks, so -version needs no METHOD, socket or valid timeout.
  if (o.version == "true") {
    io.out << "tellwyn-call " << base::kVersion << '\n';
    return kExitOk;
  }
  auto timeout = base::ParseDuration(o.timeoutText);
  if (!timeout) {
    return p.Usage("invalid value \"" + o.timeoutText + "\" for -timeout: " + timeout.error().text);
  }
  if (timeout->count() <= 0) return p.Usage("-timeout must be more than 0");
  o.timeout = *timeout;
  const std::vector<std::string>& rest = parsed.rest;

  if (!o.Batch() && rest.empty()) return p.Usage("no METHOD given");
  // The match is exact and comes before the socket is looked at, so these three words work without
  // an app. They are not sent to it as methods.
  if (!o.Batch() && (rest[0] == "list" || rest[0] == "describe" || rest[0] == "schema")) {
    return runCatalogCommand(p, o, rest);
  }
  if (o.Batch() && !rest.empty()) {
    return p.Usage("-batch reads its requests from standard input; give no METHOD");
  }
  if (!o.Batch() && rest[0].empty()) return p.Usage("empty METHOD");

  std::string socket = o.socket.empty() ? env.socket : o.socket;
  // Tests the flag and not the merged value, so a TELLWYN_SOCKET left in the environment does not
  // get in the way of -spawn.
  if (!o.spawn.empty() && !o.socket.empty())
    return p.Usage("-spawn and -socket exclude each other");
  if (!o.spawn.empty() && o.identity.empty()) {
    return p.Usage("-spawn needs -identity (the app's identity file; it is created when missing)");
  }
  if (o.spawn.empty() && socket.empty()) {
    return p.Usage("-socket is required (or set TELLWYN_SOCKET, or use -spawn)");
  }

  // Stays empty with -batch, where runBatch encodes its own requests.
  Request req;
  if (!o.Batch()) {
    // The request is checked before anything is started or connected.
    auto payload = BuildPayload(std::span(rest).subspan(1), io.in);
    if (!payload) return p.Fail(payload.error().text);
    ipc::Envelope env;
    env.Type = std::string(ipc::kTypeReq);
    // A fixed id will do, as this is the one request sent on the connection.
    env.ReqID = "1";
    env.Method = FullMethodName(rest[0]);
    env.Payload = std::move(*payload);
    auto encoded = EncodeRequest(env);
    if (!encoded) return p.Fail(encoded.error().text);
    req = std::move(*encoded);
  }

  // A spawned app comes with its connection: its socket file is gone by the time it is used.
  std::unique_ptr<Spawned> spawned;
  std::optional<Conn> dialed;
  if (!o.spawn.empty()) {
    auto started = Spawn({o.spawn, o.identity, o.manifest});
    if (!started) return p.Fail(started.error().text);
    spawned = std::move(*started);
  } else {
    auto c = Dial(socket);
    if (!c) return p.Fail(c.error().text);
    dialed.emplace(std::move(*c));
  }
  // Refers into spawned or dialed, which are declared outside the branches so that they last until
  // RunCall returns.
  const Conn& conn = spawned ? spawned->conn : *dialed;
  if (o.Batch()) return runBatch(p, o, conn);

  bool shown = false;
  auto answer = Exchange(conn, req, o.timeout, p.Progress(req.method, shown));
  p.ClearProgress(shown);
  // No usable answer ends in kExitFailure, whereas an err envelope gets its status from the error
  // text.
  if (!answer) return p.Fail(answer.error().text);
  if (answer->Type == ipc::kTypeErr) return p.AppError(req.method, answer->Error);
  p.PrintPayload(answer->Payload, o.Raw());
  return kExitOk;
}

}  // namespace tellwyn::tools
