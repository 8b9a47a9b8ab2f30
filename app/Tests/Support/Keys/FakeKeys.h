#pragma once

// In-memory stand-ins for the desktop's key tap, hot-key grabs and paste, for
// tests of the key machines that need no display.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/X11HotKeys.h"
#include "Platform/X11KeyTap.h"
#include "Platform/X11Paste.h"

namespace testing_support {

// A key tap the test drives: allow() and refuse() decide the session's
// answer; send() delivers an event as the desktop would.
class FakeKeyTap final : public platform::KeyTap {
 public:
  struct Shared {
    bool permitted = true;
    bool startable = true;
    int starts = 0;
    int reenables = 0;
    std::function<void(const platform::KeyEvent&)> sink;
  };
  explicit FakeKeyTap(Shared& shared) : s_(shared) {}

  bool permitted() const override { return s_.permitted; }
  bool start(std::function<void(const platform::KeyEvent&)> sink) override {
    ++s_.starts;
    if (s_.sink) return true;
    if (!s_.startable) return false;
    s_.sink = std::move(sink);
    return true;
  }
  bool running() const override { return static_cast<bool>(s_.sink); }
  void reenable() override { ++s_.reenables; }

 private:
  Shared& s_;
};

// Hot-key grabs kept in a table; `taken` holds the combinations another
// program has, which every grab of them is refused.
class FakeHotKeyGrabber final : public platform::HotKeyGrabber {
 public:
  using Combination = std::pair<uint32_t, uint32_t>;  // key code, modifiers
  struct Shared {
    std::set<Combination> taken;
    std::map<uint32_t, Combination> grabs;  // in force, by id
    std::vector<std::string> calls;         // "grab 1 49 6144", "release 1"
    std::function<void(uint32_t)> pressed;
    // Presses the combination as the desktop would: every id holding it.
    void press(uint32_t code, uint32_t modifiers) {
      std::vector<uint32_t> ids;
      for (const auto& [id, c] : grabs)
        if (c == Combination{code, modifiers}) ids.push_back(id);
      for (auto id : ids)
        if (pressed) pressed(id);
    }
  };
  explicit FakeHotKeyGrabber(Shared& shared) : s_(shared) {}

  bool grab(uint32_t id, uint32_t code, uint32_t modifiers) override {
    s_.calls.push_back("grab " + std::to_string(id) + " " + std::to_string(code) + " " + std::to_string(modifiers));
    if (s_.taken.count({code, modifiers})) return false;
    s_.grabs[id] = {code, modifiers};
    return true;
  }
  void release(uint32_t id) override {
    s_.calls.push_back("release " + std::to_string(id));
    s_.grabs.erase(id);
  }
  void setPressed(std::function<void(uint32_t)> pressed) override { s_.pressed = std::move(pressed); }

 private:
  Shared& s_;
};

// A clipboard and a keyboard that write down what they were asked.
class FakePasteBackend final : public platform::PasteBackend {
 public:
  std::string clipboard;
  std::vector<bool> copiesThisHostOnly;
  std::vector<bool> pastes;  // one entry per keystroke sent: to self or not
  bool permits = true;
  bool canSend = true;
  int asks = 0;

  void copy(const std::string& text, bool thisHostOnly) override {
    clipboard = text;
    copiesThisHostOnly.push_back(thisHostOnly);
  }
  bool sendPaste(bool toSelf) override {
    if (!canSend) return false;
    pastes.push_back(toSelf);
    return true;
  }
  bool permitted() const override { return permits; }
  void ask() override { ++asks; }
};

}  // namespace testing_support
