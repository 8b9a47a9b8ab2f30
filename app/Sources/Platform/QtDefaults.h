#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Defaults.h"

class QSettings;

namespace platform {

// The user defaults in an INI file under $XDG_CONFIG_HOME, written through at
// every set.
class QtDefaults final : public Defaults {
 public:
  // `path` is the settings file; empty means defaultsPath().
  explicit QtDefaults(const std::string& path = {});
  ~QtDefaults() override;

  std::optional<std::string> raw(const std::string& key) const override;
  void setRaw(const std::string& key, const std::string& text) override;
  void remove(const std::string& key) override;
  Watch watch(const std::string& key, std::function<void()> changed) override;

  const std::string& path() const { return path_; }
  // What was wrong with the settings file at start, for the user; empty when nothing.
  const std::string& problem() const { return problem_; }

 private:
  struct Watcher;
  std::string path_;
  void noteOwnChange(const std::string& key);

  std::string problem_;
  bool memoryOnly_ = false;  // the file's place is taken by something that can't be moved
  std::map<std::string, std::string> memory_;
  std::unique_ptr<QSettings> settings_;
  std::vector<std::weak_ptr<Watcher>> watchers_;
};

// "$XDG_CONFIG_HOME/Voxaro/Voxaro.conf" (XDG_CONFIG_HOME falls back to ~/.config).
std::string defaultsPath();

}  // namespace platform
