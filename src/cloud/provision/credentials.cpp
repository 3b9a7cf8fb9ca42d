/*
 * Gives the device a lasting P-256 identity and uses it to sign challenges. A stored identity
 * comes first; otherwise the key is derived from an identifier in the environment or from a
 * private seed file, and drawn at random only when neither can be had. A new key is stored before
 * it is handed out, and later calls find it in the store. The derivation is deterministic, so the
 * same identifier brings back the same key, and the same pairing code, after the store is lost.
 */
#include <openssl/crypto.h>
#include <locale.h>
#include <wctype.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "cloud/labels.h"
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

constexpr std::size_t kSeedSize = 32;
#ifdef _WIN32
// Part of the text the key is derived from: changing a prefix, or the hex form that follows it,
// gives existing devices another key and pairing code.
constexpr const char* kSeedIdentifierPrefix = "windows-semente:";
#else
constexpr const char* kSeedIdentifierPrefix = "linux:";
#endif

// The order n of the P-256 group, big-endian.
constexpr unsigned char kP256Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Accepts 1 to n-1, the valid secret keys of the curve: zero is ruled out first, and n itself
// fails the strict comparison.
bool scalar_in_range(const unsigned char* s) {
  bool zero = true;
  for (std::size_t i = 0; i < 32; ++i) zero = zero && s[i] == 0;
  if (zero) return false;
  return std::memcmp(s, kP256Order, 32) < 0;  // same length, so bytewise is numeric order
}


// Decodes one UTF-8 character at `i` (the text is valid UTF-8).
char32_t utf8_decode(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte gives the number of bytes that follow, and the mask keeps its payload bits. C3
  // 89 has one: C3 & 1F is 3, then 3 << 6 | 09 gives U+00C9. Only the caller's check for valid
  // UTF-8 keeps this from reading past the end.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  while (extra-- > 0) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

// Reverses utf8_decode. U+00E9 takes the two-byte form: C0 | 3 is C3 and 80 | 29 is A9.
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
#ifdef _WIN32
char32_t unicode_lower(char32_t cp) {
  // ASCII is settled without asking the system, so plain identifiers come out the same on both
  // platforms.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  wchar_t in[2];
  int n = 1;
  // wchar_t has 16 bits on Windows, so these characters go in as a surrogate pair. U+10400 less
  // 0x10000 is 0x400, which gives D801 and DC00.
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[2];
  // The result must have as many units as the input; otherwise the character is kept as it was.
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, n, nullptr, nullptr, 0) != n) return cp;
  // Joins the pair again: D801 DC28 becomes 0x10000 + 0x400 + 0x28, which is U+10428.
  if (n == 2) return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  return out[0];
}
#else
char32_t unicode_lower(char32_t cp) {
  // Made at the first call and kept for the life of the process.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // If the system lacks this locale, characters outside ASCII keep their case.
  if (utf8 == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}
#endif

// A missing field, bad hex or an empty value all count as no identity. load_device_identity then
// makes one and writes it over the record.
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

#ifndef _WIN32
// `error` holds errno only when the file could not be opened. A failed read or a wrong size leaves
// 0, so the caller does not take the file for missing.
bool read_seed(const std::string& path, std::string& seed, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // The extra byte exposes a longer file: it reads as 33 bytes and fails the size test, where a
  // buffer of 32 would accept its beginning.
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
#endif

}  // namespace

// "  ABCDEF12 " becomes "abcdef12", so case and surrounding blanks do not change the key. Fewer
// than 8 bytes, or nothing but zeros as in "00000000", gives nothing, as such a value does not
// tell devices apart.
std::optional<std::string> normalize_machine_id(std::string_view id) {
  if (!utf8_valid(id)) return std::nullopt;
  std::string_view t = trim_unicode(id);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) utf8_encode(unicode_lower(utf8_decode(t, i)), out);
  if (out.size() < 8 || out.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return out;
}

#ifdef _WIN32
// Beside the data folder, not in it: a deleted data folder keeps its code.
std::string device_seed_path() {
  return platform::env("TULKO_SEED_FILE").value_or(std::string(platform::default_program_data()) +
                                                   "\\TulkoAparelho\\device-seed");
}

// The seed's folder is open to SYSTEM and the administrators only, and the
// file takes its ACL. Written whole under a private name, then placed without
// replacing: a second process making its own at the same time uses the first's.
std::optional<std::string> read_or_create_device_seed(const std::string& path) {
  if (auto seed = platform::read_file(path, kSeedSize + 1)) {
    if (seed->size() == kSeedSize) return seed;
    OPENSSL_cleanse(seed->data(), seed->size());
    return std::nullopt;  // a seed of another size is not ours to replace
  }
  // The file is there but could not be read. Making a new seed would change the device's key, so
  // this fails instead.
  if (platform::path_exists(path)) return std::nullopt;
  const std::filesystem::path parent_path = platform::fs_path(path).parent_path();
  const std::string parent = platform::path_utf8(parent_path);
  if (!parent.empty() && !platform::path_exists(parent)) {
    // Its own parents first, as on Linux; only the seed's folder is private.
    std::error_code ec;
    std::filesystem::create_directories(parent_path.parent_path(), ec);
    platform::make_private_dir(parent);
  }
  unsigned char bytes[kSeedSize];
  unsigned char tag[8];
  if (!platform::random_bytes(bytes, sizeof bytes) || !platform::random_bytes(tag, sizeof tag)) return std::nullopt;
  // The random tag, 16 hex digits, keeps processes that create a seed at the same moment from
  // writing to the same temporary file.
  const std::string tmp = path + "." + hex_encode(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag)) + ".tmp";
  const bool written = platform::write_file_synced(tmp, bytes, sizeof bytes);
  const bool placed = written && platform::place_new_file(tmp, path);
  if (!placed) {
    platform::remove_file(tmp);
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!written) return std::nullopt;
    // Placing failed after a good write, which is what happens when another process was first. Its
    // seed is used and the one made here is wiped, so both derive the same key.
    auto seed = platform::read_file(path, kSeedSize + 1);
    if (seed && seed->size() == kSeedSize) return seed;
    return std::nullopt;
  }
  std::string seed(reinterpret_cast<const char*>(bytes), kSeedSize);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return seed;
}
#else
std::string device_seed_path() { return platform::env("TULKO_SEED_FILE").value_or("/etc/tulko/device-seed"); }
#endif

#ifndef _WIN32
std::optional<std::string> read_or_create_device_seed(const std::string& path) {
  std::string seed;
  int error = 0;
  if (read_seed(path, seed, error)) return seed;
  // Only a file that does not exist may be created; one that is unreadable or has another size
  // ends here.
  if (error != ENOENT) return std::nullopt;

  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // Mode 0700 is set only on a seed folder made here; one that already exists keeps its mode.
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::nullopt;
    ::chmod(parent.c_str(), 0700);
  }
  unsigned char bytes[kSeedSize];
  // getrandom can be interrupted or give fewer bytes than asked, so the loop goes on until all 32
  // are there.
  for (std::size_t got = 0; got < kSeedSize;) {
    ssize_t n = ::getrandom(bytes + got, kSeedSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // Written whole under a private name, then linked in: a second process
  // making its own seed at the same time finds the first one's and uses it.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  // O_EXCL refuses a name that already exists, and the mode is 0600 from the start, before any
  // byte of the seed is in the file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // A short write counts as a failure. The sync comes before the link, so the final name does not
  // appear before the bytes are on disk.
  bool written = ::write(fd, bytes, kSeedSize) == static_cast<ssize_t>(kSeedSize) && ::fsync(fd) == 0;
  ::close(fd);
  // link fails with EEXIST when the name is taken, where a rename would replace the other
  // process's seed.
  int linked = written ? ::link(tmp.c_str(), path.c_str()) : -1;
  // Saved at once, because the unlink that follows may change errno. It has a meaning only if the
  // link was tried, hence the test of `written` beside it.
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
#endif

// Each try is the HMAC of the identifier followed by one counter byte, from 0 up, and the first
// result in range is the secret. Hashes at or above n are about one in 2^32, so counter 0 nearly
// always does.
IdentityResult derive_device_identity(std::string_view identifier) {
  // An int, not a byte: a byte would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c <= 255; ++c) {
    const char counter = static_cast<char>(c);
    Digest32 h = hmac_sha256_parts(kLabelDerivation, {identifier, {&counter, 1}});
    if (scalar_in_range(h.data())) {
      std::optional<KeyPair> pair = key_pair_from_scalar(h);
      // Wiped before the result is looked at, so the failure path leaves no copy here either.
      OPENSSL_cleanse(h.data(), h.size());
      if (!pair) return std::string(kMsgKeyExport);
      return std::move(*pair);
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
      // The prefix keeps the sources apart: the same text from another source gives a different
      // key. A TULKO_ID that does not normalize falls through to the seed.
      identifier = "android:" + *norm;
      source = "o Android (ANDROID_ID)";
    }
  }
  // Not the machine's MachineGuid: every local user can read it, and the key
  // derived from it would be theirs too. A private random seed keeps the same
  // key across a deleted data folder without giving it away.
  if (!identifier) {
    const std::string path = device_seed_path();
    if (auto seed = read_or_create_device_seed(path)) {
      identifier = kSeedIdentifierPrefix + hex_encode(*seed);
      source = fmt::format("a semente do aparelho ({})", path);
      OPENSSL_cleanse(seed->data(), seed->size());
    }
  }
  IdentityResult made;
  if (identifier) {
    // Logs where the identifier came from, never the identifier, since whoever has it can derive
    // the secret key.
    log_info("[inicio] identidade do aparelho derivada de {}", source);
    made = derive_device_identity(*identifier);
    OPENSSL_cleanse(identifier->data(), identifier->size());
  } else {
    log_warn("[inicio] sem identificador fixo do aparelho: identidade sorteada (o código muda se a pasta de dados for apagada)");
    // This key cannot be derived again; the stored record is all that carries it to the next
    // start.
    CloudResult<KeyPair> pair = generate_key_pair();
    if (!pair) return pair.error();
    made = std::move(*pair);
  }
  // Anything else is the error text of the derivation: it is passed on and nothing is stored.
  auto* id = std::get_if<DeviceIdentity>(&made);
  if (id == nullptr) return made;
  const std::string record =
      fmt::format(R"({{"chave":"{}","pub":"{}"}})", hex_encode(id->secret), hex_encode(id->pub));
  // A key that could not be stored is not handed out, because a drawn one would be different at
  // the next call.
  if (auto err = config_put("identidade", record)) return std::move(*err);
  return made;
}

// Four bytes of the hash make eight digits: a digest starting 1a 2b 3c 4d gives "1A2B-3C4D". It
// depends on the public key alone, so whoever holds that key can compute the same code.
std::string pairing_code(std::string_view pub) {
  Digest32 d = sha256(pub);
  std::string hex = hex_encode({reinterpret_cast<const char*>(d.data()), 4});
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 4) + "-" + hex.substr(4);
}

// The first call may create and store the identity. The public key is returned with the signature
// so the receiver can check one against the other.
std::variant<IdentityProof, std::string> prove_identity(std::string_view challenge) {
  IdentityResult loaded = load_device_identity();
  if (auto* err = std::get_if<std::string>(&loaded)) return std::move(*err);
  const DeviceIdentity& id = std::get<DeviceIdentity>(loaded);
  std::string message;
  message.reserve(kLabelIdentityProof.size() + challenge.size());
  // The label goes first so that a signature made for a challenge cannot pass for a pairing
  // presentation, whose message starts with another label.
  message.append(kLabelIdentityProof).append(challenge);
  auto sig = device_sign(id.secret, message);
  if (!sig) return std::string(kInvalidDeviceKey);
  return IdentityProof{hex_encode(id.pub), hex_encode(*sig)};
}

}  // namespace local_server
