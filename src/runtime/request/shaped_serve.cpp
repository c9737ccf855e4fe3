// Shaped serving: an API request answered as direct serving answers it, but
// held back before its handler runs (the in delay), refused with the
// profile's reject answer instead, and buffered whole until its out delay
// has passed. The world lock is held twice, for the draws and for the
// handler step, and never while the request waits; a waiting request holds
// no thread either, so requests that arrive later may finish first.
#include <chrono>

#include "runtime/base/timefmt.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/request/auth.hpp"
#include "runtime/request/dispatch.hpp"
#include "runtime/twin_settings.hpp"

namespace tamsel {

namespace {

// The whole answer of one shaped request, kept until it may be sent. Every
// header set, also after the status, is sent; the first status written wins.
class ShapedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return hdr_; }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    buf_.append(bytes);
  }
  void WriteOwned(std::string bytes) override {
    if (status_ == 0) status_ = 200;
    if (buf_.empty()) {
      buf_ = std::move(bytes);
    } else {
      buf_.append(bytes);
    }
  }

  // Hands the answer to the real writer: the headers after any it holds,
  // then the status (200 when none was written), then the body.
  void flush(ResponseWriter& w) {
    for (const auto& [name, values] : hdr_) {
      for (const auto& value : values) w.Header().Add(name, value);
    }
    if (status_ == 0) status_ = 200;
    w.WriteHeader(status_);
    if (!buf_.empty()) w.WriteOwned(std::move(buf_));
  }

  int status() const { return status_; }

 private:
  Headers hdr_;
  int status_ = 0;
  std::string buf_;
};

}  // namespace

void RejectSpec::writeTo(ResponseWriter& w) const {
  std::string contentType = ContentType;
  if (contentType.empty() && !Body.empty()) contentType = "application/json";
  if (contentType.empty() && !BodyText.empty()) contentType = "text/plain; charset=utf-8";
  if (!contentType.empty()) w.Header().Set("Content-Type", std::move(contentType));
  // Only a profile built in code, never a checked one, can hold a status
  // that no status line carries.
  w.WriteHeader(Status >= 100 && Status <= 999 ? static_cast<int>(Status) : 500);
  if (!Body.empty()) {
    w.Write(Body);
  } else if (!BodyText.empty()) {
    w.Write(BodyText);
  }
}

// One shaped request on its way through the three parts.
struct Dispatcher::ShapedCall {
  ExchangePtr ex;
  std::chrono::steady_clock::time_point start;
  Resolution res;
  std::shared_ptr<const RejectSpec> reject;  // null: the handler answers
  std::chrono::nanoseconds out{0};
  std::shared_ptr<Delayer> delay;  // null: no waiting at all
  ShapedResponse reply;
  std::string at;  // the world time of the handler step
};

void Dispatcher::serveShaped(const ExchangePtr& ex) {
  auto call = std::make_shared<ShapedCall>();
  call->ex = ex;
  call->start = std::chrono::steady_clock::now();
  call->delay = delay_.load();
  const Request& req = ex->request;
  std::chrono::nanoseconds in{0};
  {
    // The route, the delays and the refusal are settled by the world as the
    // request found it; the handler later sees the world as it is then.
    World& w = p_.world;
    MutexLock lock(w.mu);
    call->res = p_.router.Resolve(req.method, req.path);
    const std::string key = call->res.found ? call->res.method + " " + call->res.templ : " ";
    const NetShaper::Delays d = p_.net.draw(key, w.regs.NetRng());
    in = d.in;
    call->out = d.out;
    call->reject = p_.net.drawReject(key, w.regs.NetRng());
  }
  if (in > std::chrono::nanoseconds(0) && call->delay) {
    call->delay->Sleep(in, [this, call] { shapedStep(call); });
    return;
  }
  shapedStep(call);
}

// The handler step: the reject answer, the route's handler as direct serving
// calls it, or the no-route reply, into the buffered answer.
void Dispatcher::shapedStep(const std::shared_ptr<ShapedCall>& call) {
  Request& req = call->ex->request;
  Resolution& res = call->res;
  ShapedResponse& rec = call->reply;
  {
    World& w = p_.world;
    WorldStep step(w, actorFromHeaders(req.headers, p_.settings.actorKeyHeader));
    try {
      if (call->reject) {
        // A refusal reads no body, checks no credential, runs no handler.
        call->reject->writeTo(rec);
      } else if (!res.found) {
        writeNoRoute(rec, req);
      } else if (!runRoute(w, req, res, rec)) {
        rec = ShapedResponse();
        rec.WriteHeader(500);
      }
    } catch (...) {
      // This step may run on a timer's thread, where nothing else would
      // answer for it: any fault costs its request a 500 with an empty
      // body, recorded like any other answer.
      rec = ShapedResponse();
      rec.WriteHeader(500);
    }
    call->at = FormatRFC3339Nano(w.regs.Now());
  }
  if (call->out > std::chrono::nanoseconds(0) && call->delay) {
    call->delay->Sleep(call->out, [this, call] { shapedFinish(call); });
    return;
  }
  shapedFinish(call);
}

// Sends the buffered answer, then records and counts the request; the
// activity log and the counters have locks of their own.
void Dispatcher::shapedFinish(const std::shared_ptr<ShapedCall>& call) {
  const Request& req = call->ex->request;
  const Resolution& res = call->res;
  call->reply.flush(call->ex->response);
  const int status = keepWritableHead(req, res, call->ex->response) ? call->reply.status() : 500;
  recordRequest(req, res, status, call->start, call->at);
  call->ex->Finish();
}

}  // namespace tamsel
