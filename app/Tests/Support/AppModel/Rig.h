#pragma once

// A real application model on the fakes of Fakes.h, a manual queue and clock,
// in-memory defaults and files in a fresh folder.

#include <memory>

#include "Murmelo/AppModel.h"
#include "Support/AppModel/Fakes.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

namespace testing_support::appmodel {

struct Rig {
  Rig() { catalogue.here = {VoiceModel::cohere4}; }

  // Collaborators a test brings of its own, in place of the rig's fakes.
  ports::Chimes* useChimes = nullptr;
  ports::Music* useMusic = nullptr;
  ports::HttpGet* useHttp = nullptr;
  bool updatesAllowed = true;

  // The model over the collaborators below; `studio` null means no Studio.
  AppModel& make(ports::Studio* studio = nullptr, bool serving = false,
                 std::function<std::unique_ptr<ports::Updater>(bool)> makeUpdater = {},
                 std::string projectsURL = "http://127.0.0.1:4040/api/projects/slim") {
    AppModel::Parts parts{engine,
                          catalogue,
                          downloads,
                          recorder,
                          permissions,
                          useChimes ? *useChimes : chimes,
                          useMusic ? *useMusic : music,
                          paster,
                          clipboard,
                          front,
                          login,
                          useHttp ? *useHttp : http,
                          studio,
                          serving,
                          std::move(makeUpdater),
                          updatesAllowed};
    AppModelFiles files{dir / "history.sqlite", dir / "vocabulary.json", dir / "speed.json", std::move(projectsURL)};
    model.reset();
    model = std::make_unique<AppModel>(queue, clock, defaults, parts, files);
    return *model;
  }

  // Lets the history's queue finish what it was given and the main queue
  // take in its answers (which may ask the history again).
  void settle() {
    for (int i = 0; i < 3 && model; ++i) {
      model->history().drain();
      queue.runReady();
    }
  }

  TempDir dir;
  ManualClock clock;
  ManualMainQueue queue{clock};
  MemoryDefaults defaults;
  FakeEngine engine;
  FakeCatalogue catalogue;
  FakeDownloads downloads;
  FakeRecorder recorder;
  FakePermissions permissions;
  FakeChimes chimes;
  FakeMusic music;
  FakePaster paster;
  FakeClipboard clipboard;
  FakeFrontApp front;
  FakeLoginItem login;
  FakeHttp http;
  FakeStudio fakeStudio;
  std::unique_ptr<AppModel> model;
};

}  // namespace testing_support::appmodel
