#pragma once

// The self-check ("--shoot" <directory>): one step a second on the main
// queue, it photographs every page of the settings and setup windows and
// the talk window in each phase, then runs scripted checks of the talk
// window, the paste, the hold key and real takes through the model. Each
// verdict is an "ok: …" or "FAIL: …" line; at the end the chimes go out as
// WAV files, the lines as "checks.txt", and the process exits with 1 when a
// line begins with "FAIL", else 0.
//
// The mode reaches the program through the small Host interface below, so
// the shell hands itself over with a thin adapter and tests with a fake.

#include <QPoint>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Values.h"

class QWidget;

namespace platform {
class MainQueue;
}

namespace murmelo {

class AppModel;
class HoldKey;
enum class Phase;

namespace Shoot {

// What the self-check needs of the running program. Main thread only.
class Host {
 public:
  virtual ~Host() = default;
  virtual AppModel& model() = 0;
  // The hold-to-talk machine itself; the check feeds its events by hand.
  virtual HoldKey& hold() = 0;
  virtual QWidget* settings() = 0;  // the settings window
  virtual QWidget* setup() = 0;     // the setup window
  virtual QWidget* panel() = 0;     // the talk panel (its TalkHost)
  // Puts the panel where it was saved when that lies on a screen, else at
  // the foot of the main screen.
  virtual void placePanel() = 0;
  // Moves the panel and saves its frame at once.
  virtual void movePanel(QPoint origin) = 0;
  // The origin of the frame saved for the talk window, as a new window of
  // that name would read it; none when nothing readable is saved.
  virtual std::optional<QPoint> savedPanelOrigin() = 0;
  // A talk panel built for the model as at launch (frame read from and saved
  // under the talk window's name), not shown.
  virtual std::unique_ptr<QWidget> talkPanel() = 0;
  // Registers the start/stop shortcut; whether it is in force.
  virtual bool registerTapKey(const TapKey& key) = 0;
  // The one process the media pauser may pause (test mode); none for any.
  virtual void onlyMusicOf(std::optional<int32_t> pid) = 0;
  // Whether synthetic paste keys may be sent here.
  virtual bool pasteTrusted() = 0;
  // This program's executable (the test player is it, run with "--play").
  virtual std::string program();
  // Ends the process with the status.
  virtual void exit(int status) = 0;
  // Where every step and delayed action runs: the program's main queue.
  virtual platform::MainQueue& queue();
};

// ---- the result log -------------------------------------------------------------

// The process-wide result log, in order. Main thread.
std::vector<std::string>& lines();
// Appends "ok: <text>" or "FAIL: <text>".
void check(bool verdict, const std::string& text);
// 1 when a line begins with "FAIL", else 0.
int status(const std::vector<std::string>& lines);

// ---- texts -------------------------------------------------------------------------

// "1.0", "1.0021": the shortest exact decimal with a digit after the point.
std::string seconds(double value);
// "(1020.0, 29.0)".
std::string point(double x, double y);
// "[a, b]", the items as given.
std::string list(const std::vector<std::string>& items);
// "[\"a\", \"b\"]".
std::string quoted(const std::vector<std::string>& items);
// "[Murmelo.Chime.start, Murmelo.Chime.stop]": the chimes noted in test mode.
std::string chimes();
// "[[5, 1, 4, 2], [3, 2, 1, 1]]".
std::string numbers(const std::vector<std::vector<int>>& lists);

// ---- images ------------------------------------------------------------------------

// Renders the widget at its backing store's scale into a PNG file and
// prints "shot <file name> <w>x<h>" on standard output. Nothing (no file, no
// line) when the widget cannot be rendered; the line also when the file
// cannot be written. The pixel size, when rendered.
std::optional<std::pair<int, int>> save(QWidget* view, const std::filesystem::path& file);

// ---- the steps -----------------------------------------------------------------------

struct Shot {
  std::string name;                   // not empty: the image "<name>.png" is written
  std::function<void()> setup;        // run when the step starts
  std::function<QWidget*()> view;     // what to photograph, one second later
};

// The hold key's reports, counted by the hold-key checks.
struct Count {
  int down = 0, up = 0, cancel = 0, tap = 0;
  std::vector<int> all() const { return {down, up, cancel, tap}; }
};

// Feeds one modifier change to the hold key after advancing the synthetic
// clock: the key, down or up, another key held at the same time, seconds.
using KeyFeed = std::function<void(HoldChoice key, bool down, std::optional<HoldChoice> other, double advance)>;

// The shared state of the window, paste and hold-key checks.
struct Checks {
  std::shared_ptr<Count> count = std::make_shared<Count>();
  std::vector<std::vector<int>> snapshots;
  double clock = 1.0;
  std::optional<PasteOutcome> pasted;
};

// The 22 shots.
void addShots(Host& host, std::vector<Shot>& steps);
// The 7 window, paste and hold-key steps; `checks` lives as long as the steps.
void addChecks(Host& host, std::vector<Shot>& steps, std::shared_ptr<Checks> checks, KeyFeed key);
// The check's test player log: "murmelo-check-player.txt" in this user's
// private temporary folder.
std::filesystem::path playerLog();
// The 20 take steps.
void takeChecks(Host& host, std::vector<Shot>& steps, const std::filesystem::path& dir, KeyFeed key);
// The key feed of the checks: advances `checks->clock` and hands the event
// to the host's hold key.
KeyFeed keyFeed(Host& host, std::shared_ptr<Checks> checks);
// One ⌘C key-down to the hold key (the clock stays).
void letter(HoldKey& hold);

// The talk-window checks: three drag probes and two position verdicts.
void checkDrag(Host& host);

// ---- the runner ----------------------------------------------------------------------

struct Runner {
  std::vector<Shot> steps;
  std::filesystem::path dir;
  platform::MainQueue* queue = nullptr;
  // While it answers true the next step waits, polling every 0.3 s.
  std::function<bool()> loading;
  // Writes the chimes and "checks.txt", then ends with the status.
  std::function<void(int status)> exit;
};

// Runs step `i` and, one second apart, the ones after it; then finishes.
void next(std::shared_ptr<Runner> runner, size_t i);
// The closing files: "sound-start.wav", "sound-stop.wav", "checks.txt".
// Errors are ignored. Returns the exit status.
int finish(const std::filesystem::path& dir);

// Starts the self-check into `dir` and returns at once; it ends the process
// through the host when the last step is done.
void run(Host& host, const std::filesystem::path& dir);

}  // namespace Shoot
}  // namespace murmelo
