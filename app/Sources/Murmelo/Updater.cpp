/*
 * Finds, downloads and installs a signed newer build of the app. A check fetches a small JSON
 * feed, verifies its signature and fields, compares versions and passes an offer to a hook; a yes
 * leads to install, which matches the archive against the signed size and digest before unpacking
 * and swapping bundles. Downloads run on a detached thread, and results return through the main
 * queue, where a lifetime token is tested before any member is touched. The busy_ flag, shared by
 * check and install, lets one of them run at a time.
 */
#include "Updater.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <thread>

#include "Platform/Files.h"
#include "Platform/Json.h"

namespace murmelo {

namespace {

// Two lowercase hex digits per byte, high half first: 0x3f gives 3 and 15, so "3f". install
// compares this text directly with the digest in the offer, so the letter case matters.
std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The address as libcurl itself reads it, when it is an HTTPS one with a
// host; the same handle then makes the request, so what was checked is what
// is fetched.
struct ParsedUrl {
  CURLU* handle = nullptr;
  ParsedUrl() = default;
  // The destructor frees the handle, so a copy would free it twice.
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl() {
    if (handle) curl_url_cleanup(handle);
  }
};

// Flags of 0 make libcurl refuse an address without a scheme instead of guessing one. On failure
// the handle may already be set; the ParsedUrl still owns and frees it.
bool parseHttps(const std::string& url, ParsedUrl& out) {
  out.handle = curl_url();
  if (!out.handle || curl_url_set(out.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(out.handle, which, &text, 0) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  return part(CURLUPART_SCHEME) == "https" && !part(CURLUPART_HOST).empty();
}

}  // namespace

Updater::Updater(bool enabled, const std::optional<UpdateConfig>& config, std::string currentVersion,
                 platform::Defaults& defaults, platform::MainQueue& main, Fetch fetch, Hooks hooks,
                 fs::path runningBundle, fs::path workFolder)
    : version_(std::move(currentVersion)),
      defaults_(defaults),
      main_(main),
      fetch_(std::move(fetch)),
      hooks_(std::move(hooks)),
      running_(std::move(runningBundle)),
      work_(std::move(workFolder)) {
  // Leaving here keeps config_ empty, which turns both check entry points into no-ops and starts
  // no timer.
  if (!enabled || !config || config->feed.empty() || config->publicKey.empty()) return;
  config_ = config;
  available_ = true;
  automaticallyChecks_ = defaults_.boolean(automaticKey).value_or(true);
  defaults_.setBool(automaticKey, automaticallyChecks_);
  schedule();
}

Updater::~Updater() = default;

void Updater::setAutomaticallyChecks(bool on) {
  if (notice_) notice_("automaticallyChecks");
  automaticallyChecks_ = on;
  if (config_) defaults_.setBool(automaticKey, on);
}

// Two chained delays add up to one checkInterval. With an interval of C, checks fall at 600, C +
// 600, 2C + 600 and so on. The chain keeps running while automatic checks are off, because
// checkInBackground reads the setting each time, so switching them on needs no new timer.
void Updater::schedule() {
  std::weak_ptr<void> alive = lifetime_.token();
  // The first scheduled check waits a little, so start-up stays quick.
  main_.after(600, [this, alive] {
    if (alive.expired()) return;
    checkInBackground();
    main_.after(checkInterval - 600, [this, alive] {
      if (alive.expired()) return;
      schedule();
    });
  });
}

void Updater::checkForUpdates() {
  if (!config_) return;
  check(true);
}

void Updater::checkInBackground() {
  if (!config_ || !automaticallyChecks_) return;
  check(false);
}

bool httpsAddress(const std::string& url) {
  ParsedUrl parsed;
  return parseHttps(url, parsed);
}

std::optional<Updater::Offer> Updater::readFeed(const std::string& text, const std::string& publicKeyBase64,
                                                std::string* refusal) {
  const auto refuse = [refusal](const char* why) -> std::optional<Offer> {
    if (refusal) *refusal = why;
    return std::nullopt;
  };
  bool ok = false;
  auto feed = platform::json::parse(text, &ok);
  if (!ok || !feed.is_object()) return refuse("The update feed is not validly signed.");
  const auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = feed.find(key);
    if (it == feed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = str("version"), url = str("url"), sha = str("sha256"), signature = str("signature");
  auto size = feed.find("size");
  if (!version || !url || !sha || !signature || size == feed.end() || !size->is_number_unsigned())
    return refuse("The update feed is not validly signed.");
  Offer offer{*version, *url, *sha, size->get<unsigned long long>()};
  // The signature covers exactly these four values in this order, split by newlines, with the size
  // in plain decimal. Changing the order, separator or number format makes existing feeds fail.
  const std::string signedText = offer.version + "\n" + offer.url + "\n" + offer.sha256 + "\n" + std::to_string(offer.size);
  if (!verifySignature(signedText, *signature, publicKeyBase64)) return refuse("The update feed is not validly signed.");
  // Signed, and still not taken on trust: the version becomes a folder name,
  // the address is fetched.
  if (!isPlainVersion(offer.version)) return refuse("The update feed names a version that is not a plain dotted number.");
  if (!httpsAddress(offer.url)) return refuse("The update feed names an archive that is not an HTTPS address.");
  auto digest = readSha256(offer.sha256);
  if (!digest) return refuse("The update feed names a digest that is not a SHA-256 digest.");
  // Replaced only after the signature check, which needs the digest text as it was sent.
  offer.sha256 = *digest;
  return offer;
}

// Background checks keep errors and "nothing newer" to themselves; an offer is shown whoever
// started the check.
void Updater::check(bool userStarted) {
  if (busy_) return;
  busy_ = true;
  std::weak_ptr<void> alive = lifetime_.token();
  const auto report = [this, alive, userStarted](std::function<void()> step) {
    main_.post([this, alive, userStarted, step = std::move(step)] {
      if (alive.expired()) return;
      // Cleared before the step runs: onOffer may answer yes at once, and install would return
      // without doing anything if busy_ were still set.
      busy_ = false;
      step();
      (void)userStarted;
    });
  };
  if (!httpsAddress(config_->feed)) {
    report([this, userStarted] {
      if (userStarted && hooks_.onError) hooks_.onError("The update feed is not an HTTPS address.");
    });
    return;
  }
  const std::string key = config_->publicKey;
  // The feed may be at most 1,048,576 bytes. The key is a copy, so the worker thread does not read
  // config_.
  fetch_(config_->feed, 1u << 20, [this, report, key, userStarted](std::string error, std::string body) {
    if (!error.empty()) {
      report([this, error, userStarted] {
        if (userStarted && hooks_.onError) hooks_.onError("Can't check for updates: " + error);
      });
      return;
    }
    std::string refusal;
    auto offer = readFeed(body, key, &refusal);
    report([this, offer, refusal, userStarted] {
      if (!offer) {
        if (userStarted && hooks_.onError) hooks_.onError(refusal);
        return;
      }
      // An equal or older version counts as nothing new, so a validly signed old feed does not
      // lead to a downgrade.
      if (compareVersions(offer->version, version_) <= 0) {
        if (userStarted && hooks_.onNothing) hooks_.onNothing("Voxaro " + version_ + " is the newest version.");
        return;
      }
      if (!hooks_.onOffer) return;
      // The answer may come long after this step has ended, so the token is tested again when it
      // arrives.
      std::weak_ptr<void> alive = lifetime_.token();
      Offer o = *offer;
      hooks_.onOffer(o, [this, alive, o](bool yes) {
        if (yes && !alive.expired()) install(o);
      });
    });
  });
}

void Updater::install(const Offer& offer) {
  if (busy_) return;
  busy_ = true;
  std::weak_ptr<void> alive = lifetime_.token();
  const std::string key = config_->publicKey;
  const fs::path work = work_, running = running_;
  // One byte of slack lets a slightly long body reach the size comparison below; anything longer
  // is cut off by the fetch. For a size of 1000, a body of 1001 bytes arrives and is refused
  // there.
  fetch_(offer.url, offer.size + 1, [this, alive, offer, key, work, running](std::string error, std::string body) {
    // Off the main thread: check, unpack, verify and swap.
    std::string failure = error;
    // Sits beside the running bundle but has a fixed name, so it differs from running if the user
    // renamed the app.
    fs::path target = running.parent_path() / "Voxaro.app";
    if (failure.empty() && (body.size() != offer.size || sha256Hex(body) != offer.sha256))
      failure = "the download does not match the signed feed";
    fs::path folder;
    if (failure.empty()) {
      folder = work / ("murmelo-update-" + offer.version);
      std::error_code ec;
      // Clears leftovers of an earlier attempt at the same version, so old files can't mix with
      // the new ones.
      fs::remove_all(folder, ec);
      if (!platform::makeDirectories(folder)) failure = "can't create " + folder.string();
    }
    if (failure.empty()) {
      if (auto why = unpackBundle(body, folder, key)) failure = *why;
    }
    if (failure.empty()) {
      // The unpacked build must be the very version the signed feed named.
      if (auto why = installBundle(folder / "Voxaro.app", running, target, key, offer.version)) failure = *why;
    }
    // Runs after success and failure alike. The path is still empty when the download itself
    // failed, and then there is nothing to remove.
    if (!folder.empty()) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    main_.post([this, alive, failure, target] {
      if (alive.expired()) return;
      busy_ = false;
      if (!failure.empty()) {
        if (hooks_.onError) hooks_.onError("The update was not installed: " + failure);
        return;
      }
      if (hooks_.onInstalled) hooks_.onInstalled(target);
    });
  });
}

// The returned function comes back at once; done is called once, on the worker thread, with either
// an error or a body.
Updater::Fetch curlFetch(FetchLimits limits) {
  return [limits](const std::string& url, size_t limit, std::function<void(std::string, std::string)> done) {
    std::thread([url, limit, limits, done = std::move(done)] {
      ParsedUrl parsed;
      if (!parseHttps(url, parsed)) {
        done("the address is not an HTTPS address", {});
        return;
      }
      CURL* curl = curl_easy_init();
      if (!curl) {
        done("can't start a transfer", {});
        return;
      }
      std::string body;
      bool tooBig = false;
      struct Sink {
        std::string* body;
        size_t limit;
        bool* tooBig;
      } sink{&body, limit, &tooBig};
      // The plus sign turns the lambda into a plain function pointer, which the variadic
      // curl_easy_setopt needs.
      auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        // A body of exactly the limit passes. With a limit of 100, 60 bytes held and 50 arriving,
        // 110 is too many: nothing is added, and returning 0 makes libcurl abort the transfer.
        if (s->body->size() + size * n > s->limit) {
          *s->tooBig = true;
          return 0;
        }
        s->body->append(data, size * n);
        return size * n;
      };
      char errors[CURL_ERROR_SIZE] = {0};
      // libcurl uses this handle without copying it, so parsed has to outlive the transfer.
      curl_easy_setopt(curl, CURLOPT_CURLU, parsed.handle);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
      // libcurl itself speaks nothing but HTTPS, for the request and every redirect.
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
      // Gives up when the speed stays below lowSpeedBytes per second for lowSpeedSeconds, which
      // catches a stalled transfer before the overall timeout does.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.timeoutSeconds);
      // Keeps libcurl from using signals for timeouts, which is unsuitable on a thread of a larger
      // process.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_USERAGENT, "Voxaro");
      if (!limits.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.caFile.c_str());
      CURLcode rc = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(curl);
      std::string error;
      // Size comes first, since the aborted write also sets rc and would give a vaguer message.
      // The status needs its own test because a 404 still ends in CURLE_OK.
      if (tooBig) error = "the answer is larger than expected";
      else if (rc != CURLE_OK) error = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc));
      else if (status != 200) error = "the server answered " + std::to_string(status);
      done(error, error.empty() ? std::move(body) : std::string());
    }).detach();
  };
}

}  // namespace murmelo
