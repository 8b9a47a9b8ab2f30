/*
 * Turns raw key, mouse and modifier events into hold and tap reports. Two state machines in
 * handle() read the same flagsChanged events: one follows the chosen key with down_, chord_ and
 * downAt_, the other follows right Command with asking_, alone_ and askAt_. With right Command as
 * the hold key both run on one press, so a lone press of 0.3 s queues onCancel and then onTap.
 */
#include "Keys.h"

namespace murmelo {

namespace {

constexpr int64_t kRightCommand = platform::keycode::rightCommand;
constexpr int64_t kEscape = platform::keycode::escape;
constexpr uint64_t kRightCommandBit = platform::keyflag::rightCommandDevice;
// Shift, Control, Option and fn: any of them held with right Command makes
// its press something other than a tap. Command itself is not in it.
constexpr uint64_t kNotAlone = platform::keyflag::shift | platform::keyflag::control | platform::keyflag::option |
                               platform::keyflag::fn;
constexpr int64_t kTapWithin = 400'000'000;  // ns

// Event times are nanoseconds; holds are measured on them before they become
// seconds, so a hold of exactly 0.4 s is 0.4 s and not a hair less.
double seconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

}  // namespace

int64_t keyCode(HoldChoice choice) {
  switch (choice) {
    case HoldChoice::rightCommand: return 54;
    case HoldChoice::rightOption: return 61;
    case HoldChoice::fn: return 63;
  }
  return 54;
}

uint64_t deviceBits(HoldChoice choice) {
  switch (choice) {
    case HoldChoice::rightCommand: return 0x10;
    case HoldChoice::rightOption: return 0x40;
    case HoldChoice::fn: return 0x800000;
  }
  return 0x10;
}

HoldKey::HoldKey(std::unique_ptr<platform::KeyTap> tap, platform::MainQueue* queue)
    : tap_(std::move(tap)), queue_(queue) {}

HoldKey::~HoldKey() = default;

double HoldKey::cancelAfter() const { return choice_ == HoldChoice::rightCommand ? 0.4 : 0.25; }

void HoldKey::setChoice(HoldChoice choice) {
  choice_ = choice;
  if (!down_) return;
  // A hold with the old key ends as a normal stop, at once.
  down_ = false;
  // Called directly and from a copy, so the callback may replace itself. As down_ is already
  // false, letting go of the key later reports nothing.
  if (auto up = onUp) up();
}

bool HoldKey::permitted() const { return tap_ && tap_->permitted(); }

bool HoldKey::start() {
  // Without permission the answer is the present state; a tap that already runs is left alone.
  if (!permitted()) return running_;
  if (running_) return true;
  if (!tap_) return false;
  auto token = lifetime_.token();
  running_ = tap_->start([this, token](const KeyEvent& event) {
    if (token.lock()) handle(event);
  });
  return running_;
}

void HoldKey::queue(std::function<void()> HoldKey::*callback) {
  auto token = lifetime_.token();
  platform::MainQueue& q = queue_ ? *queue_ : platform::mainQueue();
  // The token is checked before the member is read, so a report still waiting when this object is
  // destroyed is dropped.
  q.post([this, token, callback] {
    if (!token.lock()) return;
    if (auto f = this->*callback) f();
  });
}

void HoldKey::handle(uint32_t type, const KeyEvent& event) {
  switch (type) {
    case platform::keyevent::leftMouseDown:
    case platform::keyevent::rightMouseDown:
    case platform::keyevent::otherMouseDown:
      // A click spoils the tap but leaves a hold in progress untouched.
      alone_ = false;
      return;

    case platform::keyevent::keyDown:
      alone_ = false;
      // The chord is set before asking and cleared by a true answer. Otherwise it stays, further
      // keys are not reported, and the release queues neither onUp nor onCancel.
      if (down_ && !chord_ && event.autorepeat == 0) {
        chord_ = true;
        if (auto chord = onChord)
          if (chord(event.keyCode == kEscape)) chord_ = false;
      }
      return;

    case platform::keyevent::flagsChanged: {
      const auto t = static_cast<int64_t>(event.timestamp);
      if (event.keyCode == keyCode(choice_)) {
        // The event does not say press or release, so the key's own bit does. Comparing it with
        // down_ drops repeats.
        const bool pressed = (event.flags & deviceBits(choice_)) != 0;
        if (pressed != down_) {
          down_ = pressed;
          if (pressed) {
            chord_ = false;
            downAt_ = t;
            queue(&HoldKey::onDown);
          } else if (!chord_) {
            // With fn, a release after 0.2 s is a cancel and one after exactly 0.25 s is an up.
            queue(seconds(t - downAt_) < cancelAfter() ? &HoldKey::onCancel : &HoldKey::onUp);
          }
        }
      }
      if (event.keyCode == kRightCommand) {
        const bool rc = (event.flags & kRightCommandBit) != 0;
        if (rc != asking_) {
          asking_ = rc;
          if (rc) {
            alone_ = (event.flags & kNotAlone) == 0;
            askAt_ = t;
          } else if (alone_ && t - askAt_ < kTapWithin) {
            queue(&HoldKey::onTap);
          }
        }
      } else {
        // Another modifier changing while right Command is held spoils the tap, even if it is
        // released first.
        alone_ = false;
      }
      return;
    }

    case platform::keyevent::tapDisabledByTimeout:
    case platform::keyevent::tapDisabledByUserInput:
      if (running_ && tap_) tap_->reenable();
      return;

    default:
      return;
  }
}

}  // namespace murmelo
