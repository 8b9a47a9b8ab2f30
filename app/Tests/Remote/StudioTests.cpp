/*
 * Tests the Studio client on three levels: as plain functions for WAV bytes, kept takes, reader
 * addresses, escaping and decoding; against the server that the fixture runs; and against raw
 * sockets set up here. Client calls answer through a callback, so tests put the result in a
 * promise and block on its future with `await`. `OneShotServer` records what the client really
 * sent, which a test may read once the reply has arrived or `wait` has returned. `save` has no
 * callback, so its tests watch the server side instead.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "Murmelo/Studio.h"
#include "Platform/Format.h"
#include "ServerFixture.h"
#include "Support/MemoryDefaults.h"

using murmelo::Studio;
using testing::HasSubstr;
using testing::Not;
using namespace testing_support;

namespace {

// Reads four bytes little-endian, so 24 00 00 00 gives 36. Each char goes through uint8_t first,
// because a signed char of 0x80 or more would otherwise spread its sign bit over the higher bytes.
// Indexing is unchecked: `at + 3` must lie inside the string.
uint32_t u32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
// Joins the pair as unsigned and only then turns it signed: bytes 01 80 make 0x8001, which is
// -32767.
int16_t s16(const std::string& b, size_t at) { return int16_t(uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8)); }

// Records a failure if no value came within 30 seconds. It uses EXPECT because gtest's ASSERT
// macros return void and cannot stand in a function that returns T.
template <class T>
T await(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // `get` empties the future, so each one can be awaited once.
  return f.get();
}

// A port nobody listens on.
uint16_t closedPort() {
  // The port in the zeroed address stays 0, which lets the kernel pick a free one at bind.
  // getsockname then tells which it was, and closing the socket leaves that port without a
  // listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Goes in as the size of the buffer and comes back as the size of the address, so it must be set
  // before the call.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Takes one request on a free port, hands it to the test and answers with `reply`.
class OneShotServer {
 public:
  // Binds and listens before the thread starts. The port is therefore known when the constructor
  // returns, and a client may connect at once: the kernel queues the connection until accept runs.
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // The thread writes to members through `this`, so the object must stay where it is until the
    // thread has been joined.
    thread_ = std::thread([this, reply = std::move(reply)] {
      // Blocks until a client connects. A test has to make one request, or `wait` and the
      // destructor do not return.
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string buffer;
      char chunk[65536];
      murmelo::Request::Parsed p;
      // Parses the whole buffer again after each chunk, since a request can arrive in several
      // pieces. The loop ends when the parser wants no more, or when the client closes or fails
      // first.
      while ((p = murmelo::Request::parse(buffer)).kind == murmelo::Request::Parsed::more) {
        const ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<size_t>(got));
      }
      // Stored before the reply goes out, so a test whose callback has the answer finds the
      // request filled in. Below the send, it could be read too early.
      raw = buffer;
      request = p.request;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reads on until the client closes its side. Closing a socket with unread bytes can reset
      // the connection and cost the client the reply.
      char sink[256];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    });
  }
  // Joins first, because the thread still uses `fd_` in accept.
  ~OneShotServer() {
    wait();
    ::close(fd_);
  }
  // Until the one request was answered.
  void wait() {
    // The check lets a test call this and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  std::string raw;
  murmelo::Request request;

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace

// ---- the take as WAV ---------------------------------------------------------------

TEST(Wav, Header) {
  const std::string empty = Studio::wav({});
  // 44 bytes is the bare header, so an empty take still gives a valid WAV file.
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36.
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(empty, 16), 16u);
  // PCM, then one channel at 16000 samples a second. The fields after that follow from it: 2 bytes
  // a sample make 32000 bytes a second and a block of 2.
  EXPECT_EQ(s16(empty, 20), 1);
  EXPECT_EQ(s16(empty, 22), 1);
  EXPECT_EQ(u32(empty, 24), 16000u);
  EXPECT_EQ(u32(empty, 28), 32000u);
  EXPECT_EQ(s16(empty, 32), 2);
  EXPECT_EQ(s16(empty, 34), 16);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(u32(empty, 40), 0u);

  // One second is 16000 samples of 2 bytes, so 32000 bytes of data, 36 more in the RIFF size and
  // 44 more in the file.
  const std::string second = Studio::wav(std::vector<float>(16000, 0.25f));
  EXPECT_EQ(second.size(), 32044u);
  EXPECT_EQ(u32(second, 4), 32036u);
  EXPECT_EQ(u32(second, 40), 32000u);
}

TEST(Wav, Samples) {
  // Samples are scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383, where
  // rounding would give 16384. Values beyond 1 in either direction are held at the limit, so
  // -32768 does not occur, and NaN comes out as 32767.
  const std::vector<std::pair<float, int16_t>> cases = {
      {0.5f, 16383},  {-0.5f, -16383}, {1.0f, 32767},   {2.0f, 32767}, {std::nanf(""), 32767}, {-1.0f, -32767},
      {-3.0f, -32767}, {0.00001f, 0},  {0.0f, 0},       {-0.00001f, 0}, {INFINITY, 32767},     {-INFINITY, -32767}};
  std::vector<float> samples;
  for (auto& c : cases) samples.push_back(c.first);
  const std::string bytes = Studio::wav(samples);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(s16(bytes, 44 + 2 * i), cases[i].second) << cases[i].first;
}

TEST(Wav, KeptTakesNeverReplaceEachOther) {
  TempDir tmp;
  const auto when = *platform::format::parseIso8601("2026-12-14T11:22:33Z");
  // Both takes carry the same time, so the second name collides and gets `-2`. The lengths differ
  // so that an overwritten file would show in the contents.
  auto first = Studio::keep(tone(0.1), tmp / "home" / "unsent", when);
  auto second = Studio::keep(tone(0.2), tmp / "home" / "unsent", when);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "2026-12-14T11-22-33Z.wav");
  EXPECT_EQ(second->filename(), "2026-12-14T11-22-33Z-2.wav");
  EXPECT_EQ(readText(*first), Studio::wav(tone(0.1)));
  EXPECT_EQ(readText(*second), Studio::wav(tone(0.2)));
  // The mask drops the set-id and sticky bits; what is left must be exactly read and write for the
  // owner.
  EXPECT_EQ(std::filesystem::status(*first).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Once the Studio has one, only the other waits.
  EXPECT_EQ(Studio::unsent(tmp / "home" / "unsent"), 2u);
  Studio::forget(*first);
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_EQ(Studio::unsent(tmp / "home" / "unsent"), 1u);
  EXPECT_EQ(Studio::unsent(tmp / "nowhere"), 0u);

  // A data home that cannot hold the folder: nothing, and no file.
  writeText(tmp / "file", "x");
  // The parent is a regular file, so the folder cannot be made. The failure comes back as an empty
  // optional, not as an exception.
  EXPECT_EQ(Studio::keep(tone(0.1), tmp / "file" / "unsent", when), std::nullopt);
}

// ---- this run's role -------------------------------------------------------------------

TEST(Role, FromDefaults) {
  MemoryDefaults d;
  EXPECT_EQ(Studio::fromDefaults(d), std::nullopt);
  EXPECT_FALSE(Studio::servingFrom(d));
  d.values["listen"] = "true";
  EXPECT_TRUE(Studio::servingFrom(d));
  // A value that is not a clear yes counts as not listening.
  d.values["listen"] = "maybe";
  EXPECT_FALSE(Studio::servingFrom(d));

  d.values["reader"] = "http://studio.tail1234.ts.net:7390";
  auto studio = Studio::fromDefaults(d);
  ASSERT_TRUE(studio);
  for (const char* route : {"hello", "vocabulary", "history", "dictate"})
    EXPECT_EQ(studio->route(route), std::string("http://studio.tail1234.ts.net:7390/") + route);
  // A base that already ends in a slash gets no second one, and its own path stays in front of the
  // route.
  EXPECT_EQ(Studio("http://100.64.0.2:7390/voxaro/").route("hello"), "http://100.64.0.2:7390/voxaro/hello");

  // Routes are appended to the base, so a query or fragment in it would swallow them. The others
  // lack an http or https scheme, a host or a numeric port, or have a space in the host.
  for (const char* bad : {"", "studio:7390", "ftp://studio/", "file:///etc/passwd", "http://", "http://:7390",
                          "http://studio:port", "http://studio/?q=1", "http://studio/#x", "http://stu dio",
                          "gopher://studio", "javascript:alert(1)"}) {
    d.values["reader"] = bad;
    EXPECT_EQ(Studio::fromDefaults(d), std::nullopt) << bad;
  }
  for (const char* good : {"https://studio", "HTTP://STUDIO:7390", "http://[fd7a:115c:a1e0::1]:7390", "http://user@studio"})
    EXPECT_TRUE(Studio::acceptableBase(good)) << good;
}

TEST(Role, StartNotesNameAnIgnoredReaderAndTheWaitingTakes) {
  TempDir tmp;
  MemoryDefaults d;
  EXPECT_TRUE(Studio::startNotes(d, tmp / "unsent").empty()) << "no reader, nothing waiting: nothing to say";
  d.values["reader"] = "http://studio:7390";
  EXPECT_TRUE(Studio::startNotes(d, tmp / "unsent").empty());
  for (const char* bad : {"studio:7390", "", "ftp://studio/"}) {
    d.values["reader"] = bad;
    auto notes = Studio::startNotes(d, tmp / "unsent");
    ASSERT_EQ(notes.size(), 1u) << bad;
    EXPECT_EQ(notes[0].at("event"), "Studio");
    EXPECT_EQ(notes[0].at("reader"), bad);
    EXPECT_THAT(notes[0].at("state"), HasSubstr("ignored"));
  }
  // With the reader gone, the one note left must be about the takes.
  d.values.erase("reader");
  const auto when = *platform::format::parseIso8601("2026-12-14T11:22:33Z");
  ASSERT_TRUE(Studio::keep(tone(0.1), tmp / "unsent", when));
  ASSERT_TRUE(Studio::keep(tone(0.1), tmp / "unsent", when));
  // Three files now lie in the folder, but only the two WAV takes may count.
  writeText(tmp / "unsent" / "notes.txt", "not a take");
  auto notes = Studio::startNotes(d, tmp / "unsent");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("event"), "unsent");
  EXPECT_EQ(notes[0].at("takes"), "2");
}

TEST(Role, HeadersAndQueries) {
  Studio studio("http://studio:7390", "Work Mac");
  // The middle dot is sent as its percent-encoded UTF-8 bytes, C2 B7, which keeps the header
  // ASCII.
  EXPECT_EQ(studio.appHeader("Safari"), "Safari %C2%B7 Work Mac");
  EXPECT_EQ(studio.appHeader(""), "Work Mac");
  EXPECT_EQ(studio.appHeader("file a/b:c (1)"), "file a%2Fb%3Ac (1) %C2%B7 Work Mac");
  // Line breaks are encoded too, so an app name cannot start a header of its own.
  EXPECT_EQ(studio.appHeader("line\r\nX-Evil: 1"), "line%0D%0AX-Evil%3A 1 %C2%B7 Work Mac");

  EXPECT_EQ(studio.historyUrl("", std::nullopt), "http://studio:7390/history?q=");
  // `&`, `=` and `+` have meaning inside a query and must be escaped in the search text. Whole
  // seconds keep their `.0`.
  EXPECT_EQ(studio.historyUrl("a b&c=d+e", murmelo::fromUnixSeconds(1700000000)),
            "http://studio:7390/history?q=a%20b%26c%3Dd%2Be&since=1700000000.0");
  EXPECT_EQ(studio.historyUrl("x", murmelo::fromUnixSeconds(1700000000.25)),
            "http://studio:7390/history?q=x&since=1700000000.25");
  // What the server's parser makes of it is what was meant.
  auto parsed = murmelo::Request::parse("GET " + studio.historyUrl("caf\xC3\xA9 +1", std::nullopt) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parsed.request.query.at("q"), "caf\xC3\xA9 +1");
}

TEST(Payloads, Decoding) {
  EXPECT_TRUE(Studio::decodeHello(R"({"mac":"M","model":"cohere-transcribe-q8","ready":true})"));
  EXPECT_FALSE(Studio::decodeHello(R"({"model":"x"})"));
  EXPECT_FALSE(Studio::decodeHello(R"({"model":"x","ready":"yes"})"));
  // `wait` is missing here, and one missing or mistyped field rejects the whole payload.
  EXPECT_FALSE(Studio::decodeSaid(R"({"text":"a","raw":"a","talk":1})"));
  auto said = Studio::decodeSaid(R"({"text":"a","raw":"b","talk":1.5,"wait":2,"mac":"M"})");
  ASSERT_TRUE(said);
  EXPECT_EQ(said->wait, 2);
  EXPECT_FALSE(Studio::decodeWords(R"({"words":[]})"));
  // `projects` may be absent, but if it is there its entries must be strings.
  EXPECT_FALSE(Studio::decodeWords(R"({"words":[],"replacements":[],"projects":[1]})"));
  auto words = Studio::decodeWords(R"({"words":["a"],"replacements":[{"from":"b","to":"c"}]})");
  ASSERT_TRUE(words);
  EXPECT_FALSE(words->projects);
  // Absent projects are left out of the JSON, not written as null.
  EXPECT_EQ(platform::json::compact(Studio::json(*words)), R"({"replacements":[{"from":"b","to":"c"}],"words":["a"]})");
  EXPECT_FALSE(Studio::decodeListing(R"({"error":"bad request"})"));
  EXPECT_FALSE(Studio::decodeListing(R"({"results":[{"at":"2024","text":"","app":"","talk":0,"wait":0}],"total":1,"words":0,"talk":0,"apps":0})"));
  auto listing = Studio::decodeListing(R"({"results":[{"at":1.5,"text":"t","app":"a","talk":0,"wait":0}],"total":1,"words":1,"talk":0.5,"apps":1})");
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->results[0].id);
  EXPECT_EQ(listing->results[0].at, murmelo::fromUnixSeconds(1.5));
}

// ---- the client against our own server ------------------------------------------------------

class StudioClient : public ServerTest {
 protected:
  // Builds a new client on each call, so the port is read at that moment; the tests call it after
  // `start`.
  Studio studio() { return Studio("http://127.0.0.1:" + std::to_string(port), "Laptop"); }
};

TEST_F(StudioClient, HelloAndWords) {
  start();
  main.sync([&] {
    model.ready = true;
    model.projects = {"PhotoLab"};
    model.vocabulary = {{"Voxaro"}, {{"vox arrow", "Voxaro"}}};
  });
  std::promise<std::optional<Studio::Hello>> hello;
  auto helloDone = hello.get_future();
  // This Studio is a temporary that ends with the statement, so a request still under way must not
  // rely on it. The promise is captured by reference and has to outlive the callback, which the
  // `await` below ensures.
  studio().hello([&](std::optional<Studio::Hello> h) { hello.set_value(h); });
  auto h = await(helloDone);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->model, "cohere-transcribe-q4");
  EXPECT_TRUE(h->ready);

  std::promise<std::optional<Studio::Words>> words;
  auto wordsDone = words.get_future();
  studio().words([&](std::optional<Studio::Words> w) { words.set_value(w); });
  auto w = await(wordsDone);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->words, std::vector<std::string>{"Voxaro"});
  EXPECT_EQ(w->replacements, (std::vector<murmelo::Replacement>{{"vox arrow", "Voxaro"}}));
  EXPECT_EQ(w->projects, std::vector<std::string>{"PhotoLab"});

  // Saving sends words and replacements; the answer is not waited for.
  const size_t mark = logCount();
  // Nothing reports back to the caller, so the test waits for the server's log entry, counting
  // from a mark taken before the call.
  studio().save({{"new"}, {}});
  ASSERT_TRUE(waitLog([](const Fields& f) { return f.at("event") == "vocabulary"; }, mark));
  EXPECT_EQ(onMain([&] { return model.vocabulary.words; }), std::vector<std::string>{"new"});
}

TEST_F(StudioClient, History) {
  model.history->add({std::nullopt, *murmelo::fromUnixSeconds(1600000000), "old one", "Mail", 3, 1});
  model.history->add({std::nullopt, *murmelo::fromUnixSeconds(1700000500.5), "new one", "Notes", 2, 1});
  start();
  // Turns the callback into a plain return value, so each query is finished before the next
  // begins.
  const auto ask = [&](const std::string& q, std::optional<platform::Date> since) {
    std::promise<std::optional<Studio::Listing>> p;
    auto f = p.get_future();
    studio().history(q, since, [&](std::optional<Studio::Listing> l) { p.set_value(l); });
    return await(f);
  };
  auto all = ask("", std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->results.size(), 2u);
  EXPECT_EQ(all->results[0].text, "new one");
  EXPECT_EQ(all->results[0].at, *murmelo::fromUnixSeconds(1700000500.5));
  EXPECT_EQ(all->total, 2);
  // Two words in each of the two rows.
  EXPECT_EQ(all->words, 4);
  EXPECT_EQ(all->apps, 2);

  auto recent = ask("one", murmelo::fromUnixSeconds(1700000000));
  ASSERT_TRUE(recent);
  // `since` narrows the sums, not the rows: both texts match "one" and are listed, while words and
  // talk cover only the newer row.
  EXPECT_EQ(recent->results.size(), 2u);
  EXPECT_EQ(recent->words, 2);
  EXPECT_EQ(recent->talk, 2);
}

TEST_F(StudioClient, Dictate) {
  start();
  // Derives the talk time from the number of samples received, so 24000 samples give 1.5 and a
  // lost part of the audio would show.
  model.transcriber = [](const std::vector<float>& s) { return murmelo::Result{"Typed.", "typed", s.size() / 16000.0, 0}; };
  for (bool test : {false, true}) {
    std::promise<Studio::Dictated> p;
    auto f = p.get_future();
    studio().dictate(tone(1.5), "Safari", test, [&](Studio::Dictated d) { p.set_value(d); });
    auto d = await(f);
    // gtest evaluates the streamed message only on failure, so `std::get<Error>` does not throw
    // when the variant holds `Said`.
    ASSERT_TRUE(std::holds_alternative<Studio::Said>(d)) << std::get<Studio::Error>(d).description;
    EXPECT_EQ(std::get<Studio::Said>(d).text, "Typed.");
    EXPECT_EQ(std::get<Studio::Said>(d).talk, 1.5);
    auto line = lastLog("dictation from Safari \u00B7 Laptop");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->count("history"), test ? 1u : 0u);
  }
  // Only the take without the test flag is stored, under the label the client sent.
  ASSERT_TRUE(eventually([&] { return onMain([&] { return model.refreshes; }) == 1; }));
  auto rows = onMain([&] { return model.history->search("", 10); });
  ASSERT_EQ(rows.size(), 1u);
  // The header's `%C2%B7` has been decoded back into the dot before storing.
  EXPECT_EQ(rows[0].app, "Safari \u00B7 Laptop");
}

TEST(StudioWire, DictateRequestAndErrors) {
  {
    // The unknown field `x` must not make the decoding fail.
    OneShotServer server(murmelo::Listener::message(200, R"({"text":"a","raw":"b","talk":1,"wait":0.5,"x":1})"));
    std::promise<Studio::Dictated> p;
    auto f = p.get_future();
    Studio(server.url(), "Work Mac").dictate(std::vector<float>(800, 0.1f), "Safari", true, [&](Studio::Dictated d) { p.set_value(d); });
    auto d = await(f);
    ASSERT_TRUE(std::holds_alternative<Studio::Said>(d)) << std::get<Studio::Error>(d).description;
    EXPECT_EQ(std::get<Studio::Said>(d).raw, "b");
    const auto& r = server.request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/dictate");
    EXPECT_EQ(r.headers.at("content-type"), "audio/wav");
    EXPECT_EQ(r.headers.at("x-app"), "Safari %C2%B7 Work Mac");
    EXPECT_EQ(r.headers.at("x-test"), "1");
    // `OneShotServer` sends no interim 100 answer, so a client that asked for one would hold back
    // its body for nothing.
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.body, Studio::wav(std::vector<float>(800, 0.1f)));
  }
  {
    OneShotServer server(murmelo::Listener::message(415, R"({"error":"no"})"));
    std::promise<Studio::Dictated> p;
    auto f = p.get_future();
    // An empty take is still sent, and without an app name the label is just the device.
    Studio(server.url(), "Work Mac").dictate({}, "", false, [&](Studio::Dictated d) { p.set_value(d); });
    auto d = await(f);
    ASSERT_TRUE(std::holds_alternative<Studio::Error>(d));
    // The status decides: a 415 is an error even though its body is valid JSON.
    EXPECT_EQ(std::get<Studio::Error>(d).code, Studio::kBadServerResponse);
    EXPECT_EQ(server.request.headers.at("x-app"), "Work Mac");
    // The flag is left out altogether when off, not sent as 0.
    EXPECT_EQ(server.request.headers.count("x-test"), 0u);
  }
}

TEST(StudioWire, SavedVocabularyBody) {
  OneShotServer server(murmelo::Listener::message(500, "{}"));
  Studio(server.url(), "Work Mac").save({{"w"}, {{"a", "b"}}});
  // With no callback to wait on, joining the server thread is what makes the request readable.
  server.wait();
  EXPECT_EQ(server.request.method, "POST");
  EXPECT_EQ(server.request.path, "/vocabulary");
  EXPECT_EQ(server.request.headers.count("content-type"), 0u);
  EXPECT_EQ(server.request.headers.count("expect"), 0u);
  EXPECT_EQ(server.request.body, R"({"replacements":[{"from":"a","to":"b"}],"words":["w"]})");
}

TEST(StudioWire, ClosedPortGivesTheConnectionError) {
  std::promise<Studio::Dictated> p;
  auto f = p.get_future();
  const auto samples = tone(0.5);
  Studio("http://127.0.0.1:" + std::to_string(closedPort()), "Work Mac").dictate(samples, "", false, [&](Studio::Dictated d) {
    p.set_value(d);
  });
  auto d = await(f);
  ASSERT_TRUE(std::holds_alternative<Studio::Error>(d));
  const auto& error = std::get<Studio::Error>(d);
  EXPECT_EQ(error.code, 7);  // could not connect
  EXPECT_THAT(error.description, HasSubstr("127.0.0.1"));
  // What the model keeps meanwhile is the model's own affair (AppModelTests, KillTests).

  // Reads of a Studio that is off give nothing.
  std::promise<bool> nothing;
  auto n = nothing.get_future();
  // The callback must run even on failure, with an empty optional; without it the future would
  // stay unset.
  Studio("http://127.0.0.1:" + std::to_string(closedPort())).hello([&](std::optional<Studio::Hello> h) { nothing.set_value(!h); });
  EXPECT_TRUE(await(n));
}
