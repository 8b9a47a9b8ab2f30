// The take checks of the self-check: real takes through the model, with the
// test player standing in for the desktop's media player.
#include <QProcess>
#include <QStringList>

#include "Murmelo/AppModel.h"
#include "Murmelo/Keys.h"
#include "Murmelo/Shoot.h"
#include "Murmelo/Sound.h"
#include "Platform/Files.h"
#include "Platform/MainQueue.h"

namespace murmelo::Shoot {

namespace {

// What one take step leaves for a later one. The steps and their delayed callbacks share it
// through a shared_ptr, since a verdict often falls a step after the action it judges.
struct Takes {
  bool asked = false;
  // Starts as true, so the first verdict that needs a take to be gone fails if the callback that
  // records it never ran.
  bool going = true;
  Phase seen = Phase::idle;
  std::unique_ptr<QProcess> player;
  std::filesystem::path log;
  std::vector<std::string> whileTalking;
  std::vector<bool> chords;
  int releases = 0;

  ~Takes() { stop(); }

  // Asks the player to quit and blocks for at most one second. Dropping the QProcess then kills a
  // player that is still running. Without a player it does nothing, so it may be called
  // repeatedly.
  void stop() {
    if (!player) return;
    player->terminate();
    player->waitForFinished(1000);
    player.reset();
  }
};

}  // namespace

std::filesystem::path playerLog() {
  // In this user's own temporary folder: a fixed name in a shared one could
  // be a link planted by someone else.
  auto dir = platform::privateTempDir();
  return (dir.empty() ? std::filesystem::temp_directory_path() : dir) / "murmelo-check-player.txt";
}

namespace {

// Splits the player's log into its lines and drops empty ones; a log that can't be read gives an
// empty list. With "ready, playing\npause\n", 21 characters, the pieces end at 14 and 20; start is
// then 21, finds nothing more, and becomes 22, which ends the loop.
std::vector<std::string> said(const std::filesystem::path& log) {
  std::vector<std::string> out;
  const std::string text = platform::readFile(log, 1 << 20).value_or("");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void play(Host& host, Takes& t, bool playing) {
  // The old player must be gone first, because both would use the same log.
  t.stop();
  auto p = std::make_unique<QProcess>();
  QStringList args{QStringLiteral("--play"), QString::fromStdString(t.log.string()), QStringLiteral("30")};
  if (!playing) args << QStringLiteral("paused");
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  p->start(QString::fromStdString(host.program()), args);
  // Blocks for up to three seconds, as the process id is known only once the player has started.
  // The pauser is then limited to that process, which keeps the check away from the user's own
  // music.
  const qint64 pid = p->waitForStarted(3000) ? p->processId() : 0;
  t.player = std::move(p);
  host.onlyMusicOf(pid > 0 ? std::optional<int32_t>(static_cast<int32_t>(pid)) : std::optional<int32_t>());
}

std::string yes(bool b) { return b ? "true" : "false"; }

// Compares order and number too: a second start chime makes it false.
bool chimesAre(const std::vector<Chime>& want) { return Chime::played() == want; }

// Drops the callbacks that the last step put on the hold key, and with them their references to
// the shared Takes. It cancels nothing by itself.
void cancelAfterHold(HoldKey& hold) {
  hold.onDown = nullptr;
  hold.onUp = nullptr;
  hold.onCancel = nullptr;
  hold.onTap = nullptr;
  hold.onChord = nullptr;
}

}  // namespace

// Appends the take steps, which run a second apart. Most steps first judge what the step before
// started, then start the next take, so their order and their delays are part of the checks. The
// shortened times and test settings of step 1 hold until step 20 resets them.
void takeChecks(Host& host, std::vector<Shot>& steps, const std::filesystem::path& dir, KeyFeed key) {
  auto t = std::make_shared<Takes>();
  t->log = playerLog();
  Host* h = &host;
  AppModel* m = &host.model();
  platform::MainQueue* q = &host.queue();
  auto view = [h] { return h->settings(); };
  // The empty name means that the runner saves no picture for these steps.
  auto add = [&](std::function<void()> setup) { steps.push_back(Shot{"", std::move(setup), view}); };
  auto nothing = [] {};
  const std::vector<Chime> startOnly{Chime::start};
  const std::vector<Chime> startStop{Chime::start, Chime::stop};

  // 1
  add([m, q] {
    m->quietMic = true;
    // Shortened from 30 s and 4 s, so that a take of one second already counts as a long one and
    // the ask runs out within a few steps.
    AppModel::askAfter = 0.8;
    AppModel::askWindow = 2.0;
    m->setOnLog([](const EventFields& fields) {
      auto event = fields.find("event");
      if (event == fields.end() || event->second != "music") return;
      auto state = fields.find("state");
      // One event, one line: a reason that spans lines (a child's error
      // output) would otherwise start lines of its own in "checks.txt".
      std::string text = state == fields.end() ? std::string() : state->second;
      for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
      lines().push_back("music: " + text);
    });
    m->setSounds(true);
    m->setPausesMusic(true);
    Chime::played().clear();
    // Cancelled after 0.1 s, well before the 0.4 s given to begin() are over; step 2 expects no
    // chime from it.
    m->begin(0.4);
    q->after(0.1, [m] { m->cancel(); });
  });
  // 2
  add([m, q, t] {
    check(Chime::played().empty(),
          "a press let go before it's sure (a ⌘ shortcut, the ask key) makes no sound: heard " + chimes());
    m->begin(0);
    // At 0.3 s the take is still below askAfter, 0.8 s, so this esc should end it without asking.
    q->after(0.3, [m, t] {
      t->going = m->escape(true);
      t->seen = m->phase();
    });
  });
  // 3
  add([m, t] {
    check(!t->going && t->seen == Phase::idle, "a take under 30 s goes at the first esc: still going " +
                                                    yes(t->going) + ", then " + name(t->seen));
    Chime::played().clear();
    m->begin(0.4);
  });
  // 4
  add([m, t] { t->asked = m->escape(true); });
  // 5
  add([h, m, t, dir, startOnly] {
    const auto asking = m->asking();
    check(t->asked && asking && m->phase() == Phase::recording && chimesAre(startOnly),
          "a take past 30 s asks at the first esc, and keeps listening: still going " + yes(t->asked) +
              ", asking " + (asking ? "at " + seconds(*asking) + " s" : std::string("no")) + ", " +
              name(m->phase()) + ", heard " + chimes());
    // A fixed number makes the picture the same on each run. It comes after the verdict, which has
    // already read the real value. The panel is saved by hand here because the steps' own view is
    // the settings window.
    m->showAsking(42.0);
    save(h->panel(), dir / "talk-asking.png");
    // One second after the first esc, inside the ask's window of 2 s, so this one should throw the
    // take away.
    t->going = m->escape(true);
    check(!t->going && m->phase() == Phase::idle && chimesAre(startOnly),
          "esc again throws it away, with no stop sound: still going " + yes(t->going) + ", " + name(m->phase()) +
              ", heard " + chimes());
    m->begin(0);
  });
  // 6
  add([m, q, t] {
    m->escape(true);
    // 2.3 s is just past the window of 2 s. The runner doesn't wait for this callback: steps 7 and
    // 8 start at 1 s and 2 s and do nothing, and step 9 reads the result at 3 s. A longer delay
    // here would need more empty steps.
    q->after(2.3, [m, t] {
      t->going = m->escape(true);
      t->seen = m->phase();
      m->cancel();
    });
  });
  // 7, 8
  add(nothing);
  add(nothing);
  // 9
  add([m, t] {
    check(t->going && t->seen == Phase::recording,
          "the ask ends after its time; the next esc asks again, not throws away");
    m->begin(0);
  });
  // 10
  add([m, q, t] {
    t->asked = m->escape(true);
    q->after(0.3, [m, t] {
      // Stands for a key other than esc. What counts afterwards is that the phase is still
      // recording, so it is read from the model before stop().
      m->escape(false);
      t->going = m->phase() == Phase::recording;
      m->stop();
      t->seen = m->phase();
    });
  });
  // 11
  add([h, t] {
    // Accepts any phase but idle, and puts the one it saw into the text.
    check(t->asked && t->going && t->seen != Phase::idle,
          std::string("asked, another key doesn't throw it away, and letting go writes it: ") + name(t->seen));
    Chime::played().clear();
    // The empty step 12 gives the player a second to start and write its first line before the
    // take begins.
    play(*h, *t, true);
  });
  // 12
  add(nothing);
  // 13
  add([m] { m->begin(0); });
  // 14
  add([h, m, q, t, startStop] {
    // Read before stop(), so it holds what the player got while the take was still going.
    t->whileTalking = said(t->log);
    m->stop();
    // Half a second for the player to be told to play and to write it down. The lists must match
    // exactly, so a second "pause" or "play" fails too.
    q->after(0.5, [h, t, startStop] {
      const std::vector<std::string> talking{"ready, playing", "pause"};
      const std::vector<std::string> after{"ready, playing", "pause", "play"};
      const bool ok = t->whileTalking == talking && said(t->log) == after && chimesAre(startStop);
      check(ok, "music playing is paused while he talks and plays again when he lets go: the player got " +
                    quoted(said(t->log)) + ", paused while talking " + quoted(t->whileTalking) + ", heard " +
                    chimes());
      // Must follow the verdict, since it ends the player whose log was just read.
      play(*h, *t, false);
    });
  });
  // 15
  add(nothing);
  // 16
  add([m] { m->begin(0); });
  // 17
  add([h, m, q, t] {
    m->stop();
    q->after(0.5, [h, t] {
      const std::vector<std::string> untouched{"ready, paused"};
      check(said(t->log) == untouched,
            "music that wasn't playing isn't touched, so never started: the player got " + quoted(said(t->log)));
      play(*h, *t, true);
    });
  });
  // 18
  add(nothing);
  // 19
  add([m, q] {
    // Both settings go off before begin(), so the whole take runs without them. It stops at 0.6 s,
    // which leaves 0.4 s for an unwanted line or chime to show before step 20 looks.
    m->setPausesMusic(false);
    m->setSounds(false);
    Chime::played().clear();
    m->begin(0);
    q->after(0.6, [m] { m->stop(); });
  });
  // 20
  add([h, m, q, t, key] {
    const std::vector<std::string> untouched{"ready, playing"};
    check(said(t->log) == untouched,
          "with Pause music off, playing music isn't touched: the player got " + quoted(said(t->log)));
    check(Chime::played().empty(), "with Sound effects off it makes no sound: heard " + chimes());

    // Ends the test setup: the player goes, the limit to its process is lifted, and the times, the
    // sounds and the log callback are set back before the hold key is tried.
    m->setPausesMusic(true);
    t->stop();
    h->onlyMusicOf(std::nullopt);
    m->setSounds(true);
    m->quietMic = false;
    AppModel::askAfter = 30.0;
    AppModel::askWindow = 4.0;
    m->setOnLog(nullptr);

    HoldKey& hold = h->hold();
    // These callbacks count and start no take, so this part tests the hold key by itself. The
    // chord callback answers true for esc and notes each call.
    hold.onDown = [] {};
    hold.onUp = [t] { ++t->releases; };
    hold.onCancel = [] {};
    hold.onChord = [t](bool esc) {
      t->chords.push_back(esc);
      return esc;
    };
    key(HoldChoice::rightCommand, true, std::nullopt, 1.0);
    KeyEvent escape;
    escape.type = platform::keyevent::keyDown;
    escape.keyCode = platform::keycode::escape;
    // The flags say that the right ⌘ is down during the esc, matching the key fed just before.
    escape.flags = platform::keyflag::command | platform::keyflag::rightCommandDevice;
    hold.handle(platform::keyevent::keyDown, escape);
    q->after(0.3, [key] { key(HoldChoice::rightCommand, false, std::nullopt, 1.0); });
    // Later than the release at 0.3 s, so that it is counted, and earlier than the runner's next
    // move at 1 s. This is the last step, and a later verdict would miss "checks.txt".
    q->after(0.5, [h, t] {
      std::vector<std::string> seen;
      for (bool c : t->chords) seen.push_back(yes(c));
      check(t->chords == std::vector<bool>{true} && t->releases == 1,
            "esc while right ⌘ is held is the hold key's esc, and when the take goes on, letting go writes it: esc "
            "seen " +
                list(seen) + ", let go " + std::to_string(t->releases));
      cancelAfterHold(h->hold());
    });
  });
}

}  // namespace murmelo::Shoot
