#include "ipc/server.hpp"

#include "ipc/frame.hpp"

namespace tellwyn::ipc {

base::Error ErrMethodNotFound() {
  return base::MakeError("method not found", base::Cause::kMethodNotFound);
}

Dispatcher NewDispatcher() { return Dispatcher{}; }

namespace {

// reply is an answer envelope together with the payload it carries already encoded, if any.
struct reply {
  Envelope env;
  std::shared_ptr<const std::string> encoded;
};

reply answerOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req) {
  reply r;
  r.env.ReqID = req.ReqID;
  auto it = d.handlers.find(req.Method);
  if (it == d.handlers.end()) {
    r.env.Type = kTypeErr;
    r.env.Error = ErrMethodNotFound().text + ": " + req.Method;
    return r;
  }
  Answer a = it->second(ctx, req);
  if (a.error) {
    r.env.Type = kTypeErr;
    r.env.Error = std::move(a.error->text);
    return r;
  }
  r.env.Type = kTypeReply;
  if (a.encoded && !a.encoded->empty()) {
    r.encoded = std::move(a.encoded);
  } else {
    r.env.Payload = std::move(a.payload);
  }
  return r;
}

}  // namespace

Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req) {
  reply r = answerOne(ctx, d, req);
  if (r.encoded) r.env.Payload = *r.encoded;
  return std::move(r.env);
}

base::Status Serve(const base::Context& ctx, int fd, const Dispatcher& d) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(std::move(*err));
    auto req = ReadFrame(fd);
    if (!req) {
      // A close between frames, or right after a header, is the peer's normal way to leave.
      if (req.error().Is(base::Cause::kEndOfStream)) return {};
      return base::Fail(base::Wrap("ipc serve: read", req.error()));
    }
    if (req->Type != kTypeReq) continue;
    reply r = answerOne(ctx, d, *req);
    auto st = r.encoded ? WriteEncodedReply(fd, r.env, *r.encoded) : WriteFrame(fd, r.env);
    if (!st) {
      return base::Fail(base::Wrap("ipc serve: write", st.error()));
    }
  }
}

}  // namespace tellwyn::ipc
