/*
 * Answers the shell's service calls with the real components: a Listener for remote dictation,
 * Film and Shoot for the two special runs, the Updater and the staged-build functions for updates,
 * and QCoreApplication for quitting. It holds references to the model, talk view, windows and main
 * queue, so these must outlive it. The public fields are filled in after construction, and shoot()
 * needs delegate, hold and music set, because its host reaches the program through them. ShootHost
 * keeps no state beyond a reference back to this object.
 */
#pragma once

// The shell's services on the real program: the remote-dictation server,
// the film, the self-check and quitting, wired to the components.

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "Murmelo/App+Adapters.h"
#include "Murmelo/App+Qt.h"
#include "Murmelo/App.h"
#include "Murmelo/AppModel.h"
#include "Murmelo/Film.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Listener.h"
#include "Murmelo/Recorder.h"
#include "Murmelo/Shoot.h"
#include "Murmelo/Sound.h"
#include "Murmelo/Updater.h"
#include "Murmelo/Wave+Talk.h"
#include "Platform/MainQueue.h"
#include "Speech/AudioFile.h"

namespace murmelo {

// The remote-dictation server, the film and quitting, on the real program.
class DesktopServices final : public shell::Services {
 public:
  DesktopServices(AppModel& model, AppTalk& talk, QtWindows& windows, platform::MainQueue& main)
      : model_(model), talk_(talk), windows_(windows), main_(main) {}

  // The listener is built even when `start` is false; it then just isn't started. A second call
  // replaces the earlier listener.
  void listener(std::function<void(const EventFields&)> log, bool start) override {
    Listener::Options options;
    options.tailscaleAddress = [] { return Listener::tailscaleAddress(); };
    options.decode = Listener::fileDecoder();
    // The server shares the model's one connection to the history.
    listener_ = std::make_unique<Listener>(adapters::listenerHost(model_, &model_.history()), std::move(log),
                                           std::move(options));
    if (start) listener_->start();
  }

  void film(const FilmRun& run) override {
    Film::Setup s;
    s.request = {run.audio, run.folder, run.writing, run.failed};
    s.model = &talk_;
    s.panel = windows_.panel();
    // getenv gives null when the variable is unset, so Film::scale has to take a null pointer.
    s.scale = Film::scale(std::getenv("FILM_SCALE"));
    s.queue = &main_;
    // A file that can't be read becomes an empty optional here, so the std::exception loadAudio
    // throws doesn't pass into the film code.
    s.decode = [](const std::filesystem::path& p) -> std::optional<std::vector<float>> {
      try {
        return speech::loadAudio(p);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    // Each call makes a fresh analyzer. The shared_ptr lets the returned function be copied while
    // all its copies go on using that one analyzer and whatever it keeps between calls.
    s.analyzer = [] {
      auto analyzer = std::make_shared<SpectrumAnalyzer>();
      return [analyzer](const float* x, size_t n) { return analyzer->analyze(std::span<const float>(x, n)); };
    };
    s.exit = [](int status) { QCoreApplication::exit(status); };
    Film::run(std::move(s));
  }

  void shoot(const std::string& folder) override {
    // Held in a member, not on the stack, so the host stays alive if the self-check goes on from
    // the queue after this call returns.
    host_ = std::make_unique<ShootHost>(*this);
    Shoot::run(*host_, std::filesystem::path(folder));
  }

  void quit() override { QCoreApplication::quit(); }

  // Two levels can be null: the outer pointer until it is set, and the inner one until the model
  // has made the updater. Both are tested before use.
  bool updatesAvailable() override { return updater && *updater && (*updater)->available(); }
  void checkForUpdates() override {
    if (updater && *updater) (*updater)->checkForUpdates();
  }
  std::optional<BuildRefusal> verifyStaged(const std::filesystem::path& staged) override {
    // Without a key the build is refused before acceptBuild() looks at it, and the refusal counts
    // as notSigned.
    if (stagingKey.empty()) return BuildRefusal{BuildRefusal::Kind::notSigned, "this build carries no key to check it with"};
    return acceptBuild(staged, runningBundle, stagingKey);
  }
  // Returns the reason for a failure, nothing on success. The key is tested again here, so an
  // install without one stops even if verifyStaged() was not called first.
  std::optional<std::string> installStaged(const std::filesystem::path& staged, const std::filesystem::path& running,
                                           const std::filesystem::path& target) override {
    if (stagingKey.empty()) return "this build carries no key to check it with";
    return installBundle(staged, running, target, stagingKey);
  }
  // The namespace must be spelled out: a plain relaunch(bundle) would find this method and call
  // itself without end.
  void relaunch(const std::filesystem::path& bundle) override { murmelo::relaunch(bundle); }

  std::string stagingKey;  // the bundle's "UpdatePublicKey": staged builds need no feed
  std::filesystem::path runningBundle;
  Updater* const* updater = nullptr;    // made by the model on first use

  // Set once the delegate exists (the self-check uses its panel placement and shortcut).
  AppDelegate* delegate = nullptr;
  HoldKey* hold = nullptr;
  Music* music = nullptr;

 private:
  // The running program as the self-check sees it.
  class ShootHost final : public Shoot::Host {
   public:
    explicit ShootHost(DesktopServices& s) : s_(s) {}
    AppModel& model() override { return s_.model_; }
    HoldKey& hold() override { return *s_.hold; }
    QWidget* settings() override { return s_.windows_.settings(); }
    QWidget* setup() override { return s_.windows_.setup(); }
    QWidget* panel() override { return s_.windows_.panel(); }
    void placePanel() override { s_.delegate->placePanel(); }
    void movePanel(QPoint origin) override { s_.windows_.movePanel(origin.x(), origin.y()); }
    std::optional<QPoint> savedPanelOrigin() override {
      auto text = s_.windows_.savedFrame();
      if (!text) return std::nullopt;
      int x = 0, y = 0;
      // The saved text starts with x and y, so "830 936 260 64" gives (830, 936) and the rest is
      // ignored. Fewer than two numbers count as no saved origin.
      if (std::sscanf(text->c_str(), "%d %d", &x, &y) != 2) return std::nullopt;
      return QPoint(x, y);
    }
    // A second talk window beside the program's own, owned by the caller. It reads the same
    // AppTalk, so it shows the same state, and it sits at the saved origin if there is one.
    std::unique_ptr<QWidget> talkPanel() override {
      auto panel = std::make_unique<TalkHost>(s_.talk_);
      if (auto origin = savedPanelOrigin()) panel->move(*origin);
      return panel;
    }
    bool registerTapKey(const TapKey& key) override { return s_.delegate->registerTapKey(key); }
    void onlyMusicOf(std::optional<int32_t> pid) override { s_.music->only = pid; }
    bool pasteTrusted() override { return Paster::permitted(); }
    void exit(int status) override { QCoreApplication::exit(status); }
    platform::MainQueue& queue() override { return s_.main_; }

   private:
    DesktopServices& s_;
  };
  std::unique_ptr<ShootHost> host_;

  AppModel& model_;
  AppTalk& talk_;
  QtWindows& windows_;
  platform::MainQueue& main_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace murmelo
