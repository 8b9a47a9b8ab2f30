/*
 * Runs the command-line download mode from start to end against a local HTTP server and checks its
 * exit status and output. Status 0 means the model is on disk, whether fetched now or found there,
 * 1 that the download failed and 2 that the identifier names no model. Each test builds its own
 * hub with a temporary models folder, sets up routes or folders before the run, then looks at the
 * text, the server's request log or the disk.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Murmelo/Engine.h"
#include "Support/Engine/HubServer.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::HubServer;
namespace fs = std::filesystem;

namespace {

std::string digestOf(const std::string& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string s;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    s += two;
  }
  return s;
}

struct Run {
  int status;
  std::string output;
};

// The options are taken by value, so pointing `out` at a temporary file changes only this copy.
// The mode writes there, and the rewind lets the same stream be read back from its start.
Run download(const std::string& id, DownloadModeOptions options) {
  std::FILE* out = std::tmpfile();
  options.out = out;
  const int status = runDownloadMode(id, options);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  return {status, text};
}

struct ModeHub {
  testing_support::TempDir dir;
  HubServer server;
  const std::string config = "{\"model\": true}";
  DownloadModeOptions options() {
    DownloadModeOptions o;
    o.download.hub = server.base();
    o.download.models = dir / "models";
    o.download.allowPlainHttp = true;
    // Replaces the model's real file list with this one 15-byte config, so that the whole model
    // can be served from memory.
    o.download.files = std::vector<ModelFile>{{"config.json", static_cast<int64_t>(config.size()), digestOf(config)}};
    return o;
  }
  std::string path() const {
    std::string p = "/";
    p.append(repo(VoiceModel::cohere4)).append("/resolve/").append(revision(VoiceModel::cohere4)).append("/config.json");
    return p;
  }
};

}  // namespace

TEST(DownloadMode, UnknownIdentifiers) {
  ModeHub hub;
  for (const std::string id : {"Cohere-Transcribe-Q4", "whisper", ""}) {
    const auto run = download(id, hub.options());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "download: no model " + id + "\n");
  }
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST(DownloadMode, AModelAlreadyHereIsNotFetched) {
  ModeHub hub;
  fs::create_directories(hub.dir / "models" / "cohere-transcribe-q4");
  // These two bytes don't match the 15-byte config in the options; the model still counts as
  // present and isn't fetched again.
  testing_support::writeText(hub.dir / "models" / "cohere-transcribe-q4" / "config.json", "{}");
  const auto run = download("cohere-transcribe-q4", hub.options());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "download: cohere-transcribe-q4 is already on this Mac\n");
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST(DownloadMode, PrintsProgressThenWhereTheModelIs) {
  ModeHub hub;
  hub.server.route(hub.path(), {200, hub.config, {}});
  // The first line may be printed before or after the 15 bytes arrive, so both 0% and 100% are
  // right.
  const auto run = download("cohere-transcribe-q4", hub.options());
  EXPECT_EQ(run.status, 0);
  const std::string last =
      "download: cohere-transcribe-q4 is on this Mac, in " + (hub.dir / "models" / "cohere-transcribe-q4").string() + "\n";
  // One progress line (the transfer takes far less than the 15 s between lines), then the end.
  EXPECT_TRUE(run.output == "download: 0%\n" + last || run.output == "download: 100%\n" + last) << run.output;
}

TEST(DownloadMode, AFailedDownloadSaysWhy) {
  ModeHub hub;
  hub.server.route(hub.path(), {404, "gone"});
  const auto run = download("cohere-transcribe-q4", hub.options());
  EXPECT_EQ(run.status, 1);
  const std::string last = "download: The model hub sent a bad response\n";
  EXPECT_TRUE(run.output.ends_with(last)) << run.output;
  EXPECT_FALSE(fs::exists(hub.dir / "models" / "cohere-transcribe-q4"));
}

TEST(DownloadMode, AStagingFolderThatCannotBeMadeEndsAtOnce) {
  ModeHub hub;
  testing_support::writeText(hub.dir / "models", "not a folder");
  const auto started = std::chrono::steady_clock::now();
  const auto run = download("cohere-transcribe-q4", hub.options());
  // Progress lines are normally 15 s apart, so a run that slept through one gap before noticing
  // the failure would miss this 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "no wait for the next line";
  EXPECT_EQ(run.status, 1);
  // The first line comes before any wait, however soon the download ends: here before it began.
  EXPECT_EQ(run.output.rfind("download: 0%\ndownload: Couldn't create the folder", 0), 0u) << run.output;
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 2) << run.output;
}

TEST(DownloadMode, ProgressCountsAcceptedFilesAndTheRunningTransfer) {
  ModeHub hub;
  const std::string a(100, 'a'), b(900, 'b');
  auto options = hub.options();
  options.download.files = std::vector<ModelFile>{{"a.json", 100, digestOf(a)}, {"b.bin", 900, digestOf(b)}};
  // The transfer stays silent for one second before it fails, and a progress line every 0.02 s
  // gives the stalled 37% ample time to be printed.
  options.download.stallTimeout = 1;
  options.interval = 0.02;
  // Cuts the file name off, leaving the prefix under which both files are served.
  const std::string base = hub.path().substr(0, hub.path().size() - std::string("config.json").size());
  hub.server.route(base + "a.json", {200, a});
  HubServer::Reply stalled{200, b};
  stalled.stallAfter = 274;  // (100 + 274) / 1000: 37.4 %
  hub.server.route(base + "b.bin", stalled);
  const auto run = download("cohere-transcribe-q4", options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("download: 37%\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("download: 38%"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with("download: Couldn't download b.bin: nothing came for 1 second\n")) << run.output;
}

TEST(DownloadMode, ADownloadKilledPartWayLeavesNothingForTheNextStart) {
  ModeHub hub;
  fs::create_directories(hub.dir / "models" / "cohere-transcribe-q4");
  testing_support::writeText(hub.dir / "models" / "cohere-transcribe-q4" / "config.json", "{}");
  const fs::path left = hub.dir / "models" / ".cohere-transcribe-q8.part";
  fs::create_directories(left);
  testing_support::writeText(left / "murmelo-x1y2z3", "part of a file");
  // The requested model is present, so the run ends without a download; the other model's staging
  // folder must go even on that path.
  const auto run = download("cohere-transcribe-q4", hub.options());
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(fs::exists(left)) << "another model's staging folder, left by a killed run";
}
