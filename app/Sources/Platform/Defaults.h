#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The user defaults. Values are kept as text, as a user would type them into
// the settings file; the typed reads parse that text and treat a value of the
// wrong type as absent.
class Defaults {
 public:
  virtual ~Defaults() = default;

  virtual std::optional<std::string> raw(const std::string& key) const = 0;
  virtual void setRaw(const std::string& key, const std::string& text) = 0;
  virtual void remove(const std::string& key) = 0;

  bool has(const std::string& key) const { return raw(key).has_value(); }
  std::optional<std::string> string(const std::string& key) const { return raw(key); }
  // "true"/"false" (any letter case) and "1"/"0".
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<long long> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;

  void setString(const std::string& key, const std::string& value) { setRaw(key, value); }
  void setBool(const std::string& key, bool value) { setRaw(key, value ? "true" : "false"); }
  void setInteger(const std::string& key, long long value);
  void setNumber(const std::string& key, double value);

  // Calls `changed` on the main thread when the key's value changes from
  // outside the program. The watch ends when the returned token is dropped.
  using Watch = std::shared_ptr<void>;
  virtual Watch watch(const std::string& key, std::function<void()> changed) = 0;
};

// Parsing shared by every Defaults implementation.
std::optional<bool> parseBool(const std::string& text);
std::optional<long long> parseInteger(const std::string& text);
std::optional<double> parseNumber(const std::string& text);

// The process-wide defaults, set once at start-up (or by a test).
Defaults& defaults();
void setDefaults(Defaults* d);

}  // namespace platform
