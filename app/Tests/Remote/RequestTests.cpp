/*
 * Pins the request parser and the reply writer on byte strings, with no socket involved. The
 * parser is given everything received so far and answers more, bad or some, the last with a filled
 * request. Tables fix the limits and the reading of lengths, headers and targets, and a random run
 * checks that the answer does not depend on how the stream was cut. The reply tests cover the
 * other direction, from status and body to bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "Murmelo/Listener.h"

using murmelo::Listener;
using murmelo::Request;
using Kind = murmelo::Request::Parsed::Kind;

namespace {

struct Case {
  const char* name;
  std::string bytes;
  Kind kind;
};

// The stated length is text and separate from the real body size, so the two can disagree: ("10",
// 9) is a body one byte short.
std::string withBody(const std::string& length, size_t bodyBytes) {
  return "POST /dictate HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + std::string(bodyBytes, 'b');
}

}  // namespace

TEST(Request, OutcomeTable) {
  // A length is a whole number with an optional sign: -0 counts as 0 and +3 as 3. The limit is 40
  // × 1024 × 1024 = 41943040, so 41943041 is refused from the head alone, before any body has
  // come.
  const std::vector<Case> cases = {
      {"request line and empty line", "GET /hello HTTP/1.1\r\n\r\n", Kind::some},
      {"no version word", "GET /hello\r\n\r\n", Kind::some},
      {"method alone", "GET\r\n\r\n", Kind::bad},
      {"method and spaces", "GET   \r\n\r\n", Kind::bad},
      {"head starts with an empty line", "\r\nGET /hello HTTP/1.1\r\n\r\n", Kind::bad},
      {"empty head", "\r\n\r\n", Kind::bad},
      {"tab is no separator", "GET\t/hello\r\n\r\n", Kind::bad},
      {"runs of spaces", "GET    /hello    HTTP/1.1\r\n\r\n", Kind::some},
      {"nothing yet", "", Kind::more},
      {"half a head", "GET /hello HTTP/1.1\r\nX-A: b\r\n", Kind::more},
      {"bare line feeds never end a head", "GET /hello HTTP/1.1\n\n", Kind::more},
      {"16384 bytes without terminator", std::string(16384, 'a'), Kind::more},
      {"16385 bytes without terminator", std::string(16385, 'a'), Kind::bad},
      {"letters as length", withBody("ten", 10), Kind::bad},
      {"empty length", withBody("", 0), Kind::bad},
      {"minus one", withBody("-1", 0), Kind::bad},
      {"minus zero", withBody("-0", 0), Kind::some},
      {"plus sign", withBody("+3", 3), Kind::some},
      {"one over the limit", withBody("41943041", 0), Kind::bad},
      {"twenty digits", withBody("12345678901234567890", 0), Kind::bad},
      {"spaces inside the number", withBody("1 0", 10), Kind::bad},
      {"sign alone", withBody("+", 0), Kind::bad},
      {"body short", withBody("10", 9), Kind::more},
      {"bad request line wins over a short body", "GET\r\nContent-Length: 10\r\n\r\n", Kind::bad},
      {"bad length wins over a short body", withBody("x", 0), Kind::bad},
      {"latin-1 head", "GET /caf\xE9 HTTP/1.1\r\nX-Name: Jos\xE9\r\n\r\n", Kind::some},
  };
  for (const auto& c : cases) EXPECT_EQ(Request::parse(c.bytes).kind, c.kind) << c.name;
}

TEST(Request, BodyAtTheLimitAndExcess) {
  auto atLimit = Request::parse(withBody("41943040", 41943040));
  ASSERT_EQ(atLimit.kind, Kind::some);
  EXPECT_EQ(atLimit.request.body.size(), 41943040u);

  auto longer = Request::parse(withBody("3", 8));
  ASSERT_EQ(longer.kind, Kind::some);
  // Bytes past the stated length are dropped: three of the eight are kept.
  EXPECT_EQ(longer.request.body, "bbb");

  auto plus = Request::parse(withBody("+3", 3));
  EXPECT_EQ(plus.request.body, "bbb");
}

TEST(Request, Fields) {
  auto p = Request::parse("GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_EQ(p.kind, Kind::some);
  EXPECT_EQ(p.request.method, "GET");
  EXPECT_EQ(p.request.path, "/hello");
  EXPECT_TRUE(p.request.query.empty());
  EXPECT_TRUE(p.request.headers.empty());
  EXPECT_TRUE(p.request.body.empty());

  auto h = Request::parse("POST /x HTTP/1.1\r\nX-Device: a\r\nx-device:   b \t\r\nNoColon\r\nContent-Length : 5\r\n\r\n");
  ASSERT_EQ(h.kind, Kind::some);
  // Names are lower-cased, so the two X-Device lines meet under one key and the later one wins,
  // with spaces and tabs trimmed from its value. A line without a colon is left out.
  EXPECT_EQ(h.request.headers.at("x-device"), "b");
  // A space before the colon stays in the name, so that line is no length.
  EXPECT_EQ(h.request.headers.count("content-length "), 1u);
  EXPECT_EQ(h.request.headers.count("content-length"), 0u);
  EXPECT_EQ(h.request.headers.count("nocolon"), 0u);
  // With no valid length line the body is taken as empty, and the request is complete at the end
  // of its head.
  EXPECT_TRUE(h.request.body.empty());

  auto m = Request::parse("get /hello\r\n\r\n");
  // The method keeps its case, unlike the header names.
  EXPECT_EQ(m.request.method, "get");

  auto latin = Request::parse("GET /x HTTP/1.1\r\nX-Name: Jos\xE9\r\n\r\n");
  // E9 alone is not valid UTF-8 and is read as Latin-1, which gives C3 A9. In the Targets test a
  // raw C3 A9 keeps its bytes.
  EXPECT_EQ(latin.request.headers.at("x-name"), "Jos\xC3\xA9");
}

TEST(Request, Targets) {
  struct T {
    std::string target;
    std::string path;
    std::map<std::string, std::string> query;
  };
  // Path and query are percent-decoded, a repeated key keeps its last value, and a plus stays a
  // plus. Scheme, host and fragment are dropped. If any part fails to decode, the path is the raw
  // text before the "?" and the query is empty: /ok?q=%FF loses its query though its path is fine.
  const std::vector<T> cases = {
      {"/history?q=a%20b&since=10&q=c", "/history", {{"q", "c"}, {"since", "10"}}},
      {"/history?q", "/history", {{"q", ""}}},
      {"/history?q=a+b", "/history", {{"q", "a+b"}}},
      {"/history?q=x=y", "/history", {{"q", "x=y"}}},
      {"/history?q=%C3%A9", "/history", {{"q", "\xC3\xA9"}}},
      {"/h%65llo", "/hello", {}},
      {"/a%2Fb", "/a/b", {}},
      {"/hello#part", "/hello", {}},
      {"http://studio:7390/hello?q=1", "/hello", {{"q", "1"}}},
      {"http://studio:7390", "", {}},
      {"//studio/hello", "/hello", {}},
      // Unparsable targets: the text before the first "?", as it is.
      {"/a b?q=1", "/a", {}},  // (split at the space: the target is "/a")
      {"/%zz?q=1", "/%zz", {}},
      {"/%C3?q=1", "/%C3", {}},             // decodes to broken UTF-8
      {"/ok?q=%FF", "/ok", {}},              // so does the query
      {"/caf\xC3\xA9?q=1", "/caf\xC3\xA9", {}},  // raw non-ASCII
      {"/a|b", "/a|b", {}},
      {"1a:b", "1a:b", {}},
      {"/x%", "/x%", {}},
  };
  for (const auto& c : cases) {
    auto p = Request::parse("GET " + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.kind, Kind::some) << c.target;
    EXPECT_EQ(p.request.path, c.path) << c.target;
    EXPECT_EQ(p.request.query, c.query) << c.target;
  }
}

TEST(Request, PercentDecode) {
  EXPECT_EQ(murmelo::percentDecode("Pixel%208"), "Pixel 8");
  EXPECT_EQ(murmelo::percentDecode("Safari %C2%B7 Work Mac"), "Safari \xC2\xB7 Work Mac");
  EXPECT_EQ(murmelo::percentDecode("a+b"), "a+b");
  EXPECT_EQ(murmelo::percentDecode("100%"), std::nullopt);
  EXPECT_EQ(murmelo::percentDecode("%4"), std::nullopt);
  EXPECT_EQ(murmelo::percentDecode("%g0"), std::nullopt);
  // Both escapes are well formed, but C3 opens a two-byte sequence that 28 cannot continue, so the
  // result would be broken UTF-8.
  EXPECT_EQ(murmelo::percentDecode("%C3%28"), std::nullopt);
  // The length is given because a plain literal would end at the NUL and make an empty string.
  EXPECT_EQ(murmelo::percentDecode("%00"), std::string(1, '\0'));
}

TEST(Request, HeadEndingExactlyAtTheLimit) {
  // A terminator that ends on byte 16 385 can be completed by that byte, so
  // it counts however the stream was split; one that ends later never does.
  const std::string line = "GET /hello HTTP/1.1\r\nX-Pad: ";
  std::string fits = line + std::string(16385 - line.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 16385u);
  EXPECT_EQ(Request::parse(fits).kind, Kind::some);
  // One byte short, the final line feed, and 16384 bytes are still within the limit, so the parser
  // waits.
  EXPECT_EQ(Request::parse(fits.substr(0, 16384)).kind, Kind::more);
  std::string over = line + std::string(16386 - line.size() - 4, 'p') + "\r\n\r\n";
  EXPECT_EQ(Request::parse(over).kind, Kind::bad);
  EXPECT_EQ(Request::parse(over.substr(0, 16384)).kind, Kind::more);
  // Here the terminator would end on byte 16386. At 16385 bytes it is still open, so the answer is
  // already bad without the last byte.
  EXPECT_EQ(Request::parse(over.substr(0, 16385)).kind, Kind::bad);
}

// Every prefix of a stream gets `more` until the answer, and the answer never
// depends on where the stream was cut into reads.
TEST(Request, SeededRandomAndSplitInput) {
  // The fixed seed makes each run the same, so the round printed on a failure can be found again.
  std::mt19937 random(20261216);
  const std::vector<std::string> seeds = {
      "GET /hello HTTP/1.1\r\n\r\n",
      "POST /dictate HTTP/1.1\r\nContent-Length: 5\r\nX-Device: Pixel%208\r\n\r\nabcde",
      "GET /history?q=a%20b&since=1e9 HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /history HTTP/1.1\r\ncontent-length: +2\r\n\r\n[]",
  };
  static const char letters[] = "\r\n :%?&=#/+-0123456789abcGETPOST\t\xC3\xA9\xFF\x00";
  // sizeof counts the literal's own closing NUL as well; taking 1 off removes that one and keeps
  // the NUL written in the list.
  const std::string alphabet(letters, sizeof letters - 1);  // the NUL byte included
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seeds[random() % seeds.size()];
    // Up to five edits, each replacing, inserting or deleting one byte. The loop stops early if
    // the text becomes empty, since a position modulo 0 is undefined.
    const int edits = random() % 6;
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = alphabet[random() % alphabet.size()]; break;
        case 1: bytes.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: bytes.erase(at, 1); break;
      }
    }
    // Every fiftieth round adds up to 19999 bytes, enough to take a head that has lost its
    // terminator past the 16384 limit.
    if (round % 50 == 0) bytes += std::string(random() % 20000, 'x');
    const auto whole = Request::parse(bytes);
    // Growing the buffer: once decided, the answer stays; before that, `more`.
    bool decided = false;
    Request::Parsed first;
    // Steps of 1 to 97 bytes imitate uneven reads. The last step may jump past the full length, so
    // a run that never reached an answer is not compared.
    for (size_t cut = 0; cut <= bytes.size(); cut += 1 + random() % 97) {
      auto p = Request::parse(std::string_view(bytes).substr(0, cut));
      if (!decided && p.kind != Kind::more) {
        decided = true;
        first = p;
      }
    }
    if (decided) {
      EXPECT_EQ(first.kind, whole.kind) << round;
      // Only a complete request has fields worth comparing; for a bad one the kind is enough.
      if (whole.kind == Kind::some) {
        EXPECT_EQ(first.request, whole.request) << round;
      }
    }
  }
}

TEST(Reply, Message) {
  EXPECT_EQ(Listener::message(200, "{}"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::string notFound = Listener::message(404, "{\"error\":\"no GET \\/x\"}");
  EXPECT_THAT(notFound, testing::StartsWith("HTTP/1.1 404 Error\r\n"));
  // The backslash before the slash is a byte of the body, so it counts towards the 22.
  EXPECT_THAT(notFound, testing::HasSubstr("Content-Length: 22\r\n"));
  EXPECT_THAT(Listener::message(415, ""), testing::StartsWith("HTTP/1.1 415 Error\r\n"));
  const std::string accented = "{\"text\":\"caf\xC3\xA9\"}";
  // The length is in bytes, not characters: the accented letter takes two, which makes 16 where a
  // reader sees 15.
  EXPECT_THAT(Listener::message(200, accented), testing::HasSubstr("Content-Length: 16\r\n"));
}

TEST(Reply, BodyKeysSortedAndCompact) {
  EXPECT_EQ(Listener::replyBody({{"wait", 1.5}, {"mac", "Work Mac"}, {"text", "hi"}}),
            "{\"mac\":\"Work Mac\",\"text\":\"hi\",\"wait\":1.5}");
  // NaN has no JSON form. The key is left out, where json::compact throws for infinity, so one bad
  // number does not cost the whole reply.
  EXPECT_EQ(Listener::replyBody({{"talk", std::nan("")}}), "{}");
}
