#pragma once

// The keys of dictation: the hold-to-talk machine, the global shortcuts, the
// start/stop shortcut's value and the paster. Events and keys are in the
// program's key space (Platform/X11KeyTap.h); the X11 layer translates.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Values.h"
#include "Platform/MainQueue.h"
#include "Platform/X11HotKeys.h"
#include "Platform/X11KeyTap.h"
#include "Platform/X11Paste.h"

namespace murmelo {

using KeyEvent = platform::KeyEvent;

// ---- HoldChoice --------------------------------------------------------------

// The virtual key code of the choice's key: 54, 61, 63.
int64_t keyCode(HoldChoice choice);
// The flag bits that tell the key from its twin: 0x10, 0x40, 0x800000.
uint64_t deviceBits(HoldChoice choice);

// ---- HoldKey -------------------------------------------------------------------

// Turns the desktop's key and mouse events into five reports: the hold key
// went down, came up after a real hold, came up too soon, another key came
// while it was held, and right Command was tapped alone. Main thread only.
// onDown, onUp, onCancel and onTap run as main-queue work after handle()
// returns (each reads its callback when it runs); onChord runs inside
// handle(), since its answer decides the chord.
class HoldKey {
 public:
  // `tap` may be empty (the self-check feeds handle() itself); `queue`
  // defaults to the program's main queue.
  explicit HoldKey(std::unique_ptr<platform::KeyTap> tap = nullptr, platform::MainQueue* queue = nullptr);
  ~HoldKey();
  HoldKey(const HoldKey&) = delete;
  HoldKey& operator=(const HoldKey&) = delete;

  std::function<void()> onDown;
  std::function<void()> onUp;
  std::function<void()> onCancel;
  // The argument: the key was Escape. The answer: the key was taken, and the
  // hold goes on as if it had not come.
  std::function<bool(bool escape)> onChord;
  std::function<void()> onTap;

  HoldChoice choice() const { return choice_; }
  // Also when unchanged: a hold in progress ends at once with onUp.
  void setChoice(HoldChoice choice);
  // 0.4 s for right Command, else 0.25 s: a shorter hold is a cancel.
  double cancelAfter() const;

  // Starts listening when the session allows it; whether a tap runs now.
  bool start();
  bool running() const { return running_; }
  // Whether this session lets the program listen to every key.
  bool permitted() const;

  void handle(const KeyEvent& event) { handle(event.type, event); }
  void handle(uint32_t type, const KeyEvent& event);

 private:
  void queue(std::function<void()> HoldKey::*callback);

  std::unique_ptr<platform::KeyTap> tap_;
  platform::MainQueue* queue_;
  platform::Lifetime lifetime_;
  bool running_ = false;
  bool down_ = false;
  bool chord_ = false;
  int64_t downAt_ = 0;  // ns of the hold key's last press
  bool asking_ = false;
  bool alone_ = false;
  int64_t askAt_ = 0;   // ns of right Command's last press
  HoldChoice choice_ = HoldChoice::rightCommand;
};

// ---- TapKey ----------------------------------------------------------------------

// One symbol per modifier ("⌃", "⌥", "⇧", "⌘", in that order), then the key.
std::vector<std::string> symbols(const TapKey& key);
// The symbols run together: "⌃⌥Space" for the default.
std::string label(const TapKey& key);
// The shown name of a key code that has one: 49 "Space", 36 "↩", 48 "⇥",
// 51 "⌫", 53 "esc".
std::optional<std::string> keyName(int64_t code);
// The shortcut a key press makes (platform::x11KeyPress gives the press of
// a toolkit key event): the modifier bits of its Control, Option, Shift and
// Command flags, its code, and its name, else its characters in upper case,
// else "?".
TapKey tapKey(const platform::PressedKey& press);
// {"code":…,"key":…,"modifiers":…}, keys sorted.
std::string toJson(const TapKey& key);
// All three keys required and of their type (integers that fit 32 bits, a
// text); other keys are ignored. None when it does not decode.
std::optional<TapKey> tapKeyFromJson(const std::string& json);

// ---- HotKeys -------------------------------------------------------------------

// Global shortcuts by a small id. Main thread only; handlers run there.
class HotKeys {
 public:
  explicit HotKeys(std::unique_ptr<platform::HotKeyGrabber> grabber);
  ~HotKeys();
  HotKeys(const HotKeys&) = delete;
  HotKeys& operator=(const HotKeys&) = delete;

  // Replaces the id's earlier key (released first, so a failure leaves the id
  // without any); whether the new one is in force. Key codes and modifiers
  // outside 0 … 4 294 967 295 are refused.
  bool registerKey(uint32_t id, int64_t code, int64_t modifiers, std::function<void()> handler);
  // Removes the id's key and handler; nothing when it has none.
  void unregisterKey(uint32_t id);
  bool registered(uint32_t id) const { return handlers_.count(id) != 0; }

 private:
  void pressed(uint32_t id);

  std::unique_ptr<platform::HotKeyGrabber> grabber_;
  std::map<uint32_t, std::function<void()>> handlers_;
  platform::Lifetime lifetime_;
};

// ---- Paster ----------------------------------------------------------------------

namespace Paster {

// The program's test mode, fixed for the run on first use: the environment
// holds "MURMELO_MIC" (even empty) or the command line holds "--shoot".
bool test();
// The rule itself, for a given environment and command line.
bool testMode(bool micVariablePresent, const std::vector<std::string>& args);

// The desktop's clipboard and keystrokes; set once at start-up. Without one
// nothing is copied and nothing is permitted.
void use(platform::PasteBackend* backend);

// Whether the program may type the paste keystroke into other applications.
bool permitted();
// Asks the user for that, where the desktop asks at all.
void ask();
// Puts the text on the clipboard and, when `sending`, types Control+V (in
// test mode to the program's own focused widget). Pasted only when the
// keystroke went out; the text stays on the clipboard either way. Never
// sent to the desktop (outside test mode) while one of the program's own
// windows has the focus: a text field of ours then gets it directly, else
// it is only copied.
PasteOutcome paste(const std::string& text, bool sending);
// Why the last paste was only copied although it was sending; empty when it
// was pasted, not sending, or the desktop's layer could not tell.
std::string why();

}  // namespace Paster

}  // namespace murmelo
