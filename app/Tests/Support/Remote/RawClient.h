#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// A plain TCP client for talking to a server byte by byte.
class RawClient {
 public:
  // Connects to host:port, first binding to `from` when given (another loopback address).
  RawClient(const std::string& host, uint16_t port, const std::string& from = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer stopped taking bytes.
  bool send(const std::string& bytes);
  void finishSending();  // half-close
  void reset();          // close with a reset (SO_LINGER 0)
  // Reads until the peer closes (or `seconds` pass); what arrived.
  std::string readAll(double seconds = 10);
  // Whether the peer closed without sending anything (or reset).
  bool closedWithoutReply(double seconds = 10);

 private:
  int fd_ = -1;
};

// One whole exchange: send the request, half-close, read the reply.
std::string exchange(uint16_t port, const std::string& request);

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};
// Splits a reply into its status, head and body; status 0 when it is not one.
Reply splitReply(const std::string& bytes);

}  // namespace testing_support
