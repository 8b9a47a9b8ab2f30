/*
 * Checks where the program keeps its data, in three stages. resolvePaths gets its inputs as plain
 * values, so its rules can be tested without touching the environment or the disk. dataFolderName
 * reads the folder's name from JSON text, and Paths gives the locations of the running process,
 * which the last test compares with the real environment variables.
 */
#include <gtest/gtest.h>

#include "Murmelo/Store.h"

using namespace murmelo;

// Home and models are moved independently: a new home leaves the models under the data folder.
// Relative values are joined to the current folder, so "demo/data" becomes /work/here/demo/data.
// An empty home is still a set one and gives the current folder itself, without a trailing slash,
// since paths that differ in it compare unequal.
TEST(Paths, ResolverRules) {
  const fs::path support = "/home/ada/.local/share";
  const fs::path cwd = "/work/here";
  struct Case {
    const char* name;
    std::optional<std::string> home, models, dataFolder;
    fs::path folder, expectHome, expectModels;
  } cases[] = {
      {"nothing set", {}, {}, {}, support / "Murmelo", support / "Murmelo", support / "Murmelo/models"},
      {"DataFolder given", {}, {}, "Voxaro Dev", support / "Voxaro Dev", support / "Voxaro Dev",
       support / "Voxaro Dev/models"},
      {"home moved, models stay", "/tmp/demo", {}, {}, support / "Murmelo", "/tmp/demo", support / "Murmelo/models"},
      {"models moved, home stays", {}, "/srv/models", {}, support / "Murmelo", support / "Murmelo", "/srv/models"},
      {"relative home", "demo/data", {}, {}, support / "Murmelo", cwd / "demo/data", support / "Murmelo/models"},
      {"empty home is the current folder", "", {}, {}, support / "Murmelo", cwd, support / "Murmelo/models"},
      {"relative models", {}, "m", {}, support / "Murmelo", support / "Murmelo", cwd / "m"},
      {"both moved", "/a", "/b", "Other", support / "Other", "/a", "/b"},
  };
  for (const auto& c : cases) {
    PathsInput in;
    in.murmeloHome = c.home;
    in.murmeloModels = c.models;
    in.dataFolder = c.dataFolder;
    in.applicationSupport = support;
    in.currentDirectory = cwd;
    auto out = resolvePaths(in);
    EXPECT_EQ(out.folder, c.folder) << c.name;
    EXPECT_EQ(out.home, c.expectHome) << c.name;
    EXPECT_EQ(out.models, c.expectModels) << c.name;
  }
}

// A value of another type, a missing key, text that is not JSON and a top-level array alike give
// no name.
TEST(Paths, DataFolderIsReadOnlyWhenAString) {
  EXPECT_EQ(dataFolderName(R"({"DataFolder": "Voxaro Beta"})"), "Voxaro Beta");
  EXPECT_FALSE(dataFolderName(R"({"DataFolder": 7})"));
  EXPECT_FALSE(dataFolderName(R"({"Other": "x"})"));
  EXPECT_FALSE(dataFolderName("not json"));
  EXPECT_FALSE(dataFolderName(R"(["DataFolder"])"));
}

TEST(Paths, RunValuesFollowTheEnvironment) {
  // scripts/test sets MURMELO_HOME; the models stay under the data folder.
  // Without it the data home is the data folder.
  const char* home = std::getenv("MURMELO_HOME");
  if (!home) {
    EXPECT_EQ(Paths::home(), Paths::folder());
  } else {
    // Holds for an absolute MURMELO_HOME, as a relative one would be joined to the current folder.
    EXPECT_EQ(Paths::home(), fs::path(home));
    EXPECT_EQ(Paths::history(), fs::path(home) / "history.sqlite");
    EXPECT_EQ(Paths::vocabulary(), fs::path(home) / "vocabulary.json");
    EXPECT_EQ(Paths::log(), fs::path(home) / "log.jsonl");
    EXPECT_EQ(Paths::unsent(), fs::path(home) / "unsent");
  }
  if (!std::getenv("MURMELO_MODELS")) {
    EXPECT_EQ(Paths::models(), Paths::folder() / "models");
  }
  // The speed file follows the models, not the data home, so moving the home leaves it in place.
  EXPECT_EQ(Paths::speed(), Paths::models() / "speed.json");
  EXPECT_EQ(Paths::folder().filename(), "Murmelo") << "the test program has no bundle, so no DataFolder";
}
