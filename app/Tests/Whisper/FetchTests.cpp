// The vocabulary fetched once into the hub cache through the verified download.
#include <gtest/gtest.h>

#include "Murmelo/Engine.h"
#include "Support/Engine/HubServer.h"
#include "Support/TempDir.h"
#include "Support/Whisper/TinyWhisper.h"
#include "Whisper/WhisperModel.h"

namespace tw = testing_support::whisper;
namespace fs = std::filesystem;
using testing_support::HubServer;

namespace {

// The revision in this path also names the snapshot folder checked below, so the two change
// together.
const char* kPath = "/openai/whisper-large-v3-turbo/resolve/41f01f3fe87f28c78e2fbf8b568835947dd65ed9/tokenizer.json";

// A model folder, an empty hub cache and a hub on 127.0.0.1 that holds the vocabulary.
struct VocabularyHub {
  testing_support::TempDir dir;
  HubServer server;
  // The right vocabulary. The size and digest are always pinned from it, whatever reply a test
  // makes the server give.
  std::string body = tw::vocabularyJson();

  VocabularyHub() { tw::writeTinyWhisper(dir / "model"); }

  // Pins the file list to this body's own size and SHA-256, computed from a copy on disk outside
  // the cache folder. A reply that differs from the body therefore fails verification. Plain HTTP
  // has to be allowed because the test hub is a local server.
  murmelo::DownloadOptions options() const {
    testing_support::writeText(dir / "pinned", body);
    murmelo::DownloadOptions o;
    o.hub = server.base();
    o.allowPlainHttp = true;
    o.files = std::vector<murmelo::ModelFile>{
        {"tokenizer.json", static_cast<int64_t>(body.size()), murmelo::ModelDownload::sha256(dir / "pinned", static_cast<int64_t>(body.size()))}};
    return o;
  }
  // Built anew for each load, so a second load can reuse only what lies on disk.
  whisper::VocabularySource source() const { return murmelo::whisperVocabulary(dir / "hub", options()); }
  std::unique_ptr<whisper::WhisperModel> load() const { return whisper::WhisperModel::fromDirectory(dir / "model", source()); }

  // Counts files at any depth, leftovers of a broken download included. A cache folder that was
  // never created sets the error code and counts as 0 instead of throwing.
  size_t filesInCache() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / "hub", ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  }
};

}  // namespace

TEST(WhisperVocabulary, FetchedOnceIntoTheHubCacheThenReused) {
  VocabularyHub hub;
  hub.server.route(kPath, {200, hub.body});
  auto model = hub.load();
  ASSERT_TRUE(model);
  EXPECT_EQ(hub.server.requests(), std::vector<std::string>{kPath});
  const fs::path cached = hub.dir / "hub" / "models--openai--whisper-large-v3-turbo" / "snapshots" /
                          "41f01f3fe87f28c78e2fbf8b568835947dd65ed9" / "tokenizer.json";
  EXPECT_EQ(testing_support::readText(cached), hub.body);
  EXPECT_EQ(hub.filesInCache(), 1u);

  // The request count staying at 1 shows that this load was served from the cache.
  EXPECT_TRUE(hub.load());
  EXPECT_EQ(hub.server.requests().size(), 1u);
}

TEST(WhisperVocabulary, FailedFetchFailsTheLoadAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<HubServer::Reply(const std::string& body)> reply;
    std::string message;
  };
  // The first case flips one bit and keeps the length, so only the digest can tell. The next two
  // are one byte short and one byte long. All three give the same message, while the 404 is
  // reported as the hub's fault.
  const std::vector<Case> cases = {
      {"a wrong digest", [](std::string b) { b[10] ^= 1; return HubServer::Reply{200, b}; }, "tokenizer.json isn't the file it should be"},
      {"a short body", [](const std::string& b) { return HubServer::Reply{200, b.substr(0, b.size() - 1)}; },
       "tokenizer.json isn't the file it should be"},
      {"a body that is too long", [](const std::string& b) { return HubServer::Reply{200, b + "}"}; },
       "tokenizer.json isn't the file it should be"},
      {"a missing file", [](const std::string&) { return HubServer::Reply{404, "Entry not found"}; }, "The model hub sent a bad response"},
  };
  // A new hub for each case, so no cached file or request carries over.
  for (const auto& c : cases) {
    VocabularyHub hub;
    hub.server.route(kPath, c.reply(hub.body));
    try {
      hub.load();
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "The Whisper vocabulary couldn't be fetched: " + c.message) << c.what;
    }
    // Nothing may remain, not even a partial file, or a later load could pick it up.
    EXPECT_EQ(hub.filesInCache(), 0u) << c.what;
  }
}
