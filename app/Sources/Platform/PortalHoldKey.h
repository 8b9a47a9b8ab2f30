#pragma once

// The hold key through the GlobalShortcuts portal.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Clock.h"
#include "PortalShortcuts.h"
#include "X11KeyTap.h"

namespace platform {

// A shortcut "hold" whose Activated and Deactivated come out as the hold key
// going down and up (flags-changed events of the key that `key` names), so
// the hold machine's timing works as with any other source. Each event is
// stamped with the moment its signal arrived, on `clock` (the process's
// clock when null): the portal's own timestamps have no agreed unit or base.
class PortalKeyTap final : public KeyTap {
 public:
  struct HoldKeyCode {
    int64_t keyCode;
    uint64_t deviceBits;
    std::string preferredTrigger;
  };
  PortalKeyTap(std::shared_ptr<GlobalShortcutsPortal> portal, std::function<HoldKeyCode()> key,
               const Clock* clock = nullptr);
  // Until the desktop refuses the shortcut.
  bool permitted() const override;
  bool start(std::function<void(const KeyEvent&)> sink) override;
  bool running() const override { return running_; }
  void reenable() override {}

 private:
  std::shared_ptr<GlobalShortcutsPortal> portal_;
  std::function<HoldKeyCode()> key_;
  std::shared_ptr<std::function<void(const KeyEvent&)>> sink_;
  bool running_ = false;
};

}  // namespace platform
