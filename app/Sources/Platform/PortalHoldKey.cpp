/*
 * Turns the portal's "hold" shortcut into key events. The listener registered at construction
 * passes events on once start() has filled the shared sink and asked for the shortcut.
 */
#include "Portal.h"

namespace platform {

PortalKeyTap::PortalKeyTap(std::shared_ptr<GlobalShortcutsPortal> portal, std::function<HoldKeyCode()> key,
                           const Clock* clock)
    : portal_(std::move(portal)), key_(std::move(key)),
      sink_(std::make_shared<std::function<void(const KeyEvent&)>>()) {
  // The listener holds the sink weakly, so signals arriving after this object is gone are dropped.
  std::weak_ptr<std::function<void(const KeyEvent&)>> sink = sink_;
  auto hold = key_;
  portal_->listen([sink, hold, clock](const std::string& id, bool active) {
    if (id != "hold") return;
    auto s = sink.lock();
    if (!s || !*s) return;
    const HoldKeyCode key = hold();
    KeyEvent e;
    e.type = keyevent::flagsChanged;
    e.keyCode = key.keyCode;
    e.flags = active ? key.deviceBits : 0;
    const double now = (clock ? *clock : platform::clock()).now();
    e.timestamp = static_cast<uint64_t>(std::max(0.0, now) * 1e9);
    (*s)(e);
  });
}

bool PortalKeyTap::permitted() const { return portal_->usable(); }

bool PortalKeyTap::start(std::function<void(const KeyEvent&)> sink) {
  // Only the first start sets the sink; later ones just request the shortcut again.
  if (!running_) *sink_ = std::move(sink);
  running_ = true;
  portal_->set({"hold", "Hold to talk", key_().preferredTrigger});
  return true;
}

}  // namespace platform
