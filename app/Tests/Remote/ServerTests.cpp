/*
 * Drives the server over real sockets, request by request, and checks four things: the reply, the
 * log line, the fake model and the files on disk. Tests about time never sleep through a deadline:
 * they move the shared manual clock and then call wake, so that the listener looks at the new
 * time. Because the reply can reach a client before the server has closed the connection or
 * refreshed the model, such checks go through eventually. Model state is read on the main queue,
 * where the server's own work on it may still be running.
 */
#include <gmock/gmock.h>

#include <map>

#include "Murmelo/Studio.h"
#include "Platform/Format.h"
#include "Platform/Sqlite.h"
#include "ServerFixture.h"
#include "Support/Remote/MakeM4a.h"

using testing::HasSubstr;
using testing::StartsWith;
using namespace testing_support;
using murmelo::Dictation;
using murmelo::Listener;

namespace {

// The result is dereferenced unchecked, so pass only times that a Date can hold.
platform::Date at(double unixSeconds) { return *murmelo::fromUnixSeconds(unixSeconds); }

// Builds the whole request by hand, so that it can also be sent through a RawClient. Each line in
// `headers` must end with its own line break, as the blank line that closes the head is added
// here.
std::string wavRequest(const std::vector<float>& samples, const std::string& headers) {
  const std::string body = murmelo::Studio::wav(samples);
  return "POST /dictate HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// A folder that does not exist counts as empty, so the check also holds when no upload got as far
// as making it.
bool folderEmpty(const std::filesystem::path& dir) {
  std::error_code ec;
  return !std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec);
}

}  // namespace

// TEST_F takes the suite's name from the fixture class, so this gives the tests a short one.
class Server : public ServerTest {};

TEST_F(Server, HelloFollowsTheEngine) {
  start();
  auto loading = get("/hello");
  EXPECT_EQ(loading.status, 200);
  // The head is compared whole, so a new or reordered header breaks this test. The 63 is the byte
  // length of the body checked below.
  EXPECT_EQ(loading.head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 63\r\nConnection: close");
  EXPECT_EQ(loading.body, R"({"mac":"Work Mac","model":"cohere-transcribe-q4","ready":false})");
  // The model changes on the main queue while the server runs; the next request must show the new
  // state, so the answer cannot be one prepared at the start.
  main.sync([&] {
    model.ready = true;
    model.model = "whisper-large-v3-turbo";
  });
  EXPECT_EQ(get("/hello").body, R"({"mac":"Work Mac","model":"whisper-large-v3-turbo","ready":true})");
}

TEST_F(Server, UnknownRoutesAndBadRequests) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Methods and paths match exactly: a trailing slash, a lower-case method or an unsupported
  // method on a known path all give 404. The path is percent-decoded first, so %65 comes back as
  // "e" in the message. A browser's mark is checked before the route, which is why /nope gives 403
  // and not 404, and the header's name matches in any case.
  const std::vector<Case> cases = {
      {"GET /hello/ HTTP/1.1\r\n\r\n", 404, R"({"error":"no GET \/hello\/"})"},
      {"get /hello HTTP/1.1\r\n\r\n", 404, R"({"error":"no get \/hello"})"},
      {"DELETE /vocabulary HTTP/1.1\r\n\r\n", 404, R"({"error":"no DELETE \/vocabulary"})"},
      {"GET /h%65llo/x HTTP/1.1\r\n\r\n", 404, R"({"error":"no GET \/hello\/x"})"},
      {"GET\r\n\r\n", 400, R"({"error":"bad request"})"},
      {"GET /hello HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, R"({"error":"bad request"})"},
      // Half a request, then the peer's sending side closes.
      {"GET /hel", 400, R"({"error":"bad request"})"},
      {"POST /vocabulary HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400, R"({"error":"bad request"})"},
      {"GET /hello HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n", 400, R"({"error":"bad request"})"},
      // Browsers mark their requests; a web page must get nothing through.
      {"GET /vocabulary HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n", 403,
       R"({"error":"browser requests are refused"})"},
      {"GET /history HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403, R"({"error":"browser requests are refused"})"},
      {"POST /nope HTTP/1.1\r\norigin: null\r\n\r\n", 403, R"({"error":"browser requests are refused"})"},
  };
  for (const auto& c : cases) {
    // exchange closes the sending side after the request, which is how the cases cut short reach
    // the server as finished and get their 400.
    auto r = ask(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r.body, c.body) << c.request.substr(0, 60);
    EXPECT_THAT(r.head, HasSubstr("Content-Length: " + std::to_string(c.body.size()) + "\r\n"));
  }
}

TEST_F(Server, BrowserCannotWriteTheVocabulary) {
  start();
  // The body itself is valid, so only the Origin header can be the reason for the refusal.
  auto r = post("/vocabulary", R"({"words":["evil"],"replacements":[]})", "Origin: https://example.com\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(onMain([&] { return model.vocabulary.words.empty(); }));
  // No file at all: the refusal came before anything was written.
  EXPECT_FALSE(std::filesystem::exists(model.vocabularyFile));
}

TEST_F(Server, VocabularyRoundTrip) {
  start();
  main.sync([&] { model.projects = {"PhotoLab"}; });
  auto saved = post("/vocabulary", R"({"words":["Voxaro"],"replacements":[],"projects":["ignored"]})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"saved":true})");
  // Read back from disk and not from the model, so the reply "saved" is held to what the file
  // contains.
  auto fromFile = murmelo::Vocabulary::load(model.vocabularyFile);
  EXPECT_EQ(fromFile.words, std::vector<std::string>{"Voxaro"});
  auto line = lastLog("vocabulary");
  ASSERT_TRUE(line);
  // Log fields are strings, even where they hold counts.
  EXPECT_EQ(line->at("words"), "1");
  EXPECT_EQ(line->at("replacements"), "0");
  EXPECT_THAT(line->at("from"), StartsWith("127.0.0.1:"));

  auto listed = get("/vocabulary");
  EXPECT_EQ(listed.status, 200);
  // The project comes from the model; the "ignored" that was posted above is gone.
  EXPECT_EQ(listed.body, R"({"projects":["PhotoLab"],"replacements":[],"words":["Voxaro"]})");

  // Missing "replacements", or not JSON at all: refused, nothing changed.
  for (const std::string body : {R"({"words":["x"]})", "not json", R"({"words":[1],"replacements":[]})",
                                 R"({"words":[],"replacements":[{"from":"a"}]})"}) {
    // The four bodies fail at different depths: a missing key, no JSON, a word that is a number,
    // and a replacement without its "to".
    auto bad = post("/vocabulary", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, R"({"error":"bad vocabulary"})") << body;
  }
  EXPECT_EQ(onMain([&] { return model.vocabulary.words; }), std::vector<std::string>{"Voxaro"});

  // "projects" is the serving side's to tell: whatever a peer sends there is ignored.
  for (const std::string projects : {R"("one")", "[1,2]", R"({"a":"b"})", "null"}) {
    // The values have the wrong type on purpose: since the key is not read, even a string or an
    // object there must not turn a good vocabulary into a 400.
    auto r = post("/vocabulary", R"({"words":["Voxaro"],"replacements":[],"projects":)" + projects + "}");
    EXPECT_EQ(r.status, 200) << projects;
    EXPECT_EQ(r.body, R"({"saved":true})") << projects;
  }
  EXPECT_EQ(get("/vocabulary").body, R"({"projects":["PhotoLab"],"replacements":[],"words":["Voxaro"]})");
}

TEST_F(Server, VocabularyThatCannotBeStoredIsAnError) {
  start();
  // The vocabulary's folder is a file: nothing can be written there.
  writeText(tmp / "blocked", "x");
  // The path runs through a regular file, so neither the folder nor the vocabulary can be created,
  // whatever rights the test runs with.
  model.vocabularyFile = tmp / "blocked" / "vocabulary.json";
  auto r = post("/vocabulary", R"({"words":["a"],"replacements":[{"from":"b","to":"c"}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(json(r)["error"].get<std::string>(), StartsWith("could not store the vocabulary: "));
  auto line = lastLog("vocabulary");
  ASSERT_TRUE(line);
  // The failure is logged under the same event as a success, told apart by its "error" field.
  EXPECT_TRUE(line->count("error"));
}

TEST_F(Server, VocabularyThatCouldNotBeReadBackIsRefused) {
  constexpr size_t kMaxEntries = 100000;  // words and replacements a vocabulary holds
  start();
  ASSERT_EQ(post("/vocabulary", R"({"words":["Voxaro"],"replacements":[]})").status, 200);
  // The exact text of a good file, kept so that the refusals below can be shown to leave every
  // byte alone.
  const std::string before = readText(model.vocabularyFile);
  // Builds the body as text, without a JSON value per word. Each word costs its own length plus
  // three bytes, two quotes and a comma; the 64 covers the text around the list.
  const auto words = [](size_t n, const std::string& word) {
    std::string body = R"({"replacements":[],"words":[)";
    body.reserve(n * (word.size() + 3) + 64);
    for (size_t i = 0; i < n; ++i) body += (i ? ",\"" : "\"") + word + "\"";
    return body + "]}";
  };
  struct Case {
    const char* what;
    std::string body;
  };
  // Each case passes the limit on the request body and must fail on a later check. 17 words of 1
  // MiB make a file of about 17 MiB. Nine words of slashes are only 9 MiB on the wire, but each
  // slash is stored as two characters, which gives about 18 MiB. The last case uses 4 bytes a
  // word, and the 16 words left out free 64 bytes for the 30 or so around the list.
  const std::vector<Case> cases = {
      {"more entries than a vocabulary holds", words(kMaxEntries + 1, "w")},
      {"a file larger than is read back", words(17, std::string(1 << 20, 'a'))},
      {"slashes that the file doubles", words(9, std::string(1 << 20, '/'))},
      {"40 MiB of one-letter words", words((40u << 20) / 4 - 16, "a")},
  };
  for (const auto& c : cases) {
    // Guards the test itself: a body above this limit could be refused before the vocabulary was
    // looked at, and the case would prove nothing.
    ASSERT_LE(c.body.size(), size_t(murmelo::kBodyLimit)) << c.what;
    auto r = post("/vocabulary", c.body);
    EXPECT_EQ(r.status, 413) << c.what;
    EXPECT_THAT(json(r)["error"].get<std::string>(), StartsWith("vocabulary too large: ")) << c.what;
    EXPECT_NE(r.body, R"({"saved":true})") << c.what;
  }
  EXPECT_EQ(readText(model.vocabularyFile), before) << "the file is as it was";
  EXPECT_EQ(onMain([&] { return model.vocabulary.words; }), std::vector<std::string>{"Voxaro"});

  // The largest that is taken is read back whole.
  murmelo::Vocabulary most;
  // One entry is left for the replacement: 99 999 words and 1 replacement make 100 000, as both
  // kinds count against the same limit.
  most.words.assign(kMaxEntries - 1, "w");
  most.replacements = {{"a", "b"}};
  auto r = post("/vocabulary", platform::json::compact(murmelo::Studio::json(murmelo::Studio::Words{most.words, most.replacements, std::nullopt})));
  EXPECT_EQ(r.body, R"({"saved":true})");
  // Compares the whole vocabulary as loaded from disk, so an entry lost on the way to the file or
  // back would show.
  EXPECT_EQ(murmelo::Vocabulary::load(model.vocabularyFile), most);
}

TEST_F(Server, HistoryListing) {
  // Added before start, while no server can touch the history yet. The three rows differ in age,
  // app and word count so that each sum below has one right value: 3 + 2 + 1 words and two apps.
  model.history->add({std::nullopt, at(1600000000), "old words here", "Mail", 3, 1});
  model.history->add({std::nullopt, at(1700000100.25), "new words", "Notes", 2, 0.5});
  model.history->add({std::nullopt, at(1700000200), "newest", "Notes", 1, 0.5});
  start();

  auto all = json(get("/history"));
  ASSERT_EQ(all["results"].size(), 3u);
  // The newest row comes first.
  EXPECT_EQ(all["results"][0]["text"], "newest");
  EXPECT_TRUE(all["results"][1]["at"].is_number());
  // The quarter second must survive storage and JSON; .25 is exact in a double.
  EXPECT_DOUBLE_EQ(all["results"][1]["at"].get<double>(), 1700000100.25);
  EXPECT_TRUE(all["results"][0]["id"].is_number_integer());
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["words"], 6);
  EXPECT_EQ(all["talk"], 6);
  EXPECT_EQ(all["apps"], 2);

  auto recent = json(get("/history?since=1700000000"));
  // "since" narrows the sums, not the rows: all three results and the total stay, while words drop
  // to 2 + 1 and the one app left is Notes.
  EXPECT_EQ(recent["results"].size(), 3u);
  EXPECT_EQ(recent["total"], 3);
  EXPECT_EQ(recent["words"], 3);
  EXPECT_EQ(recent["apps"], 1);

  // A "since" that is no finite number counts as absent.
  for (const std::string since : {"abc", "nan", "inf", "-inf", "", "1e999", "0x10"}) {
    auto r = json(get("/history?since=" + since));
    // Six words mean that no row was cut from the sums. "1e999" overflows a double, and "0x10"
    // must not be read as 16.
    EXPECT_EQ(r["words"], 6) << since;
  }

  auto found = json(get("/history?q=new"));
  // The search matches the start of a word too: "new" finds both "new words" and "newest". The
  // total still counts the whole history.
  EXPECT_EQ(found["results"].size(), 2u);
  EXPECT_EQ(found["total"], 3);
}

TEST_F(Server, HistoryUpload) {
  start();
  auto r = post("/history", R"([
    {"at":"2024-06-10T12:34:56Z","text":"on the train","talk":4,"wait":1.5,"device":"iPad"},
    {"at":"2024-06-10T12:35:56+02:00","text":"","talk":1,"wait":1,"device":"iPad"},
    {"at":"2024-06-11T08:00:00-05:00","text":"second","talk":2,"wait":1,"device":"iPhone 15"}])");
  EXPECT_EQ(r.status, 200);
  // Counts the entries received, not the rows stored: the one with empty text is accepted but
  // leaves no row, so 3 are added and 2 are found.
  EXPECT_EQ(r.body, R"({"added":3})");
  auto rows = onMain([&] { return model.history->search("", 10); });
  ASSERT_EQ(rows.size(), 2u);
  // A device that already says iPhone stands alone; "iPad" gets "iPhone" put in front, as the row
  // below shows.
  EXPECT_EQ(rows[0].app, "iPhone 15 \u00B7 on the phone");
  // 08:00 at five hours behind UTC is 13:00 UTC, so the offset was applied and not dropped.
  EXPECT_EQ(rows[0].at, at(1718110800));
  EXPECT_EQ(rows[1].app, "iPhone \u00B7 iPad \u00B7 on the phone");
  EXPECT_EQ(rows[1].text, "on the train");
  EXPECT_EQ(rows[1].talk, 4);
  EXPECT_EQ(rows[1].wait, 1.5);
  // One refresh for the whole upload, not one per row. This is read before the empty upload that
  // follows.
  EXPECT_EQ(onMain([&] { return model.refreshes; }), 1);
  auto line = lastLog("iPhone history");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("added"), "3");

  EXPECT_EQ(post("/history", "[]").body, R"({"added":0})");

  // One fault per body: fractional seconds, a space for the T, no time zone, a number sent as a
  // string, no device, an object where the array belongs, and an element that is no object.
  const std::vector<std::string> bad = {
      R"([{"at":"2024-06-10T12:34:56.120Z","text":"a","talk":1,"wait":1,"device":"d"}])",
      R"([{"at":"2024-06-10 12:34:56Z","text":"a","talk":1,"wait":1,"device":"d"}])",
      R"([{"at":"2024-06-10T12:34:56","text":"a","talk":1,"wait":1,"device":"d"}])",
      R"([{"at":"2024-06-10T12:34:56Z","text":"a","talk":"1","wait":1,"device":"d"}])",
      R"([{"at":"2024-06-10T12:34:56Z","text":"a","talk":1,"wait":1}])",
      R"({"at":"2024-06-10T12:34:56Z"})",
      "[1]",
  };
  for (const auto& body : bad) {
    auto b = post("/history", body);
    EXPECT_EQ(b.status, 400) << body;
    EXPECT_EQ(b.body, R"({"error":"bad history"})") << body;
  }
  // Still the two rows from the good upload.
  EXPECT_EQ(onMain([&] { return model.history->count(); }), 2);
}

TEST_F(Server, HistoryUploadIsAllOrNothing) {
  start();
  {
    // The store refuses the second row; the first must not stay behind.
    platform::sqlite::Database db((tmp / "history.sqlite").string());
    // The trigger sits in the database file, so it also acts on the server's own connection. ABORT
    // undoes only the statement that failed; the row before it goes away only if the server rolls
    // back the whole upload. The block closes this second connection before the request is sent.
    db.exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON dictation WHEN new.text = 'boom'
               BEGIN SELECT RAISE(ABORT, 'the store is full'); END)");
  }
  const std::string body = R"([
    {"at":"2024-06-10T12:34:56Z","text":"fine","talk":1,"wait":1,"device":"iPhone"},
    {"at":"2024-06-10T12:34:57Z","text":"boom","talk":1,"wait":1,"device":"iPhone"}])";
  auto r = post("/history", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(json(r)["error"].get<std::string>(), StartsWith("could not store the history: "));
  // The row "fine" was inserted without error and must still be gone.
  EXPECT_EQ(onMain([&] { return model.history->count(); }), 0);
  EXPECT_EQ(onMain([&] { return model.refreshes; }), 0);
}

TEST_F(Server, DictateFromAPhone) {
  start();
  model.transcriber = [](const std::vector<float>& s) {
    // 16 000 samples a second: the 32 000 samples of tone(2) give a talk of 2.
    return murmelo::Result{"Hello there.", "hello there", s.size() / 16000.0, 0.1};
  };
  auto r = splitReply(testing_support::exchange(port, wavRequest(tone(2), "Content-Type: audio/x-wav\r\nX-Device: Pixel%208\r\n")));
  ASSERT_EQ(r.status, 200);
  auto body = json(r);
  EXPECT_EQ(body["text"], "Hello there.");
  EXPECT_EQ(body["raw"], "hello there");
  EXPECT_EQ(body["talk"], 2);
  EXPECT_EQ(body["mac"], "Work Mac");
  EXPECT_TRUE(body["wait"].is_number());
  // Fixes the order of the keys as well, up to "wait", whose value varies from run to run.
  EXPECT_THAT(r.body, StartsWith(R"({"mac":"Work Mac","raw":"hello there","talk":2,"text":"Hello there.","wait":)"));

  // The reply may come before the row is stored, so the test waits for the refresh and only then
  // reads the history.
  ASSERT_TRUE(eventually([&] { return onMain([&] { return model.refreshes; }) == 1; }));
  auto rows = onMain([&] { return model.history->search("", 10); });
  ASSERT_EQ(rows.size(), 1u);
  // The device name arrives percent-encoded; %20 has become a space.
  EXPECT_EQ(rows[0].app, "iPhone \u00B7 Pixel 8");
  EXPECT_EQ(rows[0].talk, 2);
  auto calls = onMain([&] { return model.calls; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samples, 32000u);
  EXPECT_EQ(calls[0].app, "");
  EXPECT_FALSE(calls[0].test);

  auto line = lastLog("dictation from iPhone \u00B7 Pixel 8");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("device"), "iPhone \u00B7 Pixel 8");
  // 44 bytes of WAV header and two bytes for each of the 32 000 samples.
  EXPECT_EQ(line->at("bytes"), std::to_string(44 + 64000));
  EXPECT_EQ(line->at("talk"), "2.0");
  EXPECT_EQ(line->at("text"), "Hello there.");
  EXPECT_EQ(line->at("raw"), "hello there");
  // The point stands third from the end, which means two decimals: in "0.01" it is at index 1, and
  // the size is 4.
  EXPECT_EQ(line->at("decode").find('.'), line->at("decode").size() - 3);
  // The field appears only when a take is kept out of the history, as the next test shows.
  EXPECT_EQ(line->count("history"), 0u);
  EXPECT_TRUE(folderEmpty(tmp / "uploads"));
  // Taken only now, because lastLog locks the same mutex and would hang if it were already held
  // here.
  std::lock_guard lock(mutex);
  ASSERT_EQ(decodedFiles.size(), 1u);
  EXPECT_EQ(decodedFiles[0].extension(), ".wav");
}

TEST_F(Server, DictateTestTakesAndEmptyTranscripts) {
  start();
  model.transcriber = [](const std::vector<float>& s) { return murmelo::Result{"kept out", "kept out", s.size() / 16000.0, 0}; };
  // X-Test has no value: its presence alone marks the take. X-App names the source in place of a
  // device, and %C2%B7 is the middle dot in UTF-8.
  auto test = splitReply(testing_support::exchange(port, wavRequest(tone(1), "Content-Type: audio/wav\r\nX-Test:\r\nX-App: Safari %C2%B7 Work Mac\r\n")));
  EXPECT_EQ(test.status, 200);
  auto line = lastLog("dictation from Safari \u00B7 Work Mac");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("history"), "kept out: X-Test");

  model.transcriber = [](const std::vector<float>& s) { return murmelo::Result{"", "", s.size() / 16000.0, 0}; };
  // Without X-Device and X-App the source is plainly "iPhone", which the log line below relies on.
  // An empty transcript is a success, not an error.
  auto empty = splitReply(testing_support::exchange(port, wavRequest(tone(2), "Content-Type: audio/wav\r\n")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(json(empty)["text"], "");
  EXPECT_TRUE(waitLog([](const Fields& f) { return f.at("event") == "dictation from iPhone"; }));
  // Nothing reached the history, and nothing asked for a refresh.
  main.sync([] {});
  // Covers both takes: the first had text but was a test, the second was a real take without text.
  EXPECT_EQ(onMain([&] { return model.history->count(); }), 0);
  EXPECT_EQ(onMain([&] { return model.refreshes; }), 0);
}

TEST_F(Server, DictateRefusesWhatIsNotAudio) {
  start();
  auto r = post("/dictate", "this is not audio", "Content-Type: audio/mp4\r\nX-Device: iPhone 15 Pro\r\n");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, R"({"error":"could not read the audio: not a 16 kHz mono WAV file"})");
  auto line = lastLog("dictation from iPhone 15 Pro");
  ASSERT_TRUE(line);
  // The log and the reply carry the same reason behind different openings.
  EXPECT_EQ(line->at("error"), "audio: not a 16 kHz mono WAV file");
  EXPECT_TRUE(folderEmpty(tmp / "uploads"));
  EXPECT_TRUE(onMain([&] { return model.calls.empty(); }));

  // Which extension the temporary copy gets.
  for (const std::string type : {"Content-Type: audio/WAV\r\n", "", "Content-Type: audio/mp4\r\n"}) post("/dictate", "x", type);
  std::lock_guard lock(mutex);
  // One file from the first request and three from the loop. "audio/WAV" is among those that get
  // .m4a, so the type is compared with regard to case; a missing type falls back to .m4a as well.
  ASSERT_EQ(decodedFiles.size(), 4u);
  for (const auto& f : decodedFiles) EXPECT_EQ(f.extension(), ".m4a");
}

TEST_F(Server, DictateRefusesRecordingsOverTheCap) {
  // The cap is in seconds; half a second over it is enough to be refused, and the transcriber is
  // not called.
  start([](Listener::Options& o) { o.maxRecording = 1; });
  auto r = splitReply(testing_support::exchange(port, wavRequest(tone(1.5), "Content-Type: audio/wav\r\n")));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, R"({"error":"could not read the audio: the recording is longer than 1 second"})");
  EXPECT_TRUE(onMain([&] { return model.calls.empty(); }));
  EXPECT_TRUE(folderEmpty(tmp / "uploads"));
}

TEST_F(Server, RefusesOtherPeers) {
  start();
  // The third argument is the address the client connects from. It differs from the one the server
  // admits, though both are on this machine.
  RawClient stranger("127.0.0.1", port, "127.0.0.2");
  // The connection itself succeeds: the peer is turned away after it was accepted, by a close
  // without a single byte of reply.
  ASSERT_TRUE(stranger.connected());
  stranger.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(stranger.closedWithoutReply());
  ASSERT_TRUE(waitLog([](const Fields& f) { return f.count("refused"); }));
  auto line = lastLog("iPhone listener");
  EXPECT_THAT(line->at("refused"), StartsWith("127.0.0.2:"));
}

TEST_F(Server, ResetAndIdlePeersAreDropped) {
  start();
  {
    RawClient rude("127.0.0.1", port);
    // Announces 100 bytes and sends 3, so the server is still waiting for the body when the reset
    // arrives.
    rude.send("POST /dictate HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    rude.reset();
  }
  // Connections are taken in order: once this one is answered, the reset one
  // was taken too, and dropped.
  EXPECT_EQ(get("/hello").status, 200);
  EXPECT_TRUE(eventually([&] { return listener->connections() == 0; }));

  RawClient idle("127.0.0.1", port);  // connects and says nothing
  EXPECT_TRUE(eventually([&] { return listener->connections() == 1; }));
  // 9 s is inside the ten seconds a request head has; the 2 s added below make 11 and pass it.
  clock.advance(9);
  listener->wake();
  EXPECT_EQ(get("/hello").status, 200);  // the server is alive and the idle peer still connected
  // The connection of the request just answered may linger for a moment, hence the wait for the
  // count to fall back to one.
  EXPECT_TRUE(eventually([&] { return listener->connections() == 1; }));
  clock.advance(2);
  listener->wake();
  EXPECT_TRUE(idle.closedWithoutReply());
  EXPECT_TRUE(eventually([&] { return listener->connections() == 0; }));
}

TEST_F(Server, CapsOpenConnections) {
  start([](Listener::Options& o) { o.maxConnections = 2; });
  // a says nothing: a byte the server read only after the clock moved would
  // make a as fresh as b, and either could then be the one cut off.
  RawClient a("127.0.0.1", port);
  // Waits until the server has counted a before the clock moves, so that a is older than b by a
  // full second.
  ASSERT_TRUE(eventually([&] { return listener->connections() == 1; }));
  clock.advance(1);
  listener->wake();
  RawClient b("127.0.0.1", port);
  b.send("G");
  ASSERT_TRUE(eventually([&] { return listener->connections() == 2; }));
  // A third peer takes the slot of the one silent longest, once it has been
  // silent for two seconds, and is answered.
  clock.advance(2.5);
  // a has now been silent for 3.5 s and b for at most 2.5 s, so a is the one to go even if the
  // server read b's byte late.
  listener->wake();
  RawClient c("127.0.0.1", port);
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  c.finishSending();
  EXPECT_EQ(splitReply(c.readAll()).status, 200);
  EXPECT_TRUE(a.closedWithoutReply());
  EXPECT_TRUE(eventually([&] { return listener->connections() == 1; })) << "b is still there";
  // Completes the "G" sent earlier: a full request from b's point of view, which proves that its
  // connection and buffer were kept.
  b.send("ET /hello HTTP/1.1\r\n\r\n");
  b.finishSending();
  EXPECT_EQ(splitReply(b.readAll()).status, 200);
}

TEST_F(Server, AtTheCapNewcomersWaitRatherThanEvictAPeerStillSending) {
  start([](Listener::Options& o) { o.maxConnections = 2; });
  RawClient a("127.0.0.1", port);
  a.send("G");
  RawClient b("127.0.0.1", port);
  b.send("G");
  ASSERT_TRUE(eventually([&] { return listener->connections() == 2; }));
  // Neither has been silent for long: the third waits in the backlog.
  RawClient c("127.0.0.1", port);
  // The system accepts the connection and these bytes before the server takes the peer in, so
  // sending does not block here.
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  c.finishSending();
  // The clock stands still in this test, so nobody becomes silent long enough to be cut off; the
  // only way a slot comes free is that a peer finishes.
  b.send("ET /hello HTTP/1.1\r\n\r\n");
  b.finishSending();
  EXPECT_EQ(splitReply(b.readAll()).status, 200);
  // b's slot freed: c is taken and answered, and a was never cut off.
  EXPECT_EQ(splitReply(c.readAll()).status, 200);
  // Last on purpose: a stayed unfinished through both other replies, and had it been evicted for
  // c, this answer would be missing.
  a.send("ET /hello HTTP/1.1\r\n\r\n");
  a.finishSending();
  EXPECT_EQ(splitReply(a.readAll()).status, 200);
}

TEST_F(Server, ManyClientsBackToBackAreAllAnsweredAndStoredOnce) {
  start();
  // 288 requests in all. Of each client's 12, the ones with k = 2, 5, 8 and 11 go to the
  // vocabulary and the other 8 to the history, so 192 rows are expected.
  constexpr int kClients = 24, kEach = 12;
  std::mutex m;
  std::vector<std::string> answered;  // history texts answered 200
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // The text is unique to client and take. Every entry has the same time, so the text is
        // what tells a lost row from a doubled one.
        const std::string text = "client " + std::to_string(i) + " take " + std::to_string(k);
        Reply r;
        if (k % 3 == 2) {
          r = post("/vocabulary", R"({"words":[")" + text + R"("],"replacements":[]})");
        } else {
          r = post("/history", R"([{"at":"2024-06-10T12:34:56Z","text":")" + text +
                                   R"(","talk":1,"wait":0.5,"device":"iPhone"}])");
        }
        // Locked only after the reply is in, so that the clients really do run side by side.
        std::lock_guard lock(m);
        if (r.status != 200)
          failures.push_back(text + ": " + std::to_string(r.status));
        else if (k % 3 != 2)
          answered.push_back(text);
      }
    });
  // After the joins the two lists can be read without the lock.
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kClients * kEach << " failed, first " << (failures.empty() ? "" : failures[0]);
  // The limit of 1000 lies well above the 192 rows, so a duplicate would not be cut from the
  // result.
  auto rows = onMain([&] { return model.history->search("", 1000); });
  std::map<std::string, int> stored;
  for (const auto& d : rows) ++stored[d.text];
  for (const auto& t : answered) EXPECT_EQ(stored[t], 1) << t;
  // Together with the loop above this rules out rows for requests that were not answered 200.
  EXPECT_EQ(rows.size(), answered.size());
}

TEST_F(Server, FullBufferOfAnIncompleteRequest) {
  start();
  // A head of exactly 16 385 bytes announcing the largest body: one byte
  // short of complete when the buffer reaches its bound.
  std::string head = "POST /dictate HTTP/1.1\r\nContent-Length: 41943040\r\nX-Pad: ";
  // The padding fills what is left after the text so far and the 4 bytes of the closing line
  // breaks.
  head += std::string(16385 - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 16385u);
  // 16 385 + 41 943 039 = 41 959 424, the size of a full buffer, with one body byte still to come.
  const std::string bytes = head + std::string(41943039, 'b');
  ASSERT_EQ(bytes.size(), murmelo::kBufferLimit);
  RawClient client("127.0.0.1", port);
  ASSERT_TRUE(client.send(bytes));
  // The client has not closed its sending side, so the 400 comes from the full buffer and not from
  // an early end.
  auto r = splitReply(client.readAll());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"bad request"})");
}

TEST_F(Server, TailscaleListenerComesAndRetries) {
  start();
  const auto off = [](const Fields& f) {
    return f.count("state") && f.at("state") == "off: no Tailscale address on this Mac, trying again in 30 s";
  };
  ASSERT_TRUE(waitLog(off));
  // Marks the end of the log before the clock moves, so that the wait below cannot be satisfied by
  // the first "off" line.
  size_t mark = logCount();
  clock.advance(30);
  listener->wake();
  ASSERT_TRUE(waitLog(off, mark));

  // An address that is not on this machine: the bind fails, and is tried again 30 s later.
  {
    // The server's lookup reads this value under the same mutex, possibly at this very moment.
    std::lock_guard lock(mutex);
    tailscale = "192.0.2.1";
  }
  mark = logCount();
  clock.advance(30);
  listener->wake();
  const auto failedOn = [](const std::string& host) {
    // The host is captured by copy, because the returned matcher outlives the parameter.
    return [host](const Fields& f) { return f.count("on") && f.at("on") == host && f.at("state").rfind("failed: ", 0) == 0; };
  };
  ASSERT_TRUE(waitLog(failedOn("192.0.2.1"), mark));

  {
    std::lock_guard lock(mutex);
    tailscale = "127.0.0.3";
  }
  mark = logCount();
  clock.advance(30);
  listener->wake();
  ASSERT_TRUE(waitLog([](const Fields& f) { return f.count("on") && f.at("on") == "127.0.0.3" && f.at("state") == "listening"; }, mark));
  // The test asks for port 0, so this listener has a port of its own that may differ from the
  // loopback one.
  auto second = listener->boundPort("127.0.0.3");
  ASSERT_TRUE(second);
  // Bound there, but a peer from that address is still no admitted peer.
  RawClient client("127.0.0.3", *second, "127.0.0.3");
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.closedWithoutReply());
  // The same listener serves an admitted peer.
  RawClient friendly("127.0.0.3", *second, "127.0.0.1");
  friendly.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_EQ(splitReply(friendly.readAll()).status, 200);
  // Once bound it stays: no more attempts, no more lines about it.
  mark = logCount();
  // Twice the retry interval: if the lookup were still running on its timer, a line would have
  // come by now.
  clock.advance(60);
  listener->wake();
  EXPECT_EQ(get("/hello").status, 200);
  // Expects the wait to run out, so it is kept short. The request answered just before shows that
  // the server has been running since the clock moved.
  EXPECT_FALSE(waitLog(off, mark, 0.2));
}

TEST_F(Server, LoopbackThatCannotBindStaysOff) {
  start();
  // A second server on the same port cannot bind it.
  std::vector<Fields> seen;
  std::mutex seenMutex;
  Listener::Options o;
  // The fixed port is the point here: the first server holds it already.
  o.port = port;
  o.main = &main;
  o.clock = &clock;
  Listener second(model.host(), [&](const Fields& f) {
    std::lock_guard lock(seenMutex);
    seen.push_back(f);
  }, o);
  second.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seenMutex);
    // Two lines are awaited, but only the first, about the loopback address, is checked.
    return seen.size() >= 2;
  }));
  // Declared after `second`, so it is released before that listener is destroyed; a log line
  // written during shutdown can still take the mutex. The request below goes to the first server,
  // whose log does not use this lock.
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen[0].at("on"), "127.0.0.1");
  EXPECT_EQ(seen[0].at("state"), "failed: Address already in use");
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(Server, SharedDecoderReadsWavAndM4a) {
  // Replaces the WAV-only decoder of the fixture, so decodedFiles stays empty in this test.
  start([](Listener::Options& o) { o.decode = Listener::fileDecoder(); });
  const auto wav = murmelo::Studio::wav(tone(2));
  EXPECT_EQ(post("/dictate", wav, "Content-Type: audio/wav\r\n").status, 200);

  // writeM4a returns an error text; empty means the file was written.
  ASSERT_EQ(writeM4a(tmp / "take.m4a", tone(1.5, 330)), "");
  const std::string m4a = readText(tmp / "take.m4a");
  ASSERT_GT(m4a.size(), 100u);
  EXPECT_EQ(post("/dictate", m4a, "Content-Type: audio/mp4\r\nX-Device: iPhone\r\n").status, 200);

  auto garbage = post("/dictate", std::string(5000, 'z'), "Content-Type: audio/mp4\r\n");
  EXPECT_EQ(garbage.status, 415);
  EXPECT_THAT(json(garbage)["error"].get<std::string>(), StartsWith("could not read the audio: "));

  auto calls = onMain([&] { return model.calls; });
  // Two calls for three requests: the garbage never reached the transcriber.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].samples, 32000u);
  // AAC works in frames of 1024 samples; the container trims the encoder's delay.
  EXPECT_NEAR(static_cast<double>(calls[1].samples), 24000.0, 1024.0);
  EXPECT_TRUE(folderEmpty(tmp / "uploads"));
}

TEST_F(Server, DeepJsonIsAnUndecodableBody) {
  start();
  // Two megabytes of brackets would build one value per byte.
  const std::string deep(2 * 1024 * 1024, '[');
  // The reply is the same as for any other body that cannot be read, so a client needs no special
  // case for depth.
  EXPECT_EQ(post("/vocabulary", deep).body, R"({"error":"bad vocabulary"})");
  EXPECT_EQ(post("/history", deep).body, R"({"error":"bad history"})");
  // Well-formed, and deep only in a key nobody reads: still refused.
  const std::string deep100 = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(post("/vocabulary", R"({"words":["a"],"replacements":[],"extra":)" + deep100 + "}").body,
            R"({"error":"bad vocabulary"})");
  EXPECT_EQ(post("/history", R"([{"at":"2024-06-10T12:34:56Z","text":"a","talk":1,"wait":1,"device":"d","x":)" +
                                 deep100 + "}]")
                .body,
            R"({"error":"bad history"})");
  // Both bodies held a usable word or entry besides the deep value; none of it was kept.
  EXPECT_TRUE(onMain([&] { return model.vocabulary.words.empty(); }));
  EXPECT_EQ(onMain([&] { return model.history->count(); }), 0);
}

TEST_F(Server, HistoryUploadStoresEveryEntryItCanDate) {
  start();
  // Talk and wait are passed as text and placed in the JSON as they stand, so that a case can hold
  // numbers a double cannot.
  const auto entry = [](const std::string& text, const std::string& at, const std::string& talk, const std::string& wait) {
    return R"({"at":")" + at + R"(","text":")" + text + R"(","talk":)" + talk + R"(,"wait":)" + wait + R"(,"device":"d"})";
  };
  struct Case {
    std::string text, at, talk, wait;
    std::optional<std::pair<double, double>> stored;  // talk and wait as stored; none: left out
  };
  // A duration below 0 or above 86 400 s is stored as 0 and not cut to the nearest bound: 86400.5
  // becomes 0, while 86400 itself stays. The other field of the entry is kept. The latest date
  // that is stored is the last whole second that fits in 64-bit nanoseconds since 1970; a date
  // beyond the range, or a day that does not exist, leaves out the entry alone.
  const std::vector<Case> cases = {
      {"fine", "2024-06-10T12:34:56Z", "1.5", "0.5", {{1.5, 0.5}}},
      {"skewed clock", "2024-06-10T12:34:57Z", "-0.01", "0.2", {{0, 0.2}}},
      {"negative wait", "2024-06-10T12:34:58Z", "1", "-0.5", {{1, 0}}},
      {"over a day", "2024-06-10T12:34:59Z", "86400.5", "1", {{0, 1}}},
      {"huge", "2024-06-10T12:35:00Z", "1e308", "1e20", {{0, 0}}},
      {"the edges", "2262-04-11T23:47:16Z", "86400", "0", {{86400, 0}}},
      {"far future", "2300-01-01T00:00:00Z", "1", "1", std::nullopt},
      {"far past", "1600-01-01T00:00:00Z", "1", "1", std::nullopt},
      {"year 9999", "9999-12-31T23:59:59+01:00", "1", "1", std::nullopt},
      {"no such day", "2023-02-29T10:00:00Z", "1", "1", std::nullopt},
  };
  std::string body = "[";
  // The body starts as "[", so a size above 1 means that an entry is already there and a comma is
  // due.
  for (const auto& c : cases) (body += body.size() > 1 ? "," : "") += entry(c.text, c.at, c.talk, c.wait);
  body += "]";
  auto r = post("/history", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // All 10 entries count, though only 6 are stored.
  EXPECT_EQ(r.body, R"({"added":10})") << "the entries of the array, as a phone counts them";
  auto rows = onMain([&] { return model.history->search("", 50); });
  std::map<std::string, Dictation> byText;
  for (const auto& d : rows) byText[d.text] = d;
  // A text stored twice would make the rows outnumber the map.
  EXPECT_EQ(rows.size(), byText.size()) << "each stored once";
  for (const auto& c : cases) {
    if (!c.stored) {
      EXPECT_EQ(byText.count(c.text), 0u) << c.text;
      continue;
    }
    ASSERT_EQ(byText.count(c.text), 1u) << c.text;
    EXPECT_EQ(byText[c.text].talk, c.stored->first) << c.text;
    EXPECT_EQ(byText[c.text].wait, c.stored->second) << c.text;
  }
  // Formatted back to text to show that the latest date did not wrap around on its way through the
  // store.
  EXPECT_EQ(platform::format::iso8601(byText["the edges"].at), "2262-04-11T23:47:16Z");
  auto line = lastLog("iPhone history");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("added"), "10");
  // The four are the two far dates, the year 9999 and the 29th of February in a year without one.
  EXPECT_THAT(line->at("dropped"), StartsWith("4 "));
  // A number no JSON reader holds (past a double) leaves the body unreadable as a whole.
  EXPECT_EQ(post("/history", "[" + entry("x", "2024-06-10T12:35:01Z", "1e400", "1") + "]").status, 400);
}

TEST_F(Server, NoStoredRowBlanksTheListing) {
  model.history->add({std::nullopt, at(1700000000), "fine words", "Notes", 2, 1});
  start();
  {
    // What another tool or an older version may have left in the file.
    platform::sqlite::Database db((tmp / "history.sqlite").string());
    // Written straight into the table, past whatever checks the history makes when it adds a row.
    // The two values of 1e308 add up to more than a double holds, and SQLite reads 9e999 as
    // infinity, for which JSON has no number.
    db.exec(R"(INSERT INTO dictation (at, text, app, talk, wait) VALUES
               ('2024-01-01 00:00:00.000', 'huge one', 'Notes', 1e308, 1),
               ('2024-01-01 00:00:01.000', 'huge two', 'Notes', 1e308, 1e308),
               ('2024-01-01 00:00:02.000', 'endless', 'Notes', 9e999, -9e999),
               ('2024-01-01 00:00:03.000', 'backwards', 'Notes', -5, 1))");
  }
  auto r = get("/history");
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body, "{}");
  // Goes through the decoder of the listing as well, so the reply must be usable and not just
  // non-empty.
  auto listing = murmelo::Studio::decodeListing(r.body);
  ASSERT_TRUE(listing);
  // The odd rows are still listed, all four of them beside the good one; only their durations are
  // left out of the sum.
  EXPECT_EQ(listing->results.size(), 5u);
  EXPECT_EQ(listing->total, 5);
  EXPECT_EQ(listing->talk, 2) << "only durations that are durations add up";
  // 2 + 2 + 2 + 1 + 1: a row with a bad duration still counts its words.
  EXPECT_EQ(listing->words, 8);
}

TEST_F(Server, IdleConnectionsNeverLockOthersOut) {
  start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>("127.0.0.1", port));
  // The default cap is 16, so four of the twenty peers are still waiting in the backlog.
  ASSERT_TRUE(eventually([&] { return listener->connections() == 16; }));
  // At the cap a newcomer takes the slot of the peer silent longest, once
  // that one has been silent for a while.
  clock.advance(2);
  listener->wake();
  const auto begun = std::chrono::steady_clock::now();
  // The four in the backlog came first, so a single freed slot would not be enough to get this
  // request answered.
  EXPECT_EQ(get("/hello").status, 200);
  // Measured on the real clock, as this is about how long a user would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // All sixteen fell silent at the same clock time; the first to connect is expected to be among
  // those dropped.
  EXPECT_TRUE(idle[0]->closedWithoutReply(5));
  EXPECT_LE(listener->connections(), 16u);
}

TEST_F(Server, AHeadHasTenSecondsAndAFlowingBodySixty) {
  start();
  RawClient slowHead("127.0.0.1", port);
  slowHead.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  RawClient body("127.0.0.1", port);
  // The head is complete and 91 of the 100 body bytes are missing, so this connection is held to
  // the body's time and not to the head's.
  body.send("POST /vocabulary HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"words\":");
  ASSERT_TRUE(eventually([&] { return listener->connections() == 2; }));
  // Answered only after the server has read what the two sent before it.
  EXPECT_EQ(get("/hello").status, 200);
  clock.advance(9);
  listener->wake();
  EXPECT_EQ(get("/hello").status, 200);
  // The answered connection closes on the server's side a moment after the reply.
  EXPECT_TRUE(eventually([&] { return listener->connections() == 2; }));
  // 10.5 s since both connected: past the head's ten seconds, far from the body's sixty.
  clock.advance(1.5);
  listener->wake();
  EXPECT_TRUE(slowHead.closedWithoutReply());
  EXPECT_TRUE(eventually([&] { return listener->connections() == 1; })) << "the body's connection stays";
  // 59.5 s in total, just inside the limit; the 1 s added further down makes 60.5 and passes it.
  clock.advance(49);
  listener->wake();
  // An answer here means the server has run since it was woken, so the count that follows is not
  // taken too early.
  EXPECT_EQ(get("/hello").status, 200);
  EXPECT_TRUE(eventually([&] { return listener->connections() == 1; }));
  clock.advance(1);
  listener->wake();
  EXPECT_TRUE(eventually([&] { return listener->connections() == 0; }));
  EXPECT_TRUE(body.closedWithoutReply());
}

TEST_F(Server, AnUploadFolderThatCannotBeMadeKeepsItsPathToTheLog) {
  writeText(tmp / "blocked", "x");
  // A regular file stands where the parent folder should be, so the folder cannot be made.
  start([&](Listener::Options& o) { o.uploads = tmp / "blocked" / "uploads"; });
  auto r = post("/dictate", murmelo::Studio::wav(tone(1)), "Content-Type: audio/wav\r\n");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, R"({"error":"could not read the audio: the folder for uploads cannot be made"})");
  auto line = lastLog("dictation from iPhone");
  ASSERT_TRUE(line);
  // The path is for the log alone: the reply above names the reason without it.
  EXPECT_THAT(line->at("error"), HasSubstr((tmp / "blocked" / "uploads").string()));
}

TEST_F(Server, TricklingConnectionsNeverLockOthersOut) {
  start();
  // Sixteen peers, connecting a tenth of a second apart, that each send a
  // body byte every 1.5 s: never silent for two seconds, and never done.
  const std::string head = "POST /history HTTP/1.1\r\nContent-Length: 1000\r\n\r\n[";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (size_t i = 0; i < 16; ++i) {
    if (i > 0) clock.advance(0.1);
    slow.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(eventually([&] { return listener->connections() == i + 1; }));
    // Waits until the bytes are counted, or the next move of the clock would make this peer look
    // fresher than it is.
    ASSERT_TRUE(deliver(*slow.back(), head));
  }
  for (int round = 0; round < 2; ++round) {
    // After two rounds the first peer has been connected for 4.5 s and the last for 3 s, and each
    // has just sent a byte. Silence therefore cannot pick the one to drop; age has to.
    clock.advance(1.5);
    listener->wake();
    for (auto& s : slow) ASSERT_TRUE(deliver(*s, " "));
  }
  // The first newcomer takes the slot of the one that has waited longest;
  // the slot stays free for the ones after it.
  int answered = 0;
  // One after another, so that each newcomer finds the slot its predecessor has left. Only one of
  // the sixteen is to lose its place for all four.
  for (int i = 0; i < 4; ++i) answered += get("/hello").status == 200;
  EXPECT_EQ(answered, 4);
  EXPECT_TRUE(slow[0]->closedWithoutReply(5));
  // A timeout of 0 only looks at the present state, as the peers are expected to be open still.
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(slow[i]->closedWithoutReply(0)) << "peer " << i;
  EXPECT_LE(listener->connections(), 16u);
}

TEST_F(Server, ABodyHasAWholeDeadlineHoweverItTrickles) {
  start();
  RawClient slow("127.0.0.1", port);
  ASSERT_TRUE(eventually([&] { return listener->connections() == 1; }));
  ASSERT_TRUE(deliver(slow, "POST /history HTTP/1.1\r\nContent-Length: 100\r\n\r\n["));
  // 60 s and the time 100 bytes take at the lowest rate: a byte every 1.5 s
  // does not stretch it.
  for (int round = 0; round < 40; ++round) {
    clock.advance(1.5);
    listener->wake();
    // By the last round 41 of the 100 bytes are in, so the request stays incomplete throughout.
    ASSERT_TRUE(deliver(slow, " ")) << "round " << round;
  }
  EXPECT_EQ(listener->connections(), 1u) << "60 s in, it still has time";
  clock.advance(1.5);
  // A plain send and not deliver: the server may cut the connection before it reads this byte, and
  // the count would then never rise.
  slow.send(" ");
  listener->wake();
  EXPECT_TRUE(slow.closedWithoutReply());
  EXPECT_TRUE(eventually([&] { return listener->connections() == 0; }));
  // A big body that keeps to the lowest rate has the time its length needs.
  RawClient big("127.0.0.1", port);
  ASSERT_TRUE(eventually([&] { return listener->connections() == 1; }));
  // 819 200 bytes announced, the opening bracket sent. The three rounds bring 614 400 more, which
  // leaves 204 799 for the end.
  ASSERT_TRUE(deliver(big, "POST /history HTTP/1.1\r\nContent-Length: 819200\r\n\r\n["));
  for (int round = 0; round < 3; ++round) {
    clock.advance(50);
    listener->wake();
    ASSERT_TRUE(deliver(big, std::string(204800, ' '))) << "round " << round;
  }
  EXPECT_EQ(get("/hello").status, 200);
  // The length bought it at least 90 s beyond the sixty that a small body gets.
  EXPECT_TRUE(eventually([&] { return listener->connections() == 1; })) << "150 s in, it still has time";
  // 204 798 spaces and the closing bracket complete the length exactly. The body is an empty
  // array, so it is accepted and stores nothing.
  big.send(std::string(204798, ' ') + "]");
  big.finishSending();
  EXPECT_EQ(splitReply(big.readAll()).status, 200);
}

TEST_F(Server, DecodingNeverHoldsTheServer) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int inside = 0, most = 0;
  start([&](Listener::Options& o) {
    // Blocks each decode until the test releases it and records how many were inside at once. The
    // variables are captured by reference and belong to the test body, while the listener lives
    // until TearDown; all three replies must therefore be read before the body ends.
    o.decode = [&](const std::filesystem::path& file, size_t max) {
      {
        std::unique_lock lock(m);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --inside;
      }
      return decodeWavOnly(file, max);
    };
  });
  std::vector<std::unique_ptr<RawClient>> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    phones.back()->send(wavRequest(tone(1), "Content-Type: audio/wav\r\n"));
    phones.back()->finishSending();
  }
  {
    std::unique_lock lock(m);
    // From here on one decode is known to be stuck, so the request below meets a busy server.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 1; }));
  }
  // Kept in a variable and checked only after the release, so that a bad answer cannot leave the
  // decoder waiting.
  const Reply hello = get("/hello");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(hello.status, 200) << "answered while a recording decodes";
  for (auto& p : phones) EXPECT_EQ(splitReply(p->readAll()).status, 200);
  // The three replies are in, but `most` was written on another thread, so it is read under its
  // lock.
  std::lock_guard lock(m);
  EXPECT_EQ(most, 1) << "one recording decodes at a time";
  EXPECT_TRUE(folderEmpty(tmp / "uploads"));
}

TEST_F(Server, HistoryBodiesAreBoundedBeforeTheyAreParsed) {
  start();
  const std::string entry = R"({"at":"2024-06-10T12:34:56Z","text":"x","talk":1,"wait":0.5,"device":"iPhone"})";
  // Repeats the element as text; building millions of JSON values here would cost the test the
  // very memory the server is meant to save.
  const auto array = [](const std::string& element, size_t count) {
    std::string out = "[";
    out.reserve(count * (element.size() + 1) + 2);
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      out += element;
    }
    return out + "]";
  };
  struct Case {
    std::string name, body;
  };
  // The first two bodies are 39 000 001 and 40 000 001 bytes long, under the 41 943 040 a request
  // may have, so the history's own limits must stop them. In the last case "iPhone" adds 6 bytes
  // to a text 5 under the limit: one too many. It stands behind a good entry, to show that this
  // one is not stored either.
  const std::vector<Case> cases = {
      {"empty objects", array("{}", 13000000)},
      {"zeros", array("0", 20000000)},
      {"one entry too many", array(entry, murmelo::kMaxAwayEntries + 1)},
      {"a body too long", "[" + std::string(R"({"at":"2024-06-10T12:34:56Z","text":")") +
                              std::string(murmelo::kMaxAwayBytes, 'a') + R"(","talk":1,"wait":0.5,"device":"iPhone"}])"},
      {"one text too long", "[" + entry + "," + std::string(R"({"at":"2024-06-10T12:34:56Z","text":")") +
                                std::string(murmelo::kMaxAwayEntryBytes - 5, 'a') + R"(","talk":1,"wait":0.5,"device":"iPhone"}])"},
  };
  for (const auto& c : cases) {
    auto r = post("/history", c.body);
    // 413 tells a phone that its upload is too large, as opposed to the 400 for one that cannot be
    // read.
    EXPECT_EQ(r.status, 413) << c.name;
    EXPECT_THAT(r.body, StartsWith(R"({"error":"history too large: )")) << c.name;
  }
  EXPECT_EQ(onMain([&] { return model.history->count(); }), 0);
  // The most it takes is stored whole.
  EXPECT_EQ(post("/history", "[" + std::string(R"({"at":"2024-06-10T12:34:56Z","text":")") +
                                 std::string(murmelo::kMaxAwayEntryBytes - 6, 'a') + R"(","talk":1,"wait":0.5,"device":"iPhone"}])")
                .status,
            200);
  // The same entry repeated up to the limit: equal entries each count, and the limit itself is
  // still allowed.
  auto r = post("/history", array(entry, murmelo::kMaxAwayEntries));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"added\":" + std::to_string(murmelo::kMaxAwayEntries) + "}");
}
