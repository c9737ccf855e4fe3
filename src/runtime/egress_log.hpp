// The egress log: the side effects handlers report. For now it carries its
// retention setting.
#pragma once

#include <cstdint>
#include <mutex>

namespace tamsel {

class EgressLog {
 public:
  void SetRetain(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    retain_ = n < 0 ? 0 : n;
  }
  int64_t Retain() const {
    std::lock_guard<std::mutex> lock(mu_);
    return retain_;
  }

 private:
  mutable std::mutex mu_;
  int64_t retain_ = 0;
};

}  // namespace tamsel
