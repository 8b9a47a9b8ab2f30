// The Studio client on libcurl: one network thread drives every request.

#include "Studio.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/Defaults.h"
#include "Platform/Format.h"
#include "Platform/MainQueue.h"

namespace murmelo {

namespace {

constexpr long kShortTimeout = 10000;  // ms
// This limit covers the whole exchange: connecting, sending the recording, waiting for the
// transcription and reading the answer.
constexpr long kDictateTimeout = 120000;
constexpr size_t kReplyLimit = 16u << 20;  // bytes of a reply body we read at most

// What a completion receives. `code` tells only whether a reply came through: an HTTP 404 still
// has CURLE_OK, and `status` tells it apart. After a failed transfer the body is empty.
struct Outcome {
  CURLcode code = CURLE_OK;
  std::string error;  // for the user, when code is not CURLE_OK
  long status = 0;    // 0: no HTTP response
  std::string body;
};

// The Studio methods fill this by position in braces, so adding or moving a field changes what
// their values mean. A null `done` is allowed and means nobody waits for the outcome.
struct Job {
  std::string url;
  bool post = false;
  std::vector<std::string> headers;
  std::string body;
  long timeoutMs = kShortTimeout;
  std::function<void(Outcome)> done;
};

// The client's network thread ("murmelo.studio"): a curl multi handle that
// runs every request at once and calls each completion there.
class Transfers {
 public:
  // The first request creates the client and starts its thread; the static's destructor stops and
  // joins it at program exit.
  static Transfers& shared() {
    static Transfers transfers;
    return transfers;
  }

  // May be called from any thread, since it touches just the locked queue and curl_multi_wakeup,
  // which libcurl allows from other threads. A wakeup sent while the loop is not polling makes its
  // next poll return at once, so a job queued between the swap and the poll does not wait out the
  // second.
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  // The join must come before curl_multi_cleanup, because the loop uses the multi handle until it
  // returns. A completion that is running at that moment is waited for.
  ~Transfers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
  }

 private:
  // One request under way. libcurl keeps raw pointers to the body, the header list and the error
  // buffer, so this lives on the heap at a fixed address from begin() until finish() deletes it.
  struct Running {
    Job job;
    Outcome outcome;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {0};
    bool overflow = false;
  };

  // The thread starts last because loop() uses the multi handle from its first round.
  Transfers() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
  }

  // libcurl calls this for each piece of the body. The size is checked before appending, so the
  // body never grows past kReplyLimit. The flag is needed because libcurl reports the abort merely
  // as a write error; complete() turns it into a clearer message.
  static size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Running*>(user);
    const size_t n = size * count;
    if (r->outcome.body.size() + n > kReplyLimit) {
      r->overflow = true;
      return 0;  // aborts the transfer
    }
    r->outcome.body.append(data, n);
    return n;
  }

  // Runs on the network thread and takes over the job. Even when no easy handle can be made, the
  // job goes through finish(), so its completion still hears of the failure.
  void begin(Job job) {
    auto* r = new Running{std::move(job), {}, nullptr, {0}, false};
    CURL* easy = curl_easy_init();
    if (!easy) {
      r->outcome.code = CURLE_FAILED_INIT;
      r->outcome.error = "the network client could not start a request";
      finish(r);
      return;
    }
    curl_easy_setopt(easy, CURLOPT_URL, r->job.url.c_str());
    // Any other scheme in the URL, such as file, makes the transfer fail.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, r->job.timeoutMs);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfers::collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
    // Lets complete() find this request again from the bare easy handle.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, r);
    if (r->job.post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // POSTFIELDS does not copy the body, and the explicit size lets it hold zero bytes, as WAV
      // data does.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->job.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->job.body.size()));
      // Send the body at once rather than wait for "100 Continue", and no
      // form content type unless the caller names one.
      r->headers = curl_slist_append(r->headers, "Expect:");
      // A header line with nothing after its colon tells libcurl to leave that header out. The
      // prefix test is case-sensitive, so callers must spell it "Content-Type:".
      bool typed = false;
      for (const auto& h : r->job.headers) typed = typed || h.rfind("Content-Type:", 0) == 0;
      if (!typed) r->headers = curl_slist_append(r->headers, "Content-Type:");
    }
    for (const auto& h : r->job.headers) r->headers = curl_slist_append(r->headers, h.c_str());
    if (r->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->headers);
    curl_multi_add_handle(multi_, easy);
  }

  // Ends the request's life. The completion and outcome are moved out first, so the request, with
  // a recording that may be large, is already freed while the completion runs. The easy handle
  // must be gone by now, as it points into `r`.
  static void finish(Running* r) {
    auto done = std::move(r->job.done);
    Outcome outcome = std::move(r->outcome);
    if (r->headers) curl_slist_free_all(r->headers);
    delete r;
    if (done) platform::runGuarded([&] { done(std::move(outcome)); }, "the Studio client");
  }

  // The order matters: leave the multi handle, read what is needed from the easy handle, clean it
  // up, and only then let finish() free the buffers it pointed to.
  void complete(CURL* easy, CURLcode code) {
    Running* r = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &r);
    curl_multi_remove_handle(multi_, easy);
    if (!r) {
      curl_easy_cleanup(easy);
      return;
    }
    r->outcome.code = code;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      r->outcome.status = status;
    } else {
      // The most telling text wins: our own size message, then libcurl's detail for this transfer,
      // then its general text for the code.
      r->outcome.error = r->overflow ? std::string("the Studio's answer is too large")
                         : r->error[0] ? std::string(r->error)
                                       : std::string(curl_easy_strerror(code));
      // Part of a reply may have arrived before the failure; completions must not see it.
      r->outcome.body.clear();
    }
    curl_easy_cleanup(easy);
    finish(r);
  }

  void loop() {
    // Linux allows thread names of 15 characters at most, and this one has 14.
    pthread_setname_np(pthread_self(), "murmelo.studio");
    for (;;) {
      std::deque<Job> jobs;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        // Taking the whole queue in one swap keeps the lock short, so submit() never waits for
        // network work.
        jobs.swap(pending_);
      }
      for (auto& job : jobs) begin(std::move(job));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // `msg` becomes invalid once its handle is removed, so the handle and result are passed to
      // complete() as values.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      // Sleeps until a socket is ready, a libcurl timer is due or a wakeup arrives, and for a
      // second at most.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Requests still under way at exit are dropped without their completions.
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<Job> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a character beyond ASCII becomes several escapes: "é" is C3 A9 in UTF-8
// and gives "%C3%A9". The bytes must be unsigned, or those from 0x80 up would index `hex` with a
// negative number.
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

bool appCharacter(unsigned char c) {
  static const std::string_view kept = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.()";
  return c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// ---- the value ---------------------------------------------------------------------

Studio::Studio(std::string url, std::optional<std::string> mac)
    : url_(std::move(url)), mac_(mac ? std::move(*mac) : Studio::mac()) {}

std::string Studio::route(std::string_view name) const {
  std::string out = url_;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string Studio::historyUrl(const std::string& query, std::optional<Date> since) const {
  // The strict `unreserved` set keeps "&", "=", "+" and "#" in a query from changing the URL's
  // structure: "a&b c" becomes "a%26b%20c".
  std::string url = route("history") + "?q=" + percentEncode(query, unreserved);
  if (since) url += "&since=" + percentEncode(platform::format::shortestDecimal(unixSeconds(*since)), unreserved);
  return url;
}

std::string Studio::appHeader(const std::string& app) const {
  // With the app "Notes" and the name "desk" the header reads "Notes %C2%B7 desk". A "%" in either
  // name becomes "%25", so the value can be decoded without doubt.
  const std::string label = app.empty() ? mac_ : app + " \u00B7 " + mac_;
  return percentEncode(label, appCharacter);
}

// ---- requests ----------------------------------------------------------------------

void Studio::hello(std::function<void(std::optional<Hello>)> done) const {
  // A completion that gets nothing cannot tell a failed transfer from a refused or undecodable
  // answer.
  Transfers::shared().submit({route("hello"), false, {}, {}, kShortTimeout, [done = std::move(done)](Outcome o) {
                                if (!done) return;
                                if (o.code != CURLE_OK || o.status != 200) return done(std::nullopt);
                                done(decodeHello(o.body));
                              }});
}

void Studio::words(std::function<void(std::optional<Words>)> done) const {
  Transfers::shared().submit({route("vocabulary"), false, {}, {}, kShortTimeout, [done = std::move(done)](Outcome o) {
                                if (!done) return;
                                if (o.code != CURLE_OK || o.status != 200) return done(std::nullopt);
                                done(decodeWords(o.body));
                              }});
}

void Studio::history(const std::string& query, std::optional<Date> since,
                     std::function<void(std::optional<Listing>)> done) const {
  Transfers::shared().submit({historyUrl(query, since), false, {}, {}, kShortTimeout, [done = std::move(done)](Outcome o) {
                                if (!done) return;
                                // Whatever the status: an error reply simply does not decode.
                                if (o.code != CURLE_OK) return done(std::nullopt);
                                done(decodeListing(o.body));
                              }});
}

void Studio::save(const Vocabulary& vocabulary) const {
  std::string body;
  try {
    body = platform::json::compact(json(Words{vocabulary.words, vocabulary.replacements, std::nullopt}));
  } catch (...) {
    body.clear();
  }
  Transfers::shared().submit({route("vocabulary"), true, {}, std::move(body), kShortTimeout, nullptr});
}

void Studio::dictate(const std::vector<float>& samples, const std::string& app, bool test,
                     std::function<void(Dictated)> done) const {
  std::vector<std::string> headers;
  if (test) headers.push_back("X-Test: 1");
  headers.push_back("Content-Type: audio/wav");
  headers.push_back("X-App: " + appHeader(app));
  Transfers::shared().submit({route("dictate"), true, std::move(headers), wav(samples), kDictateTimeout,
                              [done = std::move(done)](Outcome o) {
                                if (!done) return;
                                // libcurl's codes are positive and kBadServerResponse is negative,
                                // so the two kinds of error cannot collide.
                                if (o.code != CURLE_OK) return done(Error{static_cast<long>(o.code), o.error});
                                // A 200 whose body does not decode falls through to the error
                                // below, which then names HTTP 200.
                                if (o.status == 200)
                                  if (auto said = decodeSaid(o.body)) return done(*said);
                                done(Error{kBadServerResponse,
                                           "the Studio gave a bad server response (HTTP " + std::to_string(o.status) + ")"});
                              }});
}

// ---- this run's role -------------------------------------------------------------------

bool Studio::acceptableBase(std::string_view url) {
  // Control characters, spaces and backslashes have no place in a URL, and a "?" or "#" would
  // swallow the path that route() appends.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '\\') return false;
  std::string lower(url.substr(0, 8));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t start;
  if (lower.rfind("http://", 0) == 0)
    start = 7;
  else if (lower.rfind("https://", 0) == 0)
    start = 8;
  else
    return false;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find('/'));
  // Skips a user name and password: "me:pw@studio:7390" leaves "studio:7390".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  // An IPv6 address is bracketed because it contains colons itself: "[::1]:7390" gives the host
  // "::1", while "[]" is refused.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // The port may be empty but must otherwise be digits; its range is not checked here.
    const std::string_view port = host.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = host.substr(0, colon);
  }
  return !host.empty();
}

// A missing setting and an unacceptable one both give nothing; startNotes() is what tells them
// apart.
std::optional<Studio> Studio::fromDefaults(const platform::Defaults& defaults) {
  auto reader = defaults.string("reader");
  if (!reader || !acceptableBase(*reader)) return std::nullopt;
  return Studio(*reader);
}

std::vector<EventFields> Studio::startNotes(const platform::Defaults& defaults, const std::filesystem::path& unsent) {
  std::vector<EventFields> notes;
  if (auto reader = defaults.string("reader"); reader && !acceptableBase(*reader))
    notes.push_back({{"event", "Studio"},
                     {"reader", *reader},
                     {"state", "ignored: \"reader\" is not an http or https URL with a host, so this computer dictates on its own"}});
  // The parameter hides the method of the same name, hence the qualified call.
  if (const size_t waiting = Studio::unsent(unsent); waiting > 0)
    notes.push_back({{"event", "unsent"}, {"takes", std::to_string(waiting)}, {"in", unsent.string()}});
  return notes;
}

bool Studio::servingFrom(const platform::Defaults& defaults) { return defaults.boolean("listen").value_or(false); }

const std::optional<Studio>& Studio::saved() {
  static const std::optional<Studio> value = fromDefaults(platform::defaults());
  return value;
}

bool Studio::serving() {
  static const bool value = servingFrom(platform::defaults());
  return value;
}

bool Studio::his() { return serving() || saved().has_value(); }

std::string Studio::currentHostName() {
  // The zeroed buffer is one byte longer than the size passed, so the name stays terminated even
  // if gethostname cuts it short.
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "Mac";
  return name;
}

const std::string& Studio::mac() {
  static const std::string value = currentHostName();
  return value;
}

}  // namespace murmelo
