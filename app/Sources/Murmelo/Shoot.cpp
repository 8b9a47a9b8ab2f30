/*
 * Runs a list of timed steps on the main queue and turns what they find into pictures, a log and
 * an exit status. run() collects the steps and starts next(), which does one step, waits a second,
 * saves its picture if it has a name, and goes on to the following one. Verdicts and notes gather
 * in the one log behind lines(), which steps reach directly or through check(). After the last
 * step finish() writes that log and the two chimes, and the host ends the process with the status.
 * The log has no lock, so all of this belongs on the main thread.
 */
#include "Murmelo/Shoot.h"

#include <QBuffer>
#include <QByteArray>
#include <QPixmap>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Murmelo/AppModel.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Sound.h"
#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Platform/MainQueue.h"

namespace murmelo::Shoot {

std::string Host::program() { return platform::programPath().string(); }

// ---- the result log ------------------------------------------------------------------

std::vector<std::string>& lines() {
  // Built at the first call and kept until the process ends; callers get the log itself, not a
  // copy.
  static std::vector<std::string> log;
  return log;
}

void check(bool verdict, const std::string& text) { lines().push_back((verdict ? "ok: " : "FAIL: ") + text); }

// Looks at the start of each entry: "FAIL: x" counts, "music: FAIL" doesn't. An empty log gives 0.
int status(const std::vector<std::string>& log) {
  for (const auto& line : log)
    if (line.rfind("FAIL", 0) == 0) return 1;
  return 0;
}

// ---- texts ---------------------------------------------------------------------------

std::string seconds(double value) { return platform::format::shortestDecimal(value); }

std::string point(double x, double y) {
  std::string out = "(";
  out += seconds(x);
  out += ", ";
  out += seconds(y);
  out += ")";
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// Puts quotes around each item but doesn't escape quotes inside it; the text is for reading, not
// for parsing.
std::string quoted(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& item : items) q.push_back("\"" + item + "\"");
  return list(q);
}

std::string chimes() {
  std::vector<std::string> names;
  for (const auto& chime : Chime::played()) names.push_back(std::string("Murmelo.Chime.") + chime.rawValue());
  return list(names);
}

std::string numbers(const std::vector<std::vector<int>>& lists) {
  std::vector<std::string> outer;
  for (const auto& l : lists) {
    std::vector<std::string> inner;
    for (int n : l) inner.push_back(std::to_string(n));
    outer.push_back(list(inner));
  }
  return list(outer);
}

// ---- images --------------------------------------------------------------------------

std::optional<std::pair<int, int>> save(QWidget* view, const std::filesystem::path& file) {
  if (!view) return std::nullopt;
  // The whole widget at its backing store's pixel ratio.
  QPixmap pixmap = view->grab();
  if (pixmap.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  // Encoded in memory first, so a failed encoding leaves no half-written file. The line below is
  // printed all the same.
  if (buffer.open(QIODevice::WriteOnly) && pixmap.save(&buffer, "PNG") && !png.isEmpty())
    platform::writeAtomically(file, std::string_view(png.constData(), static_cast<size_t>(png.size())));
  // A pixmap counts in device pixels: a widget 400 wide on a screen of ratio 2 gives 800.
  const int w = pixmap.width(), h = pixmap.height();
  const std::string line = "shot " + file.filename().string() + " " + std::to_string(w) + "x" + std::to_string(h) + "\n";
  std::fputs(line.c_str(), stdout);
  // Sends the line out at once, even when standard output is a pipe.
  std::fflush(stdout);
  return std::make_pair(w, h);
}

// ---- the runner ----------------------------------------------------------------------

void next(std::shared_ptr<Runner> runner, size_t i) {
  if (i >= runner->steps.size()) {
    // Taken out of the runner before the call, so the end can't run twice. A moved-from function
    // has no defined content, hence the explicit null. finish() runs before exit() is entered, so
    // the files are written by then.
    if (auto exit = std::move(runner->exit)) {
      runner->exit = nullptr;
      exit(finish(runner->dir));
    }
    return;
  }
  // A model that still loads would make the takes and pictures lie: wait.
  if (runner->loading && runner->loading()) {
    // Tries the same step again, with no limit on the number of tries. The callback's copy of the
    // pointer keeps the runner alive.
    runner->queue->after(0.3, [runner, i] { next(runner, i); });
    return;
  }
  platform::runGuarded(runner->steps[i].setup, "a self-check step");
  // The second lets the window draw and lets shorter delays inside the step run out. Going on from
  // the queue also lets other events through between steps.
  runner->queue->after(1.0, [runner, i] {
    const Shot& step = runner->steps[i];
    if (!step.name.empty() && step.view) save(step.view(), runner->dir / (step.name + ".png"));
    next(runner, i + 1);
  });
}

int finish(const std::filesystem::path& dir) {
  platform::writeAtomically(dir / "sound-start.wav", Chime(Chime::start).wav(44100));
  platform::writeAtomically(dir / "sound-stop.wav", Chime(Chime::stop).wav(44100));
  std::string text;
  const auto& log = lines();
  // Line breaks go between the entries, with none after the last.
  for (size_t i = 0; i < log.size(); ++i) {
    if (i) text += "\n";
    text += log[i];
  }
  platform::writeAtomically(dir / "checks.txt", text);
  return status(log);
}

platform::MainQueue& Host::queue() { return platform::mainQueue(); }

void run(Host& host, const std::filesystem::path& dir) {
  std::error_code ec;
  // An error is ignored here; the folder may well exist already.
  std::filesystem::create_directories(dir, ec);

  auto runner = std::make_shared<Runner>();
  runner->dir = dir;
  runner->queue = &host.queue();
  addShots(host, runner->steps);
  // Shared by the key feed and the checks, so that both use the same synthetic clock.
  auto checks = std::make_shared<Checks>();
  const KeyFeed key = keyFeed(host, checks);
  addChecks(host, runner->steps, checks, key);
  // The steps run in the order they are added: pictures, then window and key checks, then takes.
  takeChecks(host, runner->steps, dir, key);
  AppModel& model = host.model();
  // Holds a reference, as the exit callback does, so the host and its model must live until the
  // process ends.
  runner->loading = [&model] { return model.engineState().kind == EngineState::loading; };
  runner->exit = [&host](int status) { host.exit(status); };

  if (QWidget* settings = host.settings()) {
    settings->show();
    settings->raise();
    settings->activateWindow();
  }
  model.start();
  // Comes after start(), so that a model already loading is noticed. If none is, the first step
  // runs inside this call and the rest from the queue.
  next(runner, 0);
}

}  // namespace murmelo::Shoot
