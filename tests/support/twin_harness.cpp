/*
 * Runs requests through a server inside the test process, with no socket. Each request is wrapped
 * in an Exchange whose finish callback copies out the reply; a stream start found there is run
 * only after ServeHTTP has returned. Sized bodies are drained to their end on a fake sink, while
 * ServeStream hands an open stream's sink to the test, which moves it on with RunPosted, Drained
 * and Gone.
 */
#include "support/twin_harness.hpp"

#include <gtest/gtest.h>

#include <boost/url/pct_string_view.hpp>

#include "runtime/json/json.hpp"

namespace tamsel::testing {

// A body that is the literal null and one that fails to parse give the same result.
json::value Reply::JSON() const {
  auto parsed = ParseJSON(body);
  return parsed.ok() ? *parsed : json::value(nullptr);
}

Request MakeRequest(std::string method, std::string target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  const size_t q = target.find('?');
  auto pct = boost::urls::make_pct_string_view(std::string_view(target).substr(0, q));
  // For "/a%20b?x=1" the path is "/a b" and rawQuery "x=1". A malformed escape leaves the path
  // undecoded; without '?', q is npos and substr takes the whole target.
  req.path = pct.has_error() ? target.substr(0, q) : pct->decode();
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.host = "localhost:8080";
  req.body = std::move(body);
  for (auto& [name, value] : headers) req.headers.Add(name, std::move(value));
  return req;
}

namespace {

// A body of known length (Exchange::SizedBody), written through a fake sink
// that drains at once, as a client reading as fast as it can.
std::string ReadSizedBody(const StreamStart& start, uint64_t length) {
  auto sink = std::make_shared<FakeStreamSink>();
  start(sink);
  while (!sink->ended) {
    const size_t before = sink->written.size();
    sink->RunPosted();
    sink->Drained();
    // A round that adds no bytes and does not end would repeat forever, so stop and let the check
    // below fail.
    if (sink->written.size() == before && !sink->ended) break;
  }
  EXPECT_TRUE(sink->ended) << "the sized body never ended";
  EXPECT_EQ(sink->written.size(), length) << "the sized body is not the length its head gave";
  return sink->written;
}

}  // namespace

Reply Serve(Server& server, Request req) {
  Reply reply;
  bool done = false;
  StreamStart sized;
  uint64_t length = 0;
  {
    auto ex = std::make_shared<Exchange>(std::move(req));
    ex->OnFinish([&](Exchange& finished) {
      done = true;
      // Status 0 means none was set, which counts as 200.
      reply.status = finished.response.status() == 0 ? 200 : finished.response.status();
      reply.headers = finished.response.headers();
      reply.body = finished.response.body();
      if (finished.bodyLength()) {
        sized = finished.stream();
        length = *finished.bodyLength();
      }
    });
    server.ServeHTTP(ex);
  }
  // Nothing here waits: an exchange still unfinished at this point fails the test.
  EXPECT_TRUE(done) << "the exchange did not finish";
  if (sized) reply.body = ReadSizedBody(sized, length);
  return reply;
}

Reply Serve(Server& server, std::string method, std::string target, std::string body,
            std::vector<std::pair<std::string, std::string>> headers) {
  return Serve(server, MakeRequest(std::move(method), std::move(target), std::move(body), std::move(headers)));
}

// Shared by the sink and its posters, so a poster may outlive the sink; mu guards both fns and
// open.
struct FakeStreamSink::Posted {
  std::mutex mu;
  std::vector<std::function<void()>> fns;
  bool open = true;
};

FakeStreamSink::FakeStreamSink() : posted_(std::make_shared<Posted>()) {}

FakeStreamSink::~FakeStreamSink() {
  // Declared before the lock, so the functions are destroyed after the mutex is released; their
  // captures may post again while being destroyed.
  std::vector<std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(posted_->mu);
  posted_->open = false;
  dropped.swap(posted_->fns);
}

StreamPoster FakeStreamSink::poster() const {
  return [posted = posted_](std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(posted->mu);
    // Once the sink has ended, a late post is dropped silently.
    if (posted->open) posted->fns.push_back(std::move(fn));
  };
}

void FakeStreamSink::Write(std::string bytes) {
  if (ended) return;
  pending += bytes.size();
  written += bytes;
}

void FakeStreamSink::KeepAlive(std::chrono::milliseconds period, std::string bytes) {
  keepAlivePeriod = period;
  keepAliveBytes = std::move(bytes);
}

void FakeStreamSink::OnEnd(std::function<void()> fn) {
  // Registering after the end runs the function at once, so the notice is not lost.
  if (ended) {
    if (fn) fn();
    return;
  }
  onEnd_ = std::move(fn);
}

void FakeStreamSink::End() { Gone(); }

size_t FakeStreamSink::RunPosted() {
  size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(posted_->mu);
      // Taking the batch out lets the functions run without the lock, free to post more for the
      // next round.
      fns.swap(posted_->fns);
    }
    if (fns.empty()) return ran;
    for (auto& fn : fns) {
      // A function may end the sink; the rest of its batch is then dropped and not counted.
      if (ended) return ran;
      fn();
      ++ran;
    }
  }
}

void FakeStreamSink::Gone() {
  if (ended) return;
  // Set before the callback runs, so a nested End or Gone returns at once and onEnd_ runs only
  // once.
  ended = true;
  {
    std::lock_guard<std::mutex> lock(posted_->mu);
    posted_->open = false;
    posted_->fns.clear();
  }
  onDrained_ = nullptr;
  if (auto fn = std::move(onEnd_)) {
    onEnd_ = nullptr;
    fn();
  }
}

void FakeStreamSink::Drained() {
  // Zeroed first, so bytes written by the callback count as newly pending.
  pending = 0;
  if (onDrained_) onDrained_();
}

StreamReply ServeStream(Server& server, Request req) {
  StreamReply out;
  StreamStart start;
  std::optional<uint64_t> length;
  {
    auto ex = std::make_shared<Exchange>(std::move(req));
    ex->OnFinish([&](Exchange& finished) {
      out.reply.status = finished.response.status() == 0 ? 200 : finished.response.status();
      out.reply.headers = finished.response.headers();
      out.reply.body = finished.response.body();
      start = finished.stream();
      if (finished.bodyLength()) length = *finished.bodyLength();
    });
    server.ServeHTTP(ex);
  }
  // The length separates the two kinds of start: with one, the body is read whole and sink stays
  // null; without one, the test gets the live sink.
  if (start && length) {
    // Not a stream: a whole reply, written as the client reads it.
    out.reply.body = ReadSizedBody(start, *length);
  } else if (start) {
    out.sink = std::make_shared<FakeStreamSink>();
    start(out.sink);
  }
  return out;
}

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    // An unknown name reads as empty; the real environment is not consulted.
    return it == vars.end() ? std::string() : it->second;
  };
}

std::shared_ptr<Server> MakeServer(TwinSpec spec, std::map<std::string, std::string> env) {
  auto server = Assemble(std::move(spec), FakeEnv(std::move(env)));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().message());
  // EXPECT_TRUE does not stop the test, so a caller can go on with null.
  return server.ok() ? *server : nullptr;
}

}  // namespace tamsel::testing
