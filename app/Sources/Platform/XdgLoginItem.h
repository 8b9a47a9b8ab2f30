#pragma once

// The login item behind the model's port: an XDG autostart entry.

#include <filesystem>

#include "Murmelo/AppModel+Ports.h"

namespace platform {

// "$XDG_CONFIG_HOME/autostart/voxaro.desktop": present (and not hidden)
// means the program starts at login.
class XdgLoginItem final : public murmelo::ports::LoginItem {
 public:
  // `file` empty: the autostart file of this user. `program` empty: the
  // running program's own path.
  explicit XdgLoginItem(std::filesystem::path file = {}, std::filesystem::path program = {});
  murmelo::ports::LoginStatus status() const override;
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

}  // namespace platform
