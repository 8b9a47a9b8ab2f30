/*
 * Follows a URL command from its text to what the program should do, without starting the program.
 * parse splits the text into host and query or rejects it, and decide turns the result, a flag and
 * a working folder into a Command or a refusal. fromHere rewrites a relative file path before the
 * URL is passed on, so the folder of the receiving program no longer matters. FileRuns then holds
 * files in order and hands out one at a time.
 */
#include <gtest/gtest.h>

#include "Murmelo/App+Url.h"

using namespace murmelo;
using namespace murmelo::appurl;

// Escapes are decoded after the query is split, so "a%3Db" stays one value, "a=b". A plus is kept
// as a plus, the fragment is dropped, and repeated names stay in order. The host keeps its case
// but loses user and port; without "//" there is none, yet the text still parses. Broken escapes,
// a zero byte, invalid UTF-8, a raw newline, a port that is no number, empty text and text over
// kMaxUrl are rejected.
TEST(UrlCommands, Parsing) {
  const struct {
    std::string text;
    bool parses;
    std::optional<std::string> host;
    std::vector<std::pair<std::string, std::string>> query;
  } cases[] = {
      {"voxaro://settings?page=Models", true, "settings", {{"page", "Models"}}},
      {"voxaro://file?path=%2Ftmp%2Fa%20b.wav", true, "file", {{"path", "/tmp/a b.wav"}}},
      {"voxaro://file?path=/tmp/a b.wav", true, "file", {{"path", "/tmp/a b.wav"}}},
      {"voxaro://login?on", true, "login", {{"on", ""}}},
      {"voxaro://login?on=0&on=1", true, "login", {{"on", "0"}, {"on", "1"}}},
      {"voxaro://model?id=a%3Db&x=1+2#frag", true, "model", {{"id", "a=b"}, {"x", "1+2"}}},
      {"other://user@Settings:12/path", true, "Settings", {}},
      {"voxaro:settings", true, std::nullopt, {}},
      {"settings?page=Keys", true, std::nullopt, {{"page", "Keys"}}},
      {"voxaro://caf%C3%A9", true, "caf\u00e9", {}},
      {"voxaro://file?path=%zz", false, {}, {}},
      {"voxaro://file?path=%2", false, {}, {}},
      {"voxaro://file?path=%00", false, {}, {}},
      {"voxaro://file?path=%ff", false, {}, {}},
      {"voxaro://file?path=a\nb", false, {}, {}},
      {"voxaro://host:port", false, {}, {}},
      {"", false, {}, {}},
      {"voxaro://file?path=" + std::string(kMaxUrl, 'a'), false, {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    // A rejected text has no value to dereference, so its host and query columns go unused.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->query, c.query) << c.text;
  }
}

TEST(UrlCommands, FollowForEveryHostGateAndQuery) {
  const auto cmd = [](Command::Kind kind) {
    Command c;
    c.kind = kind;
    return c;
  };
  // This is also the expected result for a missing or unknown page, and "models" counts as unknown
  // because names are matched with their case.
  Command history = cmd(Command::settings);
  history.page = "History";
  Command models = history;
  models.page = "Models";
  Command q8 = cmd(Command::model);
  q8.voice = VoiceModel::cohere8;
  Command loginOff = cmd(Command::login);
  loginOff.on = false;
  // Leaves `on` at its default, which is what every login URL here gives except the one with "0";
  // even "false" does not switch it off.
  Command loginOn = cmd(Command::login);
  Command file = cmd(Command::file);
  file.path = "/tmp/memo.wav";
  Command relative = cmd(Command::file);
  // The relative path is joined to the folder given to decide and then normalised:
  // "sub/../sub/memo.wav" in "/work/dir" ends up here.
  relative.path = "/work/dir/sub/memo.wav";

  // With the flag false, each URL is refused and its command stays empty, though the host is still
  // reported. With it true nothing is refused: an unknown host, an unknown model id or a missing
  // path gives an empty Command instead. Of two pages the first counts.
  const struct {
    std::string url;
    bool his;
    bool refused;
    std::string host;
    Command command;
  } cases[] = {
      {"voxaro://settings?page=Models", false, true, "settings", {}},
      {"voxaro://file?path=/tmp/memo.wav", false, true, "file", {}},
      {"voxaro:nothing", false, true, "", {}},
      {"voxaro://settings?page=Models", true, false, "settings", models},
      {"voxaro://settings?page=models", true, false, "settings", history},
      {"voxaro://settings", true, false, "settings", history},
      {"voxaro://settings?page=Models&page=Keys", true, false, "settings", models},
      {"voxaro://model?id=cohere-transcribe-q8", true, false, "model", q8},
      {"voxaro://model?id=Cohere-Transcribe-Q8", true, false, "model", {}},
      {"voxaro://model", true, false, "model", {}},
      {"voxaro://login?on=0", true, false, "login", loginOff},
      {"voxaro://login?on=false", true, false, "login", loginOn},
      {"voxaro://login?on", true, false, "login", loginOn},
      {"voxaro://login", true, false, "login", loginOn},
      {"voxaro://file?path=/tmp/memo.wav", true, false, "file", file},
      {"voxaro://file?path=sub/../sub/memo.wav", true, false, "file", relative},
      {"voxaro://file", true, false, "file", {}},
      {"voxaro://unknown?page=Models", true, false, "unknown", {}},
      {"voxaro:settings", true, false, "", {}},
      {"https://settings?page=Keys", true, false, "settings",
       [] {
         Command c;
         c.kind = Command::settings;
         c.page = "Keys";
         return c;
       }()},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.url);
    ASSERT_TRUE(parsed) << c.url;
    auto d = decide(*parsed, c.his, "/work/dir");
    EXPECT_EQ(d.refused, c.refused) << c.url;
    EXPECT_EQ(d.host, c.host) << c.url;
    EXPECT_EQ(d.command, c.command) << c.url;
  }
}

// next hands out a file only if both arguments are true and no earlier file is still running.
// Taking "/a.wav" moves it from the queue to running(), and "/b.wav" has to wait until finished()
// is called.
TEST(FileRuns, OneAtATimeInOrderWhenTheEngineIsReadyAndTheProgramFree) {
  FileRuns runs;
  runs.add("/a.wav");
  runs.add("/b.wav");
  EXPECT_EQ(runs.next(false, true), std::nullopt);  // still loading
  EXPECT_EQ(runs.next(true, false), std::nullopt);  // a take records or is being written
  EXPECT_EQ(runs.next(true, true), "/a.wav");
  EXPECT_EQ(runs.running(), "/a.wav");
  EXPECT_EQ(runs.next(true, true), std::nullopt);  // the first one's line has not come
  runs.finished();
  EXPECT_EQ(runs.next(true, true), "/b.wav");
  runs.finished();
  EXPECT_EQ(runs.next(true, true), std::nullopt);
  EXPECT_EQ(runs.waiting(), 0u);
}

// Only a first path that is relative is rewritten; a second one stays as typed. From
// "/home/u/notes", "../a%20b.wav" becomes "/home/u/a%20b.wav", with the escape kept. Absolute or
// empty paths, other hosts and text that does not parse come back unchanged.
TEST(UrlCommands, ARelativeFileIsAnchoredWhereItWasTyped) {
  const struct {
    std::string typed;
    std::string sent;
  } cases[] = {
      {"voxaro://file?path=rel.wav", "voxaro://file?path=/home/u/notes/rel.wav"},
      {"voxaro://file?path=../a%20b.wav&x=1", "voxaro://file?path=/home/u/a%20b.wav&x=1"},
      {"voxaro://file?path=sub/memo.wav&path=other.wav", "voxaro://file?path=/home/u/notes/sub/memo.wav&path=other.wav"},
      {"voxaro://file?path=/tmp/memo.wav", "voxaro://file?path=/tmp/memo.wav"},
      {"voxaro://file?path=", "voxaro://file?path="},
      {"voxaro://settings?page=Keys", "voxaro://settings?page=Keys"},
      {"voxaro://file?path=%zz", "voxaro://file?path=%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromHere(c.typed, "/home/u/notes"), c.sent) << c.typed;
  // What the running program then decides, in whatever folder it runs.
  const auto d = decide(*parse(fromHere("voxaro://file?path=rel.wav", "/home/u/notes")), true, "/");
  // The path is absolute by now, so the "/" passed to decide has no effect; joined to it, the bare
  // name would have given "/rel.wav".
  EXPECT_EQ(d.command.path, "/home/u/notes/rel.wav");
}
