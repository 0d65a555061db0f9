#include "core/console.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/parallel.hpp"

namespace talvex::core {

namespace {

// How long a write waits for standard output to take more before it runs stop_point.
constexpr int kWaitMilliseconds = 20;

// Waits until standard output takes more, running stop_point now and then; false when it
// never will (closed, or an error).
bool wait_until_writable() {
  for (;;) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, kWaitMilliseconds);
    if (ready > 0) return (out.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR) return false;
    stop_point();
  }
}

}  // namespace

void write_stdout(const std::string& text) {
  std::fflush(stdout);
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // Once a pipe says it takes more, it takes PIPE_BUF bytes without blocking.
    if (!wait_until_writable()) return;
    const ssize_t written = ::write(STDOUT_FILENO, next, std::min<std::size_t>(left, PIPE_BUF));
    if (written >= 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return;
    }
  }
}

}  // namespace talvex::core
