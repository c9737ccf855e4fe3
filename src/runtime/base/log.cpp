/*
 * Builds a complete log line first and takes the lock only to write it to standard error. The
 * timestamp is made outside that lock, hence localtime_r with a local buffer.
 */
#include "runtime/base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace tamsel {

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void Log(std::string_view text) {
  static std::mutex mu;
  std::string line = LogTimestamp();
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  // One write per line keeps lines whole; a closed stderr is not fatal.
  size_t off = 0;
  // A write may take only part of the line, so the loop goes on from off.
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace tamsel
