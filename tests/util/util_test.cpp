/*
 * Checks the hex, HMAC, SHA-256, random and comparison helpers against fixed answers. The digests
 * are compared as hex text, so the hex cases support the rest: a broken encoder would make the
 * HMAC and SHA-256 cases fail too. Each test stands alone and shares no state.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/crypto.h"
#include "util/hex.h"

using namespace local_server;

namespace {

std::string hex(const Digest32& d) { return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

}  // namespace

TEST(Hex, Encode) {
  // The row with a zero byte gives its length, since a string built from the pointer alone would
  // end at that byte.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {std::string("\x00\xff\x10\x9a", 4), "00ff109a"},
      {"AB", "4142"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_encode(c.bytes), c.text);
}

TEST(Hex, Decode) {
  // Empty text decodes to an empty string, which is not the same as a refusal. The signs, the
  // blank and "0x" are there because common number parsers accept them; here both characters of a
  // pair have to be hex digits.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"00ff109a", std::string("\x00\xff\x10\x9a", 4)},
      {"ABcd", std::string("\xab\xcd")},
      {"aBcD0f", std::string("\xab\xcd\x0f")},
      {"abc", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"0g", std::nullopt},
      {"0x", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {"00\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
}

TEST(Hmac, Rfc4231VectorsInParts) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;  // full, or the leading bytes for the truncated case
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {*hex_decode("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    std::string_view d = c.data;
    // The same data whole, cut after one byte, and in five parts with empty ones between: "Hi
    // There" becomes "", "Hi T", "", "her" and "e". The last cut needs data of at least five
    // bytes, or substr would throw.
    std::vector<std::vector<std::string_view>> splits = {
        {d},
        {d.substr(0, 1), d.substr(1)},
        {"", d.substr(0, d.size() / 2), "", d.substr(d.size() / 2, 3), d.substr(d.size() / 2 + 3)},
    };
    for (const auto& parts : splits) {
      // The result is cut to the expected length, so the 16-byte truncated vector fits the same
      // check.
      EXPECT_EQ(hex(hmac_sha256_parts(c.key, parts)).substr(0, c.mac.size()), c.mac) << c.data << " / " << parts.size();
    }
  }
}

TEST(Hmac, EmptyKeyAndEmptyList) {
  EXPECT_EQ(hex(hmac_sha256_parts("", {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Parts are joined without separators or lengths, so empty ones change nothing.
  EXPECT_EQ(hex(hmac_sha256_parts("", {"", ""})), hex(hmac_sha256_parts("", {})));
}

TEST(Crypto, Sha256RandomAndCompare) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // With 32 bytes, two equal results or an all-zero one would not happen by chance.
  std::string a(32, '\0'), b(32, '\0');
  random_bytes(a.data(), a.size());
  random_bytes(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
  // A null pointer has to be accepted when the length is zero.
  random_bytes(nullptr, 0);

  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A common beginning is not enough when the lengths differ.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}
