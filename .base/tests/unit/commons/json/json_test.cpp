// The JSON writer and the reading helpers.

#include "commons/json/json.h"

#include <gtest/gtest.h>

#include <vector>

#include "commons/json/read.h"

namespace tavrin::json {
namespace {

// Checks JSON string escaping, compacting of raw JSON text, parsing, key lookup and UTF-8 repair.
// The two append tests share this pair of input and exact expected output, and they build a fresh
// output string for each row. Fallible calls return an optional error, with nullopt for success.
struct Case {
  std::string in;
  std::string want;
};

TEST(AppendString, EscapesAsTheGatewayWrites) {
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(AppendCompact, RemovesWhitespaceAndEscapesButKeepsTheRest) {
  const Case cases[] = {
      {"17", "17"},
      {"0", "0"},
      {"-0", "-0"},
      {"-123456789012345678", "-123456789012345678"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {" 7", "7"},
      {" [1, 2,\n 3 ] ", "[1,2,3]"},
      {R"({ "b" : 1 , "a" : [ true , null ] })", R"({"b":1,"a":[true,null]})"},
      {R"("a < b")", R"("a \u003c b")"},
      {R"("\u003c already")", R"("\u003c already")"},
      {R"("esc \" \\ \n \/ kept")", R"("esc \" \\ \n \/ kept")"},
      {"\"sep \u2028\"", R"("sep \u2028")"},
      {"1.50e+10", "1.50e+10"},
      {R"({"k":"v w"})", R"({"k":"v w"})"},
      {"\"bad \xff\"", R"("bad \ufffd")"},
  };
  for (const Case& c : cases) {
    // The prefix proves that the result is appended and earlier content is kept.
    std::string out = "pre:";
    EXPECT_EQ(AppendCompact(out, c.in), std::nullopt) << c.in;
    EXPECT_EQ(out, "pre:" + c.want) << "input: " << c.in;
  }
}

TEST(AppendCompact, RefusesAnythingButOneValue) {
  for (const std::string& bad : std::vector<std::string>{
           "", " ", "{", "[1,]", "1 2", "{} {}", "nul", "'x'", "NaN", "\"open", "-", "01", "-01",
           "--1", "1a", "nulls", "True", std::string(100000, '['), "{\"a\":1,}"}) {
    std::string out = "keep";
    EXPECT_NE(AppendCompact(out, bad), std::nullopt) << bad.substr(0, 20);
    // A refused input must leave the output as it was, with no partial text behind.
    EXPECT_EQ(out, "keep");
  }
}

TEST(Parse, DeepNestingIsAnErrorNotACrash) {
  rapidjson::Document doc;
  EXPECT_NE(Parse(std::string(1 << 20, '['), doc), std::nullopt);
  // Balanced nesting of 100,000 levels must still parse, so a depth limit below that would fail
  // here.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(Parse(deep, doc), std::nullopt);
}

TEST(Parse, FirstValueOnlyIgnoresTheRest) {
  rapidjson::Document doc;
  EXPECT_EQ(Parse("{} trailing garbage", doc, true), std::nullopt);
  EXPECT_NE(Parse("{} trailing garbage", doc, false), std::nullopt);
}

TEST(Parse, NulBytesAreNotTheEndOfTheText) {
  rapidjson::Document doc;
  EXPECT_NE(Parse(std::string("1\0junk", 6), doc), std::nullopt);
  EXPECT_NE(Parse(std::string("\"a\0b\"", 5), doc), std::nullopt);
  EXPECT_EQ(Parse(std::string("{} \0", 4), doc, true), std::nullopt);
  ASSERT_EQ(Parse(R"({"k":"v\u0000w"})", doc), std::nullopt);
  EXPECT_EQ(View(doc["k"]), std::string_view("v\0w", 3));
}

// The result is an index into the keys, or -1. "name" gives 1 although "Name" comes earlier,
// because an exact match wins; "NAME" matches both only by ignoring case, so the first, 0, is
// taken.
TEST(MatchKey, ExactBeforeCaseInsensitiveThenFirstInOrder) {
  const std::string_view keys[] = {"Name", "name", "Other"};
  EXPECT_EQ(MatchKey("name", keys), 1);
  EXPECT_EQ(MatchKey("Name", keys), 0);
  EXPECT_EQ(MatchKey("NAME", keys), 0);
  EXPECT_EQ(MatchKey("oTHER", keys), 2);
  EXPECT_EQ(MatchKey("missing", keys), -1);
}

TEST(ToValidUTF8, ReplacesEachBadByte) {
  // Two bad bytes give two replacement characters of three bytes each, not one for the run.
  EXPECT_EQ(ToValidUTF8("ok\xff\xfe!"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_TRUE(IsValidUTF8("\xe2\x82\xac"));
  EXPECT_FALSE(IsValidUTF8("\xe2\x82"));
}

}  // namespace
}  // namespace tavrin::json
