#pragma once

// The application delegate: owns the start-up of the tray program, wires the
// model, the hold key, the shortcuts and the engine to their reactions,
// shows and places the windows, follows URL commands and writes the event
// log. What it drives on screen or in the desktop goes through the small
// shell interfaces below, so the order of the start-up and every reaction can
// be tested with recording fakes; App+Qt.cpp holds the real ones.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Murmelo/App+Log.h"
#include "Murmelo/App+Menu.h"
#include "Murmelo/App+Url.h"
#include "Murmelo/AppModel.h"
#include "Murmelo/Modes.h"
#include "Murmelo/Updater.h"
#include "Platform/Defaults.h"
#include "Platform/MainQueue.h"

namespace murmelo {

namespace shell {

// Global hot keys: id 1 the start/stop shortcut, id 2 Escape while recording.
class HotKeys {
 public:
  virtual ~HotKeys() = default;
  // Replaces any earlier key of the id; whether the key is in force.
  virtual bool registerKey(unsigned id, unsigned code, unsigned modifiers, std::function<void()> handler) = 0;
  virtual void unregisterKey(unsigned id) = 0;
};

// The hold-to-talk key machine.
class HoldKey {
 public:
  struct Callbacks {
    std::function<void()> onDown, onUp, onCancel, onTap;
    std::function<bool(bool esc)> onChord;
  };
  virtual ~HoldKey() = default;
  virtual void setCallbacks(Callbacks callbacks) = 0;
  virtual HoldChoice choice() const = 0;
  // Releases a key that is down first.
  virtual void setChoice(HoldChoice choice) = 0;
  virtual bool start() = 0;
  virtual bool running() const = 0;
  virtual bool permitted() const = 0;
};

// A frame in screen coordinates (top-left origin, y down).
using Frame = applog::ScreenFrame;

// The three windows, the edit keys and the appearance.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual void darkAppearance() = 0;
  // Builds the settings and setup windows and the talk panel, none shown.
  // `setupDone` is called when the setup window's pages say they are done;
  // `panelMoved` with the panel's new origin on every move.
  virtual void make(std::function<void()> setupDone, std::function<void(double x, double y)> panelMoved) = 0;
  virtual void makeEditKeys() = 0;
  virtual void showSettings() = 0;  // raise and activate
  virtual void showSetup() = 0;
  virtual void hideSetup() = 0;
  virtual bool settingsVisible() const = 0;
  virtual bool setupVisible() const = 0;
  virtual bool panelVisible() const = 0;
  virtual void showPanel() = 0;  // in front, without taking the focus
  virtual void hidePanel() = 0;
  // Applies the frame saved under "talk window"; whether one was applied.
  virtual bool applySavedFrame() = 0;
  virtual std::optional<std::string> savedFrame() const = 0;
  virtual Frame panelFrame() const = 0;
  virtual std::vector<Frame> screens() const = 0;  // visible frames
  virtual std::optional<Frame> mainScreen() const = 0;
  virtual void movePanel(double x, double y) = 0;
};

// The status item and its menu.
class Tray {
 public:
  virtual ~Tray() = default;
  // `opening` runs each time the menu is about to show and returns its items;
  // `chose` runs with the item the user picked.
  virtual void make(std::function<std::vector<appmenu::Entry>()> opening,
                    std::function<void(const appmenu::Entry&)> chose) = 0;
  // Only the icon follows the model between openings: the items are made
  // as the menu opens, never while it is closed.
  virtual void setTint(appmenu::Tint tint) = 0;
  // A short message beside the tray, for what went wrong out of sight.
  virtual void say(const std::string& text) = 0;
};

// What the desktop says about devices and the program.
class Facts {
 public:
  virtual ~Facts() = default;
  virtual std::vector<Mic> mics() = 0;
  virtual std::string defaultMicName() = 0;
  virtual std::string version() = 0;
  virtual std::string tapKeyLabel(const TapKey& key) = 0;
  virtual bool inputMonitoring() = 0;
  // Why the last paste was only copied although it was sent for, when the
  // desktop's layer knows; empty otherwise.
  virtual std::string pasteWhy() { return {}; }
};

// Child programs (the ask command).
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the program without arguments or shell; `ended` gets its
  // termination status from any thread. The start error, or none.
  virtual std::optional<std::string> run(const std::string& path, std::function<void(int status)> ended) = 0;
};

// Audio files for file runs: the samples, or the error text. A file may be
// large, on a slow disk or a pipe with no writer yet, so it is never read on
// the main thread: `done` runs once, on any thread.
class AudioFiles {
 public:
  using Decoded = std::variant<std::vector<float>, std::string>;
  virtual ~AudioFiles() = default;
  virtual void decode(const std::string& path, std::function<void(Decoded)> done) = 0;
};

// The remote-dictation server and the window modes.
class Services {
 public:
  virtual ~Services() = default;
  // Creates the server with its log function; starts it when `start`.
  virtual void listener(std::function<void(const EventFields&)> log, bool start) = 0;
  virtual void film(const FilmRun& run) = 0;
  virtual void shoot(const std::string& folder) = 0;
  virtual bool updatesAvailable() { return false; }
  virtual void checkForUpdates() {}
  // A staged build: checks its signature against the running build's key
  // (none when it may replace the running build, else the refusal), installs
  // it in place of the running build (none when done), starts the installed build.
  virtual std::optional<BuildRefusal> verifyStaged(const std::filesystem::path&) {
    return BuildRefusal{BuildRefusal::Kind::notSigned, "no key to check it with"};
  }
  virtual std::optional<std::string> installStaged(const std::filesystem::path& staged,
                                                   const std::filesystem::path& running,
                                                   const std::filesystem::path& target) {
    (void)staged, (void)running, (void)target;
    return "nothing installs here";
  }
  virtual void relaunch(const std::filesystem::path&) {}
  virtual void quit() = 0;
};

struct Parts {
  ports::Engine& engine;
  ports::Catalogue& catalogue;
  ports::Permissions& permissions;
  HotKeys& keys;
  HoldKey& hold;
  Windows& windows;
  Tray& tray;
  Facts& facts;
  Launcher& launcher;
  AudioFiles& audio;
  Services& services;
};

}  // namespace shell

class AppDelegate {
 public:
  // What this run knows from outside: the command line, the role and the
  // working folder that relative file paths are read against.
  struct Run {
    std::vector<std::string> args;
    bool listen = false;                    // the "listen" default
    bool his = false;                       // serves others or has a Studio
    std::optional<std::string> studioUrl;   // the Studio's base URL
    std::optional<std::string> studioHost;  // its host, when it has one
    std::filesystem::path home;             // the data home (log.jsonl)
    std::filesystem::path speed;            // speed.json
    std::string cwd;
    // The staged build, the Applications folder and the running build's folder.
    std::filesystem::path staged;
    std::filesystem::path installation;
    std::filesystem::path runningBundle;
  };

  AppDelegate(AppModel& model, shell::Parts parts, platform::MainQueue& main, platform::Clock& clock,
              platform::Defaults& defaults, Run run);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();

  // ---- windows
  void placePanel();
  void showSettings(Page page);
  void showSetup();

  // ---- menu and icon
  std::vector<appmenu::Entry> menuItems() const;
  void choose(const appmenu::Entry& entry);
  void tint();

  // ---- phase, shortcuts, ask command
  void phase(Phase phase);
  bool registerTapKey(const TapKey& key);
  void askKey();
  void ask();

  // ---- URL commands and file runs
  // A message from a second start: "settings" or "url <URL>".
  void received(const std::string& message);
  void url(const std::string& text);
  void follow(const appurl::Components& components);
  void runFile(const std::string& path);
  // Starts the next waiting file run when the program is free for it.
  void runWaitingFiles();

  // ---- event log
  void log(const EventFields& fields);
  void logResult(const Result& result, std::optional<PasteOutcome> outcome);

  // ---- timers
  void watchSwitches();
  void installStaged();

  AppModel& model() { return model_; }
  const appurl::FileRuns& fileRuns() const { return files_; }
  const std::string& lastFile() const { return lastFile_; }

 private:
  void wire();
  void engine(const EngineState& state);
  void decoded(const std::string& path, shell::AudioFiles::Decoded decoded);
  void startFile(const std::string& name, std::vector<float> samples);
  void watchTick();
  void stagedTick();
  std::weak_ptr<void> weak() const { return lifetime_.token(); }

  AppModel& model_;
  shell::Parts parts_;
  platform::MainQueue& main_;
  platform::Clock& clock_;
  platform::Defaults& defaults_;
  Run run_;

  double loadedAt_ = 0;
  std::optional<double> loadSeconds_;
  appurl::FileRuns files_;
  platform::Defaults::Watch askWatch_;
  std::optional<std::string> askCommand_;
  bool askRead_ = false;
  std::string lastFile_;
  std::optional<std::string> failedBuild_;  // the staged build whose install failed
  // A running file's samples, decoded while a take had the program: they
  // start once it is free again.
  std::optional<std::pair<std::string, std::vector<float>>> decodedFile_;
  bool watching_ = false;
  platform::Lifetime lifetime_;
};

// Converts the model's phase to the menu's.
appmenu::Phase menuPhase(Phase phase);

}  // namespace murmelo
