#pragma once

// The remote-dictation server: a phone or another computer reaches this one
// over plain HTTP/1.1 on TCP port 7390 (loopback and the Tailscale address),
// sends recordings, vocabulary and history, and gets JSON back. One request
// per connection; all network work runs on one thread ("murmelo.listener").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.h"
#include "Store.h"
#include "Values.h"

struct sockaddr;

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

namespace murmelo {

// ---- requests -----------------------------------------------------------------

// One parsed HTTP request.
struct Request {
  std::string method;                          // exactly as sent
  std::string path;                            // percent-decoded
  std::map<std::string, std::string> query;    // names and values percent-decoded; the last value wins
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed; the last value wins
  std::string body;                            // exactly "content-length" bytes

  struct Parsed;
  // Looks at everything received so far on a connection. Pure: the answer
  // depends only on the bytes, never on how they were split into reads.
  static Parsed parse(std::string_view bytes);

  bool operator==(const Request&) const = default;
};

struct Request::Parsed {
  enum Kind { some, more, bad } kind = more;
  Request request;  // `some` only
  // `more` once the head is whole: the body length it announces.
  std::optional<size_t> announced;
};

// Limits in bytes.
inline constexpr size_t kHeadLimit = 16384;                         // a head without its terminator
inline constexpr long long kBodyLimit = 41943040;                   // announced body length (40 MiB)
inline constexpr size_t kBufferLimit = 41959424;                    // whole buffer (40 MiB + 16 KiB)
inline constexpr size_t kReadSize = 1048576;                        // one receive

// Percent-decodes UTF-8 escapes. Nothing when an escape is malformed or the
// result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// ---- the host ---------------------------------------------------------------------

// What the server needs of the application model. Every member is called on
// the main queue. `transcribe` is the model's one transcription entry: its
// completion may run on any thread (the speech engine's queue).
struct ListenerHost {
  std::function<std::string()> model;                // identifier of the chosen speech model
  std::function<bool()> ready;                       // the engine state is ready
  std::function<Vocabulary()> vocabulary;            // the user's words and replacements
  std::function<std::vector<std::string>()> projects;  // project names, in the model's order
  // Replaces the vocabulary and writes its file: an error text, empty when stored.
  std::function<std::string(const Vocabulary&)> replaceVocabulary;
  std::function<void()> refreshHistory;
  std::function<void(std::vector<float> samples, std::string app, bool test, std::function<void(Result)> done)>
      transcribe;
  // The model's store, reached from the main queue; it reads and writes on
  // its own queue and answers there.
  History* history = nullptr;
};

// Decodes an audio file to mono float samples at 16 000 per second, giving up
// once more than `maxSamples` would come out. Runs on a decoding thread of
// the server, never on the one that serves connections.
struct Decoded {
  std::vector<float> samples;
  std::string error;  // empty on success
};
using AudioDecoder = std::function<Decoded(const std::filesystem::path& file, size_t maxSamples)>;

// POST /history takes at most this many entries, in a body of at most this
// many bytes; both are judged before the body is parsed. An entry's text and
// device name together hold at most kMaxAwayEntryBytes (hours of speech).
inline constexpr size_t kMaxAwayEntries = 10000;
inline constexpr size_t kMaxAwayBytes = 16u << 20;
inline constexpr size_t kMaxAwayEntryBytes = 1u << 20;

// One row of the phone's POST /history: a dictation made while away.
struct Away {
  Date at;
  std::string text;
  double talk = 0;
  double wait = 0;
  std::string device;
};

// ---- the server --------------------------------------------------------------------

class Listener {
 public:
  using Log = std::function<void(const EventFields&)>;

  struct Options {
    uint16_t port = 7390;  // 0 picks a free port for each listener (tests)
    std::string loopback = "127.0.0.1";
    // This computer's Tailscale IPv4 address, asked at every attempt to bind it (empty: the interface list).
    std::function<std::optional<std::string>()> tailscaleAddress;
    AudioDecoder decode;  // empty: fileDecoder()
    // Where uploaded recordings pass through; empty: "murmelo-iphone" in the private temporary folder.
    std::filesystem::path uploads;
    // This computer's name as replies give it; empty: the host name, else "Mac".
    std::function<std::string()> mac;
    platform::Clock* clock = nullptr;     // empty: the process clock
    platform::MainQueue* main = nullptr;  // empty: the process main queue
    double retry = 30;                    // seconds between attempts to bind the Tailscale address
    double idleTimeout = 60;              // seconds a connection may stay silent while it owes us bytes
    double headTimeout = 10;              // seconds from connecting until the request head is complete
    // The whole request is due within `bodyTimeout` seconds of connecting
    // plus the time its announced body length takes at `minBodyRate` bytes
    // a second, however steadily it trickles.
    double bodyTimeout = 60;
    double minBodyRate = 8192;
    // At the cap, a new connection takes the slot of one that is closing,
    // else of the one that has waited longest for its request (less the time
    // its bytes so far earn at `minBodyRate`), once it has been connected for
    // `evictAfter` seconds; otherwise the newcomer waits in the listen
    // backlog until a slot frees. One being answered keeps its slot.
    size_t maxConnections = 16;
    double evictAfter = 2;
    // Uploaded recordings decoded at once, off the server's thread; the
    // rest wait their turn.
    size_t decoders = 1;
    double maxRecording = 2 * 3600;  // seconds of decoded audio accepted by POST /dictate
  };

  Listener(ListenerHost host, Log log, Options options);
  Listener(ListenerHost host, Log log);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Returns at once; the listeners come up on the server's thread. Calling it
  // again does nothing.
  void start();

  // The port a listener for `host` is bound to, once it is (tests bind port 0).
  std::optional<uint16_t> boundPort(const std::string& host) const;
  // Makes the server's thread look at its timers again (tests move a manual clock).
  void wake();
  // Runs `task` on the server's thread after everything queued before it.
  void async(std::function<void()> task);
  // Open connections, as the server's thread last saw them.
  size_t connections() const;
  // Request bytes the server has taken in so far, all connections together
  // (tests wait on it before they move a manual clock).
  uint64_t received() const;

  // The shared audio-file decoder (FFmpeg): WAV, M4A/AAC, MP3, FLAC and more.
  static AudioDecoder fileDecoder();

  // This computer's Tailscale IPv4 address in dotted decimal, from the
  // interface list; nothing when there is none.
  static std::optional<std::string> tailscaleAddress();
  struct InterfaceAddress {
    std::string name;
    int family = 0;        // AF_INET, AF_INET6, … (0: no address)
    uint32_t ipv4 = 0;     // host byte order, AF_INET only
  };
  static std::optional<std::string> tailscaleAddress(const std::vector<InterfaceAddress>& list);

  // Whether a peer may connect: exactly 127.0.0.1, 100.64.0.0/10 or fd7a:115c:a1e0::/48.
  static bool isTailscale(const sockaddr* peer);
  // "address:port" ("[address]:port" for IPv6).
  static std::string endpointText(const sockaddr* peer);

  // The bytes of one reply: status line, three headers, the body.
  static std::string message(int status, std::string_view body);
  // The body of a reply built from a dictionary: compact JSON, keys sorted; "{}" when it cannot be written.
  static std::string replyBody(const platform::json::Value& dictionary);

  // POST /dictate's device label: the "x-device" header (percent-decoded),
  // "iPhone · " in front unless it starts with "iPhone"; a non-empty "x-app" replaces it.
  static std::string deviceLabel(const Request& request);
  // POST /history's body; nothing when any entry is malformed. A duration
  // that is not a number of seconds in 0…86 400 reads as 0; an entry whose
  // date the store cannot hold (none such day, or past what it can write) is
  // left out and counted in `dropped`. A body past kMaxAwayBytes,
  // kMaxAwayEntries or kMaxAwayEntryBytes is nothing too, with the reason in `tooLarge`.
  static std::optional<std::vector<Away>> decodeAway(std::string_view body, size_t* dropped = nullptr,
                                                     std::string* tooLarge = nullptr);
  // An ISO 8601 internet date-time without fractions ("2024-06-10T12:34:56Z",
  // "…+02:00") that the store can hold.
  static std::optional<Date> awayDate(std::string_view text);
  // GET /history's "since": seconds since 1970 when present, decimal and finite.
  static std::optional<Date> sinceDate(const Request& request);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace murmelo
