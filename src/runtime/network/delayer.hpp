// Delayer: how shaped serving waits. A wait holds no thread and no lock: the
// delayer is handed what to do next and calls it once the time has passed.
// The HTTP front provides the real one (HttpServer::MakeDelayer, on its
// timers); tests put in an instant or a recording one.
#pragma once

#include <chrono>
#include <functional>

namespace tamsel {

class Delayer {
 public:
  virtual ~Delayer() = default;

  // Calls `then` once `d` has passed, on a thread of the delayer's choosing
  // (the caller's own when it calls back at once). A delayer that is shutting
  // down may drop `then` unrun; what it holds is then released.
  virtual void Sleep(std::chrono::nanoseconds d, std::function<void()> then) = 0;
};

// Lets no time pass: calls back at once, on the caller's thread.
class InstantDelayer final : public Delayer {
 public:
  void Sleep(std::chrono::nanoseconds, std::function<void()> then) override { then(); }
};

}  // namespace tamsel
