/*
 * Holds the catalogue of voice models to exact values: identifiers, display texts, file lists with
 * sizes and digests, hub addresses, and the folder that counts as a downloaded model. The tests
 * share no state; all but the last, which builds folders in a temporary directory, just call
 * catalogue functions and compare. Sizes, digests and revisions belong together, so moving a model
 * to a new revision means changing the expected numbers here along with the catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "Murmelo/Engine.h"
#include "Support/TempDir.h"

using namespace murmelo;
namespace fs = std::filesystem;

TEST(Catalogue, IdentifiersMatchExactly) {
  const std::vector<std::pair<std::string, std::optional<VoiceModel>>> cases = {
      {"cohere-transcribe-q4", VoiceModel::cohere4},
      {"cohere-transcribe-q8", VoiceModel::cohere8},
      {"whisper-large-v3-turbo", VoiceModel::whisperTurbo},
      {"Cohere-Transcribe-Q4", std::nullopt},
      {"cohere-transcribe", std::nullopt},
      {"cohere-transcribe-q4 ", std::nullopt},
      {"whisper-large-v3-turbo/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, model] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(voiceModel(text), model);
    // A hit must also turn back into the same text. Near misses, such as other capitals, a
    // trailing space or a trailing slash, must give no model instead of being tidied up.
    if (model) {
      EXPECT_EQ(rawValue(*model), text);
    }
  }
}

TEST(Catalogue, DisplayTexts) {
  struct Row {
    VoiceModel m;
    const char *name, *tag, *size;
  };
  for (const Row& r : {Row{VoiceModel::cohere4, "Cohere Transcribe", "4-bit", "1.5 GB"},
                       Row{VoiceModel::cohere8, "Cohere Transcribe", "8-bit", "2.4 GB"},
                       Row{VoiceModel::whisperTurbo, "Whisper Turbo", "large v3", "1.6 GB"}}) {
    SCOPED_TRACE(rawValue(r.m));
    EXPECT_STREQ(name(r.m), r.name);
    EXPECT_STREQ(tag(r.m), r.tag);
    EXPECT_STREQ(size(r.m), r.size);
  }
}

TEST(Catalogue, FilesInOrderWithTheirSizes) {
  const std::vector<std::pair<std::string, int64_t>> shared = {
      {".gitattributes", 1519},        {"conversion_summary.json", 5237}, {"key_map.json", 179652},
      {"preprocessor_config.json", 420}, {"special_tokens_map.json", 4091}, {"tokenizer.model", 492827},
      {"tokenizer_config.json", 48141}};
  auto pathsAndSizes = [](VoiceModel m) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& f : files(m)) out.emplace_back(f.path, f.size);
    return out;
  };
  // Both lists start with the seven shared files, so README.md sits at index 7, config.json at 8
  // and model.safetensors at 9. The digest comparisons at the end of the test rely on those
  // positions.
  auto c4 = shared, c8 = shared;
  c4.insert(c4.end(), {{"README.md", 1855}, {"config.json", 4336}, {"model.safetensors", 1505114042}});
  c8.insert(c8.end(), {{"README.md", 1804}, {"config.json", 4336}, {"model.safetensors", 2418031831}});
  const std::vector<std::pair<std::string, int64_t>> wt = {
      {".gitattributes", 1519}, {"README.md", 359}, {"config.json", 268}, {"weights.safetensors", 1613977612}};
  EXPECT_EQ(pathsAndSizes(VoiceModel::cohere4), c4);
  EXPECT_EQ(pathsAndSizes(VoiceModel::cohere8), c8);
  EXPECT_EQ(pathsAndSizes(VoiceModel::whisperTurbo), wt);

  for (auto m : allVoiceModels) {
    // The sum needs 64 bits: the 8-bit model's weights alone are 2418031831 bytes, above the
    // 2147483647 a signed 32-bit integer holds.
    int64_t sum = 0;
    for (const auto& f : files(m)) sum += f.size;
    EXPECT_EQ(totalSize(m), sum);
  }
  // The shared seven carry one digest; the models' own config files differ.
  const auto f4 = files(VoiceModel::cohere4), f8 = files(VoiceModel::cohere8);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(f4[i], f8[i]);
  // config.json is 4336 bytes in both models, so only the digest tells the two apart; a size check
  // would accept one for the other.
  EXPECT_NE(f4[8].sha256, f8[8].sha256);
  EXPECT_NE(f4[9].sha256, f8[9].sha256);
}

// Every file the program reads has its digest checked; only the Cohere
// ".gitattributes" and "README.md", which nothing reads, may go unpinned.
TEST(Catalogue, EveryFileTheProgramReadsIsPinned) {
  const std::regex digest("[0-9a-f]{64}");
  const std::set<std::string> mayBeUnpinned = {".gitattributes", "README.md"};
  int unpinned = 0;
  for (auto m : allVoiceModels) {
    for (const auto& f : files(m)) {
      SCOPED_TRACE(std::string(rawValue(m)) + " " + f.path);
      if (f.sha256) {
        EXPECT_TRUE(std::regex_match(*f.sha256, digest));
        continue;
      }
      ++unpinned;
      EXPECT_NE(m, VoiceModel::whisperTurbo);
      EXPECT_TRUE(mayBeUnpinned.count(f.path));
    }
  }
  // Two exempt names in each of the two Cohere models make four at most; pinning more of them
  // keeps this true.
  EXPECT_LE(unpinned, 4);
}

TEST(Catalogue, AddressesDifferOnlyInThePath) {
  // A full 40-digit commit is demanded, not a branch name, because a branch can move to content
  // that no longer matches the listed sizes and digests.
  const std::regex commit("[0-9a-f]{40}");
  const std::regex repository("[A-Za-z0-9._-]+/[A-Za-z0-9._-]+");
  EXPECT_EQ(defaultHub(), "https://huggingface.co/");
  EXPECT_STREQ(repo(VoiceModel::whisperTurbo), "mlx-community/whisper-large-v3-turbo");
  for (auto m : allVoiceModels) {
    SCOPED_TRACE(rawValue(m));
    EXPECT_TRUE(std::regex_match(revision(m), commit));
    EXPECT_TRUE(std::regex_match(repo(m), repository));
    const std::string base = source(m);
    EXPECT_EQ(base, "https://huggingface.co/" + std::string(repo(m)) + "/resolve/" + revision(m) + "/");
    // This hub has no closing slash while the default one has, and both must give exactly one
    // slash before the repository.
    EXPECT_EQ(source(m, "http://127.0.0.1:8080"), "http://127.0.0.1:8080/" + std::string(repo(m)) + "/resolve/" +
                                                     revision(m) + "/");
  }
  EXPECT_NE(source(VoiceModel::cohere4), source(VoiceModel::cohere8));
  EXPECT_NE(std::string(revision(VoiceModel::cohere4)), revision(VoiceModel::cohere8));
}

TEST(Catalogue, OfferedModels) {
  EXPECT_EQ(offered(false), (std::vector<VoiceModel>{VoiceModel::cohere4, VoiceModel::cohere8}));
  EXPECT_EQ(offered(true),
            (std::vector<VoiceModel>{VoiceModel::cohere4, VoiceModel::cohere8, VoiceModel::whisperTurbo}));
}

TEST(Catalogue, OnThisMacOnlyWithItsConfig) {
  testing_support::TempDir dir;
  const fs::path models = dir.path();
  const auto m = VoiceModel::cohere4;
  EXPECT_EQ(directory(m, models), models / "cohere-transcribe-q4");
  EXPECT_EQ(stagingFolder(m, models), models / ".cohere-transcribe-q4.part");
  EXPECT_FALSE(isDownloaded(m, models));
  fs::create_directories(directory(m, models));
  EXPECT_FALSE(isDownloaded(m, models));  // a folder without its config
  fs::create_directories(directory(m, models) / "config.json");
  EXPECT_FALSE(isDownloaded(m, models));  // a folder named like the config
  // The folder has to go before a regular file can take its name. Two bytes are then enough to
  // count as downloaded, although the catalogue lists 4336 for this config.json: presence is
  // tested, not size or digest.
  fs::remove(directory(m, models) / "config.json");
  testing_support::writeText(directory(m, models) / "config.json", "{}");
  EXPECT_TRUE(isDownloaded(m, models));
  EXPECT_FALSE(isDownloaded(VoiceModel::cohere8, models));
}
