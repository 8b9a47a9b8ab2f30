// The real program killed (SIGKILL) in the middle of its writes, then started
// again: nothing it answered for is lost, and nothing it wrote is torn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Murmelo/Listener.h"
#include "Murmelo/Store.h"
#include "Murmelo/Studio.h"
#include "Platform/Json.h"
#include "Support/App/Program.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Remote/RawClient.h"

using namespace testing_support;

namespace {

// The tests pass the program no port, so this must be the one it listens on by itself.
constexpr uint16_t kPort = 7390;

// The length is counted in bytes and the blank line ends the head, so the program knows when the
// body is complete. Callers count a request as kept only on status 200.
Reply post(const std::string& target, const std::string& body) {
  return splitReply(testing_support::exchange(kPort, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
}

Reply get(const std::string& target) { return splitReply(testing_support::exchange(kPort, "GET " + target + " HTTP/1.1\r\n\r\n")); }

// A vocabulary big enough that writing it takes more than one small write.
murmelo::Vocabulary vocabulary(int n) {
  murmelo::Vocabulary v;
  // The number n is in each word and in both replacement texts, so no two vocabularies are equal:
  // n = 3 gives word3x0 to word3x199. A file mixed from two writes would match none of those sent.
  for (int i = 0; i < 200; ++i) v.words.push_back("word" + std::to_string(n) + "x" + std::to_string(i));
  v.replacements.push_back({"take " + std::to_string(n), "Take " + std::to_string(n)});
  return v;
}

// Uses Studio's own encoder, so the test keeps no second copy of the format.
std::string wordsBody(const murmelo::Vocabulary& v) {
  return platform::json::compact(murmelo::Studio::json(murmelo::Studio::Words{v.words, v.replacements, std::nullopt}));
}

// The log goes on across restarts, so a "listening" line counts only after the given number of
// launches. With launches = 2, the line from the first run is passed over because seen is still 1.
bool listening(const Program& p, size_t launches) {
  size_t seen = 0;
  for (auto& l : p.log()) {
    if (l.count("event") && l.at("event") == "launch") ++seen;
    if (seen == launches && l.count("state") && l.at("state") == "listening" && l.count("on") && l.at("on") == "127.0.0.1")
      return true;
  }
  return false;
}

// Asks done before it looks at the deadline, so the condition is tried at least once. The steady
// clock keeps the limit right if the system time is changed.
bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A Studio that greets at once and holds every dictation without an answer,
// as a busy one may for two minutes.
class SlowStudio {
 public:
  SlowStudio() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at 0, so the system chose a free one; this reads it back for url().
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known.
    thread_ = std::thread([this] { run(); });
  }
  // The thread uses fd_ and held_, so it is joined before either is closed. An idle loop sees the
  // flag within the 100 ms of its poll.
  ~SlowStudio() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;
  std::atomic<int> dictations{0};

 private:
  void run() {
    while (!stop_) {
      // The timeout brings the loop back to stop_; a bare accept could wait for ever and block the
      // destructor.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buffer;
      char chunk[65536];
      murmelo::Request::Parsed parsed;
      // Parses the whole buffer again after each read, until the request is complete or bad, or
      // the peer stops sending.
      while ((parsed = murmelo::Request::parse(buffer)).kind == murmelo::Request::Parsed::more) {
        const ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<size_t>(got));
      }
      const std::string& path = parsed.request.path;
      if (path == "/dictate") {
        held_.push_back(c);  // never answered
        // Raised only after the read loop, so a test that sees 1 knows the Studio has taken the
        // upload in.
        ++dictations;
        continue;
      }
      std::string body = "{}";
      if (path == "/hello") body = R"({"mac":"Studio","model":"cohere-transcribe-q4","ready":true})";
      if (path == "/vocabulary") body = R"({"words":[],"replacements":[],"projects":[]})";
      if (path == "/history") body = R"({"results":[],"total":0,"words":0,"talk":0,"apps":0})";
      // The message announces "Connection: close", and the close below keeps to that.
      const std::string reply = murmelo::Listener::message(200, body);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Touched by the thread alone until the destructor has joined it, so it needs no lock.
  std::vector<int> held_;
  std::thread thread_;
};

size_t launches(const Program& p) {
  size_t n = 0;
  for (auto& l : p.log()) n += l.count("event") && l.at("event") == "launch";
  return n;
}

// The error_code forms turn a folder that does not exist into an empty list instead of an
// exception, so the caller can report the count.
std::vector<std::filesystem::path> files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

TEST(Kill, ATakeTheStudioHoldsSurvivesTheProgramsEnd) {
  requireDisplay();
  requireSessionBus();
  requirePulse();
  SlowStudio studio;
  Program p;
  // Written before the start, and points the program at the SlowStudio above.
  writeText(p.dir / "config" / "Voxaro" / "Voxaro.conf", "[General]\nreader=" + studio.url() + "\nsetupDone=true\n");
  std::vector<float> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  writeText(p.dir / "take.wav", murmelo::Studio::wav(samples));
  // What a write killed mid-way by an earlier run left behind.
  std::filesystem::create_directories(p.dir / "home");
  const auto leftover = p.dir / "home" / "murmelo-vocabulary.json-Ab3dE9";
  writeText(leftover, "{\"words\" : [");
  // Dated an hour back, so that it counts as old and not as a write of the run about to start.
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  p.start();
  ASSERT_TRUE(waitUntil([&] { return launches(p) == 1; })) << p.text();
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(leftover); })) << "the leftover is removed at start";
  EXPECT_EQ(p.again({"--url", "voxaro://file?path=" + (p.dir / "take.wav").string()}), 0);
  // Without this wait the signal could arrive before the upload, and the test would say nothing
  // about a take in the Studio's hands.
  ASSERT_TRUE(waitUntil([&] { return studio.dictations.load() == 1; })) << p.text();

  // Logout while the Studio holds the take.
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  // The process has been reaped and the system may reuse its number, so the old one must not be
  // signalled again.
  p.pid = -1;
  const auto kept = files(p.dir / "home" / "unsent");
  ASSERT_EQ(kept.size(), 1u) << "the take is gone\n" << p.text();
  EXPECT_EQ(kept[0].extension(), ".wav");
  // A 44-byte WAV header and two bytes a sample: 44 + 2 × 16000 = 32044, so the take was kept
  // whole.
  EXPECT_EQ(std::filesystem::file_size(kept[0]), 44u + 2 * samples.size());

  // The next start says what waits.
  p.start();
  auto line = p.waitFor([](const Line& l) { return l.count("event") && l.at("event") == "unsent"; });
  ASSERT_TRUE(line) << p.text();
  EXPECT_EQ(line->at("takes"), "1");
}

TEST(Kill, WritesInFlightLoseNothingAnsweredAndTearNothing) {
  requireDisplay();
  requireSessionBus();
  requirePulse();
  Program p;
  // A model on disk, so the program never reaches for the model hub.
  testing_support::cohere::writeTinyCohere(p.dir / "models" / "cohere-transcribe-q4");
  p.start();
  ASSERT_TRUE(waitUntil([&] { return listening(p, 1); })) << p.text();

  // Guards stored and sent while the two writers run; after their joins the lists are read without
  // it.
  std::mutex mutex;
  std::vector<std::string> stored;               // history rows answered 200
  std::vector<murmelo::Vocabulary> sent;         // every vocabulary sent, answered or not
  std::atomic<bool> stop{false};
  std::atomic<int> savedVocabularies{0};
  std::thread rows([&] {
    for (int i = 0; i < 450 && !stop; ++i) {
      const std::string text = "row " + std::to_string(i) + " of the train ride";
      const std::string body = R"([{"at":"2024-06-10T12:34:56Z","text":")" + text +
                               R"(","talk":1.5,"wait":0.5,"device":"iPhone 15"}])";
      // Only a 200 is a promise. A row cut off by the kill may be stored or not, so it is not
      // listed.
      if (post("/history", body).status == 200) {
        std::lock_guard lock(mutex);
        stored.push_back(text);
      }
    }
  });
  std::thread words([&] {
    for (int n = 0; !stop; ++n) {
      const auto v = vocabulary(n);
      {
        std::lock_guard lock(mutex);
        // Noted before the post, since the kill can fall between the file's write and its answer;
        // the file may then hold a vocabulary that never got a 200.
        sent.push_back(v);
      }
      if (post("/vocabulary", wordsBody(v)).status == 200) ++savedVocabularies;
    }
  });
  // Somewhere in the middle of it all, at a moment that differs from run to run.
  std::random_device random;
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return stored.size() >= 20 && savedVocabularies >= 3;
  }));
  // Waits 100 to 499 ms more, with both writers still posting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  // Set only after the kill; stopping the writers first would leave no write in flight to be torn.
  stop = true;
  rows.join();
  words.join();
  ASSERT_GT(stored.size(), 0u);

  // The event log holds whole lines only.
  const std::string log = readText(p.dir / "home" / "log.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << "a torn last line";
  size_t lines = 0;
  // A last line without its newline is still checked: end is npos, substr takes the rest, and the
  // loop ends.
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    bool ok = false;
    const auto v = platform::json::parse(line, &ok);
    EXPECT_TRUE(ok && v.is_object()) << "line " << lines << ": " << line;
    ++lines;
    at = end == std::string::npos ? log.size() : end + 1;
  }

  // The vocabulary file is one of the vocabularies sent, whole.
  const auto file = murmelo::Vocabulary::decode(readText(p.dir / "home" / "vocabulary.json"));
  ASSERT_TRUE(file) << "the vocabulary file is torn";
  EXPECT_NE(std::find(sent.begin(), sent.end(), *file), sent.end());

  // Started again, the program opens the history with every row it answered for.
  p.start();
  // The second launch is asked for, because the log still holds the first run's "listening" line.
  ASSERT_TRUE(waitUntil([&] { return listening(p, 2); })) << p.text();
  auto listing = murmelo::Studio::decodeListing(get("/history").body);
  ASSERT_TRUE(listing);
  std::set<std::string> texts;
  for (const auto& d : listing->results) texts.insert(d.text);
  for (const auto& t : stored) EXPECT_TRUE(texts.count(t)) << t << " was answered 200 and is gone";
  // The total may be larger, since a row can have been stored just before the kill without its
  // answer getting out.
  EXPECT_GE(listing->total, static_cast<long long>(stored.size()));
  auto words2 = murmelo::Studio::decodeWords(get("/vocabulary").body);
  ASSERT_TRUE(words2);
  // What the restarted program serves must be what the file held after the kill.
  EXPECT_EQ(words2->words, file->words);
}
