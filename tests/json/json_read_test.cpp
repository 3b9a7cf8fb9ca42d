#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "isa_param.h"
#include "json/json.h"

namespace local_server {
namespace {

using Opt = std::optional<std::string>;

Opt get(std::string_view object, std::string_view key) {
  const auto v = json_get(object, key);
  return v ? Opt(std::string(*v)) : std::nullopt;
}

std::vector<std::string> elements(std::string_view array) {
  std::vector<std::string> out;
  JsonArrayIter it(array);
  while (auto v = it.next()) out.emplace_back(*v);
  // Once it has ended it stays ended.
  EXPECT_FALSE(it.next().has_value());
  return out;
}

std::vector<std::pair<std::string, std::string>> members(std::string_view object) {
  std::vector<std::pair<std::string, std::string>> out;
  JsonMemberIter it(object);
  while (auto m = it.next()) out.emplace_back(std::string(m->key), std::string(m->value));
  EXPECT_FALSE(it.next().has_value());
  return out;
}

class JsonRead : public PerIsa {};
TULKO_INSTANTIATE_PER_ISA(JsonRead);

TEST(JsonSpace, OnlyTheFiveJsonBytes) {
  for (int c = 0; c < 256; ++c) {
    const bool expected = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    EXPECT_EQ(json_is_space(static_cast<char>(c)), expected) << c;
  }
}

TEST_P(JsonRead, ValueEnd) {
  struct Case {
    std::string text;
    std::size_t start;
    std::optional<std::size_t> expected;
  };
  const std::string long_string = "\"" + std::string(150, 'x') + "\\\"" + std::string(70, 'y') + "\" tail";
  const Case cases[] = {
      {"\"abc\"", 0, 5},
      {"\"a\\\"b\" x", 0, 6},
      {"\"a\\\\\" x", 0, 5},
      {"\"abc", 0, std::nullopt},
      {"\"abc\\", 0, std::nullopt},
      {"\"abc\\\"", 0, std::nullopt},
      {"[1,2]", 0, 5},
      {"[1,2}", 0, 5},              // either closing bracket
      {"{\"a\":[1,{\"b\":\"]}\"}]} x", 0, 20},
      {"[[[]]", 0, std::nullopt},
      {"[\"]\"", 0, std::nullopt},  // unterminated string inside
      {"[\\\"]\"]", 0, 6},          // a backslash outside strings is an ordinary byte
      {"{}", 0, 2},
      {"123 ,", 0, 3},
      {"123,", 0, 3},
      {"12]", 0, 2},
      {"12}", 0, 2},
      {"12\t", 0, 2},
      {"12\v3", 0, 4},              // vertical tab is not white space
      {"tru:e", 0, 5},
      {"abc", 0, 3},
      {",", 0, 0},                  // an empty scalar
      {"x", 1, std::nullopt},
      {"", 0, std::nullopt},
      {"ab", 7, std::nullopt},
      {"[1] [2]", 4, 7},
      {long_string, 0, long_string.size() - 5},
      {std::string("[").append(long_string).append("]"), 0, long_string.size() + 2},  // " tail" is a scalar inside the brackets
      {std::string(201, '[').append(201, ']'), 0, 402},
      {std::string(201, '[').append(200, ']'), 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_end(c.text, c.start), c.expected) << c.text << " @" << c.start;
}

// Escapes, quotes and brackets at every offset around the scanners' 16, 32
// and 64-byte blocks.
TEST_P(JsonRead, ValueEndAcrossBlockBoundaries) {
  for (std::size_t k = 0; k < 140; ++k) {
    const std::string run(k, 'x');
    const std::string escaped_quote = "[\"" + run + "\\\"]\"]";    // ["xx\"]"]
    const std::string escaped_slash = "[\"" + run + "\\\\\"]";    // ["xx\\"]
    const std::string runs = "[\"" + run + "\\\\\\\"]\"]";  // ["xx\\\"]"]
    const std::string open = "[\"" + run + "\\\"]";              // ["xx\"]  unterminated
    const std::string outside = "[" + run + "\\\"]\"]";           // [xx\"]"]  backslash outside a string
    EXPECT_EQ(json_value_end(escaped_quote, 0), escaped_quote.size()) << k;
    EXPECT_EQ(json_value_end(escaped_slash, 0), escaped_slash.size()) << k;
    EXPECT_EQ(json_value_end(runs, 0), runs.size()) << k;
    EXPECT_EQ(json_value_end(open, 0), std::nullopt) << k;
    EXPECT_EQ(json_value_end(outside, 0), outside.size()) << k;
    EXPECT_EQ(json_value_end("\"" + run + "\\\"\"", 0), k + 4) << k;
    EXPECT_EQ(json_value_end("{" + run + "}" + run, 0), k + 2) << k;
  }
}

TEST_P(JsonRead, Get) {
  struct Case {
    std::string object;
    std::string key;
    Opt expected;
  };
  const Case cases[] = {
      {R"({"a":1})", "a", "1"},
      {R"({"x":{"a":2},"a":3})", "a", "3"},              // nested members are never searched
      {R"({"a":1,"a":2})", "a", "1"},                    // first wins
      {R"([{"a":1}])", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"   ", "a", std::nullopt},
      {R"({"a" 1})", "a", std::nullopt},                 // key but no colon
      {R"({"a":})", "a", std::nullopt},                  // colon but no value
      {R"({"b":,"a":1})", "a", std::nullopt},            // an empty value ends the search
      {R"({"a":"v" garbage)", "a", R"("v")"},
      {R"({"\u0061":1})", "a", std::nullopt},           // keys are raw
      {R"({"\u0061":1})", "\\u0061", "1"},
      {R"({"a":"x\"y"})", "a", R"("x\"y")"},
      {" \t\n\r\f{ \"a\" \t: \n 7 , \"b\":8}", "a", "7"},
      {R"({,,"a":1})", "a", "1"},                        // commas are skipped like white space
      {R"({"b":1 "a":2})", "a", "2"},                    // so are missing ones
      {R"({"b":1}"a":2})", "a", std::nullopt},           // '}' ends the search
      {R"({"b":1:"a":2})", "b", "1:\"a\":2"},             // a scalar runs to white space , ] }
      {R"({"b":1 :"a":2})", "a", std::nullopt},          // ':' where a member should start
      {R"({b:1,"a":2})", "a", std::nullopt},
      {"{\v\"a\":1}", "a", std::nullopt},               // vertical tab is not white space
      {R"({"a")", "a", std::nullopt},                    // nothing after the key
      {R"({"a":)", "a", std::nullopt},
      {R"({"a)", "a", std::nullopt},
      {R"({"a":1)", "a", "1"},
      {R"({"b":[1,{"a":5}],"a":[2])", "a", "[2]"},
      {R"({"b":[1,{"a":5}],"a":[2)", "a", std::nullopt},
      {R"({"b":"}","a":true})", "a", "true"},
      {R"({"":1})", "", "1"},
      {R"({"a":1})", "", std::nullopt},
      {R"({"ab":1,"a":2})", "a", "2"},
      {R"({"a":null})", "a", "null"},
      {R"(x{"a":1})", "a", std::nullopt},
      {R"({"a":1} trailing)", "a", "1"},
      {R"({"b":{"c":"\\"},"a":1})", "a", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.object, c.key), c.expected) << c.object << " [" << c.key << "]";
  // One pass for several keys finds what json_get finds for each.
  for (const auto& c : cases) {
    const std::string_view keys[] = {"b", c.key, "a", c.key};
    std::optional<std::string_view> each[std::size(keys)];
    json_get_each(c.object, keys, each);
    for (std::size_t k = 0; k < std::size(keys); ++k) {
      EXPECT_EQ(each[k] ? Opt(std::string(*each[k])) : std::nullopt, get(c.object, keys[k]))
          << c.object << " [" << keys[k] << "]";
    }
  }
  // An empty key without storage (a default string_view) matches the empty
  // key and never hands its null pointer to a byte compare.
  EXPECT_EQ(get(R"({"a":1,"":2})", std::string_view()), "2");
  EXPECT_EQ(get(R"({"a":1})", std::string_view()), std::nullopt);
}

TEST_P(JsonRead, GetString) {
  EXPECT_EQ(json_get_string(R"({"a":"x\"y"})", "a"), "x\"y");
  EXPECT_EQ(json_get_string(R"({"a":"caf\u00e9"})", "a"), "caf\xC3\xA9");
  EXPECT_EQ(json_get_string(R"({"a":5})", "a"), std::nullopt);
  EXPECT_EQ(json_get_string(R"({"a":null})", "a"), std::nullopt);
  EXPECT_EQ(json_get_string(R"({"a":{"b":"c"}})", "a"), std::nullopt);
  EXPECT_EQ(json_get_string(R"({"a":"\u12"})", "a"), std::nullopt);
  EXPECT_EQ(json_get_string(R"({"b":"x"})", "a"), std::nullopt);
}

TEST_P(JsonRead, GetPath) {
  const std::string doc = R"({"a":{"b":{"c":" x "},"n":null,"s":" spaced ","k":12},"top":true})";
  EXPECT_EQ(json_get_path(doc, {"a", "b", "c"}), "\" x \"");  // quotes and inner blanks kept
  EXPECT_EQ(json_get_path(doc, {"a", "k"}), "12");
  EXPECT_EQ(json_get_path(doc, {"a", "n"}), std::nullopt);
  EXPECT_EQ(json_get_path(doc, {"a", "missing"}), std::nullopt);
  EXPECT_EQ(json_get_path(doc, {"top", "x"}), std::nullopt);
  EXPECT_EQ(json_get_path(doc, {"a", "b"}), R"({"c":" x "})");
  EXPECT_EQ(json_get_path(doc, {}), doc);
  EXPECT_EQ(json_get_path(" \xC2\xA0null\xE3\x80\x80", {}), std::nullopt);  // Unicode trim, then null
  EXPECT_EQ(json_get_path("\xC2\xA0 5 \xE2\x80\xA8", {}), "5");
  EXPECT_EQ(json_get_path("nullx", {}), "nullx");
}

TEST(JsonDecode, Strings) {
  struct Case {
    std::string slice;
    Opt expected;
  };
  const Case cases[] = {
      {R"("a\bc")", "ac"},                          // \b dropped
      {R"("a\fc")", "ac"},                          // \f dropped
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9")", "\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\u0041")", "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "??"},                  // surrogates are not joined
      {R"("\ud83d")", "?"},
      {R"("\u00")", std::nullopt},
      {R"("\u+123")", std::nullopt},
      {R"("\u12g4")", std::nullopt},
      {R"("\q")", "q"},
      {R"("\x")", "x"},
      {R"("\/\\\"")", "/\\\""},
      {R"("\n\r\t")", "\n\r\t"},
      {"\"\\\xC3\xA9\"", "\xC3\xA9"},               // an escaped non-ASCII character is itself
      {"\"\"", ""},
      {"\"", std::nullopt},                         // a single quote character
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"\"abc", std::nullopt},
      {"abc\"", std::nullopt},
      {R"("abc\")", std::nullopt},                  // backslash as the last inner character
      {R"("a"b")", "a\"b"},                         // unescaped quotes are copied
      {"\"a\tb\x01\"", "a\tb\x01"},                 // so are control characters
      {R"("x\\")", "x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_decode_string(c.slice), c.expected) << c.slice;
}

TEST_P(JsonRead, ArrayIter) {
  using V = std::vector<std::string>;
  EXPECT_EQ(elements(R"( [ "a" , "b" ] )"), (V{"\"a\"", "\"b\""}));
  EXPECT_EQ(elements(R"([1,,2])"), (V{"1"}));             // two commas end the scan
  EXPECT_EQ(elements(R"({"a":1})"), V{});
  EXPECT_EQ(elements(R"([1 2  "x" {"a":[3]}])"), (V{"1", "2", "\"x\"", R"({"a":[3]})"}));
  EXPECT_EQ(elements(R"([,1,2])"), (V{"1", "2"}));        // a leading comma is skipped
  EXPECT_EQ(elements(R"([])"), V{});
  EXPECT_EQ(elements(R"([1,2,])"), (V{"1", "2"}));
  EXPECT_EQ(elements(R"([1,"x)"), (V{"1"}));             // an unterminated string ends it
  EXPECT_EQ(elements(R"([1,2)"), (V{"1", "2"}));
  EXPECT_EQ(elements(R"([[1,2],[3]])"), (V{"[1,2]", "[3]"}));
  EXPECT_EQ(elements(R"([1}2])"), (V{"1"}));             // '}' is an empty element
  EXPECT_EQ(elements(""), V{});
  EXPECT_EQ(elements("x[1]"), V{});
  EXPECT_EQ(elements("\v[1]"), V{});
}

TEST_P(JsonRead, MemberIter) {
  using M = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(members(R"( { "a" : 1 , "b":"x","c":{"d":[1]} } )"),
            (M{{"\"a\"", "1"}, {"\"b\"", "\"x\""}, {"\"c\"", R"({"d":[1]})"}}));
  EXPECT_EQ(members(R"({"a":1,,"b":2})"), (M{{"\"a\"", "1"}}));
  EXPECT_EQ(members(R"({"a":1 "b":2})"), (M{{"\"a\"", "1"}, {"\"b\"", "2"}}));
  EXPECT_EQ(members(R"({"a":1,"b"})"), (M{{"\"a\"", "1"}}));
  EXPECT_EQ(members(R"({"a":1,"b":})"), (M{{"\"a\"", "1"}}));
  EXPECT_EQ(members(R"({"a\"b":1})"), (M{{R"("a\"b")", "1"}}));
  EXPECT_EQ(members(R"([1])"), M{});
  EXPECT_EQ(members(R"({})"), M{});
  EXPECT_EQ(members(R"({")"), M{});
  EXPECT_EQ(members(R"({"a":1)"), (M{{"\"a\"", "1"}}));
  JsonMemberIter it(R"({"a\"b":1})");
  EXPECT_EQ(it.next()->raw_key(), "a\\\"b");
}

TEST_P(JsonRead, StringList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(json_string_list(R"(["a", 1, "b\u00e9", null, {"x":"y"}, "\u12", "c"])"),
            (V{"a", "b\xC3\xA9", "c"}));
  EXPECT_EQ(json_string_list(R"({"a":"b"})"), V{});
  EXPECT_EQ(json_string_list(""), V{});
  EXPECT_EQ(json_string_list(R"(["a",,"b"])"), V{"a"});
}

}  // namespace
}  // namespace local_server
