// The media-player pauser: asks the now-playing library in a perl child what
// plays, and pauses and plays that player over MPRIS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Mpris.h"
#include "Sound.h"

// Handed to posix_spawn below, so that the perl child runs with the program's own environment.
extern char** environ;

namespace murmelo {

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kKillAfter = 2.0;      // the question's whole allowance
constexpr double kGrace = 1.0;          // after the terminate request, before the kill
// Past this size ask() still reads but throws the bytes away, so a child that writes more is not
// left blocked on a full pipe.
constexpr size_t kMaxOutput = 64 * 1024;

NowPlaying failed(std::string reason) {
  NowPlaying a;
  a.reason = "couldn't ask: " + std::move(reason);
  return a;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads a whole string as a signed decimal: "+12" gives 12, while "", "-", "12a" and "2147483648"
// give nothing. Stopping as soon as the magnitude passes 2^31 keeps the 64-bit sum from
// overflowing however many digits come; 2^31 itself has to get through the loop, since with a
// minus sign it is the lowest int32_t.
std::optional<int32_t> decimal32(const std::string& v) {
  size_t at = 0;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) at = 1;
  if (at == v.size()) return std::nullopt;
  for (size_t i = at; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
  int64_t value = 0;
  for (size_t i = at; i < v.size(); ++i) {
    value = value * 10 + (v[i] - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (v[0] == '-') value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) ++a;
  while (b > a && isSpace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Runs the perl child and reads its output; one thread does it all, so the
// child is signalled only before it has been reaped.
NowPlaying ask() {
  int fds[2];
  // Close-on-exec keeps both ends out of other children; the dup2 actions below give this child
  // its copies, which stay open.
  if (pipe2(fds, O_CLOEXEC) < 0) return failed(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Errors share the pipe with the answer, so what perl says when it dies ends up as the reason in
  // parse().
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string library = Music::library().string();
  const char* argv[] = {"/usr/bin/perl", "-e", Music::script(), library.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/usr/bin/perl", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or read() would not see the end of the output after the
  // child exits.
  close(fds[1]);
  // posix_spawn returns the error number rather than setting errno.
  if (spawned != 0) {
    close(fds[0]);
    return failed(std::strerror(spawned));
  }

  const auto launch = Steady::now();
  bool terminated = false, killed = false;
  Steady::time_point killedAt;
  // Seconds until the next step of the time-out; at 0 it sends the terminate
  // request 2 s after launch, the kill 1 s later, and then gives up.
  const auto left = [&]() -> double {
    // A passed deadline sends its signal and goes round again to return the time to the next one.
    // If nothing ends the child, that is SIGTERM at 2 s, SIGKILL at 3 s and 0 from about 4 s on.
    for (;;) {
      double l;
      if (!terminated)
        l = kKillAfter - secondsSince(launch);
      else if (!killed)
        l = kKillAfter + kGrace - secondsSince(launch);
      else
        l = kGrace - secondsSince(killedAt);
      if (l > 0) return l;
      if (!terminated) {
        kill(pid, SIGTERM);
        terminated = true;
      } else if (!killed) {
        kill(pid, SIGKILL);
        killed = true;
        killedAt = Steady::now();
      } else {
        return 0;
      }
    }
  };

  std::string output;
  for (;;) {
    const double l = left();
    if (l <= 0) break;  // something else holds the pipe open; stop reading
    pollfd p{fds[0], POLLIN, 0};
    // Rounded up by 1 ms: with 0.0004 s left the product truncates to 0, and poll would return at
    // once over and over. A time-out or an interruption goes back to left(), which sends what is
    // due.
    const int ready = poll(&p, 1, static_cast<int>(l * 1000) + 1);
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput)
      output.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
  }
  close(fds[0]);
  // The child may still run after closing its output: reap it within the same bounds.
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    // Zero from left() means SIGKILL went out at least a second ago, so this last wait may block.
    if (r == 0 && left() <= 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Music::parse(platform::json::validUtf8(output));
}

}  // namespace

const char* Music::script() {
  return "use DynaLoader; my $l = DynaLoader::dl_load_file($ARGV[0], 0) or die DynaLoader::dl_error();\n"
         "my $s = DynaLoader::dl_find_symbol($l, \"np_print\") or die DynaLoader::dl_error();\n"
         "DynaLoader::dl_install_xsub(\"main::np\", $s); np();\n";
}

std::filesystem::path& Music::library() {
  static std::filesystem::path path = [] {
    return platform::programPath().parent_path().parent_path() / "lib" / "libcadenzo.so";
  }();
  return path;
}

// Splits the output at white space into key=value tokens, dropping '=' signs in front of a key and
// tokens without a value. "playing=1 pid=42" gives playing and 42; "playing=0 pid=42" is an answer
// too, with playing false. If either key is missing or the pid does not read as an int32_t, the
// whole output becomes the reason.
NowPlaying Music::parse(const std::string& output) {
  std::map<std::string, std::string> pairs;
  size_t at = 0;
  while (at < output.size()) {
    while (at < output.size() && isSpace(output[at])) ++at;
    size_t end = at;
    while (end < output.size() && !isSpace(output[end])) ++end;
    if (end > at) {
      std::string token = output.substr(at, end - at);
      size_t k = token.find_first_not_of('=');
      if (k != std::string::npos) {
        const size_t eq = token.find('=', k);
        if (eq != std::string::npos && eq + 1 < token.size())
          pairs.emplace(token.substr(k, eq - k), token.substr(eq + 1));  // the first occurrence wins
      }
    }
    at = end;
  }
  auto playing = pairs.find("playing");
  auto pid = pairs.find("pid");
  if (playing != pairs.end() && pid != pairs.end()) {
    if (auto value = decimal32(pid->second)) {
      NowPlaying a;
      a.playing = playing->second == "1";
      a.pid = *value;
      return a;
    }
  }
  return failed(trimmed(output));
}

void Music::playing(std::function<void(NowPlaying)> done) {
  std::thread([done = std::move(done)] {
    NowPlaying answer;
    try {
      answer = ask();
      // Only a playing process needs its bus name; looking it up here, on the background thread,
      // keeps the wait for the bus away from the caller.
      if (answer.playing) answer.player = platform::mpris::playerOf(answer.pid, kCommandTimeout);
    } catch (const std::exception& e) {
      answer = failed(e.what());
    }
    if (done) platform::runGuarded([&] { done(answer); }, "the now-playing question");
  }).detach();
}

void Music::log(EventFields fields) {
  fields["event"] = "music";
  if (onLog) onLog(std::move(fields));
}

void Music::pause() {
  // Each pause() and resume() takes a new number, so an answer that arrives after a later call no
  // longer matches and is dropped.
  const int64_t t = ++take;
  playing([life = lifetime_.token(), this, t](NowPlaying answer) {
    platform::mainQueue().post([life, this, t, answer = std::move(answer)] {
      if (life.expired() || take != t) return;  // a resume or a later pause came first
      if (answer.playing && (!test || (only && *only == answer.pid))) {
        // Counted as paused from now on, so that a resume before the bus has
        // answered plays the player again (its Play goes after this Pause).
        paused = true;
        player_ = answer.player;
        bus_->async([life, this, t, player = answer.player, pid = answer.pid] {
          const bool accepted = platform::mpris::command(player, "Pause", kCommandTimeout);
          platform::mainQueue().post([life, this, t, accepted, pid] {
            if (life.expired()) return;
            // If a newer call has come meanwhile, paused belongs to that call and this failure
            // must not clear it.
            if (!accepted && take == t) paused = false;
            log({{"state", accepted ? "paused" : "didn't pause"}, {"app", std::to_string(pid)}});
          });
        });
      } else if (answer.reason) {
        log({{"state", *answer.reason}});
      } else if (answer.playing) {
        log({{"state", "playing, but not the check's player: left alone"}});
      } else {
        log({{"state", "nothing playing"}});
      }
    });
  });
}

void Music::resume() {
  // Bumped even when nothing is paused: a question still under way then finds its number outdated
  // and pauses nothing.
  ++take;
  if (!paused) return;
  // Cleared before the command is queued, so a second resume() sends no second Play.
  paused = false;
  bus_->async([life = lifetime_.token(), this, player = player_] {
    const bool accepted = platform::mpris::command(player, "Play", kCommandTimeout);
    platform::mainQueue().post([life, this, accepted] {
      if (!life.expired()) log({{"state", accepted ? "playing again" : "didn't play again"}});
    });
  });
}

}  // namespace murmelo
