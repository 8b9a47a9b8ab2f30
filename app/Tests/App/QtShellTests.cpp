// The shell's real parts under Xvfb: windows, tray menu, icon, the ask
// command's launcher and the audio files of file runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMenu>
#include <condition_variable>
#include <mutex>

#include "Murmelo/App+Adapters.h"
#include "Murmelo/App+Qt.h"
#include "Support/Environment.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::TempDir;

namespace {

QApplication& application() {
  testing_support::requireDisplay();
  static int argc = 1;
  static char name[] = "QtShellTests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

void settle() {
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(QtWindows, SizesTitlesAndTheSavedFrame) {
  application();
  TalkState talk;
  testing_support::MemoryDefaults defaults;
  QtWindows windows(talk, defaults);
  int done = 0;
  std::vector<std::pair<double, double>> moves;
  windows.make([&] { ++done; }, [&](double x, double y) { moves.emplace_back(x, y); });
  EXPECT_EQ(windows.settings()->size(), QSize(748, 560));
  EXPECT_EQ(windows.settings()->windowTitle(), "Voxaro");
  EXPECT_EQ(windows.setup()->size(), QSize(416, 536));
  EXPECT_EQ(windows.setup()->windowTitle(), "Set up Voxaro");
  EXPECT_FALSE(windows.setup()->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(windows.panel()->size(), QSize(260, 64));
  EXPECT_TRUE(windows.panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_FALSE(windows.settingsVisible() || windows.setupVisible() || windows.panelVisible());
  EXPECT_FALSE(windows.applySavedFrame());

  // Every move is kept at once under the frame's key and reported.
  windows.showPanel();
  settle();
  windows.panel()->move(300, 200);
  settle();
  auto saved = defaults.string(kTalkFrameKey);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->substr(0, 15), "300 200 260 64 ");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), (std::pair<double, double>(300, 200)));

  // A fresh set of windows starts where the panel was left.
  QtWindows again(talk, defaults);
  again.make({}, {});
  EXPECT_EQ(again.panel()->pos(), QPoint(300, 200));
  EXPECT_TRUE(again.applySavedFrame());
  EXPECT_FALSE(again.screens().empty());
  ASSERT_TRUE(again.mainScreen());
  windows.hidePanel();
  EXPECT_FALSE(windows.panelVisible());
}

TEST(QtTray, MenuFollowsTheEntries) {
  application();
  QtTray tray;
  appmenu::Facts facts;
  facts.mics = {{"usb", "USB Mic"}};
  facts.defaultMicName = "Built-in";
  facts.offered = {{"cohere-transcribe-q4", "Cohere Transcribe", true}};
  facts.current = "cohere-transcribe-q4";
  facts.version = "1.0";
  std::vector<appmenu::Entry> chosen;
  tray.make([&] { return appmenu::build(facts); }, [&](const appmenu::Entry& e) { chosen.push_back(e); });
  auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 10);
  EXPECT_EQ(actions[0]->text(), "Start talking");
  EXPECT_EQ(actions[0]->shortcut().toString(QKeySequence::PortableText), "Ctrl+Alt+Space");
  EXPECT_EQ(actions[2]->shortcut().toString(QKeySequence::PortableText), "Ctrl+,");
  EXPECT_TRUE(actions[3]->isSeparator());
  ASSERT_NE(actions[4]->menu(), nullptr);
  EXPECT_EQ(actions[4]->text(), "Built-in");
  EXPECT_TRUE(actions[4]->menu()->actions()[0]->isChecked());
  EXPECT_FALSE(actions[7]->isEnabled());  // the version
  actions[0]->trigger();
  actions[4]->menu()->actions()[1]->trigger();
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].action, appmenu::Entry::toggle);
  EXPECT_EQ(chosen[1].object, "usb");

  // Rebuilt from the model when asked.
  facts.phase = appmenu::Phase::recording;
  tray.refresh();
  EXPECT_EQ(tray.menu()->actions()[0]->text(), "Stop talking");
  tray.setTint(appmenu::Tint::red);
  EXPECT_EQ(tray.shownTint(), appmenu::Tint::red);
}

TEST(QtTray, IconTints) {
  const struct {
    appmenu::Tint tint;
    QRgb rgb;
  } cases[] = {
      {appmenu::Tint::none, qRgb(0xF2, 0xF2, 0xF7)}, {appmenu::Tint::red, 0xFFFF453A},
      {appmenu::Tint::blue, 0xFF0A84FF},              {appmenu::Tint::green, 0xFF32D74B},
      {appmenu::Tint::orange, 0xFFFF9F0A},            {appmenu::Tint::yellow, 0xFFFFD60A},
  };
  for (const auto& c : cases) {
    QImage icon = waveformIcon(c.tint, 44);
    EXPECT_EQ(icon.size(), QSize(44, 44));
    // The middle bar's centre carries the colour; a corner stays clear.
    EXPECT_EQ(icon.pixel(22, 22) | 0xFF000000, c.rgb | 0xFF000000) << static_cast<int>(c.tint);
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
  }
}

TEST(AskCommand, RunsTheProgramWithoutAShell) {
  TempDir dir;
  const auto script = dir / "ask";
  testing_support::writeText(script, "#!/bin/sh\nexit 3\n");
  chmod(script.c_str(), 0700);
  PosixLauncher launcher;
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;
  EXPECT_EQ(launcher.run(script.string(), [&](int s) {
    std::lock_guard lock(m);
    status = s;
    cv.notify_all();
  }), std::nullopt);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return status.has_value(); }));
  EXPECT_EQ(*status, 3);

  testing_support::writeText(dir / "plain", "not a program");
  auto error = launcher.run((dir / "plain").string(), {});
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(launcher.run((dir / "missing").string(), {}));
}

TEST(FileRuns, AudioFilesGiveSamplesOrTheirError) {
  TempDir dir;
  testing_support::writeText(dir / "bad.wav", "RIFF....WAVEnot really");
  SpeechAudioFiles files;
  auto bad = files.decode((dir / "bad.wav").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_FALSE(std::get<std::string>(bad).empty());
  int status = -1;
  testing_support::run("espeak-ng -w '" + (dir / "word.wav").string() + "' 'hello'", &status);
  ASSERT_EQ(status, 0);
  auto good = files.decode((dir / "word.wav").string());
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(good));
  EXPECT_GT(std::get<std::vector<float>>(good).size(), 1600u);
}

TEST(Labels, TheShortcutAndTheVersion) {
  EXPECT_EQ(tapKeySymbols(TapKey{}), "\u2303\u2325Space");
  EXPECT_EQ(tapKeySymbols(TapKey{40, 0x300, "K"}), "\u21E7\u2318K");
  EXPECT_EQ(adapters::tapKeyLabel(TapKey{}), "\u2303\u2325Space");
}
