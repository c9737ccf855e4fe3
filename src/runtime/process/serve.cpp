#include "runtime/process/serve.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/http/server.hpp"
#include "runtime/process/usage_report.hpp"
#include "runtime/server.hpp"

namespace tamsel {

namespace {

struct ServeEvent {
  enum Kind { kSignal, kServingEnded, kShutdownDone, kStopReportDone } kind;
  Status error;
  std::chrono::steady_clock::time_point at{};  // when it was pushed
};

// What the shutdown leaves of its bound for the way out: stopping the
// server's threads, returning, and the process's own exit.
constexpr std::chrono::milliseconds kExitReserve{50};
// And what the graceful shutdown leaves besides, for closing the
// connections still held at its end (HttpServer::Shutdown).
constexpr std::chrono::milliseconds kCloseReserve{300};

// A small blocking queue the loop waits on; shared with the tasks that feed
// it, which may outlive the loop.
class EventQueue {
 public:
  void Push(ServeEvent ev) {
    ev.at = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(ev));
    }
    cv_.notify_all();
  }

  // The next event, or nullopt when the deadline passes first.
  std::optional<ServeEvent> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return !events_.empty(); })) return std::nullopt;
    ServeEvent ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServeEvent> events_;
};

// Turns SIGINT, SIGHUP and SIGTERM into events: the handler only writes a
// byte to a pipe (async-signal-safe); a thread reads the pipe and pushes the
// events. As Unix programs do, a SIGINT or SIGHUP that the process started
// with ignored (a shell's background job, nohup) stays ignored; SIGTERM is
// always caught.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {
    if (::pipe(fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    writeFd_ = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &SignalWatcher::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (Caught& c : caught_) {
      struct sigaction now {};
      sigaction(c.sig, nullptr, &now);
      if (c.sig != SIGTERM && now.sa_handler == SIG_IGN) continue;
      c.installed = sigaction(c.sig, &sa, &c.old) == 0;
    }
    reader_ = std::thread([this] {
      char byte;
      while (::read(fds_[0], &byte, 1) == 1) queue_->Push(ServeEvent{ServeEvent::kSignal, Status::Ok()});
    });
  }

  ~SignalWatcher() {
    if (fds_[1] < 0) return;
    for (const Caught& c : caught_) {
      if (c.installed) sigaction(c.sig, &c.old, nullptr);
    }
    writeFd_ = -1;
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

 private:
  static void OnSignal(int) {
    const int fd = writeFd_;
    if (fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
  }

  static inline volatile sig_atomic_t writeFd_ = -1;
  std::shared_ptr<EventQueue> queue_;
  int fds_[2] = {-1, -1};
  // Each signal's disposition before the watcher, restored when it goes.
  struct Caught {
    int sig;
    bool installed = false;
    struct sigaction old {};
  };
  Caught caught_[3] = {{SIGINT}, {SIGHUP}, {SIGTERM}};
  std::thread reader_;
};

}  // namespace

// Owns the queue the loop waits on and the watcher that feeds it signals.
struct SignalSubscription {
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  SignalWatcher watcher{queue};
};

std::shared_ptr<SignalSubscription> SubscribeSignals() { return std::make_shared<SignalSubscription>(); }

Status serve(Server& server, std::shared_ptr<HttpServer> http, const UsageReporter& reporter,
             std::shared_ptr<SignalSubscription> signals, const ServeConfig& config) {
  if (!signals) signals = SubscribeSignals();
  const std::shared_ptr<EventQueue> queue = signals->queue;
  // Serving starts first: the install id touches the file system, and a
  // slow or odd place for it must not keep the first request waiting.
  http->Start([queue](Error err) { queue->Push(ServeEvent{ServeEvent::kServingEnded, std::move(err)}); });

  std::string id;
  if (reporter.enabled()) id = installID(installIDPaths(reporter.product()));
  const auto start = std::chrono::system_clock::now();
  reporter.Send("start", start, id, server.counters());

  auto nextTick = std::chrono::steady_clock::now() + config.tick;
  std::chrono::steady_clock::time_point signalAt;
  for (;;) {
    auto ev = queue->WaitUntil(nextTick);
    if (!ev) {
      reporter.Send("heartbeat", start, id, server.counters());
      nextTick += config.tick;
      continue;
    }
    if (ev->kind == ServeEvent::kServingEnded) {
      http->Stop();
      return ev->error;
    }
    if (ev->kind == ServeEvent::kSignal) {
      signalAt = ev->at;
      break;
    }
  }

  // Shutting down: the stop report and the graceful shutdown run side by
  // side, and neither may hold the process longer than the bound, counted
  // from the signal and less what the way out takes.
  const auto deadline = signalAt + config.shutdownBound - std::min(kExitReserve, config.shutdownBound / 10);
  const auto graceful = deadline - std::min(kCloseReserve, config.shutdownBound / 4);
  auto stopReport = reporter.Send("stop", start, id, server.counters());
  std::thread([stopReport, queue] {
    stopReport.wait();
    queue->Push(ServeEvent{ServeEvent::kStopReportDone, Status::Ok()});
  }).detach();
  std::thread([http, queue, graceful] {
    http->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(graceful - std::chrono::steady_clock::now()));
    queue->Push(ServeEvent{ServeEvent::kShutdownDone, Status::Ok()});
  }).detach();

  bool reportDone = false;
  bool shutdownDone = false;
  while (!(reportDone && shutdownDone)) {
    auto ev = queue->WaitUntil(deadline);
    if (!ev || ev->kind == ServeEvent::kSignal) break;
    if (ev->kind == ServeEvent::kStopReportDone) reportDone = true;
    if (ev->kind == ServeEvent::kShutdownDone) shutdownDone = true;
  }
  // Whatever is still in flight is cut off here: no handler runs on the
  // server after serve returns. Tearing down what the server still holds
  // (every connection held, with its buffers and timers) takes time in
  // proportion to it, and the process ends once serve returns: the teardown
  // is left to a thread of its own, never to the way out.
  http->Stop();
  std::thread([held = std::move(http)]() mutable { held.reset(); }).detach();
  return Status::Ok();
}

}  // namespace tamsel
