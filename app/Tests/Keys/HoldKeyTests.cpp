/*
 * Feeds hand-made key, modifier and mouse events to a HoldKey and compares the reports that come
 * out, as words in one string. The fixture's callbacks append to a log, and reports() runs the
 * manual main queue, joins the log and empties it. Press, cancel, ask and a talk on release wait
 * in that queue, while chords and the talk forced by setChoice arrive at once, so the order of
 * words also shows how a report was delivered. Hold lengths come from the timestamps put into the
 * events, which lets the tests sit exactly on a threshold without waiting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Murmelo/Keys.h"
#include "Support/Keys/FakeKeys.h"

namespace murmelo {
namespace {

using platform::KeyEvent;
namespace ev = platform::keyevent;

// The flag bits a held key sets: its modifier flag and its device bit.
uint64_t heldBits(HoldChoice key) {
  // Right Command gives 0x100010, the literal that many tests below pass to flags. For fn one bit
  // serves as both modifier flag and device bit.
  switch (key) {
    case HoldChoice::rightCommand: return 0x100000 | 0x10;
    case HoldChoice::rightOption: return 0x80000 | 0x40;
    case HoldChoice::fn: return 0x800000;
  }
  return 0;
}

// The cast drops fractions, so a sum of doubles could land a nanosecond low. Tests on exact limits
// pass whole nanoseconds to flags instead.
uint64_t ns(double seconds) { return static_cast<uint64_t>(seconds * 1e9); }

// A hold key with every report written into one log, in the order the
// reports arrive; the main queue only runs when the test says so.
class HoldKeyTest : public ::testing::Test {
 protected:
  // The fake tap is handed over to hold but works on the shared `tap`, which is how tests steer it
  // and read its counters afterwards.
  HoldKeyTest() : queue(clock), hold(std::make_unique<testing_support::FakeKeyTap>(tap), &queue) {
    hold.onDown = [this] { log.push_back("press"); };
    hold.onUp = [this] { log.push_back("talk"); };
    hold.onCancel = [this] { log.push_back("cancel"); };
    hold.onTap = [this] { log.push_back("ask"); };
    // The answer steers the machine: true lets the hold go on, false ends it without a talk or
    // cancel.
    hold.onChord = [this](bool escape) {
      log.push_back(escape ? "chord esc" : "chord");
      return chordTaken;
    };
  }

  // The modifier change of one key going down or up, with another key held
  // beside it; the clock moves first.
  void key(HoldChoice k, bool down, std::optional<HoldChoice> other, double advance) {
    // From the start value 1.0, a press with advance 0.05 is stamped 1.05 s, and a release with
    // advance 0.3 then 1.35 s, a hold of 0.3 s.
    now += advance;
    KeyEvent e;
    e.keyCode = keyCode(k);
    // Flags describe the state after the change, so a release carries nothing but the bits of the
    // other key, if one is held.
    e.flags = (down ? heldBits(k) : 0) | (other ? heldBits(*other) : 0);
    e.timestamp = ns(now);
    hold.handle(ev::flagsChanged, e);
  }
  // Takes flags and stamp as given and leaves `now` alone, so it can place events between two
  // calls of key().
  void flags(int64_t code, uint64_t bits, uint64_t at) {
    KeyEvent e;
    e.keyCode = code;
    e.flags = bits;
    e.timestamp = at;
    hold.handle(ev::flagsChanged, e);
  }
  void keyDown(int64_t code, int64_t autorepeat = 0) {
    KeyEvent e;
    e.keyCode = code;
    // The Command flag is set even when no hold key is down, so a test can show that the flag by
    // itself makes no chord.
    e.flags = 0x100000;
    e.autorepeat = autorepeat;
    hold.handle(ev::keyDown, e);
  }
  void mouse(uint32_t type) { hold.handle(type, KeyEvent{}); }

  // What arrived since the last call, main-queue reports included.
  std::string reports() {
    // The queue runs before the log is read, so queued reports land behind those that came at
    // once: a press followed by a chord reads "chord press" unless the press was collected first.
    queue.runReady();
    std::string out;
    for (const auto& r : log) out += (out.empty() ? "" : " ") + r;
    log.clear();
    // "none" stands for silence, so an expectation of no report is spelled out like the others.
    return out.empty() ? "none" : out;
  }

  // Declaration order matters: queue is built from clock, and hold from tap and the address of
  // queue. In reverse, hold is destroyed before the things it uses.
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue;
  testing_support::FakeKeyTap::Shared tap;
  HoldKey hold;
  std::vector<std::string> log;
  // What onChord answers; a test sets it before it sends the key.
  bool chordTaken = false;
  double now = 1.0;
};

// ---- the two scenarios of the self-check, row by row -------------------------

struct Row {
  // Rows of kind letter and click use none of `down`, `other` and `advance`; they take no time and
  // change no modifier.
  enum Kind { rightCommand, rightOption, letter, click } kind;
  bool down = false;
  std::optional<HoldChoice> other;
  double advance = 0;
  const char* expected;
};

int count(const std::vector<std::string>& all, const std::string& what) {
  int n = 0;
  for (const auto& r : all) n += r == what;
  return n;
}

// Rows run on one machine without a reset, so each starts from the state the row before left
// behind. Reports are collected after every row, which pins a wrong report to the event that
// caused it.
TEST_F(HoldKeyTest, SelfCheckScenariosGiveTheirCountsRowByRow) {
  // Right Command has one limit of 0.4 s for both cancel and ask, so releases after 0.05 and 0.3 s
  // give "cancel ask". The letter ends its hold as a chord, and the release is then silent. The
  // click leaves the hold running and spoils just the tap, so that release cancels without an ask.
  const std::vector<Row> commandRows = {
      {Row::rightCommand, true, {}, 0.05, "press"},
      {Row::rightCommand, false, {}, 0.05, "cancel ask"},
      {Row::rightCommand, true, {}, 0.05, "press"},
      {Row::rightCommand, false, {}, 0.3, "cancel ask"},
      {Row::rightCommand, true, {}, 0.05, "press"},
      {Row::letter, false, {}, 0, "chord"},
      {Row::rightCommand, false, {}, 0.05, "none"},
      {Row::rightCommand, true, {}, 0.05, "press"},
      {Row::click, false, {}, 0, "none"},
      {Row::rightCommand, false, {}, 0.05, "cancel"},
      {Row::rightCommand, true, {}, 0.05, "press"},
      {Row::rightCommand, false, {}, 0.5, "talk"},
  };
  // With right Option chosen, right Command no longer presses or talks, yet a short tap of it
  // still asks. In the last four rows it goes down and up while Option is held: no ask, and the
  // hold runs on for 0.05 + 0.05 + 0.5 = 0.6 s to a talk.
  const std::vector<Row> optionRows = {
      {Row::rightCommand, true, {}, 0.05, "none"},
      {Row::rightCommand, false, {}, 0.3, "ask"},
      {Row::rightCommand, true, {}, 0.05, "none"},
      {Row::letter, false, {}, 0, "none"},
      {Row::rightCommand, false, {}, 0.05, "none"},
      {Row::rightOption, true, {}, 0.05, "press"},
      {Row::rightOption, false, {}, 0.05, "cancel"},
      {Row::rightOption, true, {}, 0.05, "press"},
      {Row::rightOption, false, {}, 0.3, "talk"},
      {Row::rightOption, true, {}, 0.05, "press"},
      {Row::rightCommand, true, HoldChoice::rightOption, 0.05, "none"},
      {Row::rightCommand, false, HoldChoice::rightOption, 0.05, "none"},
      {Row::rightOption, false, {}, 0.5, "talk"},
  };

  // Presses, talks, cancels (a chord counts as one), asks.
  auto run = [&](HoldChoice choice, const std::vector<Row>& rows) {
    // The previous table ends with its key released, so the change of choice adds no report of its
    // own.
    hold.setChoice(choice);
    std::vector<std::string> all;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      switch (r.kind) {
        case Row::rightCommand: key(HoldChoice::rightCommand, r.down, r.other, r.advance); break;
        case Row::rightOption: key(HoldChoice::rightOption, r.down, r.other, r.advance); break;
        case Row::letter: keyDown(8); break;
        case Row::click: mouse(ev::otherMouseDown); break;
      }
      const std::string got = reports();
      EXPECT_EQ(got, r.expected) << rawValue(choice) << " row " << i + 1;
      size_t start = 0;
      // Splits at spaces: in "cancel ask" (10 characters) the first word ends at 6 and the next
      // starts at 7. It runs to the end, which moves `start` to 11, past the size, and stops the
      // loop.
      while (got != "none" && start <= got.size()) {
        size_t end = got.find(' ', start);
        if (end == std::string::npos) end = got.size();
        all.push_back(got.substr(start, end - start));
        start = end + 1;
      }
    }
    return std::vector<int>{count(all, "press"), count(all, "talk"), count(all, "cancel") + count(all, "chord"),
                            count(all, "ask")};
  };
  // Five presses and one talk; three cancels plus one chord make the 4; two asks.
  EXPECT_EQ(run(HoldChoice::rightCommand, commandRows), (std::vector<int>{5, 1, 4, 2}));
  // The one ask is the 0.3 s tap of right Command; the tap with a letter and the one beside right
  // Option give none.
  EXPECT_EQ(run(HoldChoice::rightOption, optionRows), (std::vector<int>{3, 2, 1, 1}));
}

TEST_F(HoldKeyTest, ReportsWaitForTheMainQueueButChordsDoNot) {
  key(HoldChoice::rightCommand, true, {}, 0.05);
  // The press waits in the queue, as nothing has run it yet.
  EXPECT_TRUE(log.empty());
  keyDown(8);
  EXPECT_EQ(log, std::vector<std::string>{"chord"});  // inside handle
  // Cleared so that the last check sees only what the queue delivers: a press already queued still
  // arrives after the chord has ended its hold.
  log.clear();
  EXPECT_EQ(reports(), "press");
}

// ---- thresholds ------------------------------------------------------------------

TEST_F(HoldKeyTest, HoldOfExactlyCancelAfterTalksAndOneNanosecondLessCancels) {
  // The limit itself counts as a talk. 400'000'000 ns is exactly right Command's 0.4 s; one
  // nanosecond less cancels and, being a tap too, asks. Right Option and fn have 0.25 s and never
  // ask.
  struct Case {
    HoldChoice choice;
    uint64_t held;
    const char* expected;
  } cases[] = {
      {HoldChoice::rightCommand, 400'000'000, "press talk"},
      {HoldChoice::rightCommand, 399'999'999, "press cancel ask"},
      {HoldChoice::rightOption, 250'000'000, "press talk"},
      {HoldChoice::rightOption, 249'999'999, "press cancel"},
      {HoldChoice::fn, 250'000'000, "press talk"},
      {HoldChoice::fn, 249'999'999, "press cancel"},
  };
  uint64_t t = 1'000'000'000;
  for (const auto& c : cases) {
    hold.setChoice(c.choice);
    EXPECT_DOUBLE_EQ(hold.cancelAfter(), c.choice == HoldChoice::rightCommand ? 0.4 : 0.25);
    flags(keyCode(c.choice), heldBits(c.choice), t);
    flags(keyCode(c.choice), 0, t + c.held);
    EXPECT_EQ(reports(), c.expected) << rawValue(c.choice) << " held " << c.held << " ns";
    // Ten seconds between cases keep each hold's stamps well clear of the last.
    t += 10'000'000'000ull;
  }
}

// With right Option chosen the tap is seen apart from any hold. From 5.0 to 5.4 s is exactly 0.4 s
// and too long; 399'999'999 ns still asks.
TEST_F(HoldKeyTest, TapOfRightCommandAsksOnlyUnderPointFourSeconds) {
  hold.setChoice(HoldChoice::rightOption);
  flags(54, 0x100010, 5'000'000'000);
  flags(54, 0, 5'400'000'000);
  EXPECT_EQ(reports(), "none");
  flags(54, 0x100010, 6'000'000'000);
  flags(54, 0, 6'399'999'999);
  EXPECT_EQ(reports(), "ask");
}

// The stamps are 100'000'000 ns apart, under the 0.4 s limit, so cancel and ask follow however far
// the clock has moved between them.
TEST_F(HoldKeyTest, TimesComeFromTheEventsNotTheClock) {
  flags(54, 0x100010, 1'000'000'000);
  clock.advance(5);  // the wall clock runs on; the events say 0.1 s
  flags(54, 0, 1'100'000'000);
  EXPECT_EQ(reports(), "press cancel ask");
}

// ---- what spoils a tap ------------------------------------------------------------

TEST_F(HoldKeyTest, ClicksKeysAndOtherModifiersSpoilTheTap) {
  hold.setChoice(HoldChoice::rightOption);  // so only the tap is in play
  struct Case {
    const char* what;
    std::function<void()> during;
    // Right Command alone is 0x100010; the Shift case adds 0x20000 and 0x2 to it, so the press
    // itself shows a second modifier.
    uint64_t pressFlags;
  } cases[] = {
      {"left click", [&] { mouse(ev::leftMouseDown); }, 0x100010},
      {"right click", [&] { mouse(ev::rightMouseDown); }, 0x100010},
      {"other click", [&] { mouse(ev::otherMouseDown); }, 0x100010},
      {"key down", [&] { keyDown(8); }, 0x100010},
      {"repeated key down", [&] { keyDown(8, 1); }, 0x100010},
      {"shift pressed and released", [&] { flags(56, 0x120012, 0); flags(56, 0x100010, 0); }, 0x100010},
      {"left command", [&] { flags(55, 0x100018, 0); }, 0x100010},
      {"shift held at the press", [] {}, 0x120012},
      {"control held at the press", [] {}, 0x140011},
      {"option held at the press", [] {}, 0x180030},
      {"fn held at the press", [] {}, 0x900010},
  };
  uint64_t t = 1'000'000'000;
  for (const auto& c : cases) {
    flags(54, c.pressFlags, t);
    c.during();
    // Takes away right Command's two bits and keeps the rest: 0x120012 becomes 0x20002, Shift
    // still held after the release.
    flags(54, c.pressFlags & ~uint64_t{0x100010}, t + 50'000'000);
    EXPECT_EQ(reports(), "none") << c.what;
    t += 1'000'000'000;
  }
  // Command alone in the mask is no spoiler: left Command already held.
  flags(54, 0x100018, t);
  // The release shows in the device bit alone: 0x100018 loses 0x10, while 0x100000 stays set for
  // left Command. Held from before, left Command does no harm; pressed during the tap, as in the
  // table, it spoils it.
  flags(54, 0x100008, t + 50'000'000);
  EXPECT_EQ(reports(), "ask");
}

// The key was down for just 0.05 s, which would otherwise cancel and ask; the chord has used up
// both.
TEST_F(HoldKeyTest, ChordThenReleaseReportsNothing) {
  key(HoldChoice::rightCommand, true, {}, 0.05);
  keyDown(8);
  key(HoldChoice::rightCommand, false, {}, 0.05);
  EXPECT_EQ(reports(), "chord press");
}

// ---- chords -------------------------------------------------------------------

TEST_F(HoldKeyTest, ChordsTellEscapeAndATakenChordLetsTheHoldGoOn) {
  // While chords are taken the hold stays open, so a second key is reported as well, and the
  // release after 0.5 s still talks.
  chordTaken = true;
  key(HoldChoice::rightCommand, true, {}, 0.05);
  EXPECT_EQ(reports(), "press");
  keyDown(53);
  keyDown(8);
  keyDown(8, 1);  // a repeat is no new chord
  EXPECT_EQ(reports(), "chord esc chord");
  key(HoldChoice::rightCommand, false, {}, 0.5);
  EXPECT_EQ(reports(), "talk");

  // Refusing the first chord ends the hold, so the second key and the release are both silent.
  chordTaken = false;
  key(HoldChoice::rightCommand, true, {}, 0.05);
  keyDown(53);
  keyDown(8);  // the chord was not taken: no second report
  key(HoldChoice::rightCommand, false, {}, 0.5);
  EXPECT_EQ(reports(), "chord esc press");  // the chord comes at once, the press from the queue
}

// A chord needs a hold in progress; the Command flag these events carry does not stand in for one.
TEST_F(HoldKeyTest, KeysWhileTheHoldKeyIsUpAreNoChord) {
  keyDown(8);
  keyDown(53);
  EXPECT_EQ(reports(), "none");
}

// A missing callback counts as a chord not taken: the hold ends there, and 0.5 s bring no talk.
// The second hold shows that nothing of the chord is left over.
TEST_F(HoldKeyTest, WithoutAnOnChordTheChordStands) {
  hold.onChord = nullptr;
  key(HoldChoice::rightCommand, true, {}, 0.05);
  keyDown(8);
  key(HoldChoice::rightCommand, false, {}, 0.5);
  EXPECT_EQ(reports(), "press");
  // The next hold starts afresh.
  key(HoldChoice::rightCommand, true, {}, 0.05);
  key(HoldChoice::rightCommand, false, {}, 0.5);
  EXPECT_EQ(reports(), "press talk");
}

// ---- the key and its twin ------------------------------------------------------

TEST_F(HoldKeyTest, OnlyTheChosenKeysDeviceBitCounts) {
  struct Case {
    HoldChoice choice;
    int64_t code;
    uint64_t bits;
    const char* expected;
  } cases[] = {
      {HoldChoice::rightCommand, 55, 0x100008, "none"},      // left Command
      {HoldChoice::rightCommand, 54, 0x100008, "none"},      // code right, bit of the twin
      {HoldChoice::rightOption, 58, 0x80020, "none"},        // left Option
      {HoldChoice::rightOption, 61, 0x80040, "press talk"},  // right Option
      {HoldChoice::fn, 63, 0x800000, "press talk"},
      {HoldChoice::fn, 59, 0x40001, "none"},  // left Control
  };
  uint64_t t = 1'000'000'000;
  for (const auto& c : cases) {
    hold.setChoice(c.choice);
    flags(c.code, c.bits, t);
    // One second is past each limit, so a key wrongly accepted would show as "press talk", and no
    // ask can blur the result.
    flags(c.code, 0, t + 1'000'000'000);
    EXPECT_EQ(reports(), c.expected) << rawValue(c.choice) << " code " << c.code;
    t += 5'000'000'000;
  }
}

// The press is at 1.05 s, and flags does not move `now`, so the events in between fall at 1.15,
// 1.25 and 1.35 s and the release at 1.55 s. The hold is measured over the whole 0.5 s, as neither
// the repeat nor Shift restarts or ends it.
TEST_F(HoldKeyTest, RepeatedFlagsOfTheHoldKeyAndOtherModifiersChangeNothing) {
  key(HoldChoice::rightCommand, true, {}, 0.05);
  flags(54, 0x100010, ns(now + 0.1));               // bit unchanged
  flags(56, 0x120012, ns(now + 0.2));               // Shift down …
  flags(56, 0x100010, ns(now + 0.3));               // … and up
  key(HoldChoice::rightCommand, false, {}, 0.5);
  EXPECT_EQ(reports(), "press talk");  // no ask: Shift ended "alone"
}

// ---- the choice -------------------------------------------------------------------

TEST_F(HoldKeyTest, ChangingTheChoiceMidHoldTalksAtOnce) {
  // The second round picks the key already chosen, which ends the hold just the same. The talk
  // comes whatever the time held, with no 0.4 s to reach.
  for (auto next : {HoldChoice::rightOption, HoldChoice::rightCommand}) {
    hold.setChoice(HoldChoice::rightCommand);
    key(HoldChoice::rightCommand, true, {}, 0.05);
    EXPECT_EQ(reports(), "press");
    hold.setChoice(next);  // also to the same key
    // Reads the log directly, because reports() would run the queue and hide whether the talk had
    // been waiting there.
    EXPECT_EQ(log, std::vector<std::string>{"talk"}) << "synchronously";
    EXPECT_EQ(queue.pending(), 0u);
    log.clear();
    // The old key's release is no hold's end; it is still a tap of right ⌘.
    key(HoldChoice::rightCommand, false, {}, 0.05);
    EXPECT_EQ(reports(), "ask") << rawValue(next);
  }
  hold.setChoice(HoldChoice::fn);  // nothing held: nothing reported
  EXPECT_EQ(reports(), "none");
}

// ---- queued reports ------------------------------------------------------------

TEST_F(HoldKeyTest, QueuedReportsReadTheirCallbackWhenTheyRun) {
  // A queued report looks its callback up when it runs, not when the event comes in. One replaced
  // in between gets the report, and one set to null drops it.
  key(HoldChoice::rightCommand, true, {}, 0.05);
  hold.onDown = [this] { log.push_back("new press"); };
  EXPECT_EQ(reports(), "new press");
  key(HoldChoice::rightCommand, false, {}, 0.05);
  hold.onCancel = nullptr;
  hold.onTap = nullptr;
  EXPECT_EQ(reports(), "none");
}

// The press is queued while the machine lives and runs after it is gone. runReady still finds the
// one task, which must notice this and leave the destroyed callbacks alone.
TEST(HoldKeyLifetime, ReportsQueuedForAGoneMachineDoNothing) {
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue(clock);
  int downs = 0;
  {
    HoldKey hold(nullptr, &queue);
    hold.onDown = [&] { ++downs; };
    KeyEvent e{ev::flagsChanged, 54, 0x100010, 0, 1};
    hold.handle(e);
  }
  EXPECT_EQ(queue.runReady(), 1);
  EXPECT_EQ(downs, 0);
}

// ---- the tap ------------------------------------------------------------------------

TEST_F(HoldKeyTest, StartFollowsThePermissionAndStaysStarted) {
  // Without permission the tap is not even tried, so `starts` stays 0. The refused try and the
  // good one after it then make 2, and later calls return true without touching the tap.
  tap.permitted = false;
  EXPECT_FALSE(hold.permitted());
  EXPECT_FALSE(hold.start());
  EXPECT_EQ(tap.starts, 0);
  EXPECT_FALSE(hold.running());

  tap.permitted = true;
  tap.startable = false;
  EXPECT_FALSE(hold.start());
  EXPECT_FALSE(hold.running());

  tap.startable = true;
  EXPECT_TRUE(hold.start());
  EXPECT_TRUE(hold.running());
  EXPECT_TRUE(hold.start());
  EXPECT_EQ(tap.starts, 2);  // the second start found it running

  // Permission is checked only on the way to a start; a running tap answers true without it.
  tap.permitted = false;  // taken back: the tap that runs stays
  EXPECT_TRUE(hold.start());
  EXPECT_TRUE(hold.running());
}

TEST_F(HoldKeyTest, TheTapsEventsReachTheMachine) {
  // Starting is what connects the tap's sink to the machine; ASSERT ends the test here if it
  // fails, before the sink is used.
  ASSERT_TRUE(hold.start());
  tap.sink(KeyEvent{ev::flagsChanged, 54, 0x100010, 0, 1'000'000'000});
  tap.sink(KeyEvent{ev::flagsChanged, 54, 0, 0, 1'050'000'000});
  EXPECT_EQ(reports(), "press cancel ask");
}

// Before a start there is no tap to enable, so the first event changes no counter. Later both
// kinds of disable event enable it again, and neither ends the hold nor spoils the tap: 0.05 s
// still give cancel and ask.
TEST_F(HoldKeyTest, ADisabledTapIsEnabledAgainAndNothingElseChanges) {
  hold.handle(ev::tapDisabledByTimeout, KeyEvent{});
  EXPECT_EQ(tap.reenables, 0);  // no tap yet
  ASSERT_TRUE(hold.start());
  key(HoldChoice::rightCommand, true, {}, 0.05);
  hold.handle(ev::tapDisabledByTimeout, KeyEvent{});
  hold.handle(ev::tapDisabledByUserInput, KeyEvent{});
  EXPECT_EQ(tap.reenables, 2);
  key(HoldChoice::rightCommand, false, {}, 0.05);
  EXPECT_EQ(reports(), "press cancel ask");  // still down and alone
}

// A null tap is allowed and reads as one without permission that cannot be started.
TEST(HoldKeyWithoutTap, NeverRunsNorIsPermitted) {
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue(clock);
  HoldKey hold(nullptr, &queue);
  EXPECT_FALSE(hold.permitted());
  EXPECT_FALSE(hold.start());
  EXPECT_FALSE(hold.running());
}

// deviceBits gives the device bit alone, 0x10 for right Command, where heldBits above adds the
// modifier flag. holdChoice turns rawValue back into the choice.
TEST(HoldChoiceFacts, CodesBitsLabelsAndRawValues) {
  struct Case {
    HoldChoice choice;
    int64_t code;
    uint64_t bits;
    const char* raw;
    const char* label;
  } cases[] = {
      {HoldChoice::rightCommand, 54, 0x10, "rightCommand", "Right \u2318"},
      {HoldChoice::rightOption, 61, 0x40, "rightOption", "Right \u2325"},
      {HoldChoice::fn, 63, 0x800000, "fn", "fn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyCode(c.choice), c.code);
    EXPECT_EQ(deviceBits(c.choice), c.bits);
    EXPECT_STREQ(rawValue(c.choice), c.raw);
    EXPECT_STREQ(label(c.choice), c.label);
    EXPECT_EQ(holdChoice(c.raw), c.choice);
  }
  // The match is exact: a different capital or an empty text gives no choice instead of a default.
  EXPECT_EQ(holdChoice("RightCommand"), std::nullopt);
  EXPECT_EQ(holdChoice(""), std::nullopt);
}

}  // namespace
}  // namespace murmelo
