// The XDG autostart entry that stands for the login item.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Murmelo/AppModel+Services.h"
#include "Support/TempDir.h"

namespace murmelo {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

TEST(LoginItem, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  XdgLoginItem item(dir / "autostart" / "voxaro.desktop", "/opt/Voxaro.app/bin/voxaro");
  EXPECT_EQ(item.status(), ports::LoginStatus::notRegistered);
  EXPECT_EQ(item.disable(), std::nullopt) << "turning off what was never on is not an error";
  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(item.status(), ports::LoginStatus::enabled);
  const std::string text = readText(item.file());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Voxaro.app/bin/voxaro\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(item.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(item.disable(), std::nullopt);
  EXPECT_EQ(item.status(), ports::LoginStatus::notRegistered);
}

TEST(LoginItem, EntriesSwitchedOffByTheDesktopCountAsOff) {
  TempDir dir;
  XdgLoginItem item(dir / "voxaro.desktop", "/usr/bin/voxaro");
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    writeText(item.file(), std::string("[Desktop Entry]\nType=Application\nExec=voxaro\n") + off + "\n");
    EXPECT_EQ(item.status(), ports::LoginStatus::notRegistered) << off;
  }
}

TEST(LoginItem, ProgramPathsAreQuotedAndBadOnesRefused) {
  EXPECT_NE(XdgLoginItem::entry("/home/a b/$x\"y%z\\w").find("Exec=\"/home/a b/\\$x\\\"y%%z\\\\\\\\w\"\n"),
            std::string::npos);
  TempDir dir;
  XdgLoginItem bad(dir / "voxaro.desktop", "/tmp/evil\nExec=rm");
  EXPECT_TRUE(bad.enable().has_value());
  EXPECT_FALSE(std::filesystem::exists(bad.file()));
}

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
