// The self-check's runner, its images and texts, and its checks driven on a
// manual queue over the real application model, hold key and Qt windows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <fstream>

#include "Murmelo/AppModel.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Shoot.h"
#include "Murmelo/Sound.h"
#include "Support/AppModel/Rig.h"
#include "Support/Environment.h"
#include "Support/QtApp.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/Shoot/FakeHost.h"
#include "Support/TempDir.h"

namespace murmelo {
namespace {

using namespace testing_support;
using namespace testing_support::appmodel;
using namespace testing_support::shoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The display check runs before the Qt application is touched, because Qt ends the whole process
// when its platform plugin finds no display to connect to.
QApplication& app() {
  testing_support::requireDisplay();
  return qtApp();
}

// ---- result log and texts ------------------------------------------------------------

TEST(ShootLog, StatusFollowsLinesThatBeginWithFail) {
  // The status is 1 as soon as one line has FAIL at its very first character. Case and position
  // count, a colon doesn't: "fail: lower case" and " FAIL: indented" give 0, while "FAILED without
  // a colon" gives 1. An empty log gives 0.
  struct Case {
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {
      {{}, 0},
      {{"ok: one", "music: paused"}, 0},
      {{"ok: one", "FAIL: two", "ok: three"}, 1},
      {{"fail: lower case"}, 0},
      {{"ok: a FAIL further on"}, 0},
      {{" FAIL: indented"}, 0},
      {{"FAILED without a colon"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Shoot::status(c.lines), c.status) << ::testing::PrintToString(c.lines);
}

TEST(ShootLog, CheckWritesVerdictLines) {
  // The log is one list shared by the whole process, so it is emptied before the test, against
  // lines of earlier ones, and again after it.
  Shoot::lines().clear();
  Shoot::check(true, "fine");
  Shoot::check(false, "broken");
  EXPECT_THAT(Shoot::lines(), ElementsAre("ok: fine", "FAIL: broken"));
  EXPECT_EQ(Shoot::status(Shoot::lines()), 1);
  Shoot::lines().clear();
}

TEST(ShootTexts, NumbersPointsAndLists) {
  // Whole numbers keep a fraction, so 42 reads "42.0", and further digits are not rounded away, so
  // 1.0021 stays as it is. The later tests compare verdict texts built from these helpers, so a
  // change of format here breaks them too.
  EXPECT_EQ(Shoot::seconds(1.0021), "1.0021");
  EXPECT_EQ(Shoot::seconds(42), "42.0");
  EXPECT_EQ(Shoot::point(1020, 29), "(1020.0, 29.0)");
  EXPECT_EQ(Shoot::point(-3.5, 0), "(-3.5, 0.0)");
  EXPECT_EQ(Shoot::list({}), "[]");
  // The quotes keep an entry with a comma in it apart from its neighbours: "ready, playing" is one
  // player line, not two.
  EXPECT_EQ(Shoot::quoted({"ready, playing", "pause"}), "[\"ready, playing\", \"pause\"]");
  EXPECT_EQ(Shoot::numbers({{5, 1, 4, 2}, {3, 2, 1, 1}}), "[[5, 1, 4, 2], [3, 2, 1, 1]]");
  Chime::test() = true;
  Chime::played().clear();
  EXPECT_EQ(Shoot::chimes(), "[]");
  Chime(Chime::start).play();
  Chime(Chime::stop).play();
  EXPECT_EQ(Shoot::chimes(), "[Murmelo.Chime.start, Murmelo.Chime.stop]");
  Chime::played().clear();
}

// ---- images ---------------------------------------------------------------------------

class Painted final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // One flat colour with three different channel values: a picture that was left blank, or saved
    // with its channels swapped, fails the pixel comparison.
    p.fillRect(rect(), QColor(0x12, 0x34, 0x56));
  }
};

TEST(ShootSave, WritesThePngAndPrintsItsPixelSize) {
  app();
  TempDir dir;
  Painted w;
  w.resize(40, 30);
  ::testing::internal::CaptureStdout();
  auto size = Shoot::save(&w, dir / "keys.png");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(size);
  // The size is given in device pixels, not in the widget's own units. On a screen with ratio 2
  // the 40 wide widget must come back, and be printed, as 80.
  const double ratio = w.devicePixelRatioF();
  EXPECT_EQ(size->first, static_cast<int>(40 * ratio));
  EXPECT_EQ(out, "shot keys.png " + std::to_string(size->first) + "x" + std::to_string(size->second) + "\n");
  QImage image(QString::fromStdString((dir / "keys.png").string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), size->first);
  EXPECT_EQ(image.pixelColor(5, 5), QColor(0x12, 0x34, 0x56));
}

TEST(ShootSave, NothingWithoutAWidgetAndTheLineEvenWhenTheFileCannotBeWritten) {
  app();
  TempDir dir;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Shoot::save(nullptr, dir / "none.png"));
  Painted w;
  w.resize(10, 10);
  // A size comes back although the folder doesn't exist and nothing gets written, so the result
  // tells that the widget was drawn, not that the file is there. save() doesn't create the folder
  // either, as the last expectation shows.
  EXPECT_TRUE(Shoot::save(&w, dir / "missing" / "folder.png"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The output has to begin with folder.png, which also proves that the null widget before it
  // printed no line of its own.
  EXPECT_THAT(out, StartsWith("shot folder.png "));
  EXPECT_FALSE(std::filesystem::exists(dir / "none.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// ---- the runner -----------------------------------------------------------------------

struct ShootRunner : ::testing::Test {
  ShootRunner() {
    app();
    Shoot::lines().clear();
  }
  ~ShootRunner() override { Shoot::lines().clear(); }
  // The clock is declared ahead of the queue because the queue is built on it: members are made in
  // this order and destroyed in reverse.
  ManualClock clock;
  ManualMainQueue queue{clock};
  TempDir dir;
};

// Timeline in manual seconds: loading is polled every 0.3 s, so the flag cleared after 0.9 is
// noticed at 1.2. The steps then run at 1.2, 2.2 and 3.2, and the runner finishes at 4.2, which is
// the sum of the four advances.
TEST_F(ShootRunner, WaitsForLoadingThenRunsOneStepASecondAndFinishes) {
  Painted view;
  view.resize(20, 10);
  std::vector<std::pair<std::string, double>> ran;
  bool loading = true;
  auto runner = std::make_shared<Shoot::Runner>();
  runner->dir = dir.path();
  runner->queue = &queue;
  runner->loading = [&loading] { return loading; };
  std::vector<int> exits;
  runner->exit = [&exits](int s) { exits.push_back(s); };
  const double t0 = clock.now();
  auto step = [&](std::string name, bool verdict) {
    // The name is captured by value because the setup runs long after this call has returned. The
    // view can be captured by reference, since it lives until the end of the test.
    return Shoot::Shot{name, [this, &ran, name, verdict, t0] {
                         ran.push_back({name, clock.now() - t0});
                         Shoot::check(verdict, name.empty() ? "unnamed" : name);
                       },
                       [&view] { return static_cast<QWidget*>(&view); }};
  };
  runner->steps = {step("first", true), step("", true), step("last", true)};

  ::testing::internal::CaptureStdout();
  Shoot::next(runner, 0);
  EXPECT_TRUE(ran.empty());
  queue.advance(0.9);  // three polls, still loading
  EXPECT_TRUE(ran.empty());
  loading = false;
  queue.advance(0.3);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_NEAR(ran[0].second, 1.2, 1e-5);
  // A step's picture is not taken along with its setup but a second later, just before the next
  // setup, which gives the window time to show the new state. Here first.png appears at 2.2.
  EXPECT_FALSE(std::filesystem::exists(dir / "first.png"));
  queue.advance(1.0);
  EXPECT_TRUE(std::filesystem::exists(dir / "first.png"));
  ASSERT_EQ(ran.size(), 2u);
  queue.advance(2.0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_NEAR(ran[2].second, 3.2, 1e-5);
  EXPECT_THAT(exits, ElementsAre(0));
  EXPECT_THAT(out, HasSubstr("shot first.png "));
  EXPECT_THAT(out, HasSubstr("shot last.png "));
  size_t shots = 0;
  for (size_t at = out.find("shot "); at != std::string::npos; at = out.find("shot ", at + 1)) ++shots;
  EXPECT_EQ(shots, 2u);  // the unnamed step has no image
  // The lines are joined by line breaks with none at the end, and the unnamed step still logs its
  // verdict although it has no picture.
  EXPECT_EQ(readText(dir / "checks.txt"), "ok: first\nok: unnamed\nok: last");
  for (const char* wav : {"sound-start.wav", "sound-stop.wav"}) {
    const std::string bytes = readText(dir / wav);
    // A plain WAV header takes 44 bytes, so a longer file holds samples as well. The header has
    // "RIFF" at 0, a four-byte size, then "WAVE" at 8.
    ASSERT_GT(bytes.size(), 44u) << wav;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  }
  EXPECT_EQ(readText(dir / "sound-start.wav"), Chime(Chime::start).wav(44100));
  // After the exit the runner has left nothing on the queue, neither a poll nor a further step.
  EXPECT_EQ(queue.pending(), 0u);
}

// No loading function is set here, and the runner takes that as ready. Without steps it still
// writes its files and exits; with the one step the setup runs first and the exit follows within
// the second.
TEST_F(ShootRunner, EmptyLogWritesAnEmptyFileAndAFailGivesOne) {
  for (bool fail : {false, true}) {
    Shoot::lines().clear();
    auto runner = std::make_shared<Shoot::Runner>();
    runner->dir = dir.path();
    runner->queue = &queue;
    int status = -1;
    runner->exit = [&status](int s) { status = s; };
    if (fail) runner->steps.push_back({"", [] { Shoot::check(false, "a broken thing"); }, nullptr});
    Shoot::next(runner, 0);
    queue.advance(1.0);
    EXPECT_EQ(status, fail ? 1 : 0);
    EXPECT_EQ(readText(dir / "checks.txt"), fail ? "FAIL: a broken thing" : "");
  }
}

// ---- over the real model ------------------------------------------------------------------

class ShootChecks : public ::testing::Test, protected Rig {
 protected:
  ShootChecks() {
    app();
    // The global main queue is set before the model is made, so that work posted there runs on
    // manual time from the start.
    platform::setMainQueue(&queue);
    Shoot::lines().clear();
    Chime::played().clear();
    // The chimes and the player are chosen before make(), which builds the model around them.
    useChimes = &chimes;
    useMusic = &music;
    updatesAllowed = false;
    make(nullptr, false, {}, "http://127.0.0.1:9/");
    // This hold key is given null in place of a key source, which goes with the "listening: false"
    // expected in the verdicts. Its presses come from keyFeed.
    hold = std::make_unique<HoldKey>(nullptr, &queue);
    host = std::make_unique<FakeHost>(*model, *hold, queue);
    host->music = &music;
    host->playerLog = Shoot::playerLog();
    host->settingsWindow = std::make_unique<QWidget>();
    host->setupWindow = std::make_unique<QWidget>();
    host->panelWindow = std::make_unique<QWidget>();
    host->panelWindow->resize(260, 64);
  }
  ~ShootChecks() override {
    // The host goes first, as it was built on references to the model and the hold key.
    host.reset();
    // The model goes before the chimes and the player it was given.
    hold.reset();
    // The model is a member of the base class and would otherwise outlive this class's own
    // members, the chimes and the music among them. Hence the reset by hand.
    model.reset();
    Shoot::lines().clear();
    // The queue belongs to the base class and dies after this destructor, so the global pointer to
    // it is withdrawn while it is still valid.
    platform::setMainQueue(nullptr);
  }

  // Runs the steps' setups from `from` on, one manual second apart; the
  // engine answers every take with empty text, as with no voice.
  void runSteps(std::vector<Shoot::Shot>& steps, size_t from = 0) {
    for (size_t i = from; i < steps.size(); ++i) {
      steps[i].setup();
      for (int k = 0; k < 10; ++k) {
        queue.advance(0.1);
        while (!engine.jobs.empty()) engine.answer(Result{"", "", 0, 0});
        // Answering a job can post more work for the present moment. It runs here, before the next
        // tenth of a second passes, so a step sees its results in its own second.
        queue.runReady();
      }
    }
  }

  // Drops the music, login and paste report lines, so a test can address a verdict by its index
  // however many reports stand between them.
  std::vector<std::string> verdicts() const {
    std::vector<std::string> out;
    for (const auto& l : Shoot::lines())
      if (l.rfind("ok: ", 0) == 0 || l.rfind("FAIL: ", 0) == 0) out.push_back(l);
    return out;
  }

  ListedChimes chimes;
  PlayerMusic music;
  std::unique_ptr<HoldKey> hold;
  std::unique_ptr<FakeHost> host;
};

TEST_F(ShootChecks, HoldKeyScenariosCountAsExpectedOnTheRealMachine) {
  std::vector<Shoot::Shot> steps;
  auto checks = std::make_shared<Shoot::Checks>();
  Shoot::addChecks(*host, steps, checks, Shoot::keyFeed(*host, checks));
  ASSERT_EQ(steps.size(), 7u);
  // Of the seven steps the last three make up the key check; steps 1 to 3 are the paste check,
  // which has its own test below.
  std::vector<Shoot::Shot> keys(steps.begin() + 4, steps.end());
  runSteps(keys);
  ASSERT_THAT(verdicts(), ElementsAre(StartsWith("ok: the keys, their events fed to the hold key (this Mac's tap "
                                                 "listening: false). Held to talk on right ⌘")));
  EXPECT_THAT(verdicts()[0], HasSubstr("asks: [[5, 1, 4, 2], [3, 2, 1, 1]] of [[5, 1, 4, 2], [3, 2, 1, 1]]"));
  // This is the feed's own clock, moved on by the gap given with each key event and independent of
  // the queue's. The take checks start from the same 3.75.
  EXPECT_NEAR(checks->clock, 3.75, 1e-9);
  EXPECT_EQ(hold->choice(), HoldChoice::rightCommand);
  EXPECT_FALSE(hold->onDown || hold->onUp || hold->onCancel || hold->onTap || hold->onChord);
}

TEST_F(ShootChecks, KeyFeedStampsNanosecondsAndHoldsTheOtherKey) {
  struct Seen {
    std::vector<std::string> reports;
  } seen;
  auto checks = std::make_shared<Shoot::Checks>();
  auto key = Shoot::keyFeed(*host, checks);
  hold->setChoice(HoldChoice::rightOption);
  hold->onDown = [&seen] { seen.reports.push_back("down"); };
  hold->onUp = [&seen] { seen.reports.push_back("up"); };
  hold->onCancel = [&seen] { seen.reports.push_back("cancel"); };
  hold->onTap = [&seen] { seen.reports.push_back("tap"); };
  key(HoldChoice::rightOption, true, std::nullopt, 0.05);   // 1.05 s
  key(HoldChoice::rightOption, false, std::nullopt, 0.3);   // 0.3 s later: a talk for right Option
  key(HoldChoice::rightCommand, true, HoldChoice::rightOption, 0.05);
  key(HoldChoice::rightCommand, false, HoldChoice::rightOption, 0.05);  // not alone: no tap
  key(HoldChoice::rightCommand, true, std::nullopt, 0.05);
  key(HoldChoice::rightCommand, false, std::nullopt, 0.3);  // alone within 0.4 s: tap
  // Reports the hold key has posted to its queue are delivered before the list is read.
  queue.runReady();
  EXPECT_THAT(seen.reports, ElementsAre("down", "up", "tap"));
  // The feed starts at 1.0 and adds each event's gap: 0.05 + 0.3 + 0.05 + 0.05 + 0.05 + 0.3 = 0.8.
  EXPECT_NEAR(checks->clock, 1.8, 1e-9);
}

TEST_F(ShootChecks, PasteVerdictReadsTheClipboardASecondLater) {
  std::vector<Shoot::Shot> steps;
  auto checks = std::make_shared<Shoot::Checks>();
  Shoot::addChecks(*host, steps, checks, Shoot::keyFeed(*host, checks));
  // No paste backend in this test: the paster leaves the clipboard as it was.
  std::vector<Shoot::Shot> paste(steps.begin() + 1, steps.begin() + 4);
  runSteps(paste);
  // FAIL is the right outcome here: nothing puts the dictation on the clipboard, so the verdict
  // must come from what the clipboard really holds.
  EXPECT_THAT(verdicts(), ElementsAre("FAIL: a second after the paste (⌘V not sent, Accessibility here: false), the "
                                      "dictation is on the clipboard"));
  EXPECT_EQ(model->setupStep(), 3);
  EXPECT_FALSE(host->setupWindow->isVisible());
}

TEST_F(ShootChecks, DragAndPositionChecksOnAPanelThatFollowsThePointer) {
  // A panel that drags itself by hand, as the talk window does without a
  // window manager to ask.
  class Dragged final : public QWidget {
   public:
    Dragged() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
      setFixedSize(260, 64);
    }

   protected:
    // Keeps the distance from the window's corner to the pointer, so the grabbed spot stays under
    // it. With the window at (100, 200) and a press at (230, 232) the offset is (130, 32), and a
    // move to (240, 240) puts the window at (110, 208).
    void mousePressEvent(QMouseEvent* e) override { grab_ = e->globalPosition().toPoint() - pos(); }
    void mouseMoveEvent(QMouseEvent* e) override {
      if (grab_ && (e->buttons() & Qt::LeftButton)) move(e->globalPosition().toPoint() - *grab_);
    }
    void mouseReleaseEvent(QMouseEvent*) override { grab_.reset(); }

   private:
    std::optional<QPoint> grab_;
  };
  host->panelWindow = std::make_unique<Dragged>();
  host->panelWindow->move(100, 200);
  // The saved position has to agree with where the panel stands, since checkDrag moves both and
  // must bring both back to this point at the end.
  host->saved = QPoint(100, 200);
  Shoot::checkDrag(*host);
  const auto v = verdicts();
  ASSERT_EQ(v.size(), 5u);
  EXPECT_THAT(v[0], StartsWith("ok: a mouse-down on the talk window in its middle starts its drag (Voxaro in front: "));
  EXPECT_THAT(v[1], StartsWith("ok: a mouse-down on the talk window at its left end starts its drag"));
  EXPECT_THAT(v[2], StartsWith("ok: a mouse-down on the talk window with ⌘ held starts its drag"));
  // The height is cut off the expected text because the foot of the screen depends on the display
  // the test runs on.
  EXPECT_THAT(v[3], StartsWith("ok: moved to the foot of the screen, beside the Dock, the talk window comes back "
                               "there: shown again at (400.0, "));
  EXPECT_THAT(v[3], HasSubstr(", from (100.0, 200.0), left at (400.0, "));
  EXPECT_THAT(v[4], StartsWith("ok: after a restart (the talk window made as at launch), it is where he left it: at "
                               "(400.0, "));
  EXPECT_EQ(host->panelWindow->pos(), QPoint(100, 200));
  EXPECT_EQ(host->saved, QPoint(100, 200));
}

TEST_F(ShootChecks, APanelThatIgnoresPressesFailsOnlyItsDragProbes) {
  host->panelWindow = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  host->panelWindow->setFixedSize(260, 64);
  host->panelWindow->move(50, 60);
  host->saved = QPoint(50, 60);
  Shoot::checkDrag(*host);
  const auto v = verdicts();
  ASSERT_EQ(v.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_THAT(v[i], StartsWith("FAIL: a mouse-down on the talk window "));
  // The two position checks place the window themselves instead of dragging it, so they pass even
  // on a panel that is deaf to the mouse.
  EXPECT_THAT(v[3], StartsWith("ok: "));
  EXPECT_THAT(v[4], StartsWith("ok: "));
}

TEST_F(ShootChecks, TakeChecksPassOnTheModelsOwnTakeRules) {
  // A player that logs its state line and waits, as "--play" does.
  const auto script = dir / "player.sh";
  // The script writes its state to a side file and renames it, so a reader never finds half a
  // line. With exec the sleep takes over the script's process, and ending that process leaves no
  // child behind.
  writeText(script,
            "#!/bin/sh\nif [ \"$4\" = paused ]; then s=paused; else s=playing; fi\n"
            "printf 'ready, %s\\n' \"$s\" > \"$2.new\" && mv \"$2.new\" \"$2\"\nexec sleep 30\n");
  ::chmod(script.c_str(), 0700);
  host->playerProgram = script.string();
  // A log left by an earlier run could be read as this player's state before it has written its
  // own.
  std::filesystem::remove(Shoot::playerLog());

  std::vector<Shoot::Shot> steps;
  auto checks = std::make_shared<Shoot::Checks>();
  checks->clock = 3.75;
  Shoot::takeChecks(*host, steps, dir.path(), Shoot::keyFeed(*host, checks));
  ASSERT_EQ(steps.size(), 20u);
  ::testing::internal::CaptureStdout();
  runSteps(steps);
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto v = verdicts();
  ASSERT_EQ(v.size(), 11u) << ::testing::PrintToString(Shoot::lines());
  for (const auto& line : v) EXPECT_THAT(line, StartsWith("ok: "));
  EXPECT_EQ(v[0], "ok: a press let go before it's sure (a ⌘ shortcut, the ask key) makes no sound: heard []");
  EXPECT_EQ(v[1], "ok: a take under 30 s goes at the first esc: still going false, then idle");
  // The text speaks of 30 s, but the steps lower askAfter to 0.8 s, so a take little more than a
  // second old is already past the limit. That is why the ask comes at "1." something.
  EXPECT_THAT(v[2], StartsWith("ok: a take past 30 s asks at the first esc, and keeps listening: still going true, "
                               "asking at 1."));
  EXPECT_THAT(v[2], HasSubstr(" s, recording, heard [Murmelo.Chime.start]"));
  EXPECT_EQ(v[3], "ok: esc again throws it away, with no stop sound: still going false, idle, heard "
                  "[Murmelo.Chime.start]");
  EXPECT_EQ(v[4], "ok: the ask ends after its time; the next esc asks again, not throws away");
  EXPECT_EQ(v[6], "ok: music playing is paused while he talks and plays again when he lets go: the player got "
                  "[\"ready, playing\", \"pause\", \"play\"], paused while talking [\"ready, playing\", \"pause\"], "
                  "heard [Murmelo.Chime.start, Murmelo.Chime.stop]");
  EXPECT_EQ(v[7], "ok: music that wasn't playing isn't touched, so never started: the player got [\"ready, paused\"]");
  EXPECT_EQ(v[8], "ok: with Pause music off, playing music isn't touched: the player got [\"ready, playing\"]");
  EXPECT_EQ(v[9], "ok: with Sound effects off it makes no sound: heard []");
  EXPECT_EQ(v[10], "ok: esc while right ⌘ is held is the hold key's esc, and when the take goes on, letting go "
                   "writes it: esc seen [true], let go 1");
  // The music events of the takes reach the log; the restore puts the model back.
  EXPECT_THAT(Shoot::lines(), ::testing::Contains("music: paused"));
  EXPECT_THAT(Shoot::lines(), ::testing::Contains("music: resumed"));
  EXPECT_THAT(out, HasSubstr("shot talk-asking.png "));
  EXPECT_TRUE(std::filesystem::exists(dir / "talk-asking.png"));
  EXPECT_FALSE(model->quietMic);
  // Both times are static and shared by every model in the process. If the last steps didn't
  // restore them, later tests would run with the short values.
  EXPECT_EQ(AppModel::askAfter, 30.0);
  EXPECT_EQ(AppModel::askWindow, 4.0);
  EXPECT_TRUE(model->sounds());
  EXPECT_TRUE(model->pausesMusic());
  EXPECT_FALSE(model->onLog());
  EXPECT_EQ(host->only.back(), std::nullopt);
  EXPECT_FALSE(hold->onDown || hold->onUp || hold->onCancel || hold->onTap || hold->onChord);
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

TEST_F(ShootChecks, MusicEventsBecomeOneLineEachAndOthersAreDropped) {
  std::vector<Shoot::Shot> steps;
  auto checks = std::make_shared<Shoot::Checks>();
  Shoot::takeChecks(*host, steps, dir.path(), Shoot::keyFeed(*host, checks));
  steps[0].setup();
  ASSERT_TRUE(music.onLog);
  // A line break inside a state becomes a space, so one event stays one log line and no part of it
  // can land at a line start, where FAIL would count. With the two spaces already there, three
  // stand before "at".
  music.onLog({{"event", "music"}, {"state", "couldn't ask: no library\n  at -e line 1."}});
  music.onLog({{"event", "music"}});
  // This event isn't about music, so it leaves no line, whatever its state says.
  music.onLog({{"event", "asked before throwing away"}, {"state", "FAIL"}});
  EXPECT_THAT(Shoot::lines(), ElementsAre("music: couldn't ask: no library   at -e line 1.", "music: "));
  EXPECT_TRUE(model->quietMic);
  EXPECT_EQ(AppModel::askAfter, 0.8);
  EXPECT_EQ(AppModel::askWindow, 2.0);
  // The rest of the steps put everything back.
  runSteps(steps, 1);
  EXPECT_EQ(AppModel::askAfter, 30.0);
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

TEST_F(ShootChecks, TheFirstKeysPictureShowsThePermissionsAsTheModelFoundThem) {
  // A copy taken before the setup runs, so the comparison at the end would show a picture step
  // that changed the permissions.
  const Perms found = model->perms();
  ASSERT_TRUE(found.mic && found.ax) << "the fixture: both granted at start";
  std::vector<Shoot::Shot> steps;
  Shoot::addShots(*host, steps);
  ASSERT_FALSE(steps.empty());
  ASSERT_EQ(steps[0].name, "keys-off");
  steps[0].setup();
  EXPECT_EQ(model->page(), Page::keys);
  EXPECT_EQ(model->perms(), found);
}

TEST_F(ShootChecks, TheWholeRunWaitsForTheModelTakesFortyNineStepsAndExitsOnce) {
  const auto script = dir / "player.sh";
  writeText(script,
            "#!/bin/sh\nif [ \"$4\" = paused ]; then s=paused; else s=playing; fi\n"
            "printf 'ready, %s\\n' \"$s\" > \"$2.new\" && mv \"$2.new\" \"$2\"\nexec sleep 30\n");
  ::chmod(script.c_str(), 0700);
  host->playerProgram = script.string();
  // The folder isn't made here: the run has to create it, as saving a picture doesn't.
  const auto out = dir / "out";
  const double t0 = clock.now();
  ::testing::internal::CaptureStdout();
  Shoot::run(*host, out);
  EXPECT_TRUE(host->settingsWindow->isVisible());
  // The model loads for five seconds before the first step.
  for (int k = 0; k < 50; ++k) queue.advance(0.1);
  // Still on the history page after five seconds, so no step has run: the first one would have
  // switched to the keys page.
  EXPECT_EQ(model->page(), Page::history);
  engine.onState(EngineState::makeReady(1));
  double readyAt = clock.now();
  // The bound of 120 manual seconds turns a run that never exits into a failed assertion instead
  // of an endless loop.
  while (host->exits.empty() && clock.now() - t0 < 120) {
    queue.advance(0.1);
    while (!engine.jobs.empty()) engine.answer(Result{"", "", 0, 0});
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(host->exits.size(), 1u);
  EXPECT_GE(clock.now() - readyAt, 49.0 - 1e-6);
  // Forty-nine steps take a second each. The slack covers the wait for the next loading poll, up
  // to 0.3 s, and the tenths in which this loop moves the clock.
  EXPECT_LT(clock.now() - readyAt, 49.0 + 0.7);
  size_t pngs = 0, shots = 0;
  for (const auto& e : std::filesystem::directory_iterator(out)) pngs += e.path().extension() == ".png";
  for (size_t at = printed.find("shot "); at != std::string::npos; at = printed.find("shot ", at + 1)) ++shots;
  // Seven steps come from addChecks and twenty from takeChecks, which leaves 22 of the 49 with a
  // picture each. The 23rd, talk-asking.png, is saved from inside a take check.
  EXPECT_EQ(pngs, 23u);
  EXPECT_EQ(shots, 23u);
  // Compared with the log rather than with 0, because without a paste backend the paste check can
  // log a FAIL.
  EXPECT_EQ(host->exits[0], Shoot::status(Shoot::lines()));
  EXPECT_EQ(readText(out / "checks.txt").substr(0, 28), "open at login, turned on: on");
  // The shortcut ends as the default, registered after the backtick.
  ASSERT_EQ(host->registered.size(), 2u);
  EXPECT_EQ(host->registered[0].key, "`");
  EXPECT_EQ(host->registered[0].modifiers, 0u);
  EXPECT_EQ(host->registered[1], TapKey{});
  EXPECT_EQ(model->tapKey(), TapKey{});
  EXPECT_EQ(login.state, ports::LoginStatus::notRegistered);
  EXPECT_THAT(login.calls, ElementsAre("enable", "disable"));
}

}  // namespace
}  // namespace murmelo
