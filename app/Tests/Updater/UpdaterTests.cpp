#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Murmelo/Updater.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Support/Environment.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// A fresh Ed25519 key pair: the private key as PEM, the public key as base64 of its 32 bytes.
struct Keys {
  std::string privatePem;
  std::string publicBase64;
};

Keys makeKeys() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  Keys k;
  k.privatePem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  unsigned char b64[64];
  int m = EVP_EncodeBlock(b64, raw, static_cast<int>(len));
  k.publicBase64.assign(reinterpret_cast<char*>(b64), static_cast<size_t>(m));
  EVP_PKEY_free(key);
  return k;
}

const Keys& keys() {
  static const Keys k = makeKeys();
  return k;
}

// A small bundle with a program, its info.json and a library, signed with `k`.
void makeBundle(const fs::path& bundle, const std::string& version, const Keys& k = keys()) {
  fs::create_directories(bundle / "bin");
  fs::create_directories(bundle / "share/voxaro");
  fs::create_directories(bundle / "lib");
  writeText(bundle / "bin/voxaro", "#!/bin/sh\necho voxaro " + version + "\n");
  fs::permissions(bundle / "bin/voxaro", fs::perms(0755));
  writeText(bundle / "share/voxaro/info.json",
            "{\"CFBundleShortVersionString\": \"" + version + "\", \"UpdatePublicKey\": \"" + k.publicBase64 + "\"}");
  writeText(bundle / "lib/libcadenzo.so", std::string(5000, 'c'));
  fs::permissions(bundle / "lib/libcadenzo.so", fs::perms(0644));
  fs::permissions(bundle / "share/voxaro/info.json", fs::perms(0644));
  const std::string manifest = bundleManifest(bundle);
  writeText(bundle / "manifest", manifest);
  writeText(bundle / "manifest.sig", signManifest(manifest, k.privatePem));
}

}  // namespace

TEST(SignedBundle, AnIntactBundleVerifies) {
  TempDir tmp;
  makeBundle(tmp / "Voxaro.app", "1.1");
  EXPECT_EQ(verifyBundle(tmp / "Voxaro.app", keys().publicBase64), std::nullopt);
  const std::string manifest = readText(tmp / "Voxaro.app/manifest");
  EXPECT_NE(manifest.find(" 755 bin/voxaro\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(" 5000 644 lib/libcadenzo.so\n"), std::string::npos) << manifest;
}

TEST(SignedBundle, EveryKindOfTamperingIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
  } cases[] = {
      {"a changed byte", [](const fs::path& b) { writeText(b / "lib/libcadenzo.so", std::string(4999, 'c') + "X"); }},
      {"an added file", [](const fs::path& b) { writeText(b / "bin/extra", "#!/bin/sh\n"); }},
      {"a removed file", [](const fs::path& b) { fs::remove(b / "lib/libcadenzo.so"); }},
      {"made executable", [](const fs::path& b) { fs::permissions(b / "lib/libcadenzo.so", fs::perms(0755)); }},
      {"a file turned into a link",
       [](const fs::path& b) {
         fs::remove(b / "lib/libcadenzo.so");
         fs::create_symlink("/etc/passwd", b / "lib/libcadenzo.so");
       }},
      {"no signature", [](const fs::path& b) { fs::remove(b / "manifest.sig"); }},
      {"a rewritten manifest", [](const fs::path& b) { writeText(b / "manifest", readText(b / "manifest") + "\n"); }},
      {"signed by someone else",
       [](const fs::path& b) {
         Keys other = makeKeys();
         writeText(b / "manifest.sig", signManifest(readText(b / "manifest"), other.privatePem));
       }},
      {"a path leaving the bundle",
       [](const fs::path& b) {
         std::string m = readText(b / "manifest") +
                         "0000000000000000000000000000000000000000000000000000000000000000 1 644 ../outside\n";
         writeText(b / "manifest", m);
         writeText(b / "manifest.sig", signManifest(m, keys().privatePem));
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    makeBundle(tmp / "Voxaro.app", "1.1");
    c.tamper(tmp / "Voxaro.app");
    EXPECT_NE(verifyBundle(tmp / "Voxaro.app", keys().publicBase64), std::nullopt) << c.name;
  }
  TempDir tmp;
  makeBundle(tmp / "Voxaro.app", "1.1");
  for (const char* key : {"", "not base64!", "AAAA"})
    EXPECT_NE(verifyBundle(tmp / "Voxaro.app", key), std::nullopt) << key;
  EXPECT_NE(verifyBundle(tmp / "missing.app", keys().publicBase64), std::nullopt);
}

TEST(StagedBuild, TheConditionsAreTestedInOrder) {
  StagedFacts go;
  go.his = true;
  go.stagedExists = true;
  go.idle = true;
  go.sincePhaseChange = 121;
  go.runningBundle = "/home/ada/Applications/Voxaro.app";
  go.installation = "/home/ada/Applications";
  EXPECT_EQ(stagedVerdict(go), StagedVerdict::go);
  struct Case {
    const char* name;
    std::function<void(StagedFacts&)> change;
    StagedVerdict verdict;
  } cases[] = {
      {"neither role", [](StagedFacts& f) { f.his = false; f.idle = false; }, StagedVerdict::notHis},
      {"nothing staged", [](StagedFacts& f) { f.stagedExists = false; f.idle = false; }, StagedVerdict::noStagedBuild},
      {"while talking", [](StagedFacts& f) { f.idle = false; f.sincePhaseChange = 0; }, StagedVerdict::notIdle},
      {"120 s is not more than 120 s", [](StagedFacts& f) { f.sincePhaseChange = 120; }, StagedVerdict::tooSoon},
      {"settings shown", [](StagedFacts& f) { f.settingsVisible = true; }, StagedVerdict::windowShown},
      {"setup shown", [](StagedFacts& f) { f.setupVisible = true; }, StagedVerdict::windowShown},
      {"running from a build folder",
       [](StagedFacts& f) { f.runningBundle = "/home/ada/src/voxaro/build/Voxaro.app"; }, StagedVerdict::notInstalledThere},
  };
  for (const auto& c : cases) {
    StagedFacts f = go;
    c.change(f);
    EXPECT_EQ(stagedVerdict(f), c.verdict) << c.name;
  }
}

TEST(StagedBuild, InstallSwapsInAVerifiedCopyAndRemovesTheStagedBuild) {
  TempDir tmp;
  const fs::path apps = tmp / "Applications", running = apps / "Voxaro.app", staged = tmp / "cache/next/Voxaro.app";
  makeBundle(running, "1.0");
  makeBundle(staged, "1.1");
  EXPECT_EQ(installBundle(staged, running, running, keys().publicBase64), std::nullopt);
  EXPECT_EQ(bundleVersion(readText(running / "share/voxaro/info.json")), "1.1");
  EXPECT_EQ(verifyBundle(running, keys().publicBase64), std::nullopt);
  EXPECT_FALSE(fs::exists(staged));
  int entries = 0;
  for (auto& e : fs::directory_iterator(apps)) entries += 1 + 0 * e.is_directory();
  EXPECT_EQ(entries, 1) << "no temporary copy or old build is left";
}

TEST(StagedBuild, ABadStagedBuildLeavesEverythingAsItWas) {
  TempDir tmp;
  const fs::path apps = tmp / "Applications", running = apps / "Voxaro.app", staged = tmp / "cache/next/Voxaro.app";
  makeBundle(running, "1.0");
  makeBundle(staged, "1.1");
  writeText(staged / "bin/voxaro", "#!/bin/sh\necho something else\n");
  auto why = installBundle(staged, running, running, keys().publicBase64);
  ASSERT_NE(why, std::nullopt);
  EXPECT_EQ(bundleVersion(readText(running / "share/voxaro/info.json")), "1.0");
  EXPECT_TRUE(fs::exists(staged)) << "a staged build that fails its check stays where it is";
}

TEST(Updater, ConfigurationAndVersions) {
  EXPECT_TRUE(updateConfig(R"({"UpdateFeed":"https://example.org/feed.json","UpdatePublicKey":"abc"})"));
  for (const char* info : {R"({"UpdateFeed":"https://x"})", R"({"UpdatePublicKey":"abc"})",
                           R"({"UpdateFeed":"","UpdatePublicKey":"abc"})", R"({"UpdateFeed":"https://x","UpdatePublicKey":7})",
                           "junk"})
    EXPECT_FALSE(updateConfig(info)) << info;
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {{"1.0", "1.0", 0}, {"1.10", "1.9", 1}, {"1.0", "1.0.1", -1}, {"2", "1.99.99", 1}, {"1.0", "1", 0}, {"", "0.1", -1}};
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(Updater, NothingIsAvailableWithoutAControllerAndTheSwitchOnlyChangesItsValue) {
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue main(clock);
  testing_support::MemoryDefaults defaults;
  const UpdateConfig config{"https://example.org/feed.json", keys().publicBase64};
  int fetches = 0;
  auto fetch = [&](const std::string&, size_t, std::function<void(std::string, std::string)>) { ++fetches; };
  struct Case {
    bool enabled;
    std::optional<UpdateConfig> config;
  } cases[] = {{false, config}, {true, std::nullopt}, {true, UpdateConfig{"", "abc"}}};
  for (const auto& c : cases) {
    Updater u(c.enabled, c.config, "1.0", defaults, main, fetch, {}, "/x/Voxaro.app", "/tmp");
    EXPECT_FALSE(u.available());
    EXPECT_TRUE(u.automaticallyChecks());
    std::vector<std::string> notices;
    u.subscribe([&](const char* f) { notices.push_back(f); });
    u.setAutomaticallyChecks(false);
    EXPECT_FALSE(u.automaticallyChecks());
    EXPECT_EQ(notices, std::vector<std::string>{"automaticallyChecks"});
    u.checkForUpdates();
  }
  main.advance(Updater::checkInterval * 2);
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(defaults.writes.empty());

  Updater on(true, config, "1.0", defaults, main, fetch, {}, "/x/Voxaro.app", "/tmp");
  EXPECT_TRUE(on.available());
  EXPECT_EQ(defaults.boolean(Updater::automaticKey), true);
  on.setAutomaticallyChecks(false);
  EXPECT_EQ(defaults.boolean(Updater::automaticKey), false);
}

TEST(Updater, FeedMustBeSignedAndPointAtHttps) {
  const auto feed = [](const std::string& version, const std::string& url, const std::string& sha, unsigned long long size,
                       const Keys& k) {
    const std::string text = version + "\n" + url + "\n" + sha + "\n" + std::to_string(size);
    platform::json::Value v = {{"version", version}, {"url", url}, {"sha256", sha}, {"size", size},
                               {"signature", signManifest(text, k.privatePem)}};
    return platform::json::compact(v);
  };
  const std::string sha(64, 'a');
  auto ok = Updater::readFeed(feed("1.1", "https://example.org/u.tar", sha, 10, keys()), keys().publicBase64);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "1.1");
  EXPECT_FALSE(Updater::readFeed(feed("1.1", "https://example.org/u.tar", sha, 10, makeKeys()), keys().publicBase64));
  EXPECT_FALSE(Updater::readFeed(feed("1.1", "http://example.org/u.tar", sha, 10, keys()), keys().publicBase64));
  EXPECT_FALSE(Updater::readFeed(feed("1.1", "https://example.org/u.tar", "short", 10, keys()), keys().publicBase64));
  std::string tampered = feed("1.1", "https://example.org/u.tar", sha, 10, keys());
  tampered.replace(tampered.find("1.1"), 3, "9.9");
  EXPECT_FALSE(Updater::readFeed(tampered, keys().publicBase64));
  EXPECT_FALSE(Updater::readFeed("{}", keys().publicBase64));
}

namespace {

// A real HTTP server on loopback serving one folder.
class FolderServer {
 public:
  explicit FolderServer(const fs::path& root) {
    const std::string log = (root / "server.log").string();
    std::string command = "cd '" + root.string() + "' && exec python3 -u -m http.server --bind 127.0.0.1 0 > '" + log +
                          "' 2>&1 & echo $!";
    pid_ = std::stoi(testing_support::run(command));
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string text = readText(log);
      auto at = text.find(" port ");
      if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 6);
    }
  }
  ~FolderServer() { ::kill(pid_, SIGTERM); }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int port() const { return port_; }

 private:
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace

TEST(Updater, ChecksTheFeedDownloadsVerifiesAndInstalls) {
  TempDir tmp;
  fs::create_directories(tmp / "www");
  makeBundle(tmp / "release/Voxaro.app", "1.1");
  int status = -1;
  testing_support::run("tar -c -f '" + (tmp / "www/Voxaro-1.1.tar").string() + "' -C '" + (tmp / "release").string() +
                           "' Voxaro.app",
                       &status);
  ASSERT_EQ(status, 0);
  const std::string archive = readText(tmp / "www/Voxaro-1.1.tar");
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(archive.data(), archive.size(), md, &mdLen, EVP_sha256(), nullptr);
  std::string sha;
  for (unsigned i = 0; i < mdLen; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    sha += b;
  }

  FolderServer server(tmp / "www");
  ASSERT_GT(server.port(), 0);
  const std::string url = server.url("Voxaro-1.1.tar");
  const std::string signedText = "1.1\n" + url + "\n" + sha + "\n" + std::to_string(archive.size());
  writeText(tmp / "www/feed.json",
            platform::json::compact({{"version", "1.1"}, {"url", url}, {"sha256", sha}, {"size", archive.size()},
                                     {"signature", signManifest(signedText, keys().privatePem)}}));

  const fs::path running = tmp / "Applications/Voxaro.app";
  makeBundle(running, "1.0");

  testing_support::ManualClock clock;
  testing_support::ManualMainQueue main(clock);
  testing_support::MemoryDefaults defaults;
  std::vector<std::string> events;
  std::optional<fs::path> installed;
  Updater::Hooks hooks;
  hooks.onNothing = [&](const std::string& m) { events.push_back("nothing: " + m); };
  hooks.onError = [&](const std::string& m) { events.push_back("error: " + m); };
  hooks.onOffer = [&](const Updater::Offer& o, std::function<void(bool)> answer) {
    events.push_back("offer " + o.version);
    answer(true);
  };
  hooks.onInstalled = [&](const fs::path& b) { installed = b; };
  Updater updater(true, UpdateConfig{server.url("feed.json"), keys().publicBase64}, "1.0", defaults, main, curlFetch(),
                  hooks, running, tmp / "work");
  ASSERT_TRUE(updater.available());
  updater.checkForUpdates();
  // Real transfers: wait for them, on the main queue's terms.
  for (int i = 0; i < 400 && !installed && events.size() < 2; ++i) {
    main.runReady();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(events, std::vector<std::string>{"offer 1.1"});
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, running);
  EXPECT_EQ(bundleVersion(readText(running / "share/voxaro/info.json")), "1.1");
  EXPECT_EQ(verifyBundle(running, keys().publicBase64), std::nullopt);

  // Already the newest: a user-started check says so.
  Updater again(true, UpdateConfig{server.url("feed.json"), keys().publicBase64}, "1.1", defaults, main, curlFetch(),
                hooks, running, tmp / "work");
  events.clear();
  again.checkForUpdates();
  for (int i = 0; i < 400 && events.empty(); ++i) {
    main.runReady();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(events, std::vector<std::string>{"nothing: Voxaro 1.1 is the newest version."});
}
