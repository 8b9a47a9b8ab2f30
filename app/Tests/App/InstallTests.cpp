#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Support/Environment.h"
#include "Support/TempDir.h"

using testing_support::readText;
using testing_support::run;
using testing_support::TempDir;

namespace fs = std::filesystem;

namespace {

// The icon sizes desktops look for in the hicolor theme.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// A build folder holding a program folder of the installed shape; the
// program says where it was started from and how.
fs::path fakeBuild(const fs::path& dir, bool icons = true) {
  const fs::path build = dir / "build";
  const fs::path app = build / "Voxaro.app";
  fs::create_directories(app / "bin");
  fs::create_directories(app / "share" / "voxaro");
  testing_support::writeText(app / "bin" / "voxaro",
                             "#!/bin/sh\necho \"voxaro ran as $0 $*\"\necho \"$0 $*\" > \"$0.ran\"\n");
  fs::permissions(app / "bin" / "voxaro", fs::perms::owner_all);
  testing_support::writeText(app / "share" / "voxaro" / "info.json", "{}");
  if (icons) {
    const fs::path hicolor = app / "share" / "icons" / "hicolor";
    for (int size : kIconSizes) {
      const std::string name = std::to_string(size) + "x" + std::to_string(size);
      fs::create_directories(hicolor / name / "apps");
      testing_support::writeText(hicolor / name / "apps" / "voxaro.png", "png " + name);
    }
    fs::create_directories(hicolor / "scalable" / "apps");
    testing_support::writeText(hicolor / "scalable" / "apps" / "voxaro.svg", "<svg>the bundle's</svg>");
  }
  return build;
}

std::string installIn(const fs::path& home, int* status) {
  const fs::path build = fs::exists(home / "build") ? home / "build" : fakeBuild(home);
  const fs::path script = fs::path(VOXARO_SOURCE_DIR) / "scripts" / "install";
  return run("HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                 (home / "config").string() + "' BUILD_DIR='" + build.string() + "' PATH=/usr/bin:/bin '" +
                 script.string() + "' --no-build 2>&1",
             status);
}
std::string installIn(const TempDir& dir, int* status) { return installIn(dir.path(), status); }

}  // namespace

TEST(Install, PlacesTheProgramAndItsDesktopEntries) {
  TempDir dir;
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path program = dir / "Applications" / "Voxaro.app" / "bin" / "voxaro";
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::exists(dir / "Applications" / "Voxaro.app" / "share" / "voxaro" / "info.json"));

  const auto app = readText(dir / "data" / "applications" / "voxaro.desktop");
  EXPECT_NE(app.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << app;
  EXPECT_NE(app.find("\nName=Voxaro\n"), std::string::npos);
  const auto link = readText(dir / "data" / "applications" / "voxaro-url.desktop");
  EXPECT_NE(link.find("\nExec=\"" + program.string() + "\" --url %u\n"), std::string::npos) << link;
  EXPECT_NE(link.find("\nMimeType=x-scheme-handler/voxaro;\n"), std::string::npos);
  EXPECT_NE(app.find("\nIcon=voxaro\n"), std::string::npos);
  EXPECT_NE(link.find("\nIcon=voxaro\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "data" / "icons" / "hicolor" / "scalable" / "apps" / "voxaro.svg"));
  EXPECT_NE(readText(dir / "config" / "mimeapps.list").find("x-scheme-handler/voxaro=voxaro-url.desktop"),
            std::string::npos);

  // Installing again replaces the program and leaves no staging folders or
  // doubled scheme lines behind.
  testing_support::writeText(dir / "Applications" / "Voxaro.app" / "stale", "old");
  ASSERT_EQ((installIn(dir, &status), status), 0);
  EXPECT_FALSE(fs::exists(dir / "Applications" / "Voxaro.app" / "stale"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "Applications")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::exists(dir / "Applications" / "Voxaro.app" / "bin" / "voxaro"));
  const auto list = readText(dir / "config" / "mimeapps.list");
  EXPECT_EQ(list.find("x-scheme-handler/voxaro="), list.rfind("x-scheme-handler/voxaro="));
}

TEST(Install, PutsTheCommandOnThePath) {
  TempDir dir;
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path command = dir / ".local" / "bin" / "voxaro";
  const fs::path program = dir / "Applications" / "Voxaro.app" / "bin" / "voxaro";
  ASSERT_TRUE(fs::is_symlink(command)) << out;
  EXPECT_EQ(fs::read_symlink(command), program);
  // Started by its name from the user's PATH.
  EXPECT_EQ(run("PATH='" + command.parent_path().string() + ":/usr/bin:/bin' voxaro --url x", &status),
            "voxaro ran as " + command.string() + " --url x\n");
  EXPECT_EQ(status, 0);
  // This PATH lacks the folder, and the install says so.
  EXPECT_NE(out.find(command.parent_path().string() + " is not on your PATH"), std::string::npos) << out;

  // A second install keeps the one link.
  ASSERT_EQ((installIn(dir, &status), status), 0);
  EXPECT_EQ(fs::read_symlink(command), program);
}

TEST(Install, LeavesACommandOfTheUsersOwnAlone) {
  TempDir dir;
  fs::create_directories(dir / ".local" / "bin");
  testing_support::writeText(dir / ".local" / "bin" / "voxaro", "#!/bin/sh\necho mine\n");
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::is_symlink(dir / ".local" / "bin" / "voxaro"));
  EXPECT_EQ(readText(dir / ".local" / "bin" / "voxaro"), "#!/bin/sh\necho mine\n");
  EXPECT_NE(out.find("left as it is"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir / "Applications" / "Voxaro.app" / "bin" / "voxaro"));
}

TEST(Install, CopiesTheBundlesIconsIntoTheUsersTheme) {
  TempDir dir;
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path theme = dir / "data" / "icons" / "hicolor";
  for (int size : kIconSizes) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(readText(theme / name / "apps" / "voxaro.png"), "png " + name);
  }
  EXPECT_EQ(readText(theme / "scalable" / "apps" / "voxaro.svg"), "<svg>the bundle's</svg>");

  // A build without icons of its own still installs, with the icon the sources carry.
  TempDir bare;
  fakeBuild(bare.path(), false);
  out = installIn(bare, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(bare / "data" / "icons" / "hicolor" / "16x16"));
  EXPECT_EQ(fs::exists(bare / "data" / "icons" / "hicolor" / "scalable" / "apps" / "voxaro.svg"),
            fs::exists(fs::path(VOXARO_SOURCE_DIR) / "resources" / "desktop" / "voxaro.svg"));
  EXPECT_NE(readText(bare / "data" / "applications" / "voxaro.desktop").find("\nIcon=voxaro\n"), std::string::npos);
}

TEST(Install, DesktopEntriesStartAProgramInAnOddlyNamedHome) {
  TempDir dir;
  const fs::path home = dir / "odd $HOME \"q\" `b` \\ 100%";
  fs::create_directories(home);
  int status = -1;
  auto out = installIn(home, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path program = home / "Applications" / "Voxaro.app" / "bin" / "voxaro";
  const auto entry = readText(home / "data" / "applications" / "voxaro.desktop");
  // Quoted as desktop entries want it: a backslash before '"', '`' and '$' inside the
  // quotes, every backslash doubled again by the file's own escaping, '%' doubled.
  const std::string quoted = R"(odd \\$HOME \\"q\\" \\`b\\` \\\\ 100%%)";
  EXPECT_NE(entry.find("\nExec=\"" + (dir.path().string()) + "/" + quoted + "/Applications/Voxaro.app/bin/voxaro\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nTryExec=" + dir.path().string() + R"(/odd $HOME "q" `b` \\ 100%/Applications/)"),
            std::string::npos)
      << entry;

  // GLib's launcher, as GNOME and most desktops read entries, starts the program from
  // both entries (a '%' in the path it cannot read, so that home is left out here).
  const fs::path other = dir / "odd $HOME \"q\" `b` \\ home";
  fs::create_directories(other);
  out = installIn(other, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path ran = other / "Applications" / "Voxaro.app" / "bin" / "voxaro.ran";
  for (const std::string name : {"voxaro", "voxaro-url"}) {
    fs::remove(ran);
    const fs::path file = other / "data" / "applications" / (name + ".desktop");
    const std::string url = name == "voxaro" ? "" : " 'voxaro://settings'";
    out = run("gio launch '" + file.string() + "'" + url + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out << readText(file);
    for (int i = 0; i < 1000 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string args = name == "voxaro" ? "" : "--url voxaro://settings";
    EXPECT_EQ(readText(ran), (other / "Applications" / "Voxaro.app" / "bin" / "voxaro").string() + " " + args + "\n")
        << readText(file);
  }
}

TEST(Install, RefusesAHomeThatNoDesktopEntryCanHold) {
  TempDir dir;
  const fs::path home = dir / "line\nbreak";
  fs::create_directories(home);
  int status = -1;
  auto out = installIn(home, &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("line break"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home / "data" / "applications" / "voxaro.desktop"));
}
