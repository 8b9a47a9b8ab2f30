/*
 * Keeps one handler per id: a key enters handlers_ once its grab has succeeded, and a press from
 * the grabber is looked up there and run.
 */
#include "Keys.h"

namespace murmelo {

HotKeys::HotKeys(std::unique_ptr<platform::HotKeyGrabber> grabber) : grabber_(std::move(grabber)) {
  if (!grabber_) return;
  auto token = lifetime_.token();
  // The token is checked before this object is touched, so a press that outlives it is dropped.
  grabber_->setPressed([this, token](uint32_t id) {
    if (token.lock()) pressed(id);
  });
}

HotKeys::~HotKeys() {
  if (grabber_) grabber_->setPressed(nullptr);
}

bool HotKeys::registerKey(uint32_t id, int64_t code, int64_t modifiers, std::function<void()> handler) {
  unregisterKey(id);
  if (!grabber_) return false;
  if (code < 0 || code > 0xFFFFFFFFll || modifiers < 0 || modifiers > 0xFFFFFFFFll) return false;
  if (!grabber_->grab(id, static_cast<uint32_t>(code), static_cast<uint32_t>(modifiers))) return false;
  handlers_[id] = std::move(handler);
  return true;
}

void HotKeys::unregisterKey(uint32_t id) {
  auto it = handlers_.find(id);
  // An id without a handler returns before release, so registerKey can call this for a new id too.
  if (it == handlers_.end()) return;
  handlers_.erase(it);
  if (grabber_) grabber_->release(id);
}

void HotKeys::pressed(uint32_t id) {
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return;
  // A copy: the handler may replace or remove its own key.
  if (auto handler = it->second) handler();
}

}  // namespace murmelo
