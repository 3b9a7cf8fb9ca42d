// The device key: derivation, the seed file, the stored record, the RFC 6979
// signatures and the identity proof, over a real store.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/provision/identity.h"
#include "db/db.h"
#include "json/json.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "../../db/db_test_util.h"

namespace local_server {
namespace {

namespace fs = std::filesystem;
using testing::log_cursor;
using testing::log_since;

// The optional is dereferenced unchecked, so callers must pass valid hex.
std::string unhex(std::string_view h) { return *hex_decode(h); }

// The key pair of a 32-byte big-endian scalar given in hex.
KeyPair pair_of(std::string_view scalar_hex) {
  // The text must be 64 digits. The copy starts at the first byte and is not bounded by the array,
  // so leading zeros have to be written out.
  std::string bytes = unhex(scalar_hex);
  std::array<unsigned char, 32> scalar{};
  std::copy(bytes.begin(), bytes.end(), scalar.begin());
  return *key_pair_from_scalar(scalar);
}

// r and s of a DER signature, as upper-case hex of 32 bytes each.
std::pair<std::string, std::string> r_s(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it works on this copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // the null case returns here.
  if (sig == nullptr) return {};
  auto hex32 = [](const BIGNUM* v) {
    unsigned char b[32];
    // Pads with leading zeros to 32 bytes. DER drops such zeros, and the s of the "test" vector
    // starts with 01, so an unpadded value could lose digits and not compare equal.
    BN_bn2binpad(v, b, 32);
    std::string h = hex_encode({reinterpret_cast<char*>(b), 32});
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  };
  // The get0 values belong to sig, so both are turned into text before it is freed.
  auto out = std::make_pair(hex32(ECDSA_SIG_get0_r(sig)), hex32(ECDSA_SIG_get0_s(sig)));
  ECDSA_SIG_free(sig);
  return out;
}

// The P-256 private key used by the RFC 6979 examples. Its public point and signatures are
// published, so the answers do not come from the code under test.
const std::string kRfcKey = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";

TEST(DeviceSign, Rfc6979KnownAnswers) {
  const DeviceIdentity id = pair_of(kRfcKey);
  // The public point Ux, Uy ends the SubjectPublicKeyInfo.
  EXPECT_TRUE(hex_encode(id.pub).ends_with(
      "04" "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"));
  struct Case {
    std::string message, r, s;
  } cases[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto sig = device_sign(id.secret, c.message);
    ASSERT_TRUE(sig);
    // The largest P-256 signature in DER: 2 bytes of SEQUENCE header plus two INTEGERs of 2 header
    // bytes and at most 33 value bytes, 2 + 2 * 35 = 72.
    EXPECT_LE(sig->size(), 72u);
    EXPECT_EQ(r_s(*sig), std::make_pair(c.r, c.s));
    EXPECT_EQ(device_sign(id.secret, c.message), sig);  // the same bytes again
  }
}

// A SEC 1 key of another curve, and variations of a valid one.
std::string p384_secret() {
  // i2d_PrivateKey allocates the buffer because buf is null. The bytes are copied into the string
  // before buffer and key are freed.
  EVP_PKEY* k = EVP_EC_gen("P-384");
  unsigned char* buf = nullptr;
  int len = i2d_PrivateKey(k, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  EVP_PKEY_free(k);
  return out;
}

TEST(DeviceSign, UnusableSecretsAreRefused) {
  const DeviceIdentity a = pair_of(kRfcKey);
  // Scalar 7, written as 62 zeros and "07" to fill the 64 digits that pair_of needs.
  const DeviceIdentity b = pair_of(std::string(62, '0') + "07");
  // The bare form: SEQUENCE { INTEGER version, OCTET STRING key }.
  auto bare = [](std::string version, std::string key) {
    // Lengths are written as one byte, which in DER works below 128. With a 1-byte version and a
    // 32-byte key the body is 3 + 34 = 37 bytes.
    std::string body = "\x02" + std::string(1, static_cast<char>(version.size())) + version + "\x04" +
                       std::string(1, static_cast<char>(key.size())) + key;
    return "\x30" + std::string(1, static_cast<char>(body.size())) + body;
  };
  // The order n of the P-256 group. Valid scalars run from 1 to n - 1, so zero and n are the
  // nearest refused values on either side.
  const std::string n = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  // a's secret with b's public key: the last 66 bytes are the BIT STRING's point.
  std::string mixed = a.secret;
  // A point takes 65 bytes: the 04 mark and two coordinates of 32 bytes.
  const std::string a_point = a.pub.substr(a.pub.size() - 65), b_point = b.pub.substr(b.pub.size() - 65);
  // If the secret did not contain its public point, find would return npos and replace would
  // throw, so the case cannot silently test an unchanged key.
  mixed.replace(mixed.find(a_point), 65, b_point);

  struct Case {
    const char* name;
    std::string secret;
  } cases[] = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"public key", a.pub},
      {"P-384", p384_secret()},
      {"trailing byte", a.secret + '\0'},
      {"cut", a.secret.substr(0, a.secret.size() - 1)},
      {"wrong public key", mixed},
      {"version 0", bare(std::string(1, '\0'), unhex(kRfcKey))},
      {"31-byte key", bare("\x01", unhex(kRfcKey).substr(1))},
      {"zero scalar", bare("\x01", std::string(32, '\0'))},
      {"scalar n", bare("\x01", n)},
  };
  // Each secret must give an empty result from device_sign itself. Being parseable is not enough:
  // the mixed key is well formed, but its public half does not belong to its scalar.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(device_sign(c.secret, "m"));
  }
  // Without the optional curve and public key it is still the same key.
  auto plain = device_sign(bare("\x01", unhex(kRfcKey)), "sample");
  ASSERT_TRUE(plain);
  // Equal signatures show that only the scalar and the message decide the bytes, not the way the
  // secret is encoded.
  EXPECT_EQ(plain, device_sign(a.secret, "sample"));
}

// Spaces are trimmed and letters lowered beyond ASCII, then the rules apply. The minimum is 8
// characters after trimming: "   abc1234   " is 13 long but leaves 7 and is refused. Text of zeros
// alone is refused, while "00000001" passes. Eight bytes that are not UTF-8 are refused too.
TEST(MachineId, Normalization) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"ABCDEF12", "abcdef12"},
      {"  \tAbCdEf12\r\n", "abcdef12"},
      {"\u00a0ÁÉÍÓÚÇ12\u3000", "áéíóúç12"},
      {"ΣΑΒΓ1234", "σαβγ1234"},
      {"abcdef1", std::nullopt},
      {"   abc1234   ", std::nullopt},
      {"00000000", std::nullopt},
      {"0000000000000000", std::nullopt},
      {"00000001", "00000001"},
      {"", std::nullopt},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_machine_id(c.in), c.out);
  }
}

TEST(Derivation, SameTextSameKeyPrefixesDiffer) {
  auto pub_of = [](const std::string& identifier) {
    // std::get throws if the derivation returned an error instead of an identity, which fails the
    // test.
    return std::get<DeviceIdentity>(derive_device_identity(identifier)).pub;
  };
  EXPECT_EQ(pub_of("android:" + *normalize_machine_id("  ABCDEF123456 ")),
            pub_of("android:" + *normalize_machine_id("abcdef123456")));
  // The platform prefix is part of the derived text, so the same identifier on two platforms does
  // not give the same key.
  EXPECT_NE(pub_of("android:abcdef123456"), pub_of("windows:abcdef123456"));
  EXPECT_NE(pub_of("android:abcdef123456"), pub_of("linux:abcdef123456"));
  // The derived secret signs and matches its public key.
  auto id = std::get<DeviceIdentity>(derive_device_identity("linux:00"));
  EXPECT_TRUE(device_sign(id.secret, "x"));
}

TEST(PairingCode, UpperHexOfTheDigestWithAHyphen) {
  const DeviceIdentity id = pair_of(kRfcKey);
  Digest32 d = sha256(id.pub);
  // Four bytes of the digest give 8 hex digits; split in the middle by the hyphen they make the 9
  // characters checked below.
  std::string hex = hex_encode({reinterpret_cast<const char*>(d.data()), 4});
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string code = pairing_code(id.pub);
  EXPECT_EQ(code, hex.substr(0, 4) + "-" + hex.substr(4, 4));
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ(pairing_code(id.pub), code);
}

#ifdef _WIN32
// The text put before the seed's hex when the key is derived. It must match what
// load_device_identity uses, since the seed test derives the key a second time by itself.
constexpr const char* kSeedPrefix = "windows-semente:";
#else
constexpr const char* kSeedPrefix = "linux:";

mode_t mode_of(const fs::path& p) {
  // The mask drops the file type and keeps the permission bits. A failed stat gives 0, which
  // equals neither of the expected modes.
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
#endif

// A fresh store and a private seed path; TULKO_ID unset.
class IdentityTest : public testing::StoreTest {
 protected:
  // Neither etc nor tulko exists below the temporary folder yet, so making the seed also has to
  // create its folders. TULKO_ID is cleared because a usable one takes precedence over the seed.
  void SetUp() override {
    StoreTest::SetUp();
    seed_ = seed_dir_.path() + "/etc/tulko/device-seed";
    setenv("TULKO_SEED_FILE", seed_.c_str(), 1);
    unsetenv("TULKO_ID");
  }
  void TearDown() override {
    unsetenv("TULKO_SEED_FILE");
    unsetenv("TULKO_ID");
  }
  // The error text is read only when the check fails, since gtest evaluates a streamed message
  // only then. An empty identity is returned in that case and the test goes on.
  DeviceIdentity load() {
    auto r = load_device_identity();
    EXPECT_TRUE(std::holds_alternative<DeviceIdentity>(r)) << std::get<std::string>(r);
    return std::holds_alternative<DeviceIdentity>(r) ? std::get<DeviceIdentity>(r) : DeviceIdentity{};
  }
  // Reads the record back from the store rather than from load(). It must exist and hold a hex
  // "pub", as nothing is checked on the way.
  std::string stored_pub() { return *hex_decode(*json_get_string(*config_get("identidade"), "pub")); }
  testing::TempDir seed_dir_;  // outlives the data folders, as /etc does
  std::string seed_;
};

TEST_F(IdentityTest, SeedIsMadeOncePrivateAndGivesTheStoredKey) {
  auto from = log_cursor();
  DeviceIdentity first = load();
#ifndef _WIN32  // on Windows the folder's ACL keeps it private
  EXPECT_EQ(mode_of(seed_), 0600u);
  EXPECT_EQ(mode_of(fs::path(seed_).parent_path()), 0700u);
#endif
  EXPECT_EQ(fs::file_size(seed_), 32u);
  std::string log = log_since(from);
  EXPECT_NE(log.find("INFO  [inicio] identidade do aparelho derivada de a semente do aparelho (" + seed_ + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(stored_pub(), first.pub);
  // The stored "chave" is the secret key and "pub" the public one, both in hex and in this order.
  EXPECT_EQ(*config_get("identidade"),
            R"({"chave":")" + hex_encode(first.secret) + R"(","pub":")" + hex_encode(first.pub) + R"("})");
  // The seed alone decides the key: derived again from it, it is the same.
  std::ifstream in(seed_, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string seed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::get<DeviceIdentity>(derive_device_identity(kSeedPrefix + hex_encode(seed))).pub, first.pub);

  // Stored: read back without a log line.
  from = log_cursor();
  EXPECT_EQ(load().pub, first.pub);
  // A log line comes only with a newly made identity, so silence shows that the stored record was
  // used.
  EXPECT_EQ(log_since(from).find("[inicio]"), std::string::npos);

  // A new data folder: the seed is reused, the key is the same.
  fresh_store();
  setenv("TULKO_SEED_FILE", seed_.c_str(), 1);
  // The store is empty again, so an equal key can only come from the seed file.
  EXPECT_EQ(load().pub, first.pub);
}

TEST_F(IdentityTest, TulkoIdComesFirstWhenUsable) {
  struct Case {
    const char* value;
    // The first value is trimmed and lowered to "abcdef123456" and gives the Android key. The
    // others, 7 characters, zeros and empty, fall back to the seed without an error.
    bool android;
  } cases[] = {{"  ABCDEF123456\t", true}, {"abc1234", false}, {"00000000", false}, {"", false}};
  const std::string android_pub = std::get<DeviceIdentity>(derive_device_identity("android:abcdef123456")).pub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Without a new store the record of the previous case would be returned and TULKO_ID would not
    // be looked at.
    fresh_store();
    setenv("TULKO_ID", c.value, 1);
    auto from = log_cursor();
    DeviceIdentity id = load();
    std::string log = log_since(from);
    if (c.android) {
      EXPECT_EQ(id.pub, android_pub);
      EXPECT_NE(log.find("derivada de o Android (ANDROID_ID)"), std::string::npos) << log;
    } else {
      EXPECT_NE(id.pub, android_pub);
      EXPECT_NE(log.find("derivada de a semente do aparelho"), std::string::npos) << log;
    }
  }
}

TEST_F(IdentityTest, UnreadableSeedGivesARandomKeyWithTheWarning) {
  // A folder can be neither read as a seed nor written as one, so no fixed identifier is left.
  fs::create_directories(seed_);  // a folder where the seed should be
  auto from = log_cursor();
  DeviceIdentity first = load();
  EXPECT_NE(log_since(from).find("WARN  [inicio] sem identificador fixo do aparelho: identidade sorteada (o código "
                                 "muda se a pasta de dados for apagada)"),
            std::string::npos);
  // The random key is stored like a derived one, so it lasts as long as the data folder does.
  EXPECT_EQ(stored_pub(), first.pub);
  fresh_store();
  setenv("TULKO_SEED_FILE", seed_.c_str(), 1);
  EXPECT_NE(load().pub, first.pub);  // random each time the store is new
  // A seed of the wrong size is not replaced either.
  fs::remove(seed_);
  { std::ofstream(seed_) << "curta"; }
  fresh_store();
  setenv("TULKO_SEED_FILE", seed_.c_str(), 1);
  from = log_cursor();
  load();
  EXPECT_NE(log_since(from).find("identidade sorteada"), std::string::npos);
  // Still the 5 bytes of "curta".
  EXPECT_EQ(fs::file_size(seed_), 5u);
}

TEST_F(IdentityTest, UnusableStoredRecordIsReplaced) {
  // The first load also makes the seed, so each later replacement is derived from the same 32
  // bytes and must give this key.
  const std::string derived = load().pub;
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"non-hex chave", R"({"chave":"xyz","pub":"0011"})"},
      {"empty chave", R"({"chave":"","pub":"0011"})"},
      {"no pub", R"({"chave":"0011"})"},
      {"number pub", R"({"chave":"0011","pub":11})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record lacks a usable hex "chave" or "pub", so it counts as absent: the identity is
    // derived again and written over it.
    ASSERT_FALSE(config_put("identidade", c.record));
    EXPECT_EQ(load().pub, derived);
    EXPECT_EQ(stored_pub(), derived);
  }
}

TEST_F(IdentityTest, CorruptStoredSecretFailsEveryProof) {
  // Both fields are valid, non-empty hex, so the record is accepted and not replaced. The fault
  // appears only when the secret is used to sign, and it comes back as the error text.
  ASSERT_FALSE(config_put("identidade", R"({"chave":"00112233","pub":"0011"})"));
  auto proof = prove_identity(std::string(32, 'a'));
  ASSERT_TRUE(std::holds_alternative<std::string>(proof));
  EXPECT_EQ(std::get<std::string>(proof), "chave do aparelho inválida");
}

TEST_F(IdentityTest, ConcurrentFirstCallsStoreOneKey) {
  fs::create_directories(seed_);  // random keys: two creations would differ
  std::vector<std::string> pubs(16);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed. The
  // index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { pubs[i] = load().pub; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(pubs.begin(), pubs.end()).size(), 1u);
  EXPECT_EQ(stored_pub(), pubs[0]);
}

// The proof verified by a second implementation of ECDSA.
TEST_F(IdentityTest, ProofVerifiesInPython) {
#ifdef _WIN32
  GTEST_SKIP() << "the build machine's Python cannot be started from Wine";
#endif
  // Upper and lower case are mixed on purpose: the challenge is signed as the text received, so
  // changing its case would break the verification.
  const std::string challenge = "00112233445566778899aabbccddeeffABCDEF";
  auto proof = prove_identity(challenge);
  ASSERT_TRUE(std::holds_alternative<IdentityProof>(proof));
  const IdentityProof& p = std::get<IdentityProof>(proof);
  // In the proof "chave" is the public key, while in the stored record the same name holds the
  // secret.
  EXPECT_EQ(p.chave, hex_encode(load().pub));
  auto again = prove_identity(challenge);
  EXPECT_EQ(std::get<IdentityProof>(again).assinatura, p.assinatura);

  // The signed message is the line "tulko-desafio1", a newline and the challenge text. verify
  // raises when the signature does not match, so "ok" is printed only after success.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "pub, sig, msg = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "key = serialization.load_der_public_key(bytes.fromhex(pub))\n"
      "key.verify(bytes.fromhex(sig), b'tulko-desafio1\\n' + msg.encode(), ec.ECDSA(hashes.SHA256()))\n"
      "print('ok')\n";
  // The shell expands $S inside double quotes, so the script's own quotes and line breaks need no
  // escaping. The other arguments are hex and need no quoting.
  const std::string cmd = "/usr/bin/python3 -c \"$S\" " + p.chave + " " + p.assinatura + " " + challenge;
  // Set before popen because the child inherits the environment as it is at that moment.
  setenv("S", script.c_str(), 1);
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  std::string out;
  while (fgets(buf, sizeof buf, f)) out += buf;
  // pclose returns the wait status, which is 0 only when Python exited normally with code 0.
  EXPECT_EQ(pclose(f), 0);
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace local_server
