/*
 * A blocking IPv4 TCP client around one descriptor, where -1 means not connected: a failed connect
 * and a reset both leave it so. Reads wait in poll against a time limit, while sends have none.
 * The free functions build a whole exchange on it and cut the reply apart.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testing_support {

RawClient::RawClient(const std::string& host, uint16_t port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error here instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawClient::finishSending() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

std::string RawClient::readAll(double seconds) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[65536];
  while (fd_ >= 0) {
    // Worked out anew on each pass, so a peer that trickles bytes can't stretch the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool RawClient::closedWithoutReply(double seconds) {
  pollfd p{fd_, POLLIN, 0};
  // Silence until the timeout counts as still open. After that, 0 from recv is an orderly close
  // and -1 a reset.
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) <= 0;
}

std::string exchange(uint16_t port, const std::string& request) {
  RawClient client("127.0.0.1", port);
  if (!client.connected()) return {};
  client.send(request);
  client.finishSending();
  return client.readAll();
}

Reply splitReply(const std::string& bytes) {
  Reply r;
  const size_t end = bytes.find("\r\n\r\n");
  // The status code starts right after these 9 characters: "HTTP/1.1 404 Not Found" gives 404.
  if (end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.head = bytes.substr(0, end);
  r.body = bytes.substr(end + 4);
  r.status = std::atoi(bytes.c_str() + 9);
  return r;
}

}  // namespace testing_support
