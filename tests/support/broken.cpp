/*
 * Swaps a bound UDP socket for a directory in place, so code that still holds the descriptor
 * number fails at its next read or send.
 */
#include "support/broken.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int OpenDirectory() { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool BreakSocketOnPort(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET ||
        ntohs(sa.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    int dir = OpenDirectory();
    // dup2 closes the socket and takes over its number in one step, so no other open can get the
    // number in between.
    bool replaced = dir >= 0 && dup2(dir, fd) == fd;
    if (dir >= 0) close(dir);
    return replaced;
  }
  return false;
}

}  // namespace testsupport
