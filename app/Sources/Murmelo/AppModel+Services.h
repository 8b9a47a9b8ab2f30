#pragma once

// The Linux services behind two of the model's ports: the login item (an XDG
// autostart entry) and the HTTP getter for the companion program's project
// names.

#include <filesystem>
#include <memory>

#include "AppModel+Ports.h"

namespace platform {
class SerialQueue;
}

namespace murmelo {

// "$XDG_CONFIG_HOME/autostart/voxaro.desktop": present (and not hidden)
// means the program starts at login.
class XdgLoginItem final : public ports::LoginItem {
 public:
  // `file` empty: the autostart file of this user. `program` empty: the
  // running program's own path.
  explicit XdgLoginItem(std::filesystem::path file = {}, std::filesystem::path program = {});
  ports::LoginStatus status() const override;
  std::optional<std::string> enable() override;
  std::optional<std::string> disable() override;
  void openSettings() override {}  // the desktop asks nobody's approval

  const std::filesystem::path& file() const { return file_; }
  // The autostart entry's text for a program path.
  static std::string entry(const std::filesystem::path& program);

 private:
  std::filesystem::path file_;
  std::filesystem::path program_;
};

// GET over libcurl on a queue of its own: a few seconds at most, a capped
// body, no redirects, plain http and https only.
class CurlHttpGet final : public ports::HttpGet {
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

}  // namespace murmelo
