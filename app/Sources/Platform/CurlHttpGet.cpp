// The HTTP getter that fetches the companion program's project names.

#include <curl/curl.h>

#include <mutex>

#include "CurlHttpGet.h"
#include "SerialQueue.h"

namespace platform {

namespace {

struct Body {
  std::string data;
  size_t limit = 0;
  bool tooLarge = false;
};

// libcurl can call this many times in one transfer, so each chunk is checked against what has
// gathered so far. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 ends the
// transfer.
size_t collect(char* bytes, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->data.size() + n > body->limit) {
    body->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  body->data.append(bytes, n);
  return n;
}

}  // namespace

CurlHttpGet::CurlHttpGet(long timeoutSeconds, size_t bodyLimit)
    : timeout_(timeoutSeconds), limit_(bodyLimit), queue_(std::make_unique<SerialQueue>("murmelo.projects")) {}

CurlHttpGet::~CurlHttpGet() = default;

void CurlHttpGet::get(const std::string& url, std::function<void(std::optional<std::string> body)> done) {
  // The job takes copies of the url and both settings, so it reads nothing from this object while
  // it runs.
  queue_->async([url, done = std::move(done), timeout = timeout_, limit = limit_] {
    auto body = fetch(url, timeout, limit);
    if (done) done(std::move(body));
  });
}

std::optional<std::string> CurlHttpGet::fetch(const std::string& url, long timeoutSeconds, size_t bodyLimit) {
  static std::once_flag once;
  // Concurrent first calls wait here until libcurl's global set-up has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Body body;
  body.limit = bodyLimit;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Timeouts must not rely on signals, since this can run on a thread other than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The companion program is on this machine: no proxy stands between.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Only transfer failures give nothing: a 404 page or a redirect answer completes with CURLE_OK,
  // and its body is returned.
  if (code != CURLE_OK || body.tooLarge) return std::nullopt;
  return std::move(body.data);
}

}  // namespace platform
