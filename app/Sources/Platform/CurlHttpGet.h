#pragma once

// The HTTP getter behind the model's port, for the companion program's
// project names.

#include <memory>

#include "Murmelo/AppModel+Ports.h"

namespace platform {

class SerialQueue;

// GET over libcurl on a queue of its own: a few seconds at most, a capped
// body, no redirects, plain http and https only.
class CurlHttpGet final : public murmelo::ports::HttpGet {
 public:
  explicit CurlHttpGet(long timeoutSeconds = 3, size_t bodyLimit = 1u << 20);
  ~CurlHttpGet() override;
  void get(const std::string& url, std::function<void(std::optional<std::string> body)> done) override;

  // The request itself, on the calling thread.
  static std::optional<std::string> fetch(const std::string& url, long timeoutSeconds, size_t bodyLimit);

 private:
  long timeout_;
  size_t limit_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace platform
