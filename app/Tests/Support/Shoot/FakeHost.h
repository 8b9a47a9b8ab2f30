#pragma once

// The self-check's view of the program, over a real application model (with
// the model's fakes), a real hold-key machine and real Qt windows.

#include <sys/stat.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Murmelo/AppModel.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Shoot.h"
#include "Murmelo/Sound.h"
#include "Platform/MainQueue.h"
#include "Support/AppModel/Fakes.h"

namespace testing_support::shoot {

using namespace murmelo;

// Chimes that go through the real test-mode list.
class ListedChimes final : public ports::Chimes {
 public:
  ListedChimes() { Chime::test() = true; }
  void playStart() override { Chime(Chime::start).play(); }
  void playStop() override { Chime(Chime::stop).play(); }
  std::vector<float> unheard(std::vector<float> samples, std::optional<long long>) override { return samples; }
};

// A media pauser that acts on the check's player the way the desktop's bus
// would: it writes the player's commands into its log, pauses only a player
// that plays and plays again only what it paused. It logs music events.
class PlayerMusic final : public ports::Music {
 public:
  void pause() override {
    if (!log || playerState() != "ready, playing") {
      report("left alone");
      return;
    }
    append("pause");
    paused = true;
    report("paused");
  }
  void resume() override {
    if (!paused) return;
    paused = false;
    append("play");
    report("resumed");
  }
  void setOnLog(std::function<void(EventFields)> f) override { onLog = std::move(f); }

  std::optional<std::filesystem::path> log;  // set while a player runs
  bool paused = false;
  std::function<void(EventFields)> onLog;

 private:
  std::string playerState() const {
    std::ifstream in(*log);
    std::string first;
    std::getline(in, first);
    return first;
  }
  void append(const std::string& line) {
    std::ofstream out(*log, std::ios::app);
    out << line << "\n";
  }
  void report(const std::string& state) {
    if (onLog) onLog({{"event", "music"}, {"state", state}});
  }
};

class FakeHost final : public Shoot::Host {
 public:
  FakeHost(AppModel& model, HoldKey& hold, platform::MainQueue& queue) : model_(model), hold_(hold), queue_(queue) {}

  AppModel& model() override { return model_; }
  HoldKey& hold() override { return hold_; }
  QWidget* settings() override { return settingsWindow.get(); }
  QWidget* setup() override { return setupWindow.get(); }
  QWidget* panel() override { return panelWindow.get(); }
  void placePanel() override {
    ++placed;
    if (saved && panelWindow) panelWindow->move(*saved);
  }
  void movePanel(QPoint origin) override {
    if (panelWindow) panelWindow->move(origin);
    saved = origin;
  }
  std::optional<QPoint> savedPanelOrigin() override { return saved; }
  std::unique_ptr<QWidget> talkPanel() override {
    auto w = std::make_unique<QWidget>();
    w->resize(260, 64);
    if (saved) w->move(*saved);
    return w;
  }
  bool registerTapKey(const TapKey& key) override {
    registered.push_back(key);
    return true;
  }
  void onlyMusicOf(std::optional<int32_t> pid) override {
    only.push_back(pid);
    music->paused = false;
    music->log.reset();
    if (!pid) return;
    // The player puts a new log in place right after it starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::stat(playerLog.c_str(), &st) == 0 && st.st_ino != lastLog_) {
        lastLog_ = st.st_ino;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    music->log = playerLog;
  }
  bool pasteTrusted() override { return false; }
  std::string program() override { return playerProgram; }
  void exit(int status) override { exits.push_back(status); }
  platform::MainQueue& queue() override { return queue_; }

  std::unique_ptr<QWidget> settingsWindow, setupWindow, panelWindow;
  std::optional<QPoint> saved;
  int placed = 0;
  std::vector<TapKey> registered;
  std::vector<std::optional<int32_t>> only;
  std::vector<int> exits;
  std::string playerProgram;
  std::filesystem::path playerLog;
  PlayerMusic* music = nullptr;

 private:
  AppModel& model_;
  HoldKey& hold_;
  platform::MainQueue& queue_;
  ino_t lastLog_ = 0;
};

}  // namespace testing_support::shoot
