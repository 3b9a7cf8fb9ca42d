/*
 * Compares the functions that quote, edit and build JSON text with exact expected strings. The
 * edit tests (pick, omit, set) go through PerIsa and run once per scanner variant; quoting and the
 * append helpers are tested once. The edit functions return new text, whereas the append helpers
 * extend the caller's string and decide from its end whether a comma is due.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isa_param.h"
#include "json/json.h"

namespace local_server {
namespace {

class JsonEdit : public PerIsa {};
TULKO_INSTANTIATE_PER_ISA(JsonEdit);

TEST(JsonQuote, Escapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a\tb\nc\xC3\xA9", R"("a\u0009b\u000ac)" "\xC3\xA9\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"", R"("")"},
      {"/\x7F", "\"/\x7F\""},
      {std::string("\0\x1f\r\b\f", 5), R"("\u0000\u001f\u000d\u0008\u000c")"},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"plain text", R"("plain text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.text), c.expected) << c.text;
}

TEST_P(JsonEdit, Pick) {
  EXPECT_EQ(json_pick(R"({"id":1,"x":2,"id":3})", {"id"}), R"({"id":1,"id":3})");
  EXPECT_EQ(json_pick(R"([1,2])", {"id"}), "{}");
  EXPECT_EQ(json_pick("", {"id"}), "{}");
  // The output follows the order of the source, not of the key list. Space between tokens goes,
  // but a value is copied as it stands, inner spaces included.
  EXPECT_EQ(json_pick(R"( { "b" : [1, 2] , "a":"x y" } )", {"a", "b"}), R"({"b":[1, 2],"a":"x y"})");
  EXPECT_EQ(json_pick(R"({"a":1,"b":2})", {}), "{}");
  // A malformed member ends the walk; what was copied stays.
  EXPECT_EQ(json_pick(R"({"a":1,"b":2,,"c":3})", {"a", "c"}), R"({"a":1})");
  EXPECT_EQ(json_pick(R"({"a":1,"b")", {"a", "b"}), R"({"a":1})");
  EXPECT_EQ(json_pick(R"({"\u0061":1,"a":2})", {"a"}), R"({"a":2})");
  const std::vector<std::string_view> keys{"name", "ini"};
  EXPECT_EQ(json_pick(R"({"pin":"1234","name":"Ana","ini":"A"})", keys), R"({"name":"Ana","ini":"A"})");
}

TEST_P(JsonEdit, Omit) {
  EXPECT_EQ(json_omit(" {\n \"a\" : 1 ,\t\"b\" : {\"c\" : 2} } ", {"zz"}), R"({"a":1,"b":{"c" : 2}})");
  EXPECT_EQ(json_omit(R"({"pin":1,"a":2,"pin":3})", {"pin"}), R"({"a":2})");
  EXPECT_EQ(json_omit(R"({"pin":1})", {"pin"}), "{}");
  EXPECT_EQ(json_omit("null", {"pin"}), "{}");
  const std::vector<std::string_view> keys{"pin", "pinHash"};
  EXPECT_EQ(json_omit(R"({"pin":"1","name":"Ana","pinHash":"ab"})", keys), R"({"name":"Ana"})");
}

// Set drops each member that has the key and appends the new one at the end, so a replaced key
// changes place. The value is inserted unchecked, and text that is not an object counts as an
// empty one.
TEST_P(JsonEdit, Set) {
  EXPECT_EQ(json_set("{}", "a", "1"), R"({"a":1})");
  EXPECT_EQ(json_set(R"({"a":1,"b":2})", "a", "\"x\""), R"({"b":2,"a":"x"})");
  EXPECT_EQ(json_set(R"({ "b" : 2 })", "c", "[1]"), R"({"b":2,"c":[1]})");
  EXPECT_EQ(json_set(R"({"a":1})", "b", "not json"), R"({"a":1,"b":not json})");
  EXPECT_EQ(json_set("[1]", "a", "true"), R"({"a":true})");
  EXPECT_EQ(json_set("", "a", "true"), R"({"a":true})");
  EXPECT_EQ(json_set(R"({"a":1,"a":2,"b":3})", "a", "4"), R"({"b":3,"a":4})");
}

// A separator adds a comma unless the text is empty or ends in an opening bracket or a colon. The
// push helpers for members do this themselves; bare array elements need the explicit call.
TEST(JsonBuild, Separators) {
  std::string out = "{";
  json_push_key(out, "a");
  EXPECT_EQ(out, R"({"a":)");
  out += "1";
  json_push_key(out, "b");
  EXPECT_EQ(out, R"({"a":1,"b":)");
  json_push_separator(out);  // nothing after a colon
  out += "[";
  json_push_separator(out);
  out += "1";
  json_push_separator(out);
  out += "2]";
  json_push_bool(out, "t", true);
  json_push_bool(out, "f", false);
  json_push_string(out, "s", "x\"y");
  json_push_string(out, "n", std::nullopt);
  json_push_key(out, "q\"k");
  out += "{";
  json_push_string(out, "e", "");
  out += "}}";
  EXPECT_EQ(out, R"({"a":1,"b":[1,2],"t":true,"f":false,"s":"x\"y","n":null,"q\"k":{"e":""}})");

  std::string empty;
  json_push_separator(empty);
  EXPECT_EQ(empty, "");
  json_push_bool(empty, "k", true);
  EXPECT_EQ(empty, R"("k":true)");
}

}  // namespace
}  // namespace local_server
