#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "Murmelo/Updater.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Support/Engine/HubServer.h"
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
  EXPECT_NE(manifest.find(" 0755 bin/voxaro\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(" 5000 0644 lib/libcadenzo.so\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("folder 0755 share/voxaro\n"), std::string::npos) << manifest;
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
      {"a set-user bit added", [](const fs::path& b) { fs::permissions(b / "bin/voxaro", fs::perms(04755)); }},
      {"a set-group bit added", [](const fs::path& b) { fs::permissions(b / "bin/voxaro", fs::perms(02755)); }},
      {"a sticky bit added", [](const fs::path& b) { fs::permissions(b / "lib/libcadenzo.so", fs::perms(01644)); }},
      {"an added folder", [](const fs::path& b) { fs::create_directories(b / "lib/plugins"); }},
      {"a set-group folder", [](const fs::path& b) { fs::permissions(b / "lib", fs::perms(02755)); }},
      {"a folder opened to all", [](const fs::path& b) { fs::permissions(b / "share", fs::perms(0777)); }},
      {"a path leaving the bundle",
       [](const fs::path& b) {
         std::string m = readText(b / "manifest") +
                         "0000000000000000000000000000000000000000000000000000000000000000 1 0644 ../outside\n";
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

namespace {
// Replaces the manifest by `text` and signs it with the test key.
void resign(const fs::path& bundle, const std::string& text) {
  writeText(bundle / "manifest", text);
  writeText(bundle / "manifest.sig", signManifest(text, keys().privatePem));
}
}  // namespace

TEST(SignedBundle, ASignedManifestThatDoesNotReadIsRefusedNeverThrown) {
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"a mode that is no number", digest + " 1 9zz lib/x\n"},
      {"a mode in hex", digest + " 1 0x1f lib/x\n"},
      {"a mode too long to be one", digest + " 1 99999999999999999999 lib/x\n"},
      {"a size too large to be one", digest + " 999999999999999999999999 0644 lib/x\n"},
      {"a negative size", digest + " -1 0644 lib/x\n"},
      {"a digest that is no digest", std::string(64, 'g') + " 1 0644 lib/x\n"},
      {"no path", digest + " 1 0644\n"},
      {"a folder without a mode", "folder lib/x\n"},
      {"a signed set-user bit", digest + " 1 4755 lib/x\n"},
      {"a signed set-group folder", "folder 2755 lib/x\n"},
      {"a folder leaving the bundle", "folder 0755 ../x\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    makeBundle(tmp / "Voxaro.app", "1.1");
    resign(tmp / "Voxaro.app", readText(tmp / "Voxaro.app/manifest") + c.line);
    std::optional<std::string> why;
    EXPECT_NO_THROW(why = verifyBundle(tmp / "Voxaro.app", keys().publicBase64)) << c.name;
    EXPECT_NE(why, std::nullopt) << c.name;
  }
}

TEST(SignedBundle, UpperCaseDigestsAreDigests) {
  TempDir tmp;
  makeBundle(tmp / "Voxaro.app", "1.1");
  // Every file line starts with its digest: write those 64 digits in upper case.
  std::string fixed;
  std::stringstream lines(readText(tmp / "Voxaro.app/manifest"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("folder ", 0) != 0)
      for (size_t i = 0; i < 64; ++i) line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    fixed += line + "\n";
  }
  ASSERT_NE(fixed, readText(tmp / "Voxaro.app/manifest")) << "the digests hold letters";
  resign(tmp / "Voxaro.app", fixed);
  EXPECT_EQ(verifyBundle(tmp / "Voxaro.app", keys().publicBase64), std::nullopt) << fixed;
}

TEST(SignedBundle, ARefusedLinkIsNamedByItsOwnPath) {
  TempDir tmp;
  makeBundle(tmp / "Voxaro.app", "1.1");
  fs::remove(tmp / "Voxaro.app/lib/libcadenzo.so");
  fs::create_symlink("/etc/passwd", tmp / "Voxaro.app/lib/libcadenzo.so");
  const auto why = verifyBundle(tmp / "Voxaro.app", keys().publicBase64);
  ASSERT_NE(why, std::nullopt);
  EXPECT_EQ(*why, "\"lib/libcadenzo.so\" is not a plain file");
  // Signing such a folder names it the same way.
  try {
    bundleManifest(tmp / "Voxaro.app");
    ADD_FAILURE() << "a link was signed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "\"lib/libcadenzo.so\" is not a plain file");
  }
}

TEST(SignedBundle, SetUserAndSetGroupBitsAreNeverSigned) {
  for (unsigned mode : {04755u, 02755u}) {
    TempDir tmp;
    makeBundle(tmp / "Voxaro.app", "1.1");
    fs::permissions(tmp / "Voxaro.app/bin", fs::perms(mode));
    EXPECT_THROW(bundleManifest(tmp / "Voxaro.app"), std::runtime_error) << std::oct << mode;
  }
}

TEST(StagedBuild, AnOlderOrTheSameVersionIsNeverInstalled) {
  struct Case {
    const char* running;
    const char* staged;
  } cases[] = {{"1.1", "1.0"}, {"1.1", "1.1"}, {"1.10", "1.9"}, {"1.1", "1.1.0"}, {"1.0", "1.1/../../x"}, {"1.0", ""}};
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path apps = tmp / "Applications", running = apps / "Voxaro.app", staged = tmp / "cache/next/Voxaro.app";
    makeBundle(running, c.running);
    makeBundle(staged, c.staged);
    const auto why = installBundle(staged, running, running, keys().publicBase64);
    ASSERT_NE(why, std::nullopt) << c.staged << " over " << c.running;
    EXPECT_NE(why->find("version"), std::string::npos) << *why;
    EXPECT_EQ(bundleVersion(readText(running / "share/voxaro/info.json")), c.running);
    EXPECT_TRUE(fs::exists(staged));
    const auto refusal = acceptBuild(staged, running, keys().publicBase64);
    ASSERT_NE(refusal, std::nullopt);
    EXPECT_EQ(refusal->reason, *why);
    EXPECT_EQ(refusal->kind, isPlainVersion(c.staged) ? BuildRefusal::Kind::notNewer : BuildRefusal::Kind::badVersion)
        << c.staged;
  }
  TempDir tmp;
  makeBundle(tmp / "old/Voxaro.app", "1.0");
  makeBundle(tmp / "new/Voxaro.app", "1.2");
  EXPECT_EQ(acceptBuild(tmp / "new/Voxaro.app", tmp / "old/Voxaro.app", keys().publicBase64), std::nullopt);
  EXPECT_EQ(acceptBuild(tmp / "new/Voxaro.app", tmp / "old/Voxaro.app", keys().publicBase64, "1.2"), std::nullopt);
  EXPECT_EQ(acceptBuild(tmp / "new/Voxaro.app", tmp / "old/Voxaro.app", keys().publicBase64, "1.3"),
            (BuildRefusal{BuildRefusal::Kind::badVersion, "the new build is version 1.2, not the 1.3 it was offered as"}));
  writeText(tmp / "new/Voxaro.app/bin/voxaro", "#!/bin/sh\necho something else\n");
  const auto notSigned = acceptBuild(tmp / "new/Voxaro.app", tmp / "old/Voxaro.app", keys().publicBase64);
  ASSERT_NE(notSigned, std::nullopt);
  EXPECT_EQ(notSigned->kind, BuildRefusal::Kind::notSigned);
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

TEST(StagedBuild, InstallsWhereScriptsInstallPutsTheProgram) {
  // A per-user program on Linux lives under ~/.local, not in ~/Applications.
  const std::string home = getenv("HOME") ? getenv("HOME") : "", cache = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
  setenv("HOME", "/home/ada", 1);
  setenv("XDG_CACHE_HOME", "/home/ada/.cache", 1);
  const auto paths = StagedPaths::forUser();
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  EXPECT_EQ(paths.staged, fs::path("/home/ada/.cache/murmelo/next/Voxaro.app"));
  EXPECT_EQ(paths.installation, fs::path("/home/ada/.local/lib/voxaro"));
  EXPECT_EQ(paths.target, fs::path("/home/ada/.local/lib/voxaro/Voxaro.app"));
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

TEST(StagedBuild, ACopyRewrittenBeforeTheSwapNeverLands) {
  // Another process of the same user may rewrite the checked copy before it
  // is moved into place; what ends up at the target must still be what was signed.
  struct Tamper {
    const char* name;
    std::function<void(const fs::path&)> rewrite;
  } tampers[] = {
      {"a program rewritten", [](const fs::path& c) { writeText(c / "bin/voxaro", "#!/bin/sh\necho something else\n"); }},
      {"a file added", [](const fs::path& c) { writeText(c / "lib/libextra.so", "x"); }},
  };
  for (const bool replacing : {true, false}) {
    for (const auto& t : tampers) {
      TempDir tmp;
      const fs::path apps = tmp / "Applications", target = apps / "Voxaro.app", staged = tmp / "cache/next/Voxaro.app";
      const fs::path running = replacing ? target : tmp / "build/Voxaro.app";
      makeBundle(running, "1.0");
      makeBundle(staged, "1.1");
      int calls = 0;
      const auto why = installBundle(staged, running, target, keys().publicBase64, {}, [&](const fs::path& copy) {
        ++calls;
        t.rewrite(copy);
      });
      const std::string name = std::string(t.name) + (replacing ? ", over the running build" : ", into an empty place");
      EXPECT_EQ(calls, 1) << name;
      ASSERT_NE(why, std::nullopt) << name;
      EXPECT_EQ(verifyBundle(running, keys().publicBase64), std::nullopt) << name;
      EXPECT_EQ(bundleVersion(readText(running / "share/voxaro/info.json")), "1.0") << name;
      EXPECT_EQ(fs::exists(target), replacing) << name;
      EXPECT_TRUE(fs::exists(staged)) << name;
      std::vector<std::string> left;
      for (auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, replacing ? std::vector<std::string>{"Voxaro.app"} : std::vector<std::string>{}) << name;
    }
  }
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

namespace {

// A feed text offering `version` at `url`, signed with `k`.
std::string feedText(const std::string& version, const std::string& url, const std::string& sha, unsigned long long size,
                     const Keys& k = keys()) {
  const std::string text = version + "\n" + url + "\n" + sha + "\n" + std::to_string(size);
  platform::json::Value v = {{"version", version}, {"url", url}, {"sha256", sha}, {"size", size},
                             {"signature", signManifest(text, k.privatePem)}};
  return platform::json::compact(v);
}

}  // namespace

TEST(Updater, FeedMustBeSignedAndPointAtHttps) {
  const std::string sha(64, 'a');
  auto ok = Updater::readFeed(feedText("1.1", "https://example.org/u.tar", sha, 10), keys().publicBase64);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "1.1");
  auto upper = Updater::readFeed(feedText("1.1", "https://example.org/u.tar", std::string(64, 'A'), 10),
                                 keys().publicBase64);
  ASSERT_TRUE(upper) << "an upper-case digest is a digest";
  EXPECT_EQ(upper->sha256, sha);

  const std::string notSigned = "The update feed is not validly signed.";
  const std::string notHttps = "The update feed names an archive that is not an HTTPS address.";
  const std::string notPlain = "The update feed names a version that is not a plain dotted number.";
  std::string tampered = feedText("1.1", "https://example.org/u.tar", sha, 10);
  tampered.replace(tampered.find("1.1"), 3, "9.9");
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {feedText("1.1", "https://example.org/u.tar", sha, 10, makeKeys()), notSigned},
      {tampered, notSigned},
      {"{}", notSigned},
      {"[not json", notSigned},
      {feedText("1.1", "http://example.org/u.tar", sha, 10), notHttps},
      {feedText("1.1", "http://127.0.0.1:8443@example.org/u.tar", sha, 10), notHttps},
      {feedText("1.1", "http://localhost:8443@example.org/u.tar", sha, 10), notHttps},
      {feedText("1.1", "https://", sha, 10), notHttps},
      {feedText("1.1", "ftp://example.org/u.tar", sha, 10), notHttps},
      {feedText("1.1", "example.org/u.tar", sha, 10), notHttps},
      {feedText("2.0/../../../x", "https://example.org/u.tar", sha, 10), notPlain},
      {feedText("1.1-beta", "https://example.org/u.tar", sha, 10), notPlain},
      {feedText("1..1", "https://example.org/u.tar", sha, 10), notPlain},
      {feedText("", "https://example.org/u.tar", sha, 10), notPlain},
      {feedText("1.1", "https://example.org/u.tar", "short", 10),
       "The update feed names a digest that is not a SHA-256 digest."},
  };
  for (const auto& c : cases) {
    std::string refusal;
    EXPECT_FALSE(Updater::readFeed(c.text, keys().publicBase64, &refusal)) << c.text;
    EXPECT_EQ(refusal, c.refusal) << c.text;
  }
}

TEST(Updater, AddressesAreReadAsLibcurlReadsThem) {
  for (const char* url : {"https://example.org/feed.json", "HTTPS://example.org/", "https://127.0.0.1:8443/f"})
    EXPECT_TRUE(httpsAddress(url)) << url;
  for (const char* url : {"http://127.0.0.1:8443@example.org/", "http://localhost/feed.json", "https//example.org/",
                          "file:///etc/passwd", "", "https://"})
    EXPECT_FALSE(httpsAddress(url)) << url;
}

namespace {

// An update on a real HTTPS server on loopback, whose certificate the
// controller is told to trust, and a running bundle to replace.
struct UpdateRig {
  TempDir tmp;
  testing_support::HubServer server{true};
  fs::path running = tmp / "Applications/Voxaro.app";
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue main{clock};
  testing_support::MemoryDefaults defaults;
  std::vector<std::string> events;
  std::optional<fs::path> installed;
  FetchLimits limits;

  UpdateRig() {
    makeBundle(running, "1.0");
    limits.caFile = server.caFile();
  }

  // Serves a tar of a bundle of `bundleVersion` and a feed that offers it as `feedVersion`.
  void publish(const std::string& feedVersion, const std::string& bundleVersion) {
    const fs::path release = tmp / ("release-" + bundleVersion);
    makeBundle(release / "Voxaro.app", bundleVersion);
    int status = -1;
    const fs::path tar = tmp / "update.tar";
    testing_support::run("tar -c -f '" + tar.string() + "' -C '" + release.string() + "' Voxaro.app", &status);
    ASSERT_EQ(status, 0);
    serve(feedVersion, readText(tar));
  }

  // Serves `archive` and a feed that offers it as `feedVersion`.
  void serve(const std::string& feedVersion, const std::string& archive) {
    unsigned char md[32];
    unsigned int mdLen = 0;
    EVP_Digest(archive.data(), archive.size(), md, &mdLen, EVP_sha256(), nullptr);
    std::string sha;
    for (unsigned i = 0; i < mdLen; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", md[i]);  // upper case, as some tools write them
      sha += b;
    }
    const std::string url = server.base() + "Voxaro.tar";
    server.route("/Voxaro.tar", {200, archive});
    server.route("/feed.json", {200, feedText(feedVersion, url, sha, archive.size())});
  }

  Updater::Hooks hooks() {
    Updater::Hooks h;
    h.onNothing = [this](const std::string& m) { events.push_back("nothing: " + m); };
    h.onError = [this](const std::string& m) { events.push_back("error: " + m); };
    h.onOffer = [this](const Updater::Offer& o, std::function<void(bool)> answer) {
      events.push_back("offer " + o.version);
      answer(true);
    };
    h.onInstalled = [this](const fs::path& b) { installed = b; };
    return h;
  }

  // A user-started check with `version` running, until it has ended.
  void check(const std::string& version, const std::string& feed = "") {
    Updater updater(true, UpdateConfig{feed.empty() ? server.base() + "feed.json" : feed, keys().publicBase64}, version,
                    defaults, main, curlFetch(limits), hooks(), running, tmp / "work");
    events.clear();
    updater.checkForUpdates();
    // Real transfers: wait for them, on the main queue's terms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !installed &&
           (events.empty() || (events.size() == 1 && events[0].rfind("offer", 0) == 0))) {
      main.runReady();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace

TEST(Updater, ChecksTheFeedDownloadsVerifiesAndInstalls) {
  UpdateRig r;
  r.publish("1.1", "1.1");
  r.check("1.0");
  EXPECT_EQ(r.events, std::vector<std::string>{"offer 1.1"});
  ASSERT_TRUE(r.installed);
  EXPECT_EQ(*r.installed, r.running);
  EXPECT_EQ(bundleVersion(readText(r.running / "share/voxaro/info.json")), "1.1");
  EXPECT_EQ(verifyBundle(r.running, keys().publicBase64), std::nullopt);

  // Already the newest: a user-started check says so.
  r.installed.reset();
  r.check("1.1");
  EXPECT_EQ(r.events, std::vector<std::string>{"nothing: Voxaro 1.1 is the newest version."});
}

TEST(Updater, TheUnpackedBuildMustBeTheVersionTheFeedNames) {
  UpdateRig r;
  // A validly signed bundle of an old build, offered under a newer number.
  r.publish("1.1", "0.9");
  r.check("1.0");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1], "error: The update was not installed: the new build is version 0.9, not the 1.1 it was offered as");
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(bundleVersion(readText(r.running / "share/voxaro/info.json")), "1.0");
}

namespace {

// Tar archives written block by block, so that one can declare far more
// bytes than it takes to make: a run of zeros costs nothing until it is
// compressed, and then one gzip member of a MiB of zeros is repeated (a gzip
// stream may hold any number of members).
class TarBomb {
 public:
  void folder(const std::string& name, unsigned mode = 0755) { header(name + "/", mode, 0, '5'); }
  void file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    header(name, mode, data.size(), '0');
    plain_ += data;
    plain_.append((512 - data.size() % 512) % 512, '\0');
  }
  // A link ('1' hard, '2' symbolic) or a device ('3'), without data.
  void special(const std::string& name, char type, const std::string& target = "") {
    header(name, 0644, 0, type);
    if (!target.empty()) std::memcpy(plain_.data() + plain_.size() - 512 + 157, target.data(), target.size());
    // The checksum covers the link name too.
    std::string& h = plain_;
    const size_t at = h.size() - 512;
    std::memset(h.data() + at + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = at; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
    std::snprintf(h.data() + at + 148, 8, "%06o", sum);
  }
  // A file of `mib` MiB of zeros.
  void zeros(const std::string& name, unsigned long long mib) {
    header(name, 0644, mib << 20, '0');
    flush();
    const std::string member = zeroMember();
    for (unsigned long long i = 0; i < mib; ++i) gz_ += member;
  }
  // The whole archive, gzip-compressed.
  std::string finish() {
    plain_.append(1024, '\0');
    flush();
    return gz_;
  }

 private:
  void header(const std::string& name, unsigned mode, unsigned long long size, char type) {
    std::string h(512, '\0');
    ASSERT_LT(name.size(), 100u);
    std::memcpy(h.data(), name.data(), name.size());
    std::snprintf(h.data() + 100, 8, "%07o", mode);
    std::snprintf(h.data() + 108, 8, "%07o", 1000u);
    std::snprintf(h.data() + 116, 8, "%07o", 1000u);
    // Base-256 for the size, as GNU tar writes sizes beyond 8 GiB.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    std::snprintf(h.data() + 136, 12, "%011o", 1700000000u);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    plain_ += h;
  }
  void flush() {
    if (!plain_.empty()) gz_ += gzip(plain_);
    plain_.clear();
  }
  static const std::string& zeroMember() {
    static const std::string member = gzip(std::string(1 << 20, '\0'));
    return member;
  }
  static std::string gzip(const std::string& bytes) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &out, nullptr,
                       [](archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
                         static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
                         return static_cast<la_ssize_t>(n);
                       },
                       nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_write_close(a);
    archive_write_free(a);
    archive_entry_free(e);
    return out;
  }
  std::string plain_, gz_;
};

// A signed bundle of version 1.1 as a gzip tar, its manifest first; `extra`
// adds what the manifest does not allow. `bomb` true: the library is 10 GiB of
// zeros instead of its signed 5000 bytes.
std::string bombArchive(const fs::path& release, bool bomb, const std::function<void(TarBomb&)>& extra = {}) {
  makeBundle(release / "Voxaro.app", "1.1");
  TarBomb t;
  t.folder("Voxaro.app");
  t.file("Voxaro.app/manifest", readText(release / "Voxaro.app/manifest"));
  t.file("Voxaro.app/manifest.sig", readText(release / "Voxaro.app/manifest.sig"));
  for (const char* f : {"bin", "lib", "share", "share/voxaro"}) t.folder(std::string("Voxaro.app/") + f);
  t.file("Voxaro.app/bin/voxaro", readText(release / "Voxaro.app/bin/voxaro"), 0755);
  t.file("Voxaro.app/share/voxaro/info.json", readText(release / "Voxaro.app/share/voxaro/info.json"));
  if (bomb)
    t.zeros("Voxaro.app/lib/libcadenzo.so", 10 << 10);
  else
    t.file("Voxaro.app/lib/libcadenzo.so", readText(release / "Voxaro.app/lib/libcadenzo.so"));
  if (extra) extra(t);
  return t.finish();
}

// Bytes and entries below `folder`.
std::pair<unsigned long long, size_t> footprint(const fs::path& folder) {
  unsigned long long bytes = 0;
  size_t entries = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++entries;
    if (it->is_regular_file()) bytes += it->file_size();
  }
  return {bytes, entries};
}

}  // namespace

TEST(Updater, ASignedArchiveThatUnpacksBeyondItsManifestIsRefusedAsItComes) {
  const std::string tooMuch = "the update unpacks to more than its signed manifest allows";
  struct Case {
    const char* name;
    bool bomb;
    std::function<void(TarBomb&)> extra;
    std::optional<std::string> refusal;
  } cases[] = {
      {"the signed bundle itself", false, {}, std::nullopt},
      {"a signed file of 10 GiB", true, {}, tooMuch},
      {"4 GiB in files the manifest does not list", false,
       [](TarBomb& t) {
         for (int i = 0; i < 4096; ++i) t.zeros("Voxaro.app/lib/junk-" + std::to_string(i), 1);
       },
       tooMuch},
      {"a hundred thousand empty files", false,
       [](TarBomb& t) {
         for (int i = 0; i < 100000; ++i) t.file("Voxaro.app/share/e" + std::to_string(i), "");
       },
       tooMuch},
      {"a symbolic link", false, [](TarBomb& t) { t.special("Voxaro.app/lib/evil", '2', "/etc/passwd"); },
       "the update holds a link: Voxaro.app/lib/evil"},
      {"a hard link", false, [](TarBomb& t) { t.special("Voxaro.app/lib/evil", '1', "Voxaro.app/bin/voxaro"); },
       "the update holds a link: Voxaro.app/lib/evil"},
      {"a device", false, [](TarBomb& t) { t.special("Voxaro.app/lib/tty", '3'); },
       "the update holds something that is not a plain file or folder: Voxaro.app/lib/tty"},
      {"a path up and out", false, [](TarBomb& t) { t.file("Voxaro.app/../outside", "x"); },
       "the update holds a path it must not: Voxaro.app/../outside"},
      {"a file beside the bundle", false, [](TarBomb& t) { t.file("outside", "x"); },
       "the update holds something outside its bundle: outside"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string archive = bombArchive(tmp / "release", c.bomb, c.extra);
    EXPECT_LT(archive.size(), 16u << 20) << c.name;
    fs::create_directories(tmp / "work");
    EXPECT_EQ(unpackBundle(archive, tmp / "work", keys().publicBase64), c.refusal) << c.name;
    const auto [bytes, entries] = footprint(tmp / "work");
    EXPECT_LT(bytes, 2u << 20) << c.name;
    EXPECT_LT(entries, 64u) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "outside")) << c.name;
    if (!c.refusal) {
      EXPECT_EQ(verifyBundle(tmp / "work/Voxaro.app", keys().publicBase64), std::nullopt) << c.name;
    }
  }
}

TEST(Updater, AnUpdateThatUnpacksBeyondItsManifestIsNotInstalled) {
  UpdateRig r;
  r.serve("1.1", bombArchive(r.tmp / "release", true));
  r.check("1.0");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1], "error: The update was not installed: the update unpacks to more than its signed manifest allows");
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(bundleVersion(readText(r.running / "share/voxaro/info.json")), "1.0");
  EXPECT_EQ(verifyBundle(r.running, keys().publicBase64), std::nullopt);
}

TEST(Updater, OnlyHttpsReachesTheNetworkForFeedAndArchive) {
  {  // a feed address that only looks local is never fetched
    UpdateRig r;
    r.publish("1.1", "1.1");
    testing_support::HubServer plain;
    plain.route("/feed.json", {200, "{}"});
    const std::string port = std::to_string(plain.port());
    for (const std::string& feed : {"http://127.0.0.1:" + port + "@127.0.0.1:" + port + "/feed.json",
                                    "http://localhost:" + port + "@127.0.0.1:" + port + "/feed.json",
                                    plain.base() + "feed.json"}) {
      r.check("1.0", feed);
      EXPECT_EQ(r.events, std::vector<std::string>{"error: The update feed is not an HTTPS address."}) << feed;
    }
    EXPECT_TRUE(plain.requests().empty());
  }
  {  // a validly signed feed that names a plain-HTTP archive says so, and nothing is fetched
    UpdateRig r;
    testing_support::HubServer plain;
    plain.route("/Voxaro.tar", {200, "whatever"});
    r.server.route("/feed.json", {200, feedText("1.1", plain.base() + "Voxaro.tar", std::string(64, 'a'), 8)});
    r.check("1.0");
    EXPECT_EQ(r.events, std::vector<std::string>{"error: The update feed names an archive that is not an HTTPS address."});
    EXPECT_TRUE(plain.requests().empty());
  }
  {  // a redirect of the archive to plain HTTP is not followed
    UpdateRig r;
    r.publish("1.1", "1.1");
    testing_support::HubServer plain;
    plain.route("/Voxaro.tar", {200, "whatever"});
    r.server.route("/Voxaro.tar", {302, "", {{"Location", plain.base() + "Voxaro.tar"}}});
    r.check("1.0");
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].rfind("error: The update was not installed: ", 0), 0u) << r.events[1];
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(r.installed);
  }
  {  // nor a feed redirected there
    UpdateRig r;
    testing_support::HubServer plain;
    plain.route("/feed.json", {200, "{}"});
    r.server.route("/feed.json", {302, "", {{"Location", plain.base() + "feed.json"}}});
    r.check("1.0");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].rfind("error: Can't check for updates: ", 0), 0u) << r.events[0];
    EXPECT_TRUE(plain.requests().empty());
  }
}

TEST(Updater, AStalledTransferEndsWithinItsLimits) {
  struct Case {
    const char* name;
    long lowSpeedSeconds, timeoutSeconds;
  } cases[] = {{"too slow", 1, 60}, {"too long", 60, 1}};
  for (const auto& c : cases) {
    testing_support::HubServer server(true);
    testing_support::HubServer::Reply stall{200, std::string(100000, 'x')};
    stall.stallAfter = 10;
    server.route("/feed.json", stall);
    FetchLimits limits;
    limits.caFile = server.caFile();
    limits.lowSpeedSeconds = c.lowSpeedSeconds;
    limits.timeoutSeconds = c.timeoutSeconds;
    auto result = std::make_shared<std::promise<std::string>>();
    auto future = result->get_future();
    const auto started = std::chrono::steady_clock::now();
    curlFetch(limits)(server.base() + "feed.json", 1 << 20,
                      [result](std::string error, std::string) { result->set_value(error); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    EXPECT_FALSE(future.get().empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
  }
}
