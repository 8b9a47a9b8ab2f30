#pragma once

// The on-screen texts worded for this desktop, all in one place: where the
// program's usual wording would name keys, places or hardware that do not
// exist here, a person reads what is true on a Linux desktop. Stored values,
// log fields, wire texts and command-line output never come from here: they
// keep the program's own words ("Right ⌘", "⌃⌥Space", "on this Mac").

#include <string>
#include <vector>

#include "Values.h"

namespace murmelo::texts {

// ---- keys, as Linux desktops name them ---------------------------------------------

// The hold keys: right Super, right Alt, and right Ctrl standing in for fn.
inline const char* holdKey(HoldChoice c) {
  switch (c) {
    case HoldChoice::rightCommand: return "Right Super";
    case HoldChoice::rightOption: return "Right Alt";
    case HoldChoice::fn: return "Right Ctrl";
  }
  return "";
}

// A key's own text as shown: the named keys spelled out, the rest as stored.
inline std::string keyName(const std::string& key) {
  if (key == "\u21a9") return "Enter";
  if (key == "\u21e5") return "Tab";
  if (key == "\u232b") return "Backspace";
  if (key == "esc") return "Esc";
  return key;
}

// A shortcut's keys in the order desktops write them: Ctrl, Alt, Shift,
// Super, then the key ({"Ctrl", "Alt", "Space"}).
inline std::vector<std::string> shortcutKeys(const TapKey& key) {
  std::vector<std::string> out;
  if (key.modifiers & 0x1000) out.emplace_back("Ctrl");
  if (key.modifiers & 0x800) out.emplace_back("Alt");
  if (key.modifiers & 0x200) out.emplace_back("Shift");
  if (key.modifiers & 0x100) out.emplace_back("Super");
  out.push_back(keyName(key.key));
  return out;
}

// "Ctrl+Alt+Space", as desktop shortcut settings write it.
inline std::string shortcut(const TapKey& key) {
  std::string out;
  for (const auto& k : shortcutKeys(key)) out += (out.empty() ? "" : "+") + k;
  return out;
}

// The Keys page's reset button: "Back to Ctrl+Alt+Space".
inline std::string resetShortcutTip() { return "Back to " + shortcut(TapKey{}); }

// The paste key is Ctrl+V here.
inline constexpr const char* copiedNote = "Copied; Ctrl+V pastes it again.";
// The history row's chip names the copy key of this desktop.
inline constexpr const char* copyChip = "Copy Ctrl+C";
// The vocabulary entry's replace key: Ctrl+Return.
inline constexpr const char* replaceKeys = "Ctrl\u23ce";

// ---- places ------------------------------------------------------------------------

// The microphone menu's and the input picker's first entry.
inline std::string systemDefault(const std::string& deviceName) { return "System default (" + deviceName + ")"; }

// The program lives in the system tray, not a menu bar.
inline constexpr const char* waitsInTray = "Voxaro waits quietly in your system tray";
inline std::string livesInTray(HoldChoice hold, const TapKey& tap) {
  return std::string("Voxaro lives in your system tray: hold ") + holdKey(hold) + " or tap " + shortcut(tap) +
         " in any app.";
}

// Wayland desktops whose portal gives no global keys (GNOME 43): a shortcut
// of the desktop's own runs the program's toggle command; the hold key
// cannot be had; without a tray, the command is the way to start a take.
inline std::string noGlobalKeysHowTo(bool gnome, bool tray, const std::string& command) {
  std::string s = "This desktop gives Voxaro no keys of its own. To start and stop a take with a key, add a shortcut in ";
  s += gnome ? "Settings → Keyboard → Custom Shortcuts" : "your desktop's keyboard shortcut settings";
  s += " with the command: " + command + ". The hold key cannot work here.";
  s += tray ? " Or start a take from the system tray." : " Until then, run that command to start a take, and again to stop it.";
  return s;
}
// KDE binds the hold shortcut without a key.
inline constexpr const char* holdKeyInDesktopSettings =
    "The hold key has no key yet: give \"Hold to talk\" one in your desktop's shortcut settings, and it shows here.";
// Before the desktop's own question whether the program may type (GNOME's
// "Remote desktop" dialog shares nothing typed without its tick).
inline constexpr const char* remoteDesktopAsk =
    "To paste your words, the desktop asks whether Voxaro may use the keyboard: allow it (on GNOME, tick "
    "\"Allow remote interaction\", then Share).";
inline constexpr const char* typingRefusedNote =
    "The desktop did not let Voxaro type, so your words wait on the clipboard. Click Allow and, when the desktop "
    "asks, allow the keyboard (on GNOME, tick \"Allow remote interaction\", then Share).";

// Where the words stay: this computer.
inline constexpr const char* keepsEveryWord =
    "Voxaro listens only while you hold its key, and keeps every word on this computer.";
// "Written in 0.21s, on this computer"; `seconds` is formatted by the caller.
inline std::string writtenHere(const std::string& seconds) { return "Written in " + seconds + "s, on this computer"; }

// ---- hardware and system pieces ----------------------------------------------------

// The models run on this computer's processor, not on a GPU framework.
inline constexpr const char* welcomeBody =
    "Hold a key, speak, and your words land at your cursor. 100% local on this computer's processor.";
inline constexpr const char* modelsFootnote =
    "Every model runs 100% locally on this computer's processor and is SHA-256 verified before loading. Zero audio "
    "leaves this computer.";
// ---- what the desktop asks before Voxaro may paste ---------------------------------

// X11 and the wlroots virtual keyboard ask nothing; GNOME and KDE on Wayland
// ask once for the remote-control consent (their RemoteDesktop portal); a
// desktop with neither lets no program type for another. Set once at start-up.
enum class PasteConsent { none, remoteControl, unavailable };
inline PasteConsent& pasteConsent() {
  static PasteConsent consent = PasteConsent::none;
  return consent;
}

// The paste permission's name, as the desktop's own question calls it.
inline const char* pasteName() { return pasteConsent() == PasteConsent::remoteControl ? "Remote control" : "Pasting"; }

// The permissions page's heading: what there is to allow on this desktop.
inline const char* permissionsHeading(bool micAllowed) {
  if (pasteConsent() == PasteConsent::remoteControl) return micAllowed ? "Allow remote control" : "Allow two permissions";
  return micAllowed ? "Nothing to allow here" : "Allow the microphone";
}

// The paste row's detail, allowed or not.
inline const char* pasteDetail(bool allowed) {
  if (allowed) return "To paste your words, and know when you hold the key.";
  switch (pasteConsent()) {
    case PasteConsent::remoteControl:
      return "To paste your words. Your desktop asks once whether Voxaro may send the paste keys.";
    case PasteConsent::unavailable: return "This desktop lets no program type into another.";
    case PasteConsent::none: break;
  }
  return "To paste your words and read hold keys.";
}

inline std::string clipboardOnly() {
  if (pasteConsent() == PasteConsent::unavailable)
    return "This desktop lets no program paste for another: your words wait on your clipboard, press Ctrl+V.";
  return std::string("Without ") + (pasteConsent() == PasteConsent::remoteControl ? "remote control" : "pasting") +
         ", words wait on your clipboard: press Ctrl+V to paste.";
}

// The settings' banner while a permission is off.
inline std::string permissionsOff(bool mic, bool paste) {
  const std::string name = pasteName();
  if (mic && !paste) return name + " is off: your words wait on the clipboard, and holding the key does nothing.";
  if (!mic && paste) return "Microphone is off: Voxaro can't hear you.";
  if (!mic && !paste) return "Microphone and " + name + " are off: Voxaro can't hear you or paste.";
  return "";
}

// A login item never waits for approval here; should one, the desktop's own place is named.
inline constexpr const char* loginApproval = "Enable Voxaro in your desktop's startup applications";

// ---- a first start without a voice model -------------------------------------------

// The try-it box's placeholder while no model is here: a typed word still
// finishes the setup.
inline constexpr const char* typeToFinish = "No voice model yet: type any word here to finish the setup.";
// The model's server could not be reached: no network, or none that reaches it.
inline constexpr const char* modelUnreachable = "The voice model didn't download: no connection.";
// What to do about a model that did not download.
inline std::string modelByHand(const std::string& folder, const std::string& id) {
  return "Or make it on a computer that is online with voxaro --download " + id + ", and put its folder at\n" + folder;
}
inline constexpr const char* tryAgain = "Try again";

}  // namespace murmelo::texts
