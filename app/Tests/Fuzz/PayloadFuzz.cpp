// libFuzzer entry: any bytes as every JSON payload the program reads from
// another device (vocabulary, history upload, the Studio's replies). Nothing
// may crash, and what decodes must encode again into a reply that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Murmelo/Listener.h"
#include "Murmelo/Store.h"
#include "Murmelo/Studio.h"
#include "Platform/Json.h"

using murmelo::Listener;
using murmelo::Studio;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)platform::json::parse(bytes);

  if (auto words = Studio::decodeWords(bytes)) {
    const std::string body = Listener::replyBody(Studio::json(*words));
    auto again = Studio::decodeWords(body);
    check(again.has_value());
    check(again->words.size() == words->words.size() && again->replacements.size() == words->replacements.size());
  }
  if (auto vocabulary = murmelo::Vocabulary::decode(std::string(bytes))) {
    check(murmelo::Vocabulary::decode(vocabulary->encoded()).has_value());
  }
  if (auto away = Listener::decodeAway(bytes)) {
    for (const auto& entry : *away) {
      check(murmelo::isDuration(entry.talk) && murmelo::isDuration(entry.wait));
      check(murmelo::parseStoredDate(murmelo::storedDate(entry.at)).has_value());
    }
  }
  if (auto listing = Studio::decodeListing(bytes)) {
    // A listing that reads must never encode into the "{}" of a reply that cannot be written.
    const std::string body = Listener::replyBody(Studio::json(*listing));
    check(body != "{}");
    auto again = Studio::decodeListing(body);
    check(again.has_value() && again->results.size() == listing->results.size());
  }
  (void)Studio::decodeHello(bytes);
  (void)Studio::decodeSaid(bytes);
  return 0;
}
