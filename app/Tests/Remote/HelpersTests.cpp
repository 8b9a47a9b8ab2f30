/*
 * Checks the listener's static helpers without starting a server: which peers are admitted, which
 * interface address is chosen, and how headers, dates and bodies are read. Small builders turn
 * text into socket addresses and requests, so each rule can be tried from a table of inputs.
 * Refused input comes back as false or as nullopt.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "Murmelo/Listener.h"
#include "Murmelo/Studio.h"

using murmelo::Listener;
using murmelo::Request;

namespace {

bool admits(const std::string& address) {
  sockaddr_storage s{};
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &a->sin6_addr), 1) << address;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &a->sin_addr), 1) << address;
  }
  return Listener::isTailscale(reinterpret_cast<sockaddr*>(&s));
}

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Skips the parser, which lower-cases header names, so callers must write the names in lower case
// themselves.
Request withHeaders(std::map<std::string, std::string> headers) {
  Request r;
  r.headers = std::move(headers);
  return r;
}

}  // namespace

TEST(Admission, Peers) {
  for (const char* yes : {"100.64.0.1", "100.127.255.255", "127.0.0.1", "fd7a:115c:a1e0:ab::1", "fd7a:115c:a1e0::"})
    EXPECT_TRUE(admits(yes)) << yes;
  for (const char* no : {"100.63.255.255", "100.128.0.0", "127.0.0.2", "10.0.0.1", "0.0.0.0", "::1",
                         "fd7a:115c:a1e1::1", "::ffff:127.0.0.1", "::ffff:100.64.0.1"})
    EXPECT_FALSE(admits(no)) << no;
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(Listener::isTailscale(&unix));
  EXPECT_FALSE(Listener::isTailscale(nullptr));
}

TEST(Admission, EndpointText) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(52001);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_EQ(Listener::endpointText(reinterpret_cast<sockaddr*>(&a)), "127.0.0.2:52001");
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(7390);
  inet_pton(AF_INET6, "fd7a:115c:a1e0::1", &b.sin6_addr);
  // The brackets keep the port apart from the colons of the address.
  EXPECT_EQ(Listener::endpointText(reinterpret_cast<sockaddr*>(&b)), "[fd7a:115c:a1e0::1]:7390");
}

TEST(Admission, TailscaleAddressFromInterfaces) {
  using E = Listener::InterfaceAddress;
  EXPECT_EQ(Listener::tailscaleAddress({{"utun3", AF_INET, ip("100.100.1.2")}}), "100.100.1.2");
  EXPECT_EQ(Listener::tailscaleAddress({{"tailscale0", AF_INET, ip("100.64.0.9")}}), "100.64.0.9");
  EXPECT_EQ(Listener::tailscaleAddress({{"utun3", AF_INET, ip("100.128.0.1")}}), std::nullopt);
  EXPECT_EQ(Listener::tailscaleAddress({{"en0", AF_INET, ip("100.100.1.2")}}), std::nullopt);
  EXPECT_EQ(Listener::tailscaleAddress({{"utun3", AF_INET6, 0}, {"utun3", 0, 0}}), std::nullopt);
  EXPECT_EQ(Listener::tailscaleAddress({}), std::nullopt);
  // The first that fits, in the system's order.
  EXPECT_EQ(Listener::tailscaleAddress({E{"eth0", AF_INET, ip("100.100.1.1")}, E{"utun1", AF_INET, ip("100.101.0.1")},
                                        E{"tailscale0", AF_INET, ip("100.102.0.1")}}),
            "100.101.0.1");
  // Whatever this machine has, the answer is one of the two shapes.
  auto mine = Listener::tailscaleAddress();
  // A machine without such an interface gives nullopt, which is a valid outcome too.
  if (mine) {
    EXPECT_EQ(mine->rfind("100.", 0), 0u);
  }
}

TEST(Routes, DeviceLabels) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string label;
  };
  // A non-empty x-app wins and stands alone. Otherwise an x-device that starts with "iPhone", in
  // that exact case, is used as it is, and any other value gets the "iPhone" prefix, even an empty
  // one. Without either header the label is plain "iPhone".
  const std::vector<Case> cases = {
      {{{"x-device", "iPhone 15 Pro"}}, "iPhone 15 Pro"},
      {{{"x-device", "Pixel%208"}}, "iPhone \u00B7 Pixel 8"},
      {{}, "iPhone"},
      {{{"x-device", ""}}, "iPhone \u00B7 "},
      {{{"x-device", "iphone"}}, "iPhone \u00B7 iphone"},
      {{{"x-device", "100%"}}, "iPhone \u00B7 100%"},  // a broken escape is kept as it is
      {{{"x-app", "Safari %C2%B7 Work Mac"}}, "Safari \u00B7 Work Mac"},
      {{{"x-device", "Pixel"}, {"x-app", ""}}, "iPhone \u00B7 Pixel"},
      {{{"x-device", "Pixel"}, {"x-app", "Notes"}}, "Notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Listener::deviceLabel(withHeaders(c.headers)), c.label);
}

TEST(Routes, AwayDates) {
  // All three texts name one instant: 14:34:56 less two hours and 07:34:56 plus five are both
  // 12:34:56 UTC.
  EXPECT_EQ(Listener::awayDate("2024-06-10T12:34:56Z"), murmelo::fromUnixSeconds(1718022896));
  EXPECT_EQ(Listener::awayDate("2024-06-10T14:34:56+02:00"), murmelo::fromUnixSeconds(1718022896));
  EXPECT_EQ(Listener::awayDate("2024-06-10T07:34:56-05:00"), murmelo::fromUnixSeconds(1718022896));
  // This is stricter than format::parseIso8601, which takes a fraction of a second. Here a
  // fraction, an offset without its colon and a small t or z are refused.
  for (const char* bad : {"2024-06-10T12:34:56.120Z", "2024-06-10T12:34:56", "2024-06-10 12:34:56Z",
                          "2024-06-10t12:34:56Z", "2024-06-10T12:34:56+0200", "2024-13-10T12:34:56Z", "", "yesterday",
                          "2024-06-10T12:34:56z", "2024-06-10T12:34:56+02:0x"})
    EXPECT_EQ(Listener::awayDate(bad), std::nullopt) << bad;
}

TEST(Routes, SinceDates) {
  const auto since = [](const std::string& v) {
    Request r;
    r.query["since"] = v;
    return Listener::sinceDate(r);
  };
  EXPECT_EQ(since("1700000000"), murmelo::fromUnixSeconds(1700000000));
  EXPECT_EQ(since("1700000000.5"), murmelo::fromUnixSeconds(1700000000.5));
  EXPECT_EQ(since("+10"), murmelo::fromUnixSeconds(10));
  EXPECT_EQ(since("-10"), murmelo::fromUnixSeconds(-10));
  EXPECT_EQ(since("1e9"), murmelo::fromUnixSeconds(1e9));
  // Several of these would pass a plain strtod: nan, inf, hex and a leading space. 1e999 overflows
  // a double. The whole text must be one finite decimal number.
  for (const char* bad : {"", "abc", "nan", "inf", "-inf", "infinity", "1e999", "0x10", "10 ", " 10", "1,5"})
    EXPECT_EQ(since(bad), std::nullopt) << bad;
  EXPECT_EQ(Listener::sinceDate(Request{}), std::nullopt);
  // Far future still reads: a date nobody dictated after.
  EXPECT_TRUE(since("1e12").has_value());
}

TEST(Routes, AwayBodies) {
  // The unknown key "extra" is ignored, and a whole number does for wait.
  auto ok = Listener::decodeAway(R"([{"at":"2024-06-10T12:34:56Z","text":"t","talk":1.5,"wait":2,"device":"iPad","extra":1}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].device, "iPad");
  EXPECT_EQ((*ok)[0].talk, 1.5);
  // An empty list is a valid body with no entries, unlike the refused bodies below, which give
  // nullopt.
  EXPECT_EQ(Listener::decodeAway("[]")->size(), 0u);
  for (const char* bad : {"", "{}", "[null]", R"([{"at":5,"text":"t","talk":1,"wait":2,"device":"d"}])"})
    EXPECT_EQ(Listener::decodeAway(bad), std::nullopt) << bad;
}
