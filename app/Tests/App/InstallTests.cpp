#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Support/Environment.h"
#include "Support/TempDir.h"

using testing_support::readText;
using testing_support::run;
using testing_support::TempDir;

namespace fs = std::filesystem;

namespace {

// A build folder holding a program folder of the installed shape.
fs::path fakeBuild(const TempDir& dir) {
  const fs::path build = dir / "build";
  fs::create_directories(build / "Voxaro.app" / "bin");
  fs::create_directories(build / "Voxaro.app" / "share" / "voxaro");
  testing_support::writeText(build / "Voxaro.app" / "bin" / "voxaro", "#!/bin/sh\nexit 0\n");
  fs::permissions(build / "Voxaro.app" / "bin" / "voxaro", fs::perms::owner_all);
  testing_support::writeText(build / "Voxaro.app" / "share" / "voxaro" / "info.json", "{}");
  return build;
}

std::string installIn(const TempDir& dir, int* status) {
  const fs::path build = fs::exists(dir / "build") ? dir / "build" : fakeBuild(dir);
  const fs::path script = fs::path(VOXARO_SOURCE_DIR) / "scripts" / "install";
  return run("HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + (dir / "data").string() + "' XDG_CONFIG_HOME='" +
                 (dir / "config").string() + "' BUILD_DIR='" + build.string() + "' PATH=/usr/bin:/bin '" +
                 script.string() + "' --no-build 2>&1",
             status);
}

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
