#pragma once

// The client of this computer's Studio: another computer running this program
// with its remote-dictation server on, which transcribes and stores every take
// of this one. Also the facts that decide this computer's role for the run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Json.h"
#include "Store.h"
#include "Values.h"

namespace platform {
class Defaults;
}

namespace murmelo {

class Studio {
 public:
  using Hello = StudioHello;
  using Said = StudioSaid;
  using Words = StudioWords;
  using Listing = StudioListing;

  // A request that did not bring a usable answer. `code` is libcurl's error
  // code for a transport failure, or kBadServerResponse.
  struct Error {
    long code = 0;
    std::string description;  // for the user
  };
  static constexpr long kBadServerResponse = -1011;
  using Dictated = std::variant<Said, Error>;

  // `url` is the Studio's base URL ("http://studio:7390"); `mac` overrides
  // this computer's name as the Studio is told it (tests).
  explicit Studio(std::string url, std::optional<std::string> mac = std::nullopt);

  const std::string& url() const { return url_; }
  // The base URL with one path component appended: "hello", "vocabulary", "history", "dictate".
  std::string route(std::string_view name) const;

  // Each returns at once; the completion runs once, on the client's network
  // thread, never on the main thread.
  void hello(std::function<void(std::optional<Hello>)> done) const;
  void words(std::function<void(std::optional<Words>)> done) const;
  void history(const std::string& query, std::optional<Date> since,
               std::function<void(std::optional<Listing>)> done) const;
  void save(const Vocabulary& vocabulary) const;  // no answer is waited for
  void dictate(const std::vector<float>& samples, const std::string& app, bool test,
               std::function<void(Dictated)> done) const;

  // The URL GET /history asks for.
  std::string historyUrl(const std::string& query, std::optional<Date> since) const;
  // The "X-App" header's value: the label, " · " and this computer's name
  // (the name alone for an empty label), characters outside letters, digits,
  // space and "-_.()" percent-encoded as UTF-8.
  std::string appHeader(const std::string& app) const;

  // ---- this run's role ----------------------------------------------------------
  // The Studio named by the "reader" default, read once per run.
  static const std::optional<Studio>& saved();
  // The "listen" default, read once per run (absent: false).
  static bool serving();
  // This computer serves other devices or dictates to a Studio.
  static bool his();
  // This computer's name: the host name, else "Mac"; read once per run.
  static const std::string& mac();

  // The rules behind saved() and serving(), over any defaults.
  static std::optional<Studio> fromDefaults(const platform::Defaults& defaults);
  static bool servingFrom(const platform::Defaults& defaults);
  // What start-up says in the event log about this computer's role: a
  // "reader" setting that is not a base URL the client accepts (so this
  // computer quietly dictates on its own), and the takes waiting in `unsent`.
  static std::vector<EventFields> startNotes(const platform::Defaults& defaults, const std::filesystem::path& unsent);
  // A base URL the client accepts: http or https with a host, no query or fragment.
  static bool acceptableBase(std::string_view url);
  // The host name as the system gives it now, else "Mac".
  static std::string currentHostName();

  // ---- the take as WAV --------------------------------------------------------------
  // 44-byte header, 16-bit PCM, 16 000 per second, mono.
  static std::string wav(const std::vector<float>& samples);
  // Writes the take into `folder` (default: "unsent" in the data home), named
  // by the time of saving; a second take in the same second gets a suffix.
  // The file's path, or nothing when it could not be written (the reason in
  // `why`, when given); a failed write leaves no file behind.
  static std::optional<std::filesystem::path> keep(const std::vector<float>& samples, std::string* why = nullptr);
  static std::optional<std::filesystem::path> keep(const std::vector<float>& samples,
                                                   const std::filesystem::path& folder, Date now,
                                                   std::string* why = nullptr);
  // Removes a kept take once the Studio has it.
  static void forget(const std::filesystem::path& kept);
  // The takes waiting in `folder` (default: "unsent" in the data home).
  static size_t unsent(const std::filesystem::path& folder);
  static size_t unsent();

  // ---- JSON forms of the payloads (server and client share them) ----------------------
  static std::optional<Hello> decodeHello(std::string_view body);
  static std::optional<Said> decodeSaid(std::string_view body);
  static std::optional<Words> decodeWords(std::string_view body);
  static std::optional<Listing> decodeListing(std::string_view body);
  static platform::json::Value json(const Words& words);  // "projects" only when present
  static platform::json::Value json(const Listing& listing);
  static platform::json::Value json(const Dictation& dictation);  // "at" in seconds since 1970
  static std::optional<Dictation> dictation(const platform::json::Value& value);

 private:
  std::string url_;
  std::string mac_;
};

// Seconds since 1970 and back.
double unixSeconds(Date date);
std::optional<Date> fromUnixSeconds(double seconds);

}  // namespace murmelo
