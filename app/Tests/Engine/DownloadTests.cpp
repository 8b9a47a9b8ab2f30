/*
 * Drives real downloads over loopback HTTP or HTTPS and checks what ends up on disk, what the
 * completion receives and what the server was asked for. A download takes the model's lock,
 * collects the files one after another in a hidden staging folder, checks each by size and, where
 * pinned, by digest, and puts the whole folder in place at the end. A typical test calls serveAll,
 * replaces one route with a faulty reply and runs fetch to its end. After a failed transfer the
 * staging folder must be gone and no partly filled model folder may be left.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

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
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xba becomes "ba"; the result is lower case like
    // the catalogue's digests.
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  // The offsets run 0, 31, 62 and so on modulo 251, and repeat only every 251 bytes. As that is no
  // power of two, a block lost, doubled or swapped at a usual buffer boundary changes the content.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

struct Served {
  std::string path;
  std::string content;
  // An unpinned file is listed without a digest, which leaves its size as the only check on its
  // content.
  bool pinned = true;
};

// A models folder, a hub on 127.0.0.1 and a small model to fetch from it.
struct Hub {
  testing_support::TempDir dir;
  // Built from `dir`, so it must be declared after it: members are initialised in order of
  // declaration.
  fs::path models = dir / "models";
  HubServer server;
  VoiceModel model = VoiceModel::cohere4;
  std::vector<Served> served = {{"config.json", "{\"a\": 1}"},
                                {"README.md", "# read me", false},
                                {"nested/model.safetensors", bytes(300000, 'x')}};

  explicit Hub(bool tls = false) : server(tls) {}

  std::string pathOf(const std::string& file) const {
    return "/" + std::string(repo(model)) + "/resolve/" + revision(model) + "/" + file;
  }
  // Calling this again puts the good replies back over any faulty route, which the lock test uses
  // for its second attempt.
  void serveAll() {
    for (const auto& s : served) server.route(pathOf(s.path), {200, s.content, {}});
  }
  // Keeps the order of `served`. Downloads ask for files in this order, so the request counts and
  // logs expected below depend on it.
  std::vector<ModelFile> files() const {
    std::vector<ModelFile> out;
    for (const auto& s : served)
      out.push_back({s.path, static_cast<int64_t>(s.content.size()),
                     s.pinned ? std::optional<std::string>(digestOf(s.content)) : std::nullopt});
    return out;
  }
  DownloadOptions options() const {
    DownloadOptions o;
    o.hub = server.base();
    o.models = models;
    // The server speaks plain HTTP unless built with `tls`; tests of the HTTPS rule switch this
    // off again.
    o.allowPlainHttp = true;
    o.files = files();
    return o;
  }
};

// Runs one download to its end and returns what `finished` received.
std::optional<EngineError> fetch(VoiceModel model, DownloadOptions options, ModelDownload** seen = nullptr) {
  std::promise<std::optional<EngineError>> result;
  auto future = result.get_future();
  // The completion refers to the local promise, so the promise is declared first and outlives the
  // download. Leaving the function on a timeout destroys the download while it may still be
  // running.
  ModelDownload d(model, [&](const std::optional<EngineError>& e) { result.set_value(e); }, std::move(options));
  if (seen) *seen = &d;
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the download never finished";
    return EngineError{"test", 0, "timeout"};
  }
  if (seen) *seen = nullptr;
  return future.get();
}

bool absent(const fs::path& p) {
  // symlink_status doesn't follow links, so a dangling link still counts as something left behind;
  // the error code keeps a missing path from throwing.
  std::error_code ec;
  return !fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

TEST(ModelDownload, FetchesAVerifiedModelIntoPlace) {
  Hub hub;
  hub.serveAll();
  // Whatever an earlier download left in the staging folder goes first.
  fs::create_directories(stagingFolder(hub.model, hub.models));
  testing_support::writeText(stagingFolder(hub.model, hub.models) / "leftover", "old");

  std::promise<std::optional<EngineError>> result;
  // Built here rather than through fetch because the counters are read after the end, while the
  // object still exists.
  ModelDownload d(hub.model, [&](const std::optional<EngineError>& e) { result.set_value(e); }, hub.options());
  EXPECT_EQ(d.part(), hub.models / ".cohere-transcribe-q4.part");
  // The completion may already have run on the download's thread by now. A promise keeps its
  // value, so taking the future afterwards loses nothing.
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto error = future.get();
  ASSERT_FALSE(error) << error->description;

  const fs::path folder = directory(hub.model, hub.models);
  for (const auto& s : hub.served) EXPECT_EQ(testing_support::readText(folder / s.path), s.content) << s.path;
  EXPECT_TRUE(absent(folder / "leftover"));
  EXPECT_TRUE(absent(d.part()));
  EXPECT_TRUE(isDownloaded(hub.model, hub.models));
  // Only the files themselves: no temporary files left beside them.
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    entries += it->is_regular_file();
  EXPECT_EQ(entries, hub.served.size());
  // The sizes of config.json, README.md and the weights; unpinned files count towards the total
  // too.
  EXPECT_EQ(d.total(), 8 + 9 + 300000);
  EXPECT_EQ(d.done(), d.total());
  // `received` covers only the transfer in progress. An accepted file's bytes move to `done`, so
  // at the end nothing is left here.
  EXPECT_EQ(d.received(), 0);
  EXPECT_DOUBLE_EQ(d.progress(), 1.0);
  EXPECT_EQ(hub.server.requests(), (std::vector<std::string>{hub.pathOf("config.json"), hub.pathOf("README.md"),
                                                              hub.pathOf("nested/model.safetensors")}));
}

TEST(ModelDownload, EveryFailureRemovesTheStagingFolder) {
  struct Case {
    std::string name;
    std::function<void(Hub&)> arrange;
    std::string domain;
    long code;  // 0: any
    std::string description;
    // How far the download got before it stopped: 1, 2 or 3 for the first, second or third file.
    // It also shows that none of these failures is tried again, since a repeat would raise the
    // count.
    size_t requests;
  };
  const auto safetensors = [](Hub& h) { return h.pathOf("nested/model.safetensors"); };
  const std::vector<Case> cases = {
      {"one byte differs", [&](Hub& h) {
         h.serveAll();
         auto body = h.served[2].content;
         // Flips one bit and keeps the length at 300000, so only the digest can catch it.
         body[1000] ^= 1;
         h.server.route(safetensors(h), {200, body, {}});
       }, "Voxaro", 2, "nested/model.safetensors isn't the file it should be", 3},
      {"one byte short", [&](Hub& h) {
         h.serveAll();
         h.server.route(safetensors(h), {200, h.served[2].content.substr(1), {}});
       }, "Voxaro", 2, "nested/model.safetensors isn't the file it should be", 3},
      {"one byte too many", [&](Hub& h) {
         h.serveAll();
         h.server.route(safetensors(h), {200, h.served[2].content + "!", {}});
       }, "Voxaro", 2, "nested/model.safetensors isn't the file it should be", 3},
      {"an unpinned file of the wrong size", [&](Hub& h) {
         h.serveAll();
         // 13 bytes where 9 are listed. This file has no digest, so the size alone gives it away.
         h.server.route(h.pathOf("README.md"), {200, "# read me too", {}});
       }, "Voxaro", 2, "README.md isn't the file it should be", 2},
      {"404 stops at the first file", [&](Hub& h) { h.serveAll(); h.server.route(h.pathOf("config.json"), {404, "no"}); },
       "download", -1011, "The model hub sent a bad response", 1},
      {"206", [&](Hub& h) { h.serveAll(); h.server.route(safetensors(h), {206, h.served[2].content}); },
       "download", -1011, "The model hub sent a bad response", 3},
      {"304", [&](Hub& h) { h.serveAll(); h.server.route(safetensors(h), {304, ""}); },
       "download", -1011, "The model hub sent a bad response", 3},
      {"the server closes half way", [&](Hub& h) {
         h.serveAll();
         HubServer::Reply r{200, h.served[2].content, {}};
         // The reply breaks off after 1000 of its 300000 bytes, so the failure comes from the
         // transfer itself and not from the file check.
         r.closeAfter = 1000;
         h.server.route(safetensors(h), r);
       }, "curl", 0, "Couldn't download nested/model.safetensors", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case gives it an empty models folder and an empty request log.
    Hub hub;
    c.arrange(hub);
    const auto error = fetch(hub.model, hub.options());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, c.domain);
    if (c.code) {
      EXPECT_EQ(error->code, c.code);
    }
    // Only the beginning is compared, because transfer errors go on with a reason after the file
    // name.
    EXPECT_TRUE(error->description.starts_with(c.description)) << error->description;
    EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
    EXPECT_TRUE(absent(directory(hub.model, hub.models)));
    EXPECT_EQ(hub.server.requests().size(), c.requests);
  }
}

TEST(ModelDownload, FollowsRedirects) {
  Hub hub;
  hub.serveAll();
  hub.server.route(hub.pathOf("config.json"), {302, "", {{"Location", "/elsewhere/config"}}});
  hub.server.route("/elsewhere/config", {200, hub.served[0].content, {}});
  const auto error = fetch(hub.model, hub.options());
  ASSERT_FALSE(error) << error->description;
  EXPECT_EQ(testing_support::readText(directory(hub.model, hub.models) / "config.json"), hub.served[0].content);
  // The log holds the original request at index 0, so the redirect's target comes second, before
  // README.md is asked for.
  EXPECT_EQ(hub.server.requests()[1], "/elsewhere/config");
}

TEST(ModelDownload, AStalledTransferFails) {
  Hub hub;
  hub.serveAll();
  HubServer::Reply r{200, hub.served[2].content, {}};
  // After 5000 bytes the server goes quiet without finishing, so nothing but the stall timeout can
  // end this transfer.
  r.stallAfter = 5000;
  hub.server.route(hub.pathOf("nested/model.safetensors"), r);
  auto options = hub.options();
  options.stallTimeout = 1;  // a minute in the program
  const auto error = fetch(hub.model, options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "curl");
  EXPECT_TRUE(error->description.starts_with("Couldn't download nested/model.safetensors: nothing came for 1 second"))
      << error->description;
  EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
  EXPECT_TRUE(absent(directory(hub.model, hub.models)));
}

TEST(ModelDownload, NeverReplacesAnExistingModelFolder) {
  Hub hub;
  hub.serveAll();
  const fs::path folder = directory(hub.model, hub.models);
  fs::create_directories(folder);  // empty, as a half-removed model might leave it
  const auto error = fetch(hub.model, hub.options());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "file");
  // The check has to be explicit: a POSIX rename replaces an empty directory without complaint, so
  // moving the staging folder over this one would succeed unnoticed.
  EXPECT_EQ(error->code, EEXIST);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
  EXPECT_TRUE(hub.server.requests().empty());  // nothing fetched that could not be put in place
}

TEST(ModelDownload, AModelFolderThatAppearsMeanwhileIsNotReplaced) {
  Hub hub;
  hub.serveAll();
  const fs::path folder = directory(hub.model, hub.models);
  HubServer::Reply last{200, hub.served[2].content};
  // The hook makes the folder when the third file is asked for, after the check at the start has
  // passed. What must catch it is the final step that puts the model in place, so all three
  // requests are expected.
  last.before = [&] {
    fs::create_directories(folder);
    testing_support::writeText(folder / "mine", "keep");
  };
  hub.server.route(hub.pathOf("nested/model.safetensors"), last);
  const auto error = fetch(hub.model, hub.options());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "file");
  EXPECT_EQ(error->code, EEXIST);
  EXPECT_TRUE(error->description.starts_with("Couldn't put cohere-transcribe-q4 in place at ")) << error->description;
  EXPECT_EQ(testing_support::readText(folder / "mine"), "keep");
  // The existing folder must be neither replaced nor merged with the downloaded files.
  EXPECT_TRUE(absent(folder / "config.json"));
  EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
  EXPECT_EQ(hub.server.requests().size(), 3u);
}

TEST(ModelDownload, SpeaksHttpsOnlyAndTrustsWhatItIsTold) {
  {
    Hub hub(true);
    hub.serveAll();
    auto options = hub.options();
    options.allowPlainHttp = false;
    // Makes the client accept the test server's own certificate; the next block leaves this out
    // and must fail.
    options.caFile = hub.server.caFile();
    const auto error = fetch(hub.model, options);
    ASSERT_FALSE(error) << error->description;
    EXPECT_TRUE(isDownloaded(hub.model, hub.models));
  }
  {  // the same server without trust in its certificate
    Hub hub(true);
    hub.serveAll();
    auto options = hub.options();
    options.allowPlainHttp = false;
    const auto error = fetch(hub.model, options);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "curl");
    EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
    EXPECT_TRUE(absent(directory(hub.model, hub.models)));
    // The TLS handshake fails before any HTTP request is sent, so the server has nothing to log.
    EXPECT_TRUE(hub.server.requests().empty());
  }
  {  // plain HTTP is refused before anything is sent
    Hub hub;
    hub.serveAll();
    auto options = hub.options();
    options.allowPlainHttp = false;
    const auto error = fetch(hub.model, options);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "curl");
    EXPECT_TRUE(hub.server.requests().empty());
  }
  {  // and so is an address that only looks local before its "@"
    Hub hub;
    hub.serveAll();
    auto options = hub.options();
    options.allowPlainHttp = false;
    const std::string port = std::to_string(hub.server.port());
    // In a URL, everything before "@" is user name and password, and the host follows it. A check
    // that only looked at the beginning would take this for a loopback address. Both halves name
    // the test server, so a request that got through would show up in its log.
    options.hub = "http://127.0.0.1:" + port + "@127.0.0.1:" + port + "/";
    const auto error = fetch(hub.model, options);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "curl");
    EXPECT_TRUE(hub.server.requests().empty());
  }
  {  // and so is a redirect from HTTPS to HTTP
    Hub hub(true);
    // A second server with its own log shows whether the redirect was followed: the first one is
    // asked either way.
    HubServer plain;
    hub.serveAll();
    plain.route("/config", {200, hub.served[0].content, {}});
    hub.server.route(hub.pathOf("config.json"), {302, "", {{"Location", plain.base() + "config"}}});
    auto options = hub.options();
    options.allowPlainHttp = false;
    options.caFile = hub.server.caFile();
    const auto error = fetch(hub.model, options);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "curl");
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(absent(directory(hub.model, hub.models)));
  }
}

TEST(ModelDownload, ReportsAStagingFolderItCannotMakeBeforeItReturns) {
  testing_support::TempDir dir;
  testing_support::writeText(dir / "models", "a file where the folder should be");
  DownloadOptions options;
  // No hub is set, because the staging folder fails before anything could be requested.
  options.models = dir / "models";
  options.files = std::vector<ModelFile>{{"config.json", 2, std::nullopt}};
  bool called = false;
  std::optional<EngineError> seen;
  {
    ModelDownload d(VoiceModel::cohere8, [&](const std::optional<EngineError>& e) {
      called = true;
      seen = e;
    }, options);
    // Checked while the download still exists: the completion has to run inside the constructor,
    // on this thread, so the plain bool needs no lock.
    EXPECT_TRUE(called);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->domain, "file");
  EXPECT_EQ(testing_support::readText(dir / "models"), "a file where the folder should be");
}

TEST(ModelDownload, OneDownloadOfAModelAtATime) {
  Hub hub;
  hub.serveAll();
  HubServer::Reply r{200, hub.served[2].content, {}};
  // Keeps the first download busy, holding its lock, for as long as the steps below need it.
  r.stallAfter = 1000;
  hub.server.route(hub.pathOf("nested/model.safetensors"), r);
  bool firstFinished = false;
  auto first = std::make_unique<ModelDownload>(hub.model, [&](const auto&) { firstFinished = true; }, hub.options());
  EXPECT_DOUBLE_EQ(first->progress(), 0.0 + static_cast<double>(first->done() + first->received()) / first->total());

  // While it runs, a second download of the same model is refused at once.
  std::optional<EngineError> second;
  bool secondCalled = false;
  {
    ModelDownload d(hub.model, [&](const std::optional<EngineError>& e) {
      secondCalled = true;
      second = e;
    }, hub.options());
  }
  // A download dropped while running stays silent, as the end of this test shows, so this call
  // proves that the refusal came before the second object was destroyed.
  ASSERT_TRUE(secondCalled);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->description, "cohere-transcribe-q4 is already being downloaded");

  // Progress counts the stalled file's bytes once they arrive.
  const int64_t before = 8 + 9;
  // Polls for up to 1000 times 10 ms, ten seconds in all, because the bytes arrive on another
  // thread.
  for (int i = 0; i < 1000 && first->received() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first->done(), before);
  EXPECT_EQ(first->received(), 1000);
  // The two small files give 17 bytes and the stalled one 1000, so this is 1017 of 300017.
  EXPECT_DOUBLE_EQ(first->progress(), static_cast<double>(before + 1000) / first->total());

  // Dropping a running download stops it quietly and clears the staging folder.
  first.reset();
  EXPECT_FALSE(firstFinished);
  // Looked at straight after the reset, so the destructor must not return before the staging
  // folder is gone.
  EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
  EXPECT_TRUE(absent(directory(hub.model, hub.models)));

  // The lock is free again.
  hub.serveAll();
  const auto error = fetch(hub.model, hub.options());
  EXPECT_FALSE(error);
}

TEST(ModelDownload, AnOwnerMayDropTheDownloadInItsCompletion) {
  Hub hub;
  hub.serveAll();
  // Everything the completion touches lives on the heap: it outlives this test's stack.
  struct Owner {
    std::mutex mutex;
    std::unique_ptr<ModelDownload> download;
    std::promise<void> over;
  };
  auto owner = std::make_shared<Owner>();
  auto over = owner->over.get_future();
  {
    // Held until `download` is assigned. A completion that came sooner would find the pointer
    // empty and drop nothing, and the finished download would then be stored in an owner that its
    // own callback keeps alive.
    std::lock_guard lock(owner->mutex);
    owner->download = std::make_unique<ModelDownload>(hub.model, [owner](const auto&) {
      // Declared outside the inner block so that the download is destroyed after the mutex is
      // released, not under it.
      std::unique_ptr<ModelDownload> dropped;
      {
        std::lock_guard lock(owner->mutex);
        dropped = std::move(owner->download);
      }
      dropped.reset();  // destroyed on the download's own thread
      // `owner` is read from the lambda's capture after the download object is gone, so the
      // callback must stay alive until it returns, even though it has destroyed its download.
      owner->over.set_value();
    }, hub.options());
  }
  ASSERT_EQ(over.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(isDownloaded(hub.model, hub.models));
}

TEST(ModelDownload, Sha256OfAFile) {
  testing_support::TempDir dir;
  testing_support::writeText(dir / "abc", "abc");
  EXPECT_EQ(ModelDownload::sha256(dir / "abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second argument is the size the file must have: one byte more or less gives no digest,
  // while a missing file throws.
  EXPECT_EQ(ModelDownload::sha256(dir / "abc", 4), std::nullopt);
  EXPECT_EQ(ModelDownload::sha256(dir / "abc", 2), std::nullopt);
  EXPECT_THROW(ModelDownload::sha256(dir / "missing", 3), std::system_error);
  // Across the 4 MiB blocks.
  const std::string big = bytes((9u << 20) + 17, 'q');
  testing_support::writeText(dir / "big", big);
  EXPECT_EQ(ModelDownload::sha256(dir / "big", static_cast<int64_t>(big.size())), digestOf(big));
}

// The lock lives in a file beside the staging folder, so another process
// holding it keeps this one out just as another download here would.
TEST(ModelDownload, AnotherProcessHoldingTheLockKeepsItOut) {
  Hub hub;
  hub.serveAll();
  fs::create_directories(hub.models);
  const fs::path lockFile = hub.models / ".cohere-transcribe-q4.lock";
  // flock belongs to the open file, not to the process, so this separate open conflicts with the
  // download's own just as one in another process would.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  fs::create_directories(stagingFolder(hub.model, hub.models) / "theirs");
  const auto error = fetch(hub.model, hub.options());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "cohere-transcribe-q4 is already being downloaded");
  EXPECT_TRUE(fs::exists(stagingFolder(hub.model, hub.models) / "theirs"));  // their staging folder is left alone
  EXPECT_TRUE(hub.server.requests().empty());
  ::close(fd);
  // Closing the descriptor frees the lock although the lock file is still there: its existence
  // alone blocks nobody.
  EXPECT_FALSE(fetch(hub.model, hub.options()));
}

TEST(ModelDownload, AHubThatDripsFailsAfterItIsTriedAgain) {
  Hub hub;
  hub.serveAll();
  HubServer::Reply drip{200, hub.served[2].content, {}};
  drip.stallAfter = 1000;
  drip.dripEvery = 0.05;  // 20 bytes a second: never silent, never done
  hub.server.route(hub.pathOf("nested/model.safetensors"), drip);
  auto options = hub.options();
  // At 20 bytes a second something arrives often enough to keep the stall timeout from ending it;
  // only this lower bound on speed can.
  options.lowSpeedLimit = 1000;
  options.lowSpeedTime = 1;  // a minute in the program
  options.slowRetries = 1;
  const auto error = fetch(hub.model, options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "curl");
  EXPECT_EQ(error->description,
            "Couldn't download nested/model.safetensors: the model hub sent less than 1000 bytes a second for 1 second");
  const auto asked = hub.server.requests();
  // One first attempt plus the single allowed retry, and both get the same dripping reply.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), hub.pathOf("nested/model.safetensors")), 2) << "tried once more";
  EXPECT_TRUE(absent(stagingFolder(hub.model, hub.models)));
  EXPECT_TRUE(absent(directory(hub.model, hub.models)));
}

TEST(ModelDownload, AFileThatCameTooSlowlyIsFetchedAgain) {
  Hub hub;
  hub.serveAll();
  HubServer::Reply drip{200, hub.served[2].content, {}};
  drip.stallAfter = 1000;
  drip.dripEvery = 0.05;
  hub.server.route(hub.pathOf("nested/model.safetensors"),
                   std::vector<HubServer::Reply>{drip, {200, hub.served[2].content, {}}});
  auto options = hub.options();
  options.lowSpeedLimit = 1000;
  options.lowSpeedTime = 1;
  // `slowRetries` stays at its default here, so this also needs the default to allow at least one
  // retry.
  const auto error = fetch(hub.model, options);
  ASSERT_FALSE(error) << error->description;
  EXPECT_EQ(testing_support::readText(directory(hub.model, hub.models) / "nested/model.safetensors"), hub.served[2].content);
}

TEST(ModelDownload, LeftoversOfKilledDownloadsGoAtStartUnlessOneIsRunning) {
  Hub hub;
  const fs::path killed = stagingFolder(VoiceModel::cohere8, hub.models);
  const fs::path running = stagingFolder(VoiceModel::whisperTurbo, hub.models);
  for (const auto& part : {killed, running}) {
    fs::create_directories(part / "nested");
    // Placed in a subfolder, so the cleanup has to remove the whole tree and not just an empty
    // folder.
    testing_support::writeText(part / "nested" / "murmelo-abc123", "half a file");
  }
  // Another process downloading Whisper holds its lock.
  const int lock = ::open((hub.models / ".whisper-large-v3-turbo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  removeLeftoverDownloads(hub.models);
  EXPECT_TRUE(absent(killed));
  // A held lock is what marks a staging folder as in use; once it is released below, the same call
  // removes this folder too.
  EXPECT_FALSE(absent(running / "nested" / "murmelo-abc123"));
  ::close(lock);
  removeLeftoverDownloads(hub.models);
  EXPECT_TRUE(absent(running));
  removeLeftoverDownloads(hub.dir / "nowhere");  // no models folder: nothing to do
  // The cleanup must not create the models folder as a side effect, for instance while opening a
  // lock file.
  EXPECT_TRUE(absent(hub.dir / "nowhere"));
}
