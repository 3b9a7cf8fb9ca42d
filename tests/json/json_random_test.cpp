// Randomized checks: every reader on random and mutated JSON-like texts held in
// exactly-sized heap buffers (so the address sanitizer sees any read past the
// end), compared with a byte-by-byte reference written from the reading rules,
// under every scanner variant; and the builders' output run through a strict
// JSON validator.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "isa_param.h"
#include "json/json.h"
#include "text/text.h"

namespace local_server {
namespace {

// ---- reference readers ----

bool ref_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// `i` is the place after the opening quote; the result is the place after the closing one. A
// backslash skips two bytes, which may pass the end: for "a\" the steps are 1, 2, 4, and with 4
// bytes of text there is no closing quote.
std::optional<std::size_t> ref_string_end(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    if (t[i] == '"') return i + 1;
    i += t[i] == '\\' ? 2 : 1;
  }
  return std::nullopt;
}

// The result is the place after the value. A scalar runs up to a space, comma or closing bracket
// and is not checked; if one of those stands at `start`, the result equals `start`, which callers
// must treat as no value.
std::optional<std::size_t> ref_value_end(std::string_view t, std::size_t start) {
  if (start >= t.size()) return std::nullopt;
  const char c = t[start];
  if (c == '"') return ref_string_end(t, start + 1);
  if (c == '[' || c == '{') {
    // One counter serves both kinds of bracket, so "[}" counts as a complete value. Strings are
    // jumped over whole, so brackets inside them do not count.
    int depth = 0;
    std::size_t i = start;
    while (i < t.size()) {
      const char b = t[i];
      if (b == '"') {
        const auto e = ref_string_end(t, i + 1);
        if (!e) return std::nullopt;
        i = *e;
        continue;
      }
      if (b == '[' || b == '{') ++depth;
      if (b == ']' || b == '}') {
        // The first byte is an opener, so depth is at least 1 by the time a closer is met; the
        // closer found at depth 1 ends the value.
        if (depth == 1) return i + 1;
        --depth;
      }
      ++i;
    }
    return std::nullopt;
  }
  std::size_t i = start;
  while (i < t.size() && !ref_space(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

std::size_t ref_skip(std::string_view t, std::size_t i) {
  while (i < t.size() && ref_space(t[i])) ++i;
  return i;
}

// The value is kept as raw text, so comparing two members compares the very bytes of the source,
// spaces and escapes included.
struct Member {
  std::string key;  // with quotes
  std::string value;
  bool operator==(const Member&) const = default;
};

// One member at i (a quote expected there); advances i.
std::optional<Member> ref_member(std::string_view t, std::size_t& i) {
  if (i >= t.size() || t[i] != '"') return std::nullopt;
  const auto ke = ref_string_end(t, i + 1);
  if (!ke || *ke >= t.size()) return std::nullopt;
  std::size_t j = ref_skip(t, *ke);
  if (j >= t.size() || t[j] != ':') return std::nullopt;
  j = ref_skip(t, j + 1);
  const auto ve = ref_value_end(t, j);
  // An empty value, as in {"a":,"b":1}, makes the member malformed.
  if (!ve || *ve == j) return std::nullopt;
  Member m{std::string(t.substr(i, *ke - i)), std::string(t.substr(j, *ve - j))};
  // `i` moves only on success; on failure it still points at the member that could not be read.
  i = *ve;
  return m;
}

// Returns the first member with the key, compared as raw text without its quotes. Any run of
// spaces and commas between members is skipped, so in {"a":1,,"b":2} "b" is found, although
// ref_members stops after "a".
std::optional<std::string> ref_get(std::string_view t, std::string_view key) {
  std::size_t i = ref_skip(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    while (i < t.size() && (ref_space(t[i]) || t[i] == ',')) ++i;
    const auto m = ref_member(t, i);
    // A closing brace ends the search here too, since it is not the quote that a member starts
    // with.
    if (!m) return std::nullopt;
    if (m->key.substr(1, m->key.size() - 2) == key) return m->value;
  }
}

// At most one comma is skipped before an element, and it may be missing: [1 2] gives two elements,
// [1,] gives one, and [1,,2] stops after the first because the second comma leaves an empty value.
// What was collected up to there is returned.
std::vector<std::string> ref_elements(std::string_view t) {
  std::vector<std::string> out;
  std::size_t i = ref_skip(t, 0);
  if (i >= t.size() || t[i] != '[') return out;
  ++i;
  while (true) {
    i = ref_skip(t, i);
    if (i < t.size() && t[i] == ',') i = ref_skip(t, i + 1);
    if (i >= t.size() || t[i] == ']') return out;
    const auto e = ref_value_end(t, i);
    if (!e || *e == i) return out;
    out.emplace_back(t.substr(i, *e - i));
    i = *e;
  }
}

// Follows the comma rule of ref_elements. The end of the object and a malformed member look alike
// to the caller: the list simply stops.
std::vector<Member> ref_members(std::string_view t) {
  std::vector<Member> out;
  std::size_t i = ref_skip(t, 0);
  if (i >= t.size() || t[i] != '{') return out;
  ++i;
  while (true) {
    i = ref_skip(t, i);
    if (i < t.size() && t[i] == ',') i = ref_skip(t, i + 1);
    auto m = ref_member(t, i);
    if (!m) return out;
    out.push_back(std::move(*m));
  }
}

// ---- strict JSON validator (RFC 8259) ----

class Strict {
 public:
  explicit Strict(std::string_view t) : t_(t) {}
  // Only space may remain after the one value. This is also what rejects "01": number() takes the
  // 0 and the 1 is left over.
  bool document() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == t_.size();
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Moves on only when the word matches, so value() can try a closing bracket and then a comma at
  // the same place.
  bool lit(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t s = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > s;
  }
  // After a leading zero no further integer digit is taken. A point or an exponent must be
  // followed by at least one digit, so "1." and "1e" fail.
  bool number() {
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!lit("\"")) return false;
    while (i_ < t_.size()) {
      // As a signed char, a UTF-8 byte from 0x80 up would be negative and fall under the control
      // character test below.
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
    return false;
  }
  bool value(int depth) {
    // The limit bounds the recursion. Documents from Gen nest only a few levels deep, so they stay
    // far below it.
    if (depth > 64 || i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': {
        ++i_;
        ws();
        if (lit("}")) return true;
        while (true) {
          ws();
          if (!string()) return false;
          ws();
          if (!lit(":")) return false;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (lit("}")) return true;
          if (!lit(",")) return false;
        }
      }
      case '[': {
        ++i_;
        ws();
        if (lit("]")) return true;
        while (true) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (lit("]")) return true;
          if (!lit(",")) return false;
        }
      }
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }
  std::string_view t_;
  std::size_t i_ = 0;
};

// string() lets every byte from 0x80 up pass, so valid UTF-8 has to be checked separately.
bool strict_json(std::string_view t) { return Strict(t).document() && utf8_valid(t); }

// The validator judges the builders' output further down, so it is first tried on known good and
// bad texts. "\f1" is among the bad ones: form feed is space for the readers but not for strict
// JSON.
TEST(StrictValidator, KnowsJson) {
  for (const char* ok : {"{}", "[]", R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\n"]})", " 0 ", "\"\""}) {
    EXPECT_TRUE(strict_json(ok)) << ok;
  }
  for (const char* bad : {"", "{", "{,}", "[1,]", "01", "{\"a\"}", "\"\\x\"", "\"\x01\"", "{\"a\":1}x", "[1 2]",
                          "tru", "\f1", "\"\\u12\""}) {
    EXPECT_FALSE(strict_json(bad)) << bad;
  }
}

// ---- generators ----

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // n must be at least 1: the distribution includes both ends, and 0 - 1 would wrap to the largest
  // value.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

  // Bytes drawn mostly from the ones the scanners care about.
  std::string jsonish(std::size_t len) {
    // Repeated characters are drawn more often. The last two bytes form one é but are drawn
    // singly, so the text often holds broken UTF-8.
    static constexpr std::string_view kAlphabet = "\"\"\"\\\\{}[]{}[],,::  \t\n\f\v\rax1.-e\xC3\xA9";
    std::string s;
    while (s.size() < len) {
      if (chance(3)) {
        s.append(below(90), chance(50) ? 'x' : ' ');  // long runs cross the scanners' blocks
      } else {
        s.push_back(kAlphabet[below(kAlphabet.size())]);
      }
    }
    // A long run may overshoot the wanted length; this cuts it back.
    s.resize(len);
    return s;
  }

  std::string key() {
    // These are raw key texts as they stand between the quotes, among them the empty key and two
    // with escapes. The short list makes duplicate members and hits for the looked-up keys
    // frequent.
    static const char* kKeys[] = {"a", "b", "id", "status", "hist", "x", "", "k\\\"q", "\\u0061", "long_key_name"};
    return kKeys[below(std::size(kKeys))];
  }

  std::string ws() {
    if (!chance(20)) return "";
    // Form feed is left out, because objects built with this space must pass strict_json.
    static constexpr std::string_view kWs = " \t\n\r";
    std::string s;
    for (std::size_t n = 1 + below(3); n > 0; --n) s.push_back(kWs[below(kWs.size())]);
    return s;
  }

  std::string string_literal() {
    std::string s = "\"";
    // Most literals stay under 12 bytes; about 15 in 100 have a target length of 40 to 199, so
    // that closing quotes also fall far from the opening ones.
    const std::size_t len = chance(15) ? 40 + below(160) : below(12);
    // `s` already holds the opening quote, hence len + 1. An escape is added whole, so the literal
    // can end a few bytes over the target but not in the middle of an escape.
    while (s.size() < len + 1) {
      switch (below(12)) {
        case 0: s += "\\\""; break;
        case 1: s += "\\\\"; break;
        case 2: s += "\\u00e9"; break;
        case 3: s += "\\n"; break;
        case 4: s += "\xC3\xA9"; break;
        // Brackets inside strings, often unbalanced, would upset a reader that counts depth
        // without skipping strings.
        case 5: s += chance(50) ? "{[" : "]}"; break;
        case 6: s += "\\/"; break;
        default: s.push_back(static_cast<char>('a' + below(26))); break;
      }
    }
    return s + "\"";
  }

  std::string number() {
    static const char* kNumbers[] = {"0", "-1", "42", "3.25", "-0.5e3", "1E+9", "1718123456789", "123456789012"};
    return kNumbers[below(std::size(kNumbers))];
  }

  std::string value(int depth) {
    // From depth 4 on only kinds 0 to 3 are drawn, which are strings, numbers and words, so the
    // recursion ends.
    const std::size_t kind = depth >= 4 ? below(4) : below(6);
    switch (kind) {
      case 0: return string_literal();
      case 1: return number();
      case 2: {
        static const char* kLit[] = {"true", "false", "null"};
        return kLit[below(3)];
      }
      case 3: return string_literal();
      case 4: return object(depth + 1);
      default: {
        std::string s = "[";
        s += ws();
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) {
            s += ws();
            s += ",";
            s += ws();
          }
          s += value(depth + 1);
        }
        return s + ws() + "]";
      }
    }
  }

  // Gives a valid object with up to 11 members at the top and up to 4 further down. Keys may
  // repeat, which the checks on pick, omit and set rely on to meet duplicates.
  std::string object(int depth = 0) {
    std::string s = "{";
    s += ws();
    const std::size_t n = below(depth == 0 ? 12 : 5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        s += ws();
        s += ",";
        s += ws();
      }
      s += "\"";
      s += key();
      s += "\"";
      s += ws();
      s += ":";
      s += ws();
      s += value(depth);
    }
    return s + ws() + "}";
  }

  // Applies one to three edits: overwrite a byte, insert one, delete one, or cut the text off. The
  // result may still be valid JSON, so only agreement with the reference is checked on it.
  std::string mutate(std::string s) {
    for (std::size_t n = 1 + below(3); n > 0; --n) {
      static constexpr std::string_view kBytes = "\"\\{}[],: x\v\f";
      // The place may equal the size, so an insertion can land at the very end; overwrite and
      // delete then do nothing.
      const std::size_t at = s.empty() ? 0 : below(s.size() + 1);
      switch (below(4)) {
        case 0:
          if (at < s.size()) s[at] = kBytes[below(kBytes.size())];
          break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), kBytes[below(kBytes.size())]); break;
        case 2:
          if (at < s.size()) s.erase(at, 1);
          break;
        default: s.resize(at); break;
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// A copy of the text in a heap block of exactly its size.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view s) : size_(s.size()), data_(new char[s.size()]) {
    if (size_ > 0) std::memcpy(data_.get(), s.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

// The readers return views into the buffer and the reference returns strings; copying makes both
// sides comparable and keeps "not found" apart from an empty value.
std::optional<std::string> copy(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Runs the readers on one text and compares them with the reference. The ASSERT macros leave only
// this function, so callers must look at HasFatalFailure() themselves.
void check_readers(Gen& gen, std::string_view text) {
  const ExactBuffer buf(text);
  const std::string_view t = buf.view();
  SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(std::string(text)));

  // Value ends at every bracket and quote, and at a few other places.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    const bool opener = i < t.size() && (t[i] == '"' || t[i] == '[' || t[i] == '{');
    // The start and the place just past the end are always tried, as are openers; of the remaining
    // places about one in twenty is.
    if (!opener && i != 0 && i != t.size() && !gen.chance(5)) continue;
    ASSERT_EQ(json_value_end(t, i), ref_value_end(t, i)) << "at " << i;
  }
  const std::string_view keys[] = {"a", "b", "id", "hist", "", "x", "\\u0061", "k\\\"q"};
  std::optional<std::string_view> each[std::size(keys)];
  // The lookup of many keys in one call must agree, key by key, with the single lookups,
  // duplicates and absent keys included.
  json_get_each(t, keys, each);
  for (std::size_t k = 0; k < std::size(keys); ++k) ASSERT_EQ(copy(each[k]), ref_get(t, keys[k])) << "each " << keys[k];
  for (std::string_view key : keys) {
    ASSERT_EQ(copy(json_get(t, key)), ref_get(t, key)) << "key " << key;
    const auto s = json_get_string(t, key);
    const auto v = ref_get(t, key);
    // The string getter has to equal decoding the raw value that the reference found, so a value
    // that cannot be decoded must give nothing on both sides.
    ASSERT_EQ(s, v ? json_decode_string(*v) : std::nullopt);
  }
  std::vector<std::string> elems;
  for (JsonArrayIter it(t); auto v = it.next();) elems.emplace_back(*v);
  ASSERT_EQ(elems, ref_elements(t));
  std::vector<Member> mems;
  for (JsonMemberIter it(t); auto m = it.next();) mems.push_back({std::string(m->key), std::string(m->value)});
  ASSERT_EQ(mems, ref_members(t));

  // These only need to stay inside the buffer.
  (void)json_string_list(t);
  (void)json_get_path(t, {"a", "b"});
  (void)json_decode_string(t);
  (void)json_pick(t, {"a", "id"});
  (void)json_set(t, "a", "1");
}

class JsonRandom : public PerIsa {};
TULKO_INSTANTIATE_PER_ISA(JsonRandom);

TEST_P(JsonRandom, ReadersMatchReferenceOnJsonLikeBytes) {
  // A fixed seed makes a failure repeatable, and adding the variant gives each scanner its own
  // sequence of texts.
  Gen gen(0x5eed0001u + static_cast<std::uint32_t>(GetParam()));
  for (int round = 0; round < 400; ++round) {
    // Around 70 in 100 texts are shorter than 48 bytes; the rest reach up to 399.
    const std::size_t len = gen.chance(70) ? gen.below(48) : gen.below(400);
    check_readers(gen, gen.jsonish(len));
    if (HasFatalFailure()) return;
  }
}

TEST_P(JsonRandom, ReadersMatchReferenceOnMutatedDocuments) {
  Gen gen(0x5eed0002u + static_cast<std::uint32_t>(GetParam()));
  for (int round = 0; round < 400; ++round) {
    std::string doc = gen.object();
    // Some documents are wrapped in an array, so the array iterator meets real elements and the
    // object readers meet a text that is not an object.
    if (gen.chance(15)) doc = std::string("[").append(doc).append(",").append(gen.value(1)).append("]");
    check_readers(gen, gen.chance(70) ? gen.mutate(doc) : doc);
    if (HasFatalFailure()) return;
  }
}

TEST_P(JsonRandom, EditedObjectsStayValidJson) {
  Gen gen(0x5eed0003u + static_cast<std::uint32_t>(GetParam()));
  for (int round = 0; round < 400; ++round) {
    const std::string doc = gen.object();
    // Checks the generator first; otherwise an invalid source would look like a fault of the edit
    // functions.
    ASSERT_TRUE(strict_json(doc)) << doc;
    const ExactBuffer buf(doc);
    const std::string_view t = buf.view();
    const std::string k1 = gen.key();
    const std::string k2 = gen.key();

    const std::string picked = json_pick(t, {k1, k2});
    const std::string omitted = json_omit(t, {k1, k2});
    EXPECT_TRUE(strict_json(picked)) << doc << "\n" << picked;
    EXPECT_TRUE(strict_json(omitted)) << doc << "\n" << omitted;
    // With duplicates both sides give the first match, and when the key is absent both give
    // nothing, so the comparison holds without a special case. k1 and k2 may also be the same key.
    EXPECT_EQ(json_get(picked, k1), json_get(t, k1)) << doc;
    EXPECT_FALSE(json_get(omitted, k1).has_value()) << doc;
    // Together they hold every member once; the output is compact.
    EXPECT_EQ(ref_members(picked).size() + ref_members(omitted).size(), ref_members(t).size()) << doc;

    // json_set copies the key unescaped: use plain keys.
    const std::string plain = gen.chance(50) ? "status" : "new_key";
    const std::string value = gen.value(1);
    const std::string set = json_set(t, plain, value);
    EXPECT_TRUE(strict_json(set)) << doc << "\n" << set;
    EXPECT_EQ(json_get(set, plain), value) << set;
    const auto members = ref_members(set);
    ASSERT_FALSE(members.empty());
    // Even a replaced member must end up last, which shows that the old one was removed and not
    // overwritten in place.
    EXPECT_EQ(members.back().key, "\"" + plain + "\"");

    // Quoting any valid text gives a JSON string that decodes back to it.
    std::string raw = gen.jsonish(gen.below(100));
    // Every seventh byte becomes a control character, which quoting must escape. This can split an
    // é, and the jsonish text may be broken already, so the next step keeps only the valid front
    // part.
    for (std::size_t i = 0; i < raw.size(); i += 7) raw[i] = static_cast<char>(gen.below(0x20));
    raw.resize(utf8_valid_prefix(raw));
    const std::string quoted = json_quote(raw);
    EXPECT_TRUE(strict_json(quoted)) << quoted;
    EXPECT_EQ(json_decode_string(quoted), raw);
    std::string built = "{";
    // The same raw text serves as key and as value, so the helper must escape both for the object
    // to stay valid.
    json_push_string(built, raw, raw);
    json_push_bool(built, "b", gen.chance(50));
    json_push_key(built, "l");
    built += "[";
    json_push_separator(built);
    built += "1";
    json_push_separator(built);
    built += value + "]}";
    EXPECT_TRUE(strict_json(built)) << built;
    // The EXPECT macros above do not stop the test, so this ends it after the first failing round
    // instead of repeating the failure in later ones.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace local_server
