#pragma once

// Signed bundles, the staged-build installer and the software-update
// controller. A bundle (the Voxaro.app folder) carries "manifest": a line
// "folder <mode> <path>" for every folder and "<sha256> <size> <mode> <path>"
// for every file, the mode as four octal digits (set-user and set-group bits
// are never signed nor accepted), and "manifest.sig": the Ed25519 signature
// of the manifest in base64. The public key that a running build trusts
// sits in its info.json ("UpdatePublicKey", raw 32 bytes in base64), next to
// the feed address ("UpdateFeed").

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Defaults.h"
#include "Platform/MainQueue.h"
#include "Values.h"

namespace murmelo {

namespace fs = std::filesystem;

// ---- signed bundles --------------------------------------------------------------

// The manifest of a bundle folder as it is on disk (sorted by path). Throws
// std::runtime_error for what cannot go into one (links, special files,
// set-user or set-group bits).
std::string bundleManifest(const fs::path& bundle);

// A new Ed25519 private key as PEM, and the base64 public key of one (throws
// std::runtime_error when it does not read).
std::string makeSigningKey();
std::string publicKeyOf(const std::string& privateKeyPem);

// Signs manifest text with a PEM Ed25519 private key; the base64 signature.
std::string signManifest(const std::string& manifest, const std::string& privateKeyPem);

// Checks a bundle against a base64 public key: the signature, then every file
// and folder listed and nothing else present. Nothing when it holds, else the
// reason; never throws, whatever the manifest holds.
std::optional<std::string> verifyBundle(const fs::path& bundle, const std::string& publicKeyBase64);

// Unpacks an update archive (tar, plain or compressed) that holds one
// "Voxaro.app" folder into `folder`, writing no more than the bundle's signed
// manifest allows: the manifest's signature is checked before anything is
// written, and the unpacking stops at its files' total size (plus a small
// margin) and its number of entries. Only plain files and folders inside the
// bundle are written; links, devices and paths outside it are refused.
// Nothing when unpacked (the bundle still wants verifyBundle), else the
// reason; what was written stays for the caller to remove. Never throws.
std::optional<std::string> unpackBundle(const std::string& archive, const fs::path& folder,
                                        const std::string& publicKeyBase64);

// Verifies a detached base64 Ed25519 signature of `message`.
bool verifySignature(const std::string& message, const std::string& signatureBase64, const std::string& publicKeyBase64);

// "UpdateFeed" and "UpdatePublicKey" of an info.json text, when both are non-empty texts.
struct UpdateConfig {
  std::string feed;
  std::string publicKey;
};
std::optional<UpdateConfig> updateConfig(const std::string& infoJson);
// "UpdatePublicKey" of an info.json text, or "" (staged builds need only the key).
std::string updatePublicKey(const std::string& infoJson);
// "CFBundleShortVersionString", or "".
std::string bundleVersion(const std::string& infoJson);
// Digits and single dots, such as "1.10.2": a version that is safe as a folder name.
bool isPlainVersion(const std::string& version);
// A SHA-256 digest written as 64 hex digits in either case, in lower case.
std::optional<std::string> readSha256(const std::string& text);
// Whether libcurl reads `url` as an HTTPS address with a host.
bool httpsAddress(const std::string& url);
// Numeric dotted versions compared part by part ("1.10" is newer than "1.9").
int compareVersions(const std::string& a, const std::string& b);

// ---- the staged-build installer -----------------------------------------------------

struct StagedPaths {
  fs::path staged;        // $XDG_CACHE_HOME/murmelo/next/Voxaro.app
  fs::path installation;  // ~/.local/lib/voxaro, where scripts/install puts the program
  fs::path target;        // installation / "Voxaro.app"
  static StagedPaths forUser();
};

// What one attempt looks at, gathered so the order of the tests can be checked.
struct StagedFacts {
  bool his = false;               // "listen" on, or a Studio saved
  bool stagedExists = false;
  bool idle = false;              // the phase is idle
  double sincePhaseChange = 0;    // seconds
  bool settingsVisible = false;
  bool setupVisible = false;
  fs::path runningBundle;
  fs::path installation;
};

enum class StagedVerdict { notHis, noStagedBuild, notIdle, tooSoon, windowShown, notInstalledThere, go };
StagedVerdict stagedVerdict(const StagedFacts& facts);

// Why a build may not replace the running one, and what kind of refusal it is.
struct BuildRefusal {
  enum class Kind {
    notSigned,   // not validly signed with the running build's key (or no key to check it with)
    badVersion,  // signed, but its version is no plain dotted number, or not the one it was offered as
    notNewer,    // signed, but not newer than the running build
  };
  Kind kind = Kind::notSigned;
  std::string reason;
  bool operator==(const BuildRefusal&) const = default;
};

// Whether `bundle` may replace `running`: validly signed with the key, of a
// plain version newer than the running bundle's, and, when `version` is
// given, exactly that version. Nothing when it may, else the refusal.
std::optional<BuildRefusal> acceptBuild(const fs::path& bundle, const fs::path& running, const std::string& publicKeyBase64,
                                       const std::string& version = {});

// Replaces `running` by a verified copy of `staged` at `target`: copy into a
// temporary sibling, check the copy, swap it in, check it again at `target`
// (undoing the swap when that fails), remove the staged build.
// The key is the running build's; both the staged build and the copy must
// pass acceptBuild. Nothing when installed, else the reason; a failure
// leaves the running build as it was.
// `beforeSwap`, when given, is called with the checked copy just before it
// is moved into place: where another process of the same user could rewrite it.
std::optional<std::string> installBundle(const fs::path& staged, const fs::path& running, const fs::path& target,
                                         const std::string& publicKeyBase64, const std::string& version = {},
                                         const std::function<void(const fs::path& copy)>& beforeSwap = {});

// Starts `<bundle>/bin/voxaro` as a process of its own. False when it cannot start.
bool relaunch(const fs::path& bundle);

// ---- the update controller ------------------------------------------------------------

// Our own update controller: a signed feed, the same bundle verifier, and the
// same swap as staged builds.
//
// The feed is a JSON object {"version", "url", "sha256", "size", "signature"};
// the signature covers "version\nurl\nsha256\nsize". The update itself is a
// tar archive, plain or compressed with gzip, bzip2, xz or zstd, holding one
// "Voxaro.app" folder.
class Updater {
 public:
  struct Offer {
    std::string version;
    std::string url;
    std::string sha256;
    unsigned long long size = 0;
  };
  // Fetches a URL into a file or into memory (the controller's network side;
  // tests hand in a local server's). Completion on any thread: error text or "".
  using Fetch = std::function<void(const std::string& url, size_t limit, std::function<void(std::string error, std::string body)>)>;

  struct Hooks {
    // Asked on the main thread when a user-started check finds nothing, fails, or finds an update.
    std::function<void(const std::string& message)> onNothing;
    std::function<void(const Offer&, std::function<void(bool install)>)> onOffer;
    std::function<void(const std::string& message)> onError;
    // Called after a successful installation; the shell relaunches and quits.
    std::function<void(const fs::path& bundle)> onInstalled;
  };

  // `enabled` false, or no complete configuration: no controller, nothing available.
  Updater(bool enabled, const std::optional<UpdateConfig>& config, std::string currentVersion,
          platform::Defaults& defaults, platform::MainQueue& main, Fetch fetch, Hooks hooks, fs::path runningBundle,
          fs::path workFolder);
  ~Updater();

  bool available() const { return available_; }
  bool automaticallyChecks() const { return automaticallyChecks_; }
  void setAutomaticallyChecks(bool on);
  // A check the user started: every outcome is reported through the hooks.
  void checkForUpdates();
  // A scheduled check: only an offer is reported.
  void checkInBackground();

  // Change notices, sent before a published field changes.
  void subscribe(std::function<void(const char* field)> notice) { notice_ = std::move(notice); }

  // Reads and checks a feed text: nothing when it is not a validly signed
  // offer of a plain version, an HTTPS archive and a SHA-256 digest; then
  // `refusal` gets the message that says which. Never throws.
  static std::optional<Offer> readFeed(const std::string& text, const std::string& publicKeyBase64,
                                       std::string* refusal = nullptr);

  static constexpr const char* automaticKey = "automaticallyChecksForUpdates";
  static constexpr double checkInterval = 24 * 3600;

 private:
  void check(bool userStarted);
  void install(const Offer& offer);
  void schedule();

  bool available_ = false;
  bool automaticallyChecks_ = true;
  std::optional<UpdateConfig> config_;
  std::string version_;
  platform::Defaults& defaults_;
  platform::MainQueue& main_;
  Fetch fetch_;
  Hooks hooks_;
  fs::path running_;
  fs::path work_;
  std::function<void(const char*)> notice_;
  bool busy_ = false;
  platform::Lifetime lifetime_;
};

// How long a transfer may take and whom it trusts.
struct FetchLimits {
  long lowSpeedBytes = 1024;    // fail below this many bytes a second …
  long lowSpeedSeconds = 30;    // … for this long
  long timeoutSeconds = 1800;   // the whole transfer, archive included
  std::string caFile;           // certificates to trust instead of the system's (tests)
};

// The network side of the controller on libcurl: HTTPS only, for the request
// and its redirects; bounded size and time. Runs on a thread of its own.
Updater::Fetch curlFetch(FetchLimits limits = {});

}  // namespace murmelo
