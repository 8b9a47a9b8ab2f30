// The XDG autostart entry that stands for the login item.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Platform/XdgLoginItem.h"
#include "Support/Environment.h"
#include "Support/TempDir.h"

namespace murmelo {
namespace {

using platform::XdgLoginItem;
using testing_support::readText;
using testing_support::run;
using testing_support::TempDir;
using testing_support::writeText;

// One entry goes through its whole life: absent, written, removed. Nothing here creates the
// `autostart` folder, so `enable` has to make it.
TEST(LoginItem, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  XdgLoginItem item(dir / "autostart" / "voxaro.desktop", "/opt/Voxaro.app/bin/voxaro");
  EXPECT_EQ(item.status(), ports::LoginStatus::notRegistered);
  EXPECT_EQ(item.disable(), std::nullopt) << "turning off what was never on is not an error";
  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(item.status(), ports::LoginStatus::enabled);
  const std::string text = readText(item.file());
  // The searched keys begin and end with a line break, so a match means a complete line and not
  // the tail of a longer key or value.
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Voxaro.app/bin/voxaro\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=voxaro\n"), std::string::npos);
  // The keyword `struct` is needed because a function named `stat` hides the type of the same
  // name.
  struct stat st {};
  ASSERT_EQ(stat(item.file().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that `st_mode` also carries. Only
  // the owner may read or write the entry.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(item.disable(), std::nullopt);
  EXPECT_EQ(item.status(), ports::LoginStatus::notRegistered);
}

// The cases write the file directly instead of calling `enable`, so they show that `status` judges
// what is on disk at the time of the call. The same `item` serves all cases, hence a result kept
// from an earlier call would fail the test.
TEST(LoginItem, EntriesSwitchedOffByTheDesktopCountAsOff) {
  TempDir dir;
  XdgLoginItem item(dir / "voxaro.desktop", "/usr/bin/voxaro");
  // `Exec` differs from the program given to the constructor, and the plain head still counts as
  // enabled: `status` does not compare the two.
  const std::string head = "[Desktop Entry]\nType=Application\nExec=voxaro\n";
  const struct {
    std::string text;
    ports::LoginStatus status;
  } cases[] = {
      {head, ports::LoginStatus::enabled},
      {head + "Hidden=true\n", ports::LoginStatus::notRegistered},
      {head + "X-GNOME-Autostart-enabled=false\n", ports::LoginStatus::notRegistered},
      // Desktops write and read these keys with spaces around "=", a last line without its
      // line break, and the numeric booleans.
      {head + "Hidden = true", ports::LoginStatus::notRegistered},
      {head + "Hidden=true \n", ports::LoginStatus::notRegistered},
      {head + "Hidden=1\n", ports::LoginStatus::notRegistered},
      {head + "X-GNOME-Autostart-enabled =0\n", ports::LoginStatus::notRegistered},
      {head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", ports::LoginStatus::enabled},
      // Only the entry's own group counts, and only the whole key.
      {head + "[Desktop Action quiet]\nHidden=true\n", ports::LoginStatus::enabled},
      {head + "NotHidden=true\nHidden=trueish\n", ports::LoginStatus::enabled},
      {head + "# Hidden=true\n", ports::LoginStatus::enabled},
  };
  for (const auto& c : cases) {
    writeText(item.file(), c.text);
    EXPECT_EQ(item.status(), c.status) << c.text;
  }
}

// Checks the text made by `entry` first, without touching the disk, then the paths that `enable`
// must turn down.
TEST(LoginItem, ProgramPathsAreQuotedAndBadOnesRefused) {
  // Inside the quotes '"', '`', '$' and '\\' take a backslash, and the file's own
  // escaping doubles that backslash again; '%' is doubled.
  const struct {
    // `path` is an ordinary literal and `exec` mostly a raw one, so the backslashes in `exec` are
    // those in the file. For a path with one backslash, quoting makes two and the file's escaping
    // makes four.
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/Voxaro.app/bin/voxaro", R"(Exec="/opt/Voxaro.app/bin/voxaro")"},
      {"/home/a b/voxaro", R"(Exec="/home/a b/voxaro")"},
      {"/home/$USER/voxaro", R"(Exec="/home/\\$USER/voxaro")"},
      {"/home/a\"b/voxaro", R"(Exec="/home/a\\"b/voxaro")"},
      {"/home/a`b/voxaro", R"(Exec="/home/a\\`b/voxaro")"},
      {"/home/a\\b/voxaro", R"(Exec="/home/a\\\\b/voxaro")"},
      {"/home/100%/voxaro", R"(Exec="/home/100%%/voxaro")"},
      {"/home/zo\u00eb/voxaro", "Exec=\"/home/zo\u00eb/voxaro\""},
  };
  for (const auto& c : cases)
    EXPECT_NE(XdgLoginItem::entry(c.path).find(std::string("\n") + c.exec + "\n"), std::string::npos)
        << c.path << "\n" << XdgLoginItem::entry(c.path);
  TempDir dir;
  // A line break in a path would end the `Exec` line and start another key, so control characters
  // are refused instead of escaped. The refusal has to come before anything is written, which is
  // why the file must not exist afterwards.
  for (const char* bad : {"/tmp/evil\nExec=rm", "/tmp/a\rb", "/tmp/a\tb", "/tmp/a\x7f"}) {
    XdgLoginItem item(dir / "voxaro.desktop", bad);
    EXPECT_TRUE(item.enable().has_value()) << bad;
    EXPECT_FALSE(std::filesystem::exists(item.file())) << bad;
  }
}

TEST(LoginItem, TheDesktopsOwnLauncherStartsTheProgram) {
  // GLib's launcher reads autostart entries as GNOME and most desktops do.
  TempDir dir;
  // The folder name holds blanks and the four characters that need a backslash inside quotes, so
  // the launcher has to undo both layers of escaping to find the program.
  const auto folder = dir / "Odd $HOME \"name\" `x` \\ here";
  std::filesystem::create_directories(folder);
  const auto program = folder / "voxaro";
  const auto marker = dir / "started";
  // The script records `$0`, the path it was started by. That proves which program ran, not just
  // that something did.
  writeText(program, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
  chmod(program.c_str(), 0700);
  XdgLoginItem item(dir / "autostart" / "voxaro.desktop", program);
  ASSERT_EQ(item.enable(), std::nullopt);
  int status = -1;
  const auto out = run("gio launch '" + item.file().string() + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // The launcher may return before the script has run, so the marker is polled for up to ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker)) << readText(item.file());
  EXPECT_EQ(readText(marker), program.string() + "\n");
}

// A plain file stands where a parent folder is needed, so creating the folder fails whatever
// rights the test runs with. The message must name the path concerned, and the failed attempt must
// leave the status as it was.
TEST(LoginItem, FolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  writeText(dir / "config", "a file where the folder should be");
  XdgLoginItem item(dir / "config" / "autostart" / "voxaro.desktop", "/usr/bin/voxaro");
  auto error = item.enable();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("autostart"), std::string::npos) << *error;
  EXPECT_EQ(item.status(), ports::LoginStatus::notRegistered);
}

}  // namespace
}  // namespace murmelo
