#pragma once

// The stand-in's HTTP library listens with a backlog of 5, where a server of
// the NAS's kind takes the system's default: connections beyond it wait for a
// retried SYN (a second each), which measures the stand-in, not the client.
// Listening again on the same socket only widens its queue.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace hvl::test {

inline void widenListenQueue(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_in address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port)
      continue;
    if (::listen(fd, SOMAXCONN) != 0) throw std::runtime_error("cannot widen the stand-in's listen queue");
    return;
  }
  throw std::runtime_error("the stand-in's listening socket was not found");
}

}  // namespace hvl::test
