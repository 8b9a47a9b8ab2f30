/*
 * Checks a typed key-value store of settings: how text parses into booleans, integers and doubles,
 * and how the same reads behave over a store in memory and one kept in an ini file.
 * checkTypedReads works through the shared base class, so both stores face the same expectations.
 * The file tests each use a folder of their own and open a second reader or writer on the same
 * path to play another process. The watch test also needs an application object and must process
 * events before it looks at its call count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

#include "Platform/QtDefaults.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using platform::QtDefaults;
using testing_support::MemoryDefaults;
using testing_support::TempDir;

namespace {

// The typed reads behave the same over every store.
void checkTypedReads(platform::Defaults& d) {
  d.setBool("sounds", false);
  d.setString("holdKey", "rightOption");
  d.setNumber("ratio", 0.25);
  d.setInteger("count", 7);
  d.setString("mic", "alsa_input.usb-Blue_Yeti");
  EXPECT_EQ(d.boolean("sounds"), false);
  EXPECT_EQ(d.string("holdKey"), "rightOption");
  EXPECT_EQ(d.number("ratio"), 0.25);
  EXPECT_EQ(d.integer("count"), 7);
  // An integer also reads as a number, 7 as 7.0, but not the other way round: 0.25 under "ratio"
  // is absent when asked for as an integer.
  EXPECT_EQ(d.number("count"), 7.0);
  // Wrong types read as absent.
  EXPECT_FALSE(d.boolean("holdKey"));
  EXPECT_FALSE(d.number("holdKey"));
  EXPECT_FALSE(d.integer("ratio"));
  EXPECT_FALSE(d.boolean("missing"));
  EXPECT_FALSE(d.has("missing"));
  d.remove("mic");
  EXPECT_FALSE(d.has("mic"));
  // Quotes and commas have a meaning of their own in an ini file, so this text shows that a string
  // comes back unchanged.
  d.setString("tapKey", R"({"code":49,"key":"Space","modifiers":6144})");
  EXPECT_EQ(d.string("tapKey"), R"({"code":49,"key":"Space","modifiers":6144})");
}

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these have
// static storage.
int argc = 1;
char arg0[] = "PlatformQtTests";
char* argv[] = {arg0, nullptr};

}  // namespace

TEST(Defaults, TypedParsing) {
  // An empty optional means the parser must refuse the text. "1" passes all three, " 12 " shows
  // that blanks around a number are ignored, "1e3" is a number but no integer although its value
  // is whole, and "12abc" is refused instead of being read as 12.
  struct Case {
    const char* text;
    std::optional<bool> b;
    std::optional<long long> i;
    std::optional<double> n;
  } cases[] = {
      {"true", true, {}, {}},  {"FALSE", false, {}, {}}, {"1", true, 1, 1.0},   {"0", false, 0, 0.0},
      {"yes", {}, {}, {}},     {" 12 ", {}, 12, 12.0},   {"1.5", {}, {}, 1.5}, {"1e3", {}, {}, 1000.0},
      {"nan", {}, {}, {}},     {"inf", {}, {}, {}},      {"", {}, {}, {}},     {"12abc", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parseBool(c.text), c.b) << c.text;
    EXPECT_EQ(platform::parseInteger(c.text), c.i) << c.text;
    EXPECT_EQ(platform::parseNumber(c.text), c.n) << c.text;
  }
}

TEST(Defaults, MemoryStore) {
  MemoryDefaults d;
  checkTypedReads(d);
}

TEST(Defaults, SettingsFileIsWrittenAtEverySetAndReadBack) {
  TempDir tmp;
  auto path = (tmp / "config/Voxaro/Voxaro.conf").string();
  {
    QtDefaults d(path);
    checkTypedReads(d);
  }
  // Another process (here: a fresh reader) sees every value without any shutdown step.
  QtDefaults again(path);
  EXPECT_EQ(again.boolean("sounds"), false);
  EXPECT_EQ(again.string("holdKey"), "rightOption");
  EXPECT_EQ(again.string("tapKey"), R"({"code":49,"key":"Space","modifiers":6144})");
  EXPECT_FALSE(again.has("mic"));
}

TEST(Defaults, ValuesTypedByHandAreRead) {
  TempDir tmp;
  auto path = tmp / "Voxaro.conf";
  // QSettings files keys without a group under [General], which is why plain names such as
  // "listen" find these lines.
  testing_support::writeText(path, "[General]\nlisten=true\nreader=http://studio.local:7390/\naskCommand=/usr/bin/say\n");
  QtDefaults d(path.string());
  EXPECT_EQ(d.boolean("listen"), true);
  EXPECT_EQ(d.string("reader"), "http://studio.local:7390/");
  EXPECT_EQ(d.string("askCommand"), "/usr/bin/say");
}

// A FIFO in the settings file's place would make the settings reader wait
// for a writer for good: it is moved aside and the settings start anew.
TEST(Defaults, AFifoInPlaceOfTheSettingsFileIsMovedAside) {
  TempDir tmp;
  auto path = tmp / "Voxaro.conf";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  QtDefaults d(path.string());
  EXPECT_NE(d.problem().find("was not a file"), std::string::npos) << d.problem();
  EXPECT_FALSE(d.has("sounds"));
  d.setBool("sounds", false);
  // A second store reads from the disk, so the value was really written and not just remembered by
  // d.
  EXPECT_EQ(QtDefaults(path.string()).boolean("sounds"), false) << "a real settings file took its place";
  int fifos = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path()))
    fifos += e.is_fifo() && e.path().filename().string().rfind("Voxaro.conf.not-a-file-", 0) == 0;
  EXPECT_EQ(fifos, 1) << "the FIFO is kept beside it";
}

TEST(Defaults, WatchReportsOutsideChangesOfItsKeyOnly) {
  QCoreApplication app(argc, argv);
  TempDir tmp;
  auto path = (tmp / "Voxaro.conf").string();
  QtDefaults d(path);
  d.setString("askCommand", "/bin/true");
  int calls = 0;
  // The returned handle keeps the watch going until it is reset. The callback counts through a
  // reference, so calls is declared before the handle and outlives it.
  auto watch = d.watch("askCommand", [&] { ++calls; });

  // Runs for the full time even when nothing happens: it serves the checks that no call came,
  // where a late one needs its chance to arrive.
  const auto pump = [&](int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  };
  // Our own writes are not outside changes.
  d.setString("askCommand", "/bin/echo");
  d.setBool("sounds", true);
  pump(300);
  EXPECT_EQ(calls, 0);

  // Another writer of the same file changes an unrelated key, then ours.
  {
    QSettings other(QString::fromStdString(path), QSettings::IniFormat);
    other.setValue("pausesMusic", "false");
    other.sync();
  }
  pump(300);
  // The file did change, but the watched value is still "/bin/echo", so a change of the file alone
  // must not count.
  EXPECT_EQ(calls, 0);
  {
    QSettings other(QString::fromStdString(path), QSettings::IniFormat);
    other.setValue("askCommand", "/usr/local/bin/ask");
    other.sync();
  }
  // Here a call is expected, so the wait ends at the first one and allows up to 5 s for a slow
  // notification.
  QElapsedTimer t;
  t.start();
  while (calls == 0 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.string("askCommand"), "/usr/local/bin/ask");

  watch.reset();
  {
    QSettings other(QString::fromStdString(path), QSettings::IniFormat);
    // Removing the key changes the watched value, so the silence that follows is due to the reset
    // handle.
    other.remove("askCommand");
    other.sync();
  }
  pump(300);
  EXPECT_EQ(calls, 1) << "a dropped watch stays quiet";
}
