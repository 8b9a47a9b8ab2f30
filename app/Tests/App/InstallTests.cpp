#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "Support/Environment.h"
#include "Support/TempDir.h"

using testing_support::readText;
using testing_support::run;
using testing_support::TempDir;

namespace fs = std::filesystem;

namespace {

// Where a per-user program lives on Linux, below the home folder.
const fs::path kProgramFolder = fs::path(".local") / "lib" / "voxaro" / "Voxaro.app";

// The icon sizes desktops look for in the hicolor theme.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// A build folder holding a program folder of the installed shape; the
// program says where it was started from and how.
fs::path fakeBuild(const fs::path& dir, bool icons = true) {
  const fs::path build = dir / "build";
  const fs::path app = build / "Voxaro.app";
  fs::create_directories(app / "bin");
  fs::create_directories(app / "share" / "voxaro");
  // The program reports twice: on its output, and in a file beside itself named after it with .ran
  // added. The file is what a test can read when a desktop launcher starts the program and its
  // output goes elsewhere.
  testing_support::writeText(app / "bin" / "voxaro",
                             "#!/bin/sh\necho \"voxaro ran as $0 $*\"\necho \"$0 $*\" > \"$0.ran\"\n");
  fs::permissions(app / "bin" / "voxaro", fs::perms::owner_all);
  testing_support::writeText(app / "share" / "voxaro" / "info.json", "{}");
  if (icons) {
    const fs::path hicolor = app / "share" / "icons" / "hicolor";
    for (int size : kIconSizes) {
      const std::string name = std::to_string(size) + "x" + std::to_string(size);
      fs::create_directories(hicolor / name / "apps");
      // The text names the size, such as "png 48x48", so an icon copied into the wrong size's
      // folder is noticed.
      testing_support::writeText(hicolor / name / "apps" / "voxaro.png", "png " + name);
    }
    fs::create_directories(hicolor / "scalable" / "apps");
    testing_support::writeText(hicolor / "scalable" / "apps" / "voxaro.svg", "<svg>the bundle's</svg>");
  }
  return build;
}

// Returns the script's output and errors together and puts its exit status into *status. The paths
// stand in single quotes, so the shell takes '$', '"', backticks, backslashes and line breaks in
// them literally; a home with a single quote in its name cannot be passed this way.
std::string installIn(const fs::path& home, int* status, const std::string& how = "--no-build") {
  // A build folder already in the home is used as it is. That lets a test prepare its own before
  // the first call, and lets a second install work from the same one.
  const fs::path build = fs::exists(home / "build") ? home / "build" : fakeBuild(home);
  const fs::path script = fs::path(VOXARO_SOURCE_DIR) / "scripts" / "install";
  // The short PATH leaves out the home's .local/bin, which is what makes the install print its
  // note about the PATH.
  return run("HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                 (home / "config").string() + "' XDG_CACHE_HOME='" + (home / "cache").string() + "' BUILD_DIR='" +
                 build.string() + "' PATH=/usr/bin:/bin '" + script.string() + "' " + how + " 2>&1",
             status);
}
std::string installIn(const TempDir& dir, int* status, const std::string& how = "--no-build") {
  return installIn(dir.path(), status, how);
}

// A file written where its folders may not exist yet.
void writeAt(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  testing_support::writeText(file, text);
}

// Every file and link below a folder, as paths relative to it.
std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> out;
  // The iterator does not enter linked folders, but is_directory() follows links, so a link to a
  // folder needs the extra is_symlink() test to be listed. Plain folders are left out, so an empty
  // one never shows in the result.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

}  // namespace

TEST(Install, PlacesTheProgramAndItsDesktopEntries) {
  TempDir dir;
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path program = dir / kProgramFolder / "bin" / "voxaro";
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::exists(dir / kProgramFolder / "share" / "voxaro" / "info.json"));

  const auto app = readText(dir / "data" / "applications" / "voxaro.desktop");
  // The line breaks on both sides pin a whole line; the leading one also keeps "Exec=" from
  // matching inside "TryExec=".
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
  testing_support::writeText(dir / kProgramFolder / "stale", "old");
  // The comma runs the install first and then yields the status it wrote, so one assertion covers
  // both.
  ASSERT_EQ((installIn(dir, &status), status), 0);
  // The file put there by hand is gone only if the whole folder is replaced; copying over the old
  // one would keep it.
  EXPECT_FALSE(fs::exists(dir / kProgramFolder / "stale"));
  size_t entries = 0;
  // The parent folder, .local/lib/voxaro, may hold the program folder and nothing else, hence the
  // single entry expected.
  for (const auto& e : fs::directory_iterator(dir / kProgramFolder.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::exists(dir / kProgramFolder / "bin" / "voxaro"));
  const auto list = readText(dir / "config" / "mimeapps.list");
  // The first and the last position differ as soon as a second scheme line exists.
  EXPECT_EQ(list.find("x-scheme-handler/voxaro="), list.rfind("x-scheme-handler/voxaro="));
}

TEST(Install, PutsTheCommandOnThePath) {
  TempDir dir;
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  // A script started through a link sees the link's path as its $0, so the output expected further
  // down names this path and not the program's own.
  const fs::path command = dir / ".local" / "bin" / "voxaro";
  const fs::path program = dir / kProgramFolder / "bin" / "voxaro";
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
  // A file in the command's place costs the user only the link: the install still has to succeed
  // and place the program.
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::is_symlink(dir / ".local" / "bin" / "voxaro"));
  EXPECT_EQ(readText(dir / ".local" / "bin" / "voxaro"), "#!/bin/sh\necho mine\n");
  EXPECT_NE(out.find("left as it is"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir / kProgramFolder / "bin" / "voxaro"));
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
  // Made before the install runs, so installIn finds this build and does not make one with icons.
  fakeBuild(bare.path(), false);
  out = installIn(bare, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(bare / "data" / "icons" / "hicolor" / "16x16"));
  // Compares the two facts instead of demanding the icon, so the test holds whether or not the
  // sources carry one.
  EXPECT_EQ(fs::exists(bare / "data" / "icons" / "hicolor" / "scalable" / "apps" / "voxaro.svg"),
            fs::exists(fs::path(VOXARO_SOURCE_DIR) / "resources" / "desktop" / "voxaro.svg"));
  // The entry names the icon in either case, as it is looked up in the theme by name.
  EXPECT_NE(readText(bare / "data" / "applications" / "voxaro.desktop").find("\nIcon=voxaro\n"), std::string::npos);
}

TEST(Install, DesktopEntriesStartAProgramInAnOddlyNamedHome) {
  TempDir dir;
  // Every character here means something to a shell or to a desktop entry: space, dollar, double
  // quote, backtick, backslash and percent. The literal's doubled backslash is a single one in the
  // folder's name.
  const fs::path home = dir / "odd $HOME \"q\" `b` \\ 100%";
  fs::create_directories(home);
  int status = -1;
  auto out = installIn(home, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path program = home / kProgramFolder / "bin" / "voxaro";
  const auto entry = readText(home / "data" / "applications" / "voxaro.desktop");
  // Quoted as desktop entries want it: a backslash before '"', '`' and '$' inside the
  // quotes, every backslash doubled again by the file's own escaping, '%' doubled.
  const std::string quoted = R"(odd \\$HOME \\"q\\" \\`b\\` \\\\ 100%%)";
  // The two layers add up: the name's one backslash becomes two by quoting and four by the file's
  // escaping, while a dollar gets one backslash and ends up with two.
  EXPECT_NE(entry.find("\nExec=\"" + (dir.path().string()) + "/" + quoted + "/.local/lib/voxaro/Voxaro.app/bin/voxaro\"\n"),
            std::string::npos)
      << entry;
  // TryExec holds a plain path, not a command line, so only the file's own escaping applies: the
  // backslash is doubled, while the quotes, the dollar and the percent stay single.
  EXPECT_NE(entry.find("\nTryExec=" + dir.path().string() + R"(/odd $HOME "q" `b` \\ 100%/.local/lib/voxaro/)"),
            std::string::npos)
      << entry;

  // GLib's launcher, as GNOME and most desktops read entries, starts the program from
  // both entries (a '%' in the path it cannot read, so that home is left out here).
  const fs::path other = dir / "odd $HOME \"q\" `b` \\ home";
  fs::create_directories(other);
  out = installIn(other, &status);
  ASSERT_EQ(status, 0) << out;
  // Written by the fake program itself, next to the path it was started by.
  const fs::path ran = other / kProgramFolder / "bin" / "voxaro.ran";
  for (const std::string name : {"voxaro", "voxaro-url"}) {
    // Without this the second launch would find the first one's report, and the wait below would
    // end at once with the wrong arguments.
    fs::remove(ran);
    const fs::path file = other / "data" / "applications" / (name + ".desktop");
    // Only the scheme entry has a place for an address (%u), so the plain one is launched without.
    const std::string url = name == "voxaro" ? "" : " 'voxaro://settings'";
    out = run("gio launch '" + file.string() + "'" + url + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out << readText(file);
    // The launcher can return before the program has written its report, so this polls for up to
    // 1000 times 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With no arguments the program's "$0 $*" still prints the space between the two, so the
    // expected line then ends in a space.
    const std::string args = name == "voxaro" ? "" : "--url voxaro://settings";
    EXPECT_EQ(readText(ran), (other / kProgramFolder / "bin" / "voxaro").string() + " " + args + "\n")
        << readText(file);
  }
}

TEST(Install, RefusesAHomeThatNoDesktopEntryCanHold) {
  TempDir dir;
  // Entries are read line by line, so a path with a line break cannot stand in one as it is.
  const fs::path home = dir / "line\nbreak";
  fs::create_directories(home);
  int status = -1;
  auto out = installIn(home, &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("line break"), std::string::npos) << out;
  // The refusal must also leave no entry behind that would point to a broken path.
  EXPECT_FALSE(fs::exists(home / "data" / "applications" / "voxaro.desktop"));
}

TEST(Install, MovesAProgramThatAnOlderInstallPutInApplications) {
  TempDir dir;
  const fs::path old = dir / "Applications" / "Voxaro.app";
  // The old folder gets the program and its info.json, as a real install has them; the folder in
  // the second half of the test has the same name but neither of these, and must stay.
  fs::create_directories(old / "bin");
  fs::create_directories(old / "share" / "voxaro");
  writeAt(old / "bin" / "voxaro", "#!/bin/sh\n");
  writeAt(old / "share" / "voxaro" / "info.json", "{}");
  fs::create_directories(dir / ".local" / "bin");
  // The command still points into the old place, so the install has to turn the link to the new
  // one as well as move the program.
  fs::create_directory_symlink(old / "bin" / "voxaro", dir / ".local" / "bin" / "voxaro");
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  // Nothing else was in Applications, so the emptied folder goes too; in the second half another
  // program's folder is there and keeps it.
  EXPECT_FALSE(fs::exists(dir / "Applications")) << out;
  EXPECT_EQ(fs::read_symlink(dir / ".local" / "bin" / "voxaro"), dir / kProgramFolder / "bin" / "voxaro");
  EXPECT_NE(out.find("moved Voxaro from " + old.string()), std::string::npos) << out;

  // A folder of the user's own there, and other things in ~/Applications, stay.
  TempDir mine;
  writeAt(mine / "Applications" / "Voxaro.app" / "notes.txt", "mine");
  writeAt(mine / "Applications" / "Other.app" / "x", "other");
  ASSERT_EQ((installIn(mine, &status), status), 0);
  EXPECT_EQ(readText(mine / "Applications" / "Voxaro.app" / "notes.txt"), "mine");
  EXPECT_EQ(readText(mine / "Applications" / "Other.app" / "x"), "other");
}

TEST(Install, RemoveTakesAwayAllItInstalledAndKeepsTheUsersData) {
  TempDir dir;
  // What the user had before installing, and what the program keeps of theirs.
  writeAt(dir / "config" / "mimeapps.list", "[Default Applications]\ntext/plain=gedit.desktop\n");
  writeAt(dir / "data" / "icons" / "hicolor" / "48x48" / "apps" / "gedit.png", "theirs");
  // Taken before the first install, and so before the build folder exists: it holds just the two
  // files written above.
  const std::set<std::string> before = filesBelow(dir.path());
  int status = -1;
  auto out = installIn(dir, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("scripts/install --remove"), std::string::npos) << out;
  // What the running program adds: its autostart entry, staged builds, the user's data.
  writeAt(dir / "config" / "autostart" / "voxaro.desktop", "[Desktop Entry]\n");
  // This file and the autostart entry are not part of the data set below, so removing must delete
  // both for the comparison to hold.
  writeAt(dir / "cache" / "murmelo" / "next" / "Voxaro.app" / "bin" / "voxaro", "staged");
  const std::set<std::string> data = {"data/Murmelo/history.sqlite", "data/Murmelo/vocabulary.json",
                                      "data/Murmelo/models/cohere/config.json", "config/Voxaro/Voxaro.conf",
                                      "config/murmelo/staging-key.pem"};
  for (const auto& f : data) writeAt(dir / f, "the user's");

  out = installIn(dir, &status, "--remove");
  ASSERT_EQ(status, 0) << out;
  // What has to remain is exactly what was there before plus the user's data.
  std::set<std::string> expected = before;
  expected.insert(data.begin(), data.end());
  std::set<std::string> left = filesBelow(dir.path());
  left.erase("build");
  // The build folder belongs to the test and is full of the program's name, so it is taken out
  // first. rfind with position 0 can match only at the start, which makes it a prefix test, and
  // erase returns the next iterator so the loop never steps from a removed one.
  for (auto it = left.begin(); it != left.end();) it = it->rfind("build/", 0) == 0 ? left.erase(it) : std::next(it);
  // Caches of the desktop's own tools may stay; nothing that names the program does.
  for (auto it = left.begin(); it != left.end();)
    it = it->find("voxaro") == std::string::npos && it->find("Voxaro.app") == std::string::npos && !expected.count(*it)
             ? left.erase(it)
             : std::next(it);
  // Fails in both directions: for a file of the user's that is missing, and for a leftover with
  // the program's name. The name search is case-sensitive, so a path such as
  // config/Voxaro/Voxaro.conf is kept in the set only because it is expected.
  EXPECT_EQ(left, expected) << out;
  // The list was the user's before, so its path is expected to remain; that the program's lines
  // are gone from it shows only in the text.
  EXPECT_EQ(readText(dir / "config" / "mimeapps.list").find("voxaro"), std::string::npos);
  // Checked by itself because an empty folder would not appear among the files compared above.
  EXPECT_FALSE(fs::exists(dir / ".local" / "lib" / "voxaro"));
  // The user is told what stays, and where.
  for (const char* where : {"/data/Murmelo", "/data/Murmelo/models", "/config/Voxaro"})
    EXPECT_NE(out.find(dir.path().string() + where), std::string::npos) << where << "\n" << out;

  // Removing again removes nothing and says so.
  out = installIn(dir, &status, "--remove");
  // Having nothing to remove counts as success.
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("nothing removed"), std::string::npos) << out;
}

TEST(Install, RemoveLeavesACommandOfTheUsersOwn) {
  TempDir dir;
  int status = -1;
  ASSERT_EQ((installIn(dir, &status), status), 0);
  // The link has to go first, as a write to this path could otherwise follow it into the installed
  // program.
  fs::remove(dir / ".local" / "bin" / "voxaro");
  writeAt(dir / ".local" / "bin" / "voxaro", "#!/bin/sh\necho mine\n");
  auto out = installIn(dir, &status, "--remove");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(readText(dir / ".local" / "bin" / "voxaro"), "#!/bin/sh\necho mine\n");
  EXPECT_FALSE(fs::exists(dir / kProgramFolder));
}

// scripts/setup against a package database that a stand-in dpkg-query reports:
// what it would install, through stand-ins for sudo and apt-get that only say so.
std::string setupWith(const TempDir& dir, const std::string& status, int* exit) {
  const fs::path fake = dir / "bin";
  fs::create_directories(fake);
  // The loop leaves the last argument, the package name, in p. Only sox gets the status under test
  // and every other package counts as installed, so sox alone decides whether anything is to be
  // installed.
  writeAt(fake / "dpkg-query", "#!/bin/sh\nfor a; do p=$a; done\ncase \"$p\" in sox) printf '%s' '" + status +
                                   "' ;; *) printf 'install ok installed' ;; esac\n");
  // The calls file comes into being only when apt-get is run, so its existence answers whether an
  // install was tried.
  writeAt(fake / "apt-get", "#!/bin/sh\necho \"apt-get $*\" >>'" + (dir / "calls").string() + "'\n");
  writeAt(fake / "sudo", "#!/bin/sh\n\"$@\"\n");
  for (const char* name : {"dpkg-query", "apt-get", "sudo"}) fs::permissions(fake / name, fs::perms::owner_all);
  // The cases share one folder, so the calls of the case before must not count for this one.
  fs::remove(dir / "calls");
  const fs::path script = fs::path(VOXARO_SOURCE_DIR) / "scripts" / "setup";
  return run("PATH='" + fake.string() + ":/usr/bin:/bin' '" + script.string() + "' 2>&1", exit);
}

TEST(Setup, APackageWhoseTriggersWaitIsInstalled) {
  TempDir dir;
  // The last word of a status decides. Installed, triggers-pending and triggers-awaited need no
  // install, whatever the first word is, as "hold" shows; half-configured, config-files and
  // not-installed do, and so does an empty answer.
  struct Case {
    std::string status;
    bool installs;
  } cases[] = {
      {"install ok installed", false},          {"install ok triggers-pending", false},
      {"install ok triggers-awaited", false},   {"hold ok installed", false},
      {"install ok half-configured", true},     {"deinstall ok config-files", true},
      {"unknown ok not-installed", true},       {"", true},
  };
  for (const auto& c : cases) {
    int exit = -1;
    const auto out = setupWith(dir, c.status, &exit);
    EXPECT_EQ(exit, 0) << c.status << "\n" << out;
    const bool called = fs::exists(dir / "calls");
    EXPECT_EQ(called, c.installs) << c.status << "\n" << out;
    if (called) {
      // The line break right after sox shows that no other package follows it.
      EXPECT_NE(readText(dir / "calls").find("install -y -qq --no-install-recommends sox\n"), std::string::npos)
          << readText(dir / "calls");
    }
  }
}
