// The Wayland desktop's portals for the keys and the paste, against a portal
// of our own on the test environment's session bus.
#include <QApplication>
#include <QClipboard>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include "FakePortal.h"
#include "Murmelo/Keys.h"
#include "Platform/Clipboard.h"
#include "Platform/Portal.h"
#include "Support/Environment.h"
#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "X11Helpers.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <thread>

namespace murmelo {
namespace {

using keys_testing::FakePortal;
using keys_testing::waitUntil;

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireSessionBus();
    keys_testing::ensureApplication();
  }
};

TEST_F(PortalTest, ThePortalsThatAnswerAreTheOnesFound) {
  EXPECT_FALSE(platform::portal::available(platform::portal::kGlobalShortcuts));  // no portal on the bus yet
  EXPECT_FALSE(platform::portal::available(platform::portal::kRemoteDesktop));
  {
    FakePortal portal({.globalShortcuts = false, .remoteDesktop = true});
    EXPECT_FALSE(platform::portal::available(platform::portal::kGlobalShortcuts));
    EXPECT_TRUE(platform::portal::available(platform::portal::kRemoteDesktop));
  }
  FakePortal portal({.globalShortcuts = true, .remoteDesktop = false});
  EXPECT_TRUE(platform::portal::available(platform::portal::kGlobalShortcuts));
  EXPECT_FALSE(platform::portal::available(platform::portal::kRemoteDesktop));
}

// ---- the shortcut and the hold key ----------------------------------------------------

struct Keys {
  explicit Keys(std::shared_ptr<platform::GlobalShortcutsPortal> p) : portal(std::move(p)) {
    portal->onBound = [this](bool ok, const std::map<std::string, std::string>& t) {
      answers.push_back(ok);
      triggers = t;
    };
  }
  std::shared_ptr<platform::GlobalShortcutsPortal> portal;
  std::vector<bool> answers;
  std::map<std::string, std::string> triggers;
};

TEST_F(PortalTest, TheTapShortcutIsBoundWithItsKeyAsTheWishAndItsPressesReachHotKeys) {
  FakePortal fake({.triggers = {{"tap-1", "Ctrl+Alt+Space (set by the desktop)"}}});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
  int pressed = 0;
  // Control+Option+Space, in the program's key space.
  ASSERT_TRUE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [&] { ++pressed; }));
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  EXPECT_EQ(keys.answers, std::vector<bool>{true});
  EXPECT_EQ(fake.bound(), (std::vector<FakePortal::Bound>{{"tap-1", "Start and stop dictation", "CTRL+ALT+space"}}));
  // What the desktop chose is what the program shows.
  EXPECT_EQ(keys.triggers, (std::map<std::string, std::string>{{"tap-1", "Ctrl+Alt+Space (set by the desktop)"}}));

  fake.activate("tap-1", 1'000'000);
  ASSERT_TRUE(waitUntil([&] { return pressed == 1; }));
  fake.deactivate("tap-1", 1'100'000);  // a release is no press
  fake.activate("tap-9", 1'200'000);    // nor a shortcut the program never asked for
  fake.activate("tap-1", 1'300'000);
  ASSERT_TRUE(waitUntil([&] { return pressed == 2; }));
  EXPECT_EQ(pressed, 2);

  // A new key replaces the old: one bind, with the new wish only.
  hotKeys.unregisterKey(1);
  ASSERT_TRUE(hotKeys.registerKey(1, 0, 0x1000 | 0x200, [&] { pressed += 10; }));  // Control+Shift+A
  ASSERT_TRUE(waitUntil([&] { return keys.answers.size() == 2; }));
  EXPECT_EQ(fake.binds(), 2);
  EXPECT_EQ(fake.bound(), (std::vector<FakePortal::Bound>{{"tap-1", "Start and stop dictation", "CTRL+SHIFT+a"}}));
  // The old session's shortcut signals no longer count.
  EXPECT_GE(fake.closedSessions(), 1);
}

TEST_F(PortalTest, AShortcutTheUserRefusesIsNotBound) {
  FakePortal fake({.consent = false});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  platform::PortalKeyTap tap(keys.portal, [] {
    return platform::PortalKeyTap::HoldKeyCode{54, 0x10, "Super_R"};
  });
  EXPECT_TRUE(tap.permitted());  // nobody has said no yet
  std::vector<platform::KeyEvent> events;
  ASSERT_TRUE(tap.start([&](const platform::KeyEvent& e) { events.push_back(e); }));
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  EXPECT_EQ(keys.answers, std::vector<bool>{false});
  EXPECT_FALSE(tap.permitted());
  EXPECT_TRUE(keys.triggers.empty());
  // The tap shortcut is not claimed as in force after the no.
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
  EXPECT_FALSE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [] {}));
}

// One bind per run: the tap shortcut and the hold key go together, Escape
// while a take records is never a desktop shortcut, and letting a shortcut
// go or taking it back as it was binds nothing anew.
TEST_F(PortalTest, TheShortcutsAreBoundOnceAndEscapeIsNeverBound) {
  FakePortal fake({});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
  platform::PortalKeyTap tap(keys.portal, [] { return platform::PortalKeyTap::HoldKeyCode{54, 0x10, "Super_R"}; });
  int pressed = 0, escaped = 0, holds = 0;
  ASSERT_TRUE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [&] { ++pressed; }));
  ASSERT_TRUE(tap.start([&](const platform::KeyEvent&) { ++holds; }));
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  EXPECT_EQ(fake.bound(), (std::vector<FakePortal::Bound>{{"hold", "Hold to talk", "Super_R"},
                                                          {"tap-1", "Start and stop dictation", "CTRL+ALT+space"}}));
  for (int take = 0; take < 3; ++take) {
    EXPECT_FALSE(hotKeys.registerKey(2, 53, 0, [&] { ++escaped; }));  // Escape, no modifiers
    hotKeys.unregisterKey(2);
  }
  hotKeys.unregisterKey(1);
  fake.activate("tap-1", 1);  // let go: a press does nothing
  fake.activate("hold", 1);   // signals come in order: once this is in, so is the press
  ASSERT_TRUE(waitUntil([&] { return holds == 1; }));
  EXPECT_EQ(pressed, 0);
  ASSERT_TRUE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [&] { ++pressed; }));
  fake.activate("tap-1", 2);
  ASSERT_TRUE(waitUntil([&] { return pressed == 1; }));
  EXPECT_EQ(fake.binds(), 1);
  EXPECT_EQ(keys.answers, std::vector<bool>{true});
  EXPECT_EQ(escaped, 0);
}

// A shortcut held down starts or stops a take once: KWin repeats Activated
// while the keys are down and sends one Deactivated at the end. Where no
// Deactivated comes, a press after a silence counts again.
TEST_F(PortalTest, AHeldShortcutFiresOnce) {
  FakePortal fake({});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  testing_support::ManualClock clock;
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal, &clock));
  platform::PortalKeyTap tap(keys.portal, [] { return platform::PortalKeyTap::HoldKeyCode{54, 0x10, "Super_R"}; });
  int pressed = 0, marks = 0;
  ASSERT_TRUE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [&] { ++pressed; }));
  ASSERT_TRUE(tap.start([&](const platform::KeyEvent&) { ++marks; }));
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  // The presses so far, once every signal sent has come in (they come in order).
  auto presses = [&] {
    const int mark = marks;
    fake.activate("hold", 0);
    EXPECT_TRUE(waitUntil([&] { return marks > mark; }));
    return pressed;
  };
  struct Step {
    const char* what;
    double after;  // seconds since the step before
    bool active;
    int presses;   // counted by then
  };
  const Step steps[] = {
      {"pressed", 0, true, 1},
      {"repeated at once", 0.04, true, 1},
      {"repeated after the keyboard's delay", 0.6, true, 1},
      {"repeated on", 0.04, true, 1},
      {"let go", 0.04, false, 1},
      {"pressed again at once", 0.1, true, 2},
      {"let go again", 0.1, false, 2},
      {"pressed with no Deactivated after it", 1.0, true, 3},
      {"pressed again soon", 0.5, true, 3},
      {"pressed again after a silence", platform::PortalHotKeys::kRepeatGap, true, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock.advance(step.after);
    if (step.active)
      fake.activate("tap-1", 0);
    else
      fake.deactivate("tap-1", 0);
    EXPECT_EQ(presses(), step.presses);
  }
}

// A yes that binds nothing, and a portal without the interface: no keys, said so.
TEST_F(PortalTest, ABindThatBindsNothingLeavesNoKeys) {
  for (const FakePortal::Options& options : {FakePortal::Options{.bindsNothing = true},
                                            FakePortal::Options{.globalShortcuts = false}}) {
    FakePortal fake(options);
    Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
    HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
    hotKeys.registerKey(1, 49, 0x1000 | 0x800, [] {});
    ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
    EXPECT_EQ(keys.answers, std::vector<bool>{false});
    EXPECT_FALSE(keys.portal->usable());
    EXPECT_FALSE(keys.portal->bound());
  }
}

// Plasma 5.27's portal binds the shortcuts that CreateSession brings and
// answers BindShortcuts with those alone.
TEST_F(PortalTest, ThePortalThatBindsAtCreateSessionGetsTheShortcutsThere) {
  FakePortal fake({.bindsAtCreate = true});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
  int pressed = 0;
  ASSERT_TRUE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [&] { ++pressed; }));
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  EXPECT_EQ(keys.answers, std::vector<bool>{true});
  EXPECT_EQ(fake.bound(), (std::vector<FakePortal::Bound>{{"tap-1", "Start and stop dictation", "CTRL+ALT+space"}}));
  EXPECT_EQ(keys.triggers, (std::map<std::string, std::string>{{"tap-1", "CTRL+ALT+space"}}));
  fake.activate("tap-1", 0);
  EXPECT_TRUE(waitUntil([&] { return pressed == 1; }));
}

// The trigger text: modifiers and the key; a modifier key alone (every hold
// key) has none, since the format cannot say it.
TEST(PortalTrigger, ModifiersAndTheKeyOrNothingForALoneModifier) {
  struct Case {
    uint32_t code, modifiers;
    const char* trigger;
  };
  for (const Case& c : {Case{49, 0x1000 | 0x800, "CTRL+ALT+space"}, Case{0, 0x1000 | 0x200, "CTRL+SHIFT+a"},
                        Case{54, 0, ""}, Case{61, 0, ""}}) {
    SCOPED_TRACE(c.trigger);
    EXPECT_EQ(platform::portalTrigger(c.code, c.modifiers), c.trigger);
  }
}

// A portal that the bus is still starting does not answer in time: the
// program goes on without keys and binds them once the portal answers.
TEST_F(PortalTest, APortalThatAnswersLateStillGetsTheShortcuts) {
  FakePortal fake({.silentVersions = 1});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>(platform::GlobalShortcutsPortal::Waits{0.2, 0.1}));
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
  ASSERT_TRUE(hotKeys.registerKey(1, 49, 0x1000 | 0x800, [] {}));
  ASSERT_TRUE(waitUntil([&] { return keys.answers.size() == 2; }));
  EXPECT_EQ(keys.answers, (std::vector<bool>{false, true}));
  EXPECT_TRUE(keys.portal->bound());
  EXPECT_EQ(fake.binds(), 1);
}

TEST_F(PortalTest, WithoutAPortalTheBindFailsAndNothingWaits) {
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  HotKeys hotKeys(std::make_unique<platform::PortalHotKeys>(keys.portal));
  hotKeys.registerKey(1, 49, 0x1000 | 0x800, [] {});
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  EXPECT_EQ(keys.answers, std::vector<bool>{false});
}

// The hold shortcut's Activated and Deactivated drive the real hold machine.
TEST_F(PortalTest, HoldingTheHoldShortcutTalksAndTappingItAsks) {
  FakePortal fake({.triggers = {{"hold", "Super+Space"}}});
  Keys keys(std::make_shared<platform::GlobalShortcutsPortal>());
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue(clock);
  HoldKey* machine = nullptr;
  auto tap = std::make_unique<platform::PortalKeyTap>(
      keys.portal,
      [&] {
        return platform::PortalKeyTap::HoldKeyCode{keyCode(machine->choice()), deviceBits(machine->choice()),
                                                   "Super_R"};
      },
      &clock);
  HoldKey hold(std::move(tap), &queue);
  machine = &hold;
  std::vector<std::string> seen;
  hold.onDown = [&] { seen.push_back("down"); };
  hold.onUp = [&] { seen.push_back("up"); };
  hold.onCancel = [&] { seen.push_back("cancel"); };
  hold.onTap = [&] { seen.push_back("tap"); };
  hold.onChord = [](bool) { return false; };
  ASSERT_TRUE(hold.start());
  ASSERT_TRUE(waitUntil([&] { return !keys.answers.empty(); }));
  ASSERT_EQ(keys.answers, std::vector<bool>{true});
  EXPECT_TRUE(hold.permitted());
  EXPECT_EQ(fake.bound(), (std::vector<FakePortal::Bound>{{"hold", "Hold to talk", "Super_R"}}));
  EXPECT_EQ(keys.triggers.at("hold"), "Super+Space");

  // The hold is timed by when the signals arrive; what the desktop stamps
  // them with (microseconds, GNOME's 32-bit milliseconds, Plasma 6's 0,
  // whole seconds) plays no part.
  struct Form {
    const char* desktop;
    uint64_t down, up;  // the stamps a 0.5 s hold gets
  };
  const Form forms[] = {{"microseconds", 1'700'000'000'000'000, 1'700'000'000'500'000},
                        {"32-bit milliseconds", 4'294'967'000, 4'294'967'500},
                        {"none", 0, 0},
                        {"whole seconds", 1'700'000'000, 1'700'000'000}};
  auto run = [&](const Form& f, double held) {
    seen.clear();
    fake.activate("hold", f.down);
    waitUntil([&] {
      queue.runReady();
      return !seen.empty();
    });
    clock.advance(held);
    fake.deactivate("hold", f.up);
    waitUntil([&] {
      queue.runReady();
      return seen.size() >= 2 && seen.back() != "down";
    });
    clock.advance(held);
    queue.runReady();
    return seen;
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.desktop);
    // Right Command (right Super) by default: 0.4 s divides a hold from a cancel.
    hold.setChoice(HoldChoice::rightCommand);
    EXPECT_EQ(run(f, 2.0), (std::vector<std::string>{"down", "up"}));
    EXPECT_EQ(run(f, 0.3), (std::vector<std::string>{"down", "cancel", "tap"}));
    // Right Option: 0.25 s, and no ask.
    hold.setChoice(HoldChoice::rightOption);
    EXPECT_EQ(run(f, 0.3), (std::vector<std::string>{"down", "up"}));
    EXPECT_EQ(run(f, 0.2), (std::vector<std::string>{"down", "cancel"}));
  }
  EXPECT_EQ(fake.binds(), 1);
}

// ---- the paste ---------------------------------------------------------------------

struct Settings {
  std::string token;
  std::vector<std::string> stored;
  platform::PasteChord chord = platform::PasteChord::controlV;
  platform::RemoteDesktopPaste::Settings make() {
    return {[this] { return token; },
            [this](const std::string& t) {
              token = t;
              stored.push_back(t);
            },
            [this] { return chord; }};
  }
};

using K = FakePortal::Keysym;
// Every paste first lets go of each modifier key, both sides and their other
// names, which the user may still hold from the shortcut; then the chord.
std::vector<K> chord(const std::vector<K>& keys) {
  std::vector<K> all = {{XK_Super_R, 0}, {XK_Super_L, 0}, {XK_Shift_L, 0},          {XK_Alt_L, 0},
                        {XK_Meta_L, 0},  {XK_Control_L, 0}, {XK_Shift_R, 0},        {XK_Alt_R, 0},
                        {XK_ISO_Level3_Shift, 0},           {XK_Control_R, 0}};
  all.insert(all.end(), keys.begin(), keys.end());
  return all;
}
const std::vector<K> kControlV = chord({{XK_Control_L, 1}, {XK_v, 1}, {XK_v, 0}, {XK_Control_L, 0}});
const std::vector<K> kControlShiftV =
    chord({{XK_Control_L, 1}, {XK_Shift_L, 1}, {XK_v, 1}, {XK_v, 0}, {XK_Shift_L, 0}, {XK_Control_L, 0}});
const std::vector<K> kShiftInsert = chord({{XK_Shift_L, 1}, {XK_Insert, 1}, {XK_Insert, 0}, {XK_Shift_L, 0}});
// What each start of a session sends: a key without a symbol, which types
// nothing and has the desktop make the session's keyboard before a paste.
const std::vector<K> kNoSymbol = {{0, 1}, {0, 0}};
std::vector<K> then(std::vector<K> first, const std::vector<K>& next) {
  first.insert(first.end(), next.begin(), next.end());
  return first;
}

TEST_F(PortalTest, OnceTheUserAllowsTheKeyboardTheChordGoesThroughThePortal) {
  FakePortal fake({});
  Settings settings;
  platform::RemoteDesktopPaste paste(settings.make());
  std::vector<bool> started;
  paste.onStarted = [&](bool ok) { started.push_back(ok); };
  Paster::use(&paste);
  EXPECT_FALSE(Paster::permitted());
  EXPECT_EQ(fake.questions(), 0);  // nobody is asked before the program asks

  // Before the user answered, nothing is typed and the outcome says so.
  EXPECT_EQ(Paster::paste("too early", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(),
            "the desktop has not answered the RemoteDesktop portal's request to type, so no paste key was sent");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "too early");
  ASSERT_TRUE(waitUntil([&] { return !started.empty(); }));  // that paste asked
  EXPECT_EQ(started, std::vector<bool>{true});
  EXPECT_EQ(fake.questions(), 1);
  EXPECT_EQ(fake.keysyms(), kNoSymbol);
  EXPECT_EQ(fake.deviceTypes(), 1u);  // the keyboard alone
  EXPECT_EQ(fake.persistMode(), 2u);
  EXPECT_EQ(settings.stored, std::vector<std::string>{"restore-1"});
  EXPECT_TRUE(Paster::permitted());

  EXPECT_EQ(Paster::paste("now", true), PasteOutcome::pasted);
  EXPECT_EQ(fake.keysyms(), then(kNoSymbol, kControlV));
  settings.chord = platform::PasteChord::controlShiftV;  // a terminal in front
  EXPECT_EQ(Paster::paste("in a terminal", true), PasteOutcome::pasted);
  auto both = then(then(kNoSymbol, kControlV), kControlShiftV);
  EXPECT_EQ(fake.keysyms(), both);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "in a terminal");

  // Stock xterm binds no Control chord: Shift+Insert, which pastes PRIMARY.
  settings.chord = platform::PasteChord::shiftInsert;
  EXPECT_EQ(Paster::paste("in xterm", true), PasteOutcome::pasted);
  both.insert(both.end(), kShiftInsert.begin(), kShiftInsert.end());
  EXPECT_EQ(fake.keysyms(), both);
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString(), "in xterm");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "in xterm");
  Paster::use(nullptr);
}

TEST_F(PortalTest, AfterTheUserEndsTheSessionNothingIsTypedUntilAskedAgain) {
  FakePortal fake({});
  Settings settings;
  platform::RemoteDesktopPaste paste(settings.make());
  std::vector<bool> started;
  paste.onStarted = [&](bool ok) { started.push_back(ok); };
  paste.ask();
  ASSERT_TRUE(waitUntil([&] { return started.size() == 1; }));
  Paster::use(&paste);
  ASSERT_EQ(Paster::paste("first", true), PasteOutcome::pasted);

  fake.revoke();  // from the desktop's own menu
  ASSERT_TRUE(waitUntil([&] { return !Paster::permitted(); }));
  EXPECT_EQ(Paster::paste("after the end", true), PasteOutcome::copied);
  EXPECT_EQ(fake.keysyms(), then(kNoSymbol, kControlV));  // only the first paste's keys
  // That paste asked again, bringing the token: the session is back without a question.
  ASSERT_TRUE(waitUntil([&] { return started.size() == 2; }));
  EXPECT_EQ(started, (std::vector<bool>{true, true}));
  EXPECT_EQ(fake.questions(), 1);
  EXPECT_EQ(Paster::paste("again", true), PasteOutcome::pasted);
  Paster::use(nullptr);
}

TEST_F(PortalTest, TheRestoreTokenStartsTheNextRunWithoutAQuestion) {
  FakePortal fake({});
  Settings settings;
  {
    platform::RemoteDesktopPaste first(settings.make());
    std::vector<bool> started;
    first.onStarted = [&](bool ok) { started.push_back(ok); };
    first.ask();
    ASSERT_TRUE(waitUntil([&] { return !started.empty(); }));
  }
  ASSERT_EQ(settings.token, "restore-1");
  ASSERT_EQ(fake.questions(), 1);

  // The next start of the program: the stored token comes back, nobody is asked.
  fake.setConsent(false);  // the user would say no now; the token holds
  platform::RemoteDesktopPaste second(settings.make());
  std::vector<bool> started;
  second.onStarted = [&](bool ok) { started.push_back(ok); };
  ASSERT_TRUE(waitUntil([&] { return !started.empty(); }));
  EXPECT_EQ(started, std::vector<bool>{true});
  EXPECT_EQ(fake.restoreTokenOffered(), "restore-1");
  EXPECT_EQ(fake.questions(), 1);
  EXPECT_EQ(settings.token, "restore-2");  // the spent token is replaced
  EXPECT_TRUE(second.permitted());
  EXPECT_TRUE(second.sendPaste(false));
  EXPECT_EQ(fake.keysyms(), then(then(kNoSymbol, kNoSymbol), kControlV));  // each start, then the paste
}

TEST_F(PortalTest, ARefusedKeyboardLeavesTheTextCopiedAndAStaleTokenForgotten) {
  FakePortal fake({.consent = false});
  Settings settings;
  settings.token = "revoked-by-the-user";
  platform::RemoteDesktopPaste paste(settings.make());
  std::vector<bool> started;
  paste.onStarted = [&](bool ok) { started.push_back(ok); };
  ASSERT_TRUE(waitUntil([&] { return !started.empty(); }));  // the stored token starts it at once
  EXPECT_EQ(started, std::vector<bool>{false});
  EXPECT_EQ(fake.questions(), 1);
  EXPECT_EQ(settings.token, "");  // asked again next time, not sent a dead token forever

  Paster::use(&paste);
  EXPECT_FALSE(Paster::permitted());
  EXPECT_EQ(Paster::paste("kept", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), "the desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent");
  ASSERT_TRUE(waitUntil([&] { return started.size() == 2; }));
  EXPECT_EQ(started, (std::vector<bool>{false, false}));
  // As the program pastes, sending keys only where it may type: the answer is said all the same.
  EXPECT_EQ(Paster::paste("kept", Paster::permitted()), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), "the desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent");
  EXPECT_TRUE(fake.keysyms().empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
  Paster::use(nullptr);
}

// What the desktop does when it takes an Xwayland program's clipboard (or
// primary selection) over: another X client asks our selection for its
// text. Returns what came.
std::string readClipboardAsAnotherClient(const char* selection = "CLIPBOARD") {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "(no display)";
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom asked = XInternAtom(d, selection, False), utf8 = XInternAtom(d, "UTF8_STRING", False),
             into = XInternAtom(d, "VOXARO_TEST", False);
  XConvertSelection(d, asked, utf8, into, w, CurrentTime);
  XFlush(d);
  std::string text = "(no answer)";
  for (int i = 0; i < 500; ++i) {
    XEvent e;
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
      Atom type;
      int format;
      unsigned long n, left;
      unsigned char* data = nullptr;
      if (e.xselection.property != None &&
          XGetWindowProperty(d, w, into, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &left, &data) ==
              Success &&
          data)
        text.assign(reinterpret_cast<char*>(data), n);
      if (data) XFree(data);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}

// Through Xwayland without data-control, the chord goes only once the
// desktop has asked for our clipboard: before that, the window in front
// would paste what was on the clipboard before. No request in time: copied.
TEST_F(PortalTest, TheChordWaitsUntilTheDesktopHasTakenTheClipboard) {
  testing_support::requireDisplay();
  FakePortal fake({});
  Settings settings;
  auto handover = std::make_shared<platform::XwaylandHandover>(0.5);
  auto make = settings.make();
  make.handover = handover;
  platform::RemoteDesktopPaste paste(make);
  std::vector<bool> started;
  paste.onStarted = [&](bool ok) { started.push_back(ok); };
  paste.ask();
  ASSERT_TRUE(waitUntil([&] { return !started.empty(); }));
  Paster::use(&paste);

  EXPECT_EQ(Paster::paste("nobody took it", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), "the desktop did not take the copied text over in time, so no paste key was sent");
  EXPECT_EQ(fake.keysyms(), kNoSymbol);

  std::string read;
  std::thread desktop;
  QTimer::singleShot(50, [&] { desktop = std::thread([&] { read = readClipboardAsAnotherClient(); }); });
  EXPECT_EQ(Paster::paste("taken over", true), PasteOutcome::pasted);
  desktop.join();
  EXPECT_EQ(read, "taken over");
  EXPECT_EQ(fake.keysyms(), then(kNoSymbol, kControlV));
  Paster::use(nullptr);
}

// Shift+Insert, where no window names itself, pastes the primary selection,
// which the desktop takes over from Xwayland on its own, apart from the
// clipboard: the chord waits for both. GNOME's terminal pasted nothing when
// the chord came between the two.
TEST_F(PortalTest, ShiftInsertWaitsUntilTheDesktopHasTakenThePrimarySelectionToo) {
  testing_support::requireDisplay();
  FakePortal fake({});
  Settings settings;
  settings.chord = platform::PasteChord::shiftInsert;
  auto handover = std::make_shared<platform::XwaylandHandover>(0.5);
  auto make = settings.make();
  make.handover = handover;
  platform::RemoteDesktopPaste paste(make);
  std::vector<bool> started;
  paste.onStarted = [&](bool ok) { started.push_back(ok); };
  paste.ask();
  ASSERT_TRUE(waitUntil([&] { return !started.empty(); }));
  Paster::use(&paste);

  // The clipboard taken over, the primary selection not.
  std::string clipboard, primary;
  std::thread desktop;
  QTimer::singleShot(50, [&] { desktop = std::thread([&] { clipboard = readClipboardAsAnotherClient(); }); });
  EXPECT_EQ(Paster::paste("half taken", true), PasteOutcome::copied);
  desktop.join();
  EXPECT_EQ(clipboard, "half taken");
  EXPECT_EQ(Paster::why(), "the desktop did not take the copied text over in time, so no paste key was sent");
  EXPECT_EQ(fake.keysyms(), kNoSymbol);

  QTimer::singleShot(50, [&] {
    desktop = std::thread([&] {
      clipboard = readClipboardAsAnotherClient();
      primary = readClipboardAsAnotherClient("PRIMARY");
    });
  });
  EXPECT_EQ(Paster::paste("both taken", true), PasteOutcome::pasted);
  desktop.join();
  EXPECT_EQ(clipboard, "both taken");
  EXPECT_EQ(primary, "both taken");
  EXPECT_EQ(fake.keysyms(), then(kNoSymbol, kShiftInsert));
  Paster::use(nullptr);
}

TEST_F(PortalTest, WithoutAPortalThePasteIsOnlyACopy) {
  Settings settings;
  platform::RemoteDesktopPaste paste(settings.make());
  Paster::use(&paste);
  EXPECT_EQ(Paster::paste("nowhere to type", true), PasteOutcome::copied);
  EXPECT_EQ(Paster::why(), "the desktop has no RemoteDesktop portal to type through, so no paste key was sent");
  EXPECT_FALSE(Paster::permitted());
  Paster::use(nullptr);
}

}  // namespace
}  // namespace murmelo
