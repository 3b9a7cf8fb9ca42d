#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "cloud/provision/identity.h"
#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "text/text.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

namespace {

constexpr std::string_view kDerivationLabel = "tulko-identidade-v1";
constexpr std::string_view kProofLabel = "tulko-desafio1\n";
constexpr std::size_t kSeedSize = 32;

// The order n of the P-256 group, big-endian.
constexpr unsigned char kP256Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool scalar_in_range(const unsigned char* s) {
  bool zero = true;
  for (std::size_t i = 0; i < 32; ++i) zero = zero && s[i] == 0;
  if (zero) return false;
  return std::memcmp(s, kP256Order, 32) < 0;  // same length, so bytewise is numeric order
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

// Decodes one UTF-8 character at `i` (the text is valid UTF-8).
char32_t utf8_decode(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  while (extra-- > 0) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

void utf8_encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode lower case (simple mappings) whatever the process locale.
char32_t unicode_lower(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (utf8 == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

std::optional<DeviceIdentity> stored_identity() {
  std::optional<std::string> rec = config_get("identidade");
  if (!rec) return std::nullopt;
  auto chave = json_get_string(*rec, "chave");
  auto pub = json_get_string(*rec, "pub");
  if (!chave || !pub) return std::nullopt;
  auto secret = hex_decode(*chave);
  auto public_key = hex_decode(*pub);
  if (!secret || !public_key || secret->empty() || public_key->empty()) return std::nullopt;
  return DeviceIdentity{std::move(*secret), std::move(*public_key)};
}

IdentityResult random_identity() {
  unsigned char scalar[32];
  do {
    random_bytes(scalar, sizeof scalar);
  } while (!scalar_in_range(scalar));
  IdentityResult r = key_pair_from_scalar({reinterpret_cast<const char*>(scalar), sizeof scalar});
  OPENSSL_cleanse(scalar, sizeof scalar);
  return r;
}

bool read_seed(const std::string& path, std::string& seed, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  char buf[kSeedSize + 1];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  error = 0;
  if (got != kSeedSize) return false;  // a seed of another size is not ours to replace
  seed.assign(buf, kSeedSize);
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

}  // namespace

std::optional<std::string> normalize_machine_id(std::string_view id) {
  if (!utf8_valid(id)) return std::nullopt;
  std::string_view t = trim_unicode(id);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) utf8_encode(unicode_lower(utf8_decode(t, i)), out);
  if (out.size() < 8 || out.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return out;
}

std::string device_seed_path() { return platform::env("TULKO_SEED_FILE").value_or("/etc/tulko/device-seed"); }

std::optional<std::string> read_or_create_device_seed(const std::string& path) {
  std::string seed;
  int error = 0;
  if (read_seed(path, seed, error)) return seed;
  if (error != ENOENT) return std::nullopt;

  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::nullopt;
    ::chmod(parent.c_str(), 0700);
  }
  unsigned char bytes[kSeedSize];
  for (std::size_t got = 0; got < kSeedSize;) {
    ssize_t n = ::getrandom(bytes + got, kSeedSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // Written whole under a private name, then linked in: a second process
  // making its own seed at the same time finds the first one's and uses it.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool written = ::write(fd, bytes, kSeedSize) == static_cast<ssize_t>(kSeedSize) && ::fsync(fd) == 0;
  ::close(fd);
  int linked = written ? ::link(tmp.c_str(), path.c_str()) : -1;
  int link_error = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (written && link_error == EEXIST && read_seed(path, seed, error)) return seed;
    return std::nullopt;
  }
  seed.assign(reinterpret_cast<const char*>(bytes), kSeedSize);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return seed;
}

IdentityResult key_pair_from_scalar(std::string_view scalar) {
  const std::string failed = "falha ao exportar a chave";
  if (scalar.size() != 32) return failed;
  Own<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Own<BIGNUM> d(BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, nullptr));
  if (!group || !d) return failed;
  Own<EC_POINT> q(EC_POINT_new(group.get()));
  unsigned char point[65];
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) !=
          sizeof point) {
    return failed;
  }
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
    return failed;
  }
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return failed;
  }
  Own<EVP_PKEY> key(raw);
  auto der = [](int len, unsigned char* data) {
    std::string out;
    if (len > 0) out.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    if (data != nullptr) {
      OPENSSL_cleanse(data, static_cast<std::size_t>(std::max(len, 0)));
      OPENSSL_free(data);
    }
    return out;
  };
  unsigned char* buf = nullptr;
  DeviceIdentity id;
  int len = i2d_PrivateKey(key.get(), &buf);  // EC: SEC 1 ECPrivateKey
  id.secret = der(len, buf);
  buf = nullptr;
  len = i2d_PUBKEY(key.get(), &buf);
  id.pub = der(len, buf);
  if (id.secret.empty() || id.pub.empty()) return failed;
  return id;
}

IdentityResult derive_device_identity(std::string_view identifier) {
  for (int c = 0; c <= 255; ++c) {
    const char counter = static_cast<char>(c);
    Digest32 h = hmac_sha256_parts(kDerivationLabel, {identifier, {&counter, 1}});
    if (scalar_in_range(h.data())) {
      IdentityResult r = key_pair_from_scalar({reinterpret_cast<const char*>(h.data()), h.size()});
      OPENSSL_cleanse(h.data(), h.size());
      return r;
    }
  }
  return std::string("falha ao derivar a chave do aparelho");
}

IdentityResult load_device_identity() {
  if (auto id = stored_identity()) return std::move(*id);
  // Two first requests must not store two keys: the second finds the first's.
  static std::mutex creation;
  std::lock_guard<std::mutex> guard(creation);
  if (auto id = stored_identity()) return std::move(*id);

  std::optional<std::string> identifier;
  std::string source;
  if (auto v = platform::env("TULKO_ID")) {
    if (auto norm = normalize_machine_id(*v)) {
      identifier = "android:" + *norm;
      source = "o Android (ANDROID_ID)";
    }
  }
  if (!identifier) {
    const std::string path = device_seed_path();
    if (auto seed = read_or_create_device_seed(path)) {
      identifier = "linux:" + hex_encode(*seed);
      source = fmt::format("a semente do aparelho ({})", path);
      OPENSSL_cleanse(seed->data(), seed->size());
    }
  }
  IdentityResult made;
  if (identifier) {
    log_info("[inicio] identidade do aparelho derivada de {}", source);
    made = derive_device_identity(*identifier);
    OPENSSL_cleanse(identifier->data(), identifier->size());
  } else {
    log_warn("[inicio] sem identificador fixo do aparelho: identidade sorteada (o código muda se a pasta de dados for apagada)");
    made = random_identity();
  }
  auto* id = std::get_if<DeviceIdentity>(&made);
  if (id == nullptr) return made;
  const std::string record =
      fmt::format(R"({{"chave":"{}","pub":"{}"}})", hex_encode(id->secret), hex_encode(id->pub));
  if (auto err = config_put("identidade", record)) return std::move(*err);
  return made;
}

std::string pairing_code(std::string_view pub) {
  Digest32 d = sha256(pub);
  std::string hex = hex_encode({reinterpret_cast<const char*>(d.data()), 4});
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 4) + "-" + hex.substr(4);
}

std::variant<IdentityProof, std::string> prove_identity(std::string_view challenge) {
  IdentityResult loaded = load_device_identity();
  if (auto* err = std::get_if<std::string>(&loaded)) return std::move(*err);
  const DeviceIdentity& id = std::get<DeviceIdentity>(loaded);
  std::string message;
  message.reserve(kProofLabel.size() + challenge.size());
  message.append(kProofLabel).append(challenge);
  auto sig = device_sign(id.secret, message);
  if (!sig) return std::string(kInvalidDeviceKey);
  return IdentityProof{hex_encode(id.pub), hex_encode(*sig)};
}

}  // namespace local_server
