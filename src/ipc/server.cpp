#include "ipc/server.hpp"

#include "ipc/frame.hpp"

namespace tellwyn::ipc {

base::Error ErrMethodNotFound() {
  return base::MakeError("method not found", base::Cause::kMethodNotFound);
}

Dispatcher NewDispatcher() { return Dispatcher{}; }

Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req) {
  Envelope answer;
  answer.ReqID = req.ReqID;
  auto it = d.handlers.find(req.Method);
  if (it == d.handlers.end()) {
    answer.Type = kTypeErr;
    answer.Error = ErrMethodNotFound().text + ": " + req.Method;
    return answer;
  }
  Answer a = it->second(ctx, req);
  if (a.error) {
    answer.Type = kTypeErr;
    answer.Error = std::move(a.error->text);
    return answer;
  }
  answer.Type = kTypeReply;
  answer.Payload = std::move(a.payload);
  return answer;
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
    if (auto st = WriteFrame(fd, dispatchOne(ctx, d, *req)); !st) {
      return base::Fail(base::Wrap("ipc serve: write", st.error()));
    }
  }
}

}  // namespace tellwyn::ipc
