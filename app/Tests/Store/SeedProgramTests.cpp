/*
 * Runs the built program with --seed as a user would and judges it by its exit status, its output
 * and the files it leaves, reading the database with the sqlite3 command.
 */
#include <gtest/gtest.h>

#include "Murmelo/Store.h"
#include "Support/Environment.h"
#include "Support/TempDir.h"

using testing_support::run;
using testing_support::TempDir;

TEST(SeedProgram, SeedsAFolderThatSqlitesOwnShellCanSearch) {
  TempDir tmp;
  const std::string program = testing_support::voxaroProgram();
  int status = -1;
  // The cd makes the relative name demo land in the temporary folder. Error output is joined in,
  // so a successful run must be silent on both streams.
  std::string out = run("cd " + tmp.path().string() + " && " + program + " --seed demo 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  auto db = tmp / "demo/history.sqlite";
  ASSERT_TRUE(std::filesystem::exists(db));
  ASSERT_TRUE(std::filesystem::exists(tmp / "demo/vocabulary.json"));
  std::string count = run("sqlite3 " + db.string() + " 'SELECT count(*) FROM dictation'");
  EXPECT_EQ(count, "215\n") << "212 past rows and the three items of today";
  // The join asks for index entries that lead to real rows, so an index with wrong row ids would
  // count nothing.
  std::string hits = run("sqlite3 " + db.string() +
                         " \"SELECT count(*) FROM dictation JOIN dictation_fts ON dictation_fts.rowid = dictation.id "
                         "WHERE dictation_fts MATCH 'co*'\"");
  EXPECT_GT(std::stoi(hits), 0);
}

TEST(SeedProgram, WithoutSampleDataItSaysSoAndExitsOne) {
  TempDir tmp;
  // A copy of the program outside its bundle finds no sample.json.
  std::filesystem::copy_file(testing_support::voxaroProgram(), tmp / "voxaro");
  std::filesystem::permissions(tmp / "voxaro", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  int status = -1;
  // Unsets MURMELO_SAMPLE for the child, since a value inherited from the test run would supply
  // the sample.
  std::string out = run("env -u MURMELO_SAMPLE " + (tmp / "voxaro").string() + " --seed " + (tmp / "d").string(), &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "seed: this build has no sample data\n");
  // The refusal comes before the target folder is made.
  EXPECT_FALSE(std::filesystem::exists(tmp / "d"));

  // MURMELO_SAMPLE stands in when the bundle has none.
  out = run(std::string("MURMELO_SAMPLE=") + VOXARO_SAMPLE + " " + (tmp / "voxaro").string() + " --seed " +
                (tmp / "d").string(),
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(std::filesystem::exists(tmp / "d/history.sqlite"));
}
