// The server's routes: hello, vocabulary, history, and remote dictation.

#include <cmath>
#include <random>

#include "Listener+Core.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Studio.h"

namespace murmelo {

using platform::json::Value;

namespace {

const std::string kDevice = "iPhone";
const std::string kDevicePrefix = "iPhone \u00B7 ";
const std::string kAwaySuffix = " \u00B7 on the phone";

// Text that percentDecode cannot decode is used as it came, so a malformed name header never fails
// a request.
std::string decodedOrSame(const std::string& text) { return percentDecode(text).value_or(text); }

// A name that already starts with "iPhone" is kept, so "iPhone 15" is not doubled, while "Pocket"
// becomes "iPhone · Pocket". The test looks at the first letters only and is case-sensitive.
std::string withDevicePrefix(const std::string& name) {
  return name.rfind(kDevice, 0) == 0 ? name : kDevicePrefix + name;
}

// Builds a random (version 4) UUID in upper case: four 32-bit draws fill the sixteen bytes.
// dictate uses it as a file name.
std::string freshUuid() {
  std::random_device random;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = random();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The version goes in the high half of byte 6, so 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The variant takes the top two bits of byte 8, so 0xFF becomes 0xBF and this group starts with
  // 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

// "2 hours", "90 seconds".
std::string duration(double seconds) {
  // Only whole hours are told in hours: 7200 gives "2 hours", 3600 "1 hour", but 5400 stays "5400
  // seconds".
  if (seconds >= 3600 && std::fmod(seconds, 3600) == 0) {
    const double hours = seconds / 3600;
    return platform::format::shortest(hours) + (hours == 1 ? " hour" : " hours");
  }
  return platform::format::shortest(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

// ---- pure helpers ---------------------------------------------------------------------

std::string Listener::deviceLabel(const Request& request) {
  // Header names are looked up in lower case, so the request must hold them that way. Without
  // X-Device the label is plain "iPhone".
  auto device = request.headers.find("x-device");
  std::string label = withDevicePrefix(device == request.headers.end() ? kDevice : decodedOrSame(device->second));
  // X-App replaces the whole label and gets no "iPhone" prefix. One that decodes to nothing leaves
  // the device's label standing.
  if (auto app = request.headers.find("x-app"); app != request.headers.end()) {
    std::string decoded = decodedOrSame(app->second);
    if (!decoded.empty()) label = std::move(decoded);
  }
  return label;
}

// ---- routing ----------------------------------------------------------------------------

void Listener::Core::handle(const Request& r, const Connection& c) {
  // A web page in the user's browser can reach 127.0.0.1 too; browsers mark
  // their requests, and nothing else that talks to us does.
  if (r.headers.count("origin") || r.headers.count("sec-fetch-site")) {
    reply(c, 403, {{"error", "browser requests are refused"}});
    return;
  }
  // Method and path must both match exactly, so DELETE /history ends in the 404 as well. This runs
  // on the listener's thread, and the connection is already in the waiting state, which has no
  // deadline: a route that neither replies nor arranges a later reply leaves the peer hanging
  // until it gives up.
  const auto is = [&](const char* method, const char* path) { return r.method == method && r.path == path; };
  if (is("GET", "/hello")) return hello(c);
  if (is("POST", "/dictate")) return dictate(r, c);
  if (is("GET", "/vocabulary")) return getVocabulary(c);
  if (is("POST", "/vocabulary")) return postVocabulary(r, c);
  if (is("GET", "/history")) return getHistory(r, c);
  if (is("POST", "/history")) return postHistory(r, c);
  reply(c, 404, {{"error", "no " + r.method + " " + r.path}});
}

// Runs on the listener's thread for hello, but on whatever thread delivers the transcription for
// dictate, so options.mac must bear calls from both. An empty name counts as none.
std::string Listener::Core::macName() const {
  if (options.mac) {
    std::string name = options.mac();
    if (!name.empty()) return name;
  }
  return Studio::currentHostName();
}

// An empty path means there is no place for uploads; dictate checks for it before making any
// folder.
std::filesystem::path Listener::Core::uploads() const {
  if (!options.uploads.empty()) return options.uploads;
  const auto base = platform::privateTempDir();
  return base.empty() ? std::filesystem::path() : base / "murmelo-iphone";
}

void Listener::Core::hello(const Connection& c) {
  const std::string mac = macName();
  // The model's fields belong to the main thread.
  main().post([weak = weak_from_this(), c, mac] {
    // The job can run after the server is gone. Holding the core weakly keeps a queued job from
    // prolonging its life, and then there is nobody left to answer.
    auto core = weak.lock();
    if (!core) return;
    // Host hooks are optional: without them the model reads as "" and ready as false, and the
    // reply keeps its three fields.
    const std::string model = core->host.model ? core->host.model() : std::string();
    const bool ready = core->host.ready && core->host.ready();
    reply(c, 200, {{"mac", mac}, {"model", model}, {"ready", ready}});
  });
}

void Listener::Core::getVocabulary(const Connection& c) {
  main().post([weak = weak_from_this(), c] {
    auto core = weak.lock();
    if (!core) return;
    // A missing hook yields empty lists, so the peer gets the same shape of answer with status
    // 200.
    const Vocabulary v = core->host.vocabulary ? core->host.vocabulary() : Vocabulary{};
    Studio::Words words{v.words, v.replacements, core->host.projects ? core->host.projects() : std::vector<std::string>{}};
    send(c, 200, replyBody(Studio::json(words)));
  });
}

void Listener::Core::postVocabulary(const Request& r, const Connection& c) {
  const auto tooLarge = [&](const std::string& why) { reply(c, 413, {{"error", "vocabulary too large: " + why}}); };
  // Asked of the raw body, so an oversized vocabulary is turned away before decode builds anything
  // from it.
  if (!Vocabulary::mayFit(r.body)) {
    tooLarge("more than " + std::to_string(Vocabulary::kMaxEntries) + " words and replacements");
    return;
  }
  // The vocabulary file's reader: it takes "words" and "replacements" and
  // leaves any "projects" alone, which are the serving side's to tell.
  auto decoded = Vocabulary::decode(r.body);
  if (!decoded) {
    reply(c, 400, {{"error", "bad vocabulary"}});
    return;
  }
  // Refused here, before anything changes: a vocabulary that could not be
  // read back after a restart must never be answered "saved".
  Vocabulary v = std::move(*decoded);
  if (auto why = v.unsavable(); !why.empty()) {
    tooLarge(why);
    return;
  }
  main().post([weak = weak_from_this(), c, v = std::move(v)] {
    auto core = weak.lock();
    if (!core) return;
    // An empty string from replaceVocabulary means stored. A missing hook counts as an error, so
    // the peer gets a 500 and never a false "saved".
    const std::string error =
        core->host.replaceVocabulary ? core->host.replaceVocabulary(v) : std::string("nothing can store it here");
    // The log gets the counts and the peer's address, not the words themselves.
    EventFields fields{{"event", "vocabulary"},
                       {"from", c.peer},
                       {"words", std::to_string(v.words.size())},
                       {"replacements", std::to_string(v.replacements.size())}};
    if (!error.empty()) {
      // The peer must not believe a change is safe that is not on disk.
      fields["error"] = error;
      core->log(fields);
      reply(c, 500, {{"error", "could not store the vocabulary: " + error}});
      return;
    }
    core->log(fields);
    reply(c, 200, {{"saved", true}});
  });
}

void Listener::Core::getHistory(const Request& r, const Connection& c) {
  // The request lives only until handle returns, so the job on the main thread gets its own copies
  // of the date and the query.
  const auto since = Listener::sinceDate(r);
  auto q = r.query.find("q");
  std::string query = q == r.query.end() ? std::string() : q->second;
  main().post([weak = weak_from_this(), c, since, query = std::move(query)] {
    auto core = weak.lock();
    if (!core) return;
    History* h = core->host.history;
    if (!h) {
      // No open history is not an error for a reader: it gets an empty listing with status 200.
      send(c, 200, replyBody(Studio::json(Studio::Listing{})));
      return;
    }
    // Read on the history's queue, so a locked file never holds the main thread.
    h->list(query, 500, since, [c](History::Listing read) {
      // This callback need not run on the listener's thread: send hands the bytes over to that
      // thread itself.
      Studio::Listing listing;
      listing.words = read.stats.words;
      listing.talk = read.stats.talk;
      listing.apps = read.stats.apps;
      listing.results = std::move(read.results);
      listing.total = read.total;
      send(c, 200, replyBody(Studio::json(listing)));
    });
  });
}

void Listener::Core::postHistory(const Request& r, const Connection& c) {
  size_t dropped = 0;
  std::string tooLarge;
  auto entries = Listener::decodeAway(r.body, &dropped, &tooLarge);
  // Tested before entries, so a batch over the limit is answered 413 even when decodeAway returned
  // nothing, and not as a 400.
  if (!tooLarge.empty()) {
    reply(c, 413, {{"error", "history too large: " + tooLarge}});
    return;
  }
  if (!entries) {
    reply(c, 400, {{"error", "bad history"}});
    return;
  }
  main().post([weak = weak_from_this(), c, dropped, entries = std::move(*entries)] {
    auto core = weak.lock();
    if (!core) return;
    std::vector<Dictation> rows;
    for (const auto& e : entries) {
      // An entry without text makes no row but still counts in sent. With five entries in the
      // array, one dropped for its date and one blank, three rows are stored and the answer says
      // 5.
      if (e.text.empty()) continue;
      // The device name and suffix combine to, say, "iPhone · Pocket · on the phone", which sets
      // these rows apart from dictations transcribed here.
      rows.push_back({std::nullopt, e.at, e.text, withDevicePrefix(e.device) + kAwaySuffix, e.talk, e.wait});
    }
    // The array's entries, as the phone counts them, also those left out:
    // a smaller number would make it send the batch again.
    const size_t sent = entries.size() + dropped;
    const std::string count = std::to_string(sent);
    // Serves both outcomes, with an empty error meaning stored. It is called directly on the main
    // thread when no history is open, otherwise by addAll, so it takes the core weakly again.
    const auto answer = [weak, c, dropped, count, added = static_cast<long long>(sent)](std::string error) {
      auto core = weak.lock();
      if (!core) return;
      if (!error.empty()) {
        core->log({{"event", "iPhone history"}, {"added", "0"}, {"error", error}});
        reply(c, 500, {{"error", "could not store the history: " + error}});
        return;
      }
      // addAll may call back away from the main thread, and refreshHistory is a host hook, so it
      // goes back to the main queue. The reply does not wait for it.
      core->main().post([weak] {
        auto core = weak.lock();
        if (core && core->host.refreshHistory) core->host.refreshHistory();
      });
      EventFields fields{{"event", "iPhone history"}, {"added", count}};
      if (dropped) fields["dropped"] = std::to_string(dropped) + " with a date the history cannot hold";
      core->log(fields);
      reply(c, 200, {{"added", added}});
    };
    if (!core->host.history) return answer("no history is open");
    // All rows or none: a phone that resends after an error neither loses
    // nor doubles any of them. Written on the history's queue.
    core->host.history->addAll(std::move(rows), answer);
  });
}

void Listener::Core::dictate(const Request& r, const Connection& c) {
  // Taken when the request is complete: the times logged later leave out the upload but include
  // any wait for a decoding thread.
  const double started = now();
  const std::string label = Listener::deviceLabel(r);
  const bool test = r.headers.count("x-test") > 0;
  // Tells the log and the peer the same reason. Use it only for reasons that may leave the
  // machine; the folder failure below needs two different texts.
  const auto fail = [&](const std::string& reason) {
    log({{"event", "dictation from " + label}, {"device", label}, {"error", "audio: " + reason}});
    reply(c, 415, {{"error", "could not read the audio: " + reason}});
  };

  const std::filesystem::path folder = uploads();
  if (folder.empty()) {
    fail("there is no private temporary folder for uploads");
    return;
  }
  if (!platform::makeDirectories(folder)) {
    // The peer learns what failed; only the log learns where.
    log({{"event", "dictation from " + label},
         {"device", label},
         {"error", "audio: the folder for uploads " + folder.string() + " cannot be made"}});
    reply(c, 415, {{"error", "could not read the audio: the folder for uploads cannot be made"}});
    return;
  }
  auto type = r.headers.find("content-type");
  // A part of the type is enough, so "audio/x-wav" gives .wav. Another type or no header gives
  // .m4a. The decoder is handed only the path and a cap, so the ending is all it learns of the
  // type.
  const bool wav = type != r.headers.end() && type->second.find("wav") != std::string::npos;
  // A fresh name for each upload keeps simultaneous ones apart, and nothing the peer sent becomes
  // part of the path.
  const std::filesystem::path file = folder / (freshUuid() + (wav ? ".wav" : ".m4a"));
  if (const int error = platform::writeExclusive(file, r.body); error != 0) {
    fail(platform::errnoText(error));
    return;
  }
  // Decoding may take seconds and much memory: it waits its turn on the
  // decoding threads, and the body waits on disk rather than in memory.
  decoders.post([weak = weak_from_this(), c, label, test, started, file, bytes = r.body.size()] {
    auto core = weak.lock();
    // The decoding threads still work off queued jobs after a stop, so this check turns the
    // leftovers into a quick removal of their files.
    if (!core || core->stopped()) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      return;
    }
    core->decodeUpload(c, label, test, started, file, bytes);
  });
}

void Listener::Core::decodeUpload(const Connection& c, const std::string& label, bool test, double started,
                                  const std::filesystem::path& file, size_t bytes) {
  // The cap counts samples, at 16000 for each second: a limit of 7200 seconds gives 115200000. A
  // negative limit counts as zero.
  const size_t cap = static_cast<size_t>(std::max(0.0, options.maxRecording) * 16000.0);
  Decoded decoded;
  // A decoder that throws ends like one that reports an error, so the file is still removed and
  // the peer still gets an answer.
  try {
    decoded = options.decode(file, cap);
  } catch (const std::exception& e) {
    decoded.error = e.what();
  }
  // The upload goes whether or not decoding worked. A failed removal is ignored, as the samples
  // are already in memory.
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // Exactly cap samples are accepted. One more marks the recording as too long, so the decoder has
  // to let at least one sample past the cap show.
  if (decoded.error.empty() && decoded.samples.size() > cap) decoded.error = "the recording is longer than " + duration(options.maxRecording);
  if (!decoded.error.empty()) {
    log({{"event", "dictation from " + label}, {"device", label}, {"error", "audio: " + decoded.error}});
    reply(c, 415, {{"error", "could not read the audio: " + decoded.error}});
    return;
  }
  // Counted from the request's arrival, so it holds the wait in the decoding queue as well as the
  // work.
  const double decode = now() - started;

  // The lambda is mutable so that the samples can be moved on to transcribe; a const capture would
  // force a copy of the whole recording.
  main().post([weak = weak_from_this(), c, label, test, started, decode, bytes, samples = std::move(decoded.samples)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    if (!core->host.transcribe) {
      reply(c, 500, {{"error", "this computer cannot transcribe"}});
      return;
    }
    core->host.transcribe(std::move(samples), "", false, [weak, c, label, test, started, decode, bytes](Result result) {
      auto core = weak.lock();
      if (!core) return;
      const double wait = core->now() - started;
      // The history is written in a job of its own on the main thread, so the reply below goes out
      // without waiting for it.
      core->main().post([weak, label, test, wait, result] {
        auto core = weak.lock();
        // An empty result or an X-Test request leaves no row, yet it is logged and answered like
        // the others.
        if (!core || result.text.empty() || test) return;
        if (History* h = core->host.history) {
          // The row needs a calendar date, hence wall(); the durations come from now() instead.
          const Date at = (core->options.clock ? *core->options.clock : platform::clock()).wall();
          // Kept by the history until written, and the history tells of it.
          h->add({std::nullopt, at, result.text, label, result.talk, wait}, nullptr);
        }
        if (core->host.refreshHistory) core->host.refreshHistory();
      });
      EventFields fields{{"event", "dictation from " + label},
                         {"device", label},
                         {"bytes", std::to_string(bytes)},
                         {"talk", platform::format::fixed(result.talk, 1)},
                         {"decode", platform::format::fixed(decode, 2)},
                         {"wait", platform::format::fixed(wait, 2)},
                         {"text", result.text},
                         {"raw", result.raw}};
      if (test) fields["history"] = "kept out: X-Test";
      core->log(fields);
      reply(c, 200,
            {{"text", result.text}, {"raw", result.raw}, {"talk", result.talk}, {"wait", wait}, {"mac", core->macName()}});
    });
  });
}

}  // namespace murmelo
