#include "core/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace talvex::core {

void write_stdout(const std::string& text) {
  std::fflush(stdout);
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, next, left);
    if (written >= 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};  // a non-blocking stdout: wait until it takes more
      ::poll(&out, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

}  // namespace talvex::core
