/*
 * Decides what the status menu shows and which colour the status icon has, from plain values and
 * with no toolkit calls. build lays out the whole list from one Facts: the talk entry, pages,
 * microphones, models, then version and quit. It keeps no state between calls, so a change shows
 * only when build runs again. tint picks a colour name from phase and engine, and tintRgb turns
 * that into a number.
 */
#include "App+Menu.h"

#include <algorithm>
#include <cctype>

#include "Texts.h"

namespace murmelo::appmenu {

std::string keyEquivalent(const std::string& key) {
  if (key == "Space") return " ";
  std::string out = key;
  // Key texts are ASCII letters, digits and symbols; other bytes stay as they are.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  return out;
}

namespace {
Entry make(std::string title, Entry::Action action, std::string key = {}) {
  Entry e;
  e.title = std::move(title);
  e.action = action;
  e.key = std::move(key);
  return e;
}

// A menu item is one short line: a status that carries an error keeps only
// what failed and names the page that shows the whole text.
constexpr size_t kMenuLine = 56;  // characters

size_t characters(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// Limits count characters, not bytes. "Load failed: disk full" becomes "Load failed — details in
// Settings, Engine". A status without such a short head stays as it is up to 56 characters and is
// cut with an ellipsis beyond that.
std::string menuLine(const std::string& status) {
  if (auto colon = status.find(": "); colon != std::string::npos && characters(status.substr(0, colon)) <= kMenuLine)
    return status.substr(0, colon) + " \u2014 details in Settings, Engine";
  if (characters(status) <= kMenuLine) return status;
  size_t kept = 0, at = 0;
  // The loop stops on the first byte of character 57, so a character of several bytes is not
  // split.
  for (; at < status.size(); ++at)
    if ((static_cast<unsigned char>(status[at]) & 0xC0) != 0x80 && kept++ == kMenuLine) break;
  return status.substr(0, at) + "\u2026";
}
}  // namespace

std::vector<Entry> build(const Facts& f) {
  std::vector<Entry> out;

  Entry start = make(f.phase == Phase::recording ? "Stop talking" : "Start talking", Entry::toggle,
                     keyEquivalent(f.tapKey.key));
  // Only the four known modifier bits pass and any others are dropped. 0x1A00 stays as control,
  // option and shift.
  start.modifiers = f.tapKey.modifiers & (0x1000u | 0x800u | 0x200u | 0x100u);
  out.push_back(start);

  Entry history = make("History\u2026", Entry::open);
  history.object = "History";
  out.push_back(history);
  Entry settings = make("Settings\u2026", Entry::open, ",");
  settings.object = f.page;
  out.push_back(settings);
  out.push_back(Entry::separatorEntry());

  // Microphone: the chosen device only counts when it is connected.
  std::optional<Mic> chosen;
  // A saved device that is not connected leaves chosen empty, so the title and the tick both fall
  // back to the system default.
  if (f.micUID)
    for (const auto& m : f.mics)
      if (m.uid == *f.micUID) {
        chosen = m;
        break;
      }
  Entry mic = make(chosen ? chosen->name : f.defaultMicName, Entry::none);
  mic.image = "mic";
  mic.hasSubmenu = true;
  Entry byDefault = make(texts::systemDefault(f.defaultMicName), Entry::pickMic);
  byDefault.checked = !chosen;
  mic.submenu.push_back(byDefault);
  for (const auto& m : f.mics) {
    Entry e = make(m.name, Entry::pickMic);
    e.object = m.uid;
    e.checked = chosen && chosen->uid == m.uid;
    mic.submenu.push_back(e);
  }
  out.push_back(mic);

  // Model.
  Entry model;
  model.image = "waveform";
  if (f.studio) {
    model.title = f.status;
    model.enabled = false;
  } else {
    bool currentHere = false;
    std::string currentName;
    model.hasSubmenu = true;
    for (const auto& line : f.offered) {
      if (!line.onThisMac) continue;
      Entry e = make(line.name, Entry::pickModel);
      e.object = line.id;
      e.checked = line.id == f.current;
      if (e.checked) {
        currentHere = true;
        currentName = line.name;
      }
      model.submenu.push_back(e);
    }
    // A current model that is not on this Mac is not listed, so nothing is ticked and the title
    // shows the status instead.
    model.title = currentHere ? currentName : menuLine(f.status);
  }
  out.push_back(model);
  out.push_back(Entry::separatorEntry());

  if (f.updatesAvailable) out.push_back(make("Check for Updates\u2026", Entry::checkForUpdates));
  Entry version = make("Version " + f.version, Entry::none);
  version.enabled = false;
  out.push_back(version);
  out.push_back(make("Set up again\u2026", Entry::setupAgain));
  out.push_back(make("Quit Voxaro", Entry::quit, "q"));
  return out;
}

// The phase wins over the engine: recording is red even when the engine has failed. Only idle goes
// on to the second switch.
Tint tint(Phase phase, EngineState::Kind engine) {
  switch (phase) {
    case Phase::recording: return Tint::red;
    case Phase::working: return Tint::blue;
    case Phase::pasted: return Tint::green;
    case Phase::failed: return Tint::orange;
    case Phase::idle: break;
  }
  switch (engine) {
    case EngineState::ready: return Tint::none;
    case EngineState::failed: return Tint::orange;
    case EngineState::loading: return Tint::yellow;
  }
  return Tint::none;
}

unsigned tintRgb(Tint t) {
  // The system colours of the dark appearance.
  switch (t) {
    // 0 is also the number for black, so a caller has to test for Tint::none before drawing with
    // it.
    case Tint::none: return 0;
    case Tint::red: return 0xFF453A;
    case Tint::blue: return 0x0A84FF;
    case Tint::green: return 0x32D74B;
    case Tint::orange: return 0xFF9F0A;
    case Tint::yellow: return 0xFFD60A;
  }
  return 0;
}

}  // namespace murmelo::appmenu
