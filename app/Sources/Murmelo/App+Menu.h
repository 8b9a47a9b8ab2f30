#pragma once

// The status menu as a plain list of items, made afresh from the model each
// time the menu opens, and the status icon's tint. The tray code turns the
// list into QMenu actions; everything it shows is decided here.

#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Values.h"

namespace murmelo::appmenu {

// The application model's phases, as far as the menu and the icon care.
enum class Phase { idle, recording, working, pasted, failed };

struct Entry {
  enum Kind { item, separator } kind = item;
  enum Action { none, toggle, open, pickMic, pickModel, checkForUpdates, setupAgain, quit };
  std::string title;
  Action action = none;
  std::string key;          // key equivalent, "" for none (" " for Space)
  unsigned modifiers = 0;   // shortcut modifier bits (0x1000 control, 0x800 option, 0x200 shift, 0x100 command)
  std::optional<std::string> object;  // represented object: page, mic UID or model identifier
  bool checked = false;
  bool enabled = true;
  std::string image;        // symbol name: "mic", "waveform" or ""
  bool hasSubmenu = false;
  std::vector<Entry> submenu;

  static Entry separatorEntry() {
    Entry e;
    e.kind = separator;
    return e;
  }
  bool operator==(const Entry&) const = default;
};

struct ModelLine {
  std::string id;           // identifier
  std::string name;         // display name ("Cohere Transcribe", "Whisper Turbo")
  bool onThisMac = false;   // its folder holds "config.json"
};

struct Facts {
  Phase phase = Phase::idle;
  TapKey tapKey;
  std::string page = "History";         // the model's current page
  std::optional<std::string> micUID;    // the chosen device, none for the system default
  std::vector<Mic> mics;                // connected devices in their order
  std::string defaultMicName;
  bool studio = false;
  std::vector<ModelLine> offered;       // the offered models in their order
  std::string current;                  // the current model's identifier
  std::string status;                   // the model's status line
  bool updatesAvailable = false;
  std::string version;                  // "" when the bundle has none
};

std::vector<Entry> build(const Facts& facts);

// The shortcut's key text as a menu key equivalent: lower case, "Space" as " ".
std::string keyEquivalent(const std::string& key);

// The status icon's colour.
enum class Tint { none, red, blue, green, orange, yellow };
Tint tint(Phase phase, EngineState::Kind engine);
// The platform colour of a tint as 0xRRGGBB; 0 for none.
unsigned tintRgb(Tint tint);

}  // namespace murmelo::appmenu
