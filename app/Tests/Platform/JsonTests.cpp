/*
 * Pins the JSON writer and reader: compact and pretty text, string quoting, number forms, and a
 * parser that reports failure through a flag and a discarded value. Broken UTF-8 is mended with
 * U+FFFD both when text is quoted and when it is parsed. Output has sorted keys and escaped
 * slashes, so the expected strings can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include "Platform/Json.h"

using platform::json::Value;
namespace json = platform::json;

TEST(Json, CompactSortsKeysAndEscapesLikeThePlatformEncoder) {
  Value v = {{"event", "ask key"}, {"runs", "/usr/bin/say"}, {"at", "2026-03-04T09:05:07Z"}, {"key", "a tap of Right \u2318"}};
  EXPECT_EQ(json::compact(v),
            "{\"at\":\"2026-03-04T09:05:07Z\",\"event\":\"ask key\",\"key\":\"a tap of Right \u2318\","
            "\"runs\":\"\\/usr\\/bin\\/say\"}");
}

TEST(Json, StringEscapes) {
  // The NUL case passes its length, 5, because a plain literal would end at the NUL. Broken bytes
  // are replaced one by one: a sequence cut after two bytes gives two U+FFFD, a three-byte
  // surrogate gives three.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\rcr", "\"line\\nbreak\\ttab\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x8c", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\x8e\x99 mic", "\"\xf0\x9f\x8e\x99 mic\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

TEST(Json, PrettyFormHasTheVocabularyLayout) {
  // The extra braces around the replacement make it a list holding one object.
  Value v = {{"words", {"Cohere", "a/b"}}, {"replacements", {{{"to", "B"}, {"from", "A"}}}}};
  EXPECT_EQ(json::pretty(v),
            "{\n"
            "  \"replacements\" : [\n"
            "    {\n"
            "      \"from\" : \"A\",\n"
            "      \"to\" : \"B\"\n"
            "    }\n"
            "  ],\n"
            "  \"words\" : [\n"
            "    \"Cohere\",\n"
            "    \"a\\/b\"\n"
            "  ]\n"
            "}");
}

TEST(Json, NumbersAreLocaleFreeAndShortest) {
  EXPECT_EQ(json::compact(Value{{"a", 2.0}, {"b", 0.1}, {"c", -3}, {"d", 1.5e300}, {"e", true}, {"f", nullptr}}),
            "{\"a\":2,\"b\":0.1,\"c\":-3,\"d\":1.5e+300,\"e\":true,\"f\":null}");
  // JSON has no way to write infinity, so the writer throws instead of putting out text no parser
  // would read.
  EXPECT_THROW(json::compact(Value{{"x", std::numeric_limits<double>::infinity()}}), std::invalid_argument);
}

TEST(Json, ParseNeverThrowsAndMendsBrokenUtf8) {
  bool ok = true;
  json::parse("{not json", &ok);
  EXPECT_FALSE(ok);
  auto v = json::parse("{\"t\":\"a\xff\"}", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v["t"].get<std::string>(), "a\xef\xbf\xbd");
}

TEST(Json, Utf8Validity) {
  // C0 AF and E0 80 AF are overlong forms of a slash, ED A0 80 is a surrogate, and F4 90 80 80
  // would be U+110000, one past the last code point.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},           {"plain", true},        {"caf\xc3\xa9", true},     {"\xf0\x9f\x8e\x99", true},
      {"\xff", false},      {"\xc0\xaf", false},    {"\xe0\x80\xaf", false},   {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"cut \xe2\x8c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::json::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedBeforeAnythingIsBuilt) {
  // Even levels open a list and odd ones an object, and the closing loop runs backwards to match
  // them: nested(3) gives [{"k":[1]}].
  const auto nested = [](size_t depth, const std::string& inner = "") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    for (size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(json::kMaxDepth), true},
      {nested(json::kMaxDepth + 1), false},
      // Brackets inside strings are text, however many there are.
      {nested(2, "\"" + std::string(1000, '[') + "\\\"{\""), true},
      // Unbalanced: refused as deep before the parser even sees the end.
      {std::string(2 * 1024 * 1024, '['), false},
      {"[" + std::string(100, '{'), false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so a parse that left the flag alone would fail
    // the test.
    bool ok = !c.ok;
    const Value v = json::parse(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 80);
    EXPECT_EQ(v.is_discarded(), !c.ok);
  }
}
