#pragma once

#include <map>
#include <vector>

#include "Platform/Defaults.h"

namespace testing_support {

// User defaults held in memory. `outsideChange` plays a user editing the
// settings file: it stores the value and calls the watches of the key.
class MemoryDefaults final : public platform::Defaults {
 public:
  std::optional<std::string> raw(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void setRaw(const std::string& key, const std::string& text) override {
    values[key] = text;
    writes.push_back(key);
  }
  void remove(const std::string& key) override {
    values.erase(key);
    writes.push_back(key);
  }
  Watch watch(const std::string& key, std::function<void()> changed) override {
    auto w = std::make_shared<Entry>(Entry{key, std::move(changed)});
    watches_.push_back(w);
    return w;
  }
  void outsideChange(const std::string& key, const std::optional<std::string>& value) {
    if (value)
      values[key] = *value;
    else
      values.erase(key);
    for (auto& weak : watches_)
      if (auto w = weak.lock(); w && w->key == key && w->changed) w->changed();
  }

  std::map<std::string, std::string> values;
  std::vector<std::string> writes;  // every key set or removed, in order

 private:
  struct Entry {
    std::string key;
    std::function<void()> changed;
  };
  std::vector<std::weak_ptr<Entry>> watches_;
};

}  // namespace testing_support
