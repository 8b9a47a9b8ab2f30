// The real program killed (SIGKILL) in the middle of its writes, then started
// again: nothing it answered for is lost, and nothing it wrote is torn.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Murmelo/Store.h"
#include "Murmelo/Studio.h"
#include "Platform/Json.h"
#include "Support/App/Program.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Remote/RawClient.h"

using namespace testing_support;

namespace {

constexpr uint16_t kPort = 7390;

Reply post(const std::string& target, const std::string& body) {
  return splitReply(testing_support::exchange(kPort, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
}

Reply get(const std::string& target) { return splitReply(testing_support::exchange(kPort, "GET " + target + " HTTP/1.1\r\n\r\n")); }

// A vocabulary big enough that writing it takes more than one small write.
murmelo::Vocabulary vocabulary(int n) {
  murmelo::Vocabulary v;
  for (int i = 0; i < 200; ++i) v.words.push_back("word" + std::to_string(n) + "x" + std::to_string(i));
  v.replacements.push_back({"take " + std::to_string(n), "Take " + std::to_string(n)});
  return v;
}

std::string wordsBody(const murmelo::Vocabulary& v) {
  return platform::json::compact(murmelo::Studio::json(murmelo::Studio::Words{v.words, v.replacements, std::nullopt}));
}

bool listening(const Program& p, size_t launches) {
  size_t seen = 0;
  for (auto& l : p.log()) {
    if (l.count("event") && l.at("event") == "launch") ++seen;
    if (seen == launches && l.count("state") && l.at("state") == "listening" && l.count("on") && l.at("on") == "127.0.0.1")
      return true;
  }
  return false;
}

bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

TEST(Kill, WritesInFlightLoseNothingAnsweredAndTearNothing) {
  requireDisplay();
  requireSessionBus();
  requirePulse();
  Program p;
  // A model on disk, so the program never reaches for the model hub.
  testing_support::cohere::writeTinyCohere(p.dir / "models" / "cohere-transcribe-q4");
  p.start();
  ASSERT_TRUE(waitUntil([&] { return listening(p, 1); })) << p.text();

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
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  stop = true;
  rows.join();
  words.join();
  ASSERT_GT(stored.size(), 0u);

  // The event log holds whole lines only.
  const std::string log = readText(p.dir / "home" / "log.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << "a torn last line";
  size_t lines = 0;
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
  ASSERT_TRUE(waitUntil([&] { return listening(p, 2); })) << p.text();
  auto listing = murmelo::Studio::decodeListing(get("/history").body);
  ASSERT_TRUE(listing);
  std::set<std::string> texts;
  for (const auto& d : listing->results) texts.insert(d.text);
  for (const auto& t : stored) EXPECT_TRUE(texts.count(t)) << t << " was answered 200 and is gone";
  EXPECT_GE(listing->total, static_cast<long long>(stored.size()));
  auto words2 = murmelo::Studio::decodeWords(get("/vocabulary").body);
  ASSERT_TRUE(words2);
  EXPECT_EQ(words2->words, file->words);
}
