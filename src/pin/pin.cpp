/*
 * Hashes and checks user PINs and manages the separate PIN that is asked for at installation. A
 * user check goes through check_user_pin, which accepts several stored forms and tells the caller
 * when a matching one is due for replacement by a newer hash. The installation PIN comes from the
 * environment, a file in the data folder or a random draw; it is settled once per process and then
 * only read from memory.
 */
#include "pin/pin.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "text/text.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

std::array<unsigned char, 32> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                            std::uint32_t iterations) {
  std::array<unsigned char, 32> out{};
  // OpenSSL takes an int count; callers never pass more than 100000.
  const int iter = iterations > 0x7fffffffu ? 0x7fffffff : static_cast<int>(iterations);
  // OpenSSL returns 1 on success. Anything else ends in panic, because the zeroed array must not
  // pass for a derived key.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iter,
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    panic("PBKDF2 indisponível");
  }
  return out;
}

namespace {

std::string hex_of(const unsigned char* data, std::size_t len) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(data), len));
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Counts bytes, and only ASCII digits pass: "0042" is valid, "123" and "12a4" are not.
bool valid_pin_text(std::string_view pin) { return pin.size() >= 4 && pin.size() <= 8 && all_digits(pin); }

namespace {

// Whether the PIN matches; none when the hash text is malformed, and so no
// key was derived.
std::optional<bool> derive_and_compare(std::string_view rest, std::string_view suffix, std::string_view pin) {
  // The text must be iterations$salt$key with exactly two dollar signs.
  const std::size_t d1 = rest.find('$');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = rest.find('$', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('$', d2 + 1) != std::string_view::npos) return std::nullopt;
  const auto iterations = parse_u32_decimal(rest.substr(0, d1));
  // The count comes from the stored text, so its upper limit bounds how long one check can take.
  if (!iterations || *iterations < 1 || *iterations > kPinHashMaxIterations) return std::nullopt;
  // The salt is used as its hex text, not decoded, with the suffix appended. make_pin_hash builds
  // the same string; a change on one side alone would make stored hashes stop matching.
  std::string salt_text(rest.substr(d1 + 1, d2 - d1 - 1));
  salt_text += suffix;
  const auto derived = pbkdf2_sha256(pin, salt_text, *iterations);
  return constant_time_equal(rest.substr(d2 + 1), hex_of(derived.data(), derived.size()));
}

}  // namespace

// Malformed hash text gives the same false as a wrong PIN.
bool verify_pin_hash(std::string_view rest, std::string_view suffix, std::string_view pin) {
  return derive_and_compare(rest, suffix, pin).value_or(false);
}

// Runs one derivation with the iteration count make_pin_hash uses and drops the result; only the
// time it takes matters.
void spend_pin_check_time(std::string_view pin) {
  static constexpr std::string_view kSaltText = "00000000000000000000000000000000:-";
  (void)pbkdf2_sha256(pin, kSaltText, kPinHashIterations);
}

// For org "acme" and user "ana" the key is derived with "<salt>:acme:ana" as salt text, without an
// org with "<salt>:ana". Only the random part is stored, so a check needs the same org and user
// again, and a hash moved to another user no longer matches.
std::string make_pin_hash(std::optional<std::string_view> org, std::string_view user, std::string_view pin) {
  unsigned char raw[16];
  random_bytes(raw, sizeof raw);
  const std::string salt = hex_of(raw, sizeof raw);
  std::string salt_text = salt;
  if (org) {
    salt_text += ':';
    salt_text += *org;
  }
  salt_text += ':';
  salt_text += user;
  const auto derived = pbkdf2_sha256(pin, salt_text, kPinHashIterations);
  // The prefix records whether the org went into the salt, which compare_user_pin needs to rebuild
  // the suffix.
  std::string out(org ? kPinHashOrgPrefix : kPinHashPlainPrefix);
  out += std::to_string(kPinHashIterations);
  out += '$';
  out += salt;
  out += '$';
  out += hex_of(derived.data(), derived.size());
  return out;
}

std::optional<std::string> org_id() {
  auto nuvem = config_get("nuvem");
  if (!nuvem) return std::nullopt;
  auto org = json_get_string(*nuvem, "org");
  // An empty org counts as none, so hashes then take the plain form.
  if (!org || org->empty()) return std::nullopt;
  return org;
}

std::string make_pin_hash_for_org(std::string_view user, std::string_view pin) {
  const auto org = org_id();
  return make_pin_hash(org ? std::optional<std::string_view>(*org) : std::nullopt, user, pin);
}

// A record without "pin" comes back unchanged. Otherwise the field is removed in every case, and a
// new hash is added only when the record has no pinHash and the pin is a non-empty string.
std::string user_record_without_plain_pin(std::string_view user, std::string_view record) {
  const auto slice = json_get(record, "pin");
  if (!slice) return std::string(record);
  std::string text = json_omit(record, {"pin"});
  // An existing hash wins over the plain PIN, which is dropped without being compared to it.
  if (json_get(record, "pinHash")) return text;
  const auto pin = json_decode_string(*slice);
  if (pin && !pin->empty()) text = json_set(text, "pinHash", json_quote(make_pin_hash_for_org(user, *pin)));
  return text;
}

// The older form: one SHA-256 over "tulko:user:pin", with no random salt, so the same user and PIN
// give the same text each time. Kept to check records that still hold it.
std::string legacy_pin_hash(std::string_view user, std::string_view pin) {
  std::string text = "tulko:";
  text += user;
  text += ':';
  text += pin;
  const Digest32 digest = sha256(text);
  return hex_of(digest.data(), digest.size());
}

namespace {

// The check itself; `derived` tells whether a key was derived on the way.
UserPinCheck compare_user_pin(std::string_view record, std::string_view user, std::string_view pin,
                              const std::optional<std::string>& org, bool& derived) {
  // Only a literal false blocks the user; a record without the field counts as active.
  if (auto active = json_get(record, "active"); active && *active == "false") return {};
  if (auto h = json_get_string(record, "pinHash")) {
    if (h->size() > 17 && h->starts_with(kPinHashOrgPrefix)) {
      // The org is part of the salt text, so without it there is nothing to derive. `derived`
      // stays false and check_user_pin spends the time instead.
      if (!org) return {};
      std::string suffix = ":" + *org + ":" + std::string(user);
      const auto match = derive_and_compare(std::string_view(*h).substr(kPinHashOrgPrefix.size()), suffix, pin);
      // A malformed hash leaves this false, as no key was derived for it.
      derived = match.has_value();
      return {match.value_or(false), false};
    }
    if (h->size() >= 14 && h->starts_with(kPinHashPlainPrefix)) {
      std::string suffix = ":";
      suffix += user;
      const auto match = derive_and_compare(std::string_view(*h).substr(kPinHashPlainPrefix.size()), suffix, pin);
      derived = match.has_value();
      // The second value asks for a new hash: the PIN matched a hash made without an org, and an
      // org is known now.
      return {match.value_or(false), match.value_or(false) && org.has_value()};
    }
    // Text with neither prefix is taken for the older SHA-256 form. Its capital letters are
    // lowered first, so a digest stored in upper case can match too.
    std::string lower = *h;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool match = constant_time_equal(lower, legacy_pin_hash(user, pin));
    // A match always asks for a new hash here, as it does for the plain PIN below.
    return {match, match};
  }
  // Reached only when the record gives no pinHash string.
  if (auto stored = json_get_string(record, "pin")) {
    const bool match = constant_time_equal(*stored, pin);
    return {match, match};
  }
  return {};
}

}  // namespace

UserPinCheck check_user_pin(std::string_view record, std::string_view user, std::string_view pin,
                            const std::optional<std::string>& org) {
  bool derived = false;
  const UserPinCheck r = compare_user_pin(record, user, pin, org, derived);
  // A refusal takes a derivation's time whatever the record holds: an
  // inactive user or an older form must not answer faster than a wrong PIN.
  // (A match of an older form derives its new hash next.)
  if (!r.match && !derived) spend_pin_check_time(pin);
  return r;
}

// ---- installation PIN ----

namespace {

constexpr const char* kInstallFile = "instalacao";

std::string random_install_pin() {
  // Rejection sampling keeps the 10000 values equally likely.
  constexpr std::uint32_t kLimit = 4294960000u;  // 429496 * 10000
  // 32 random bits have 4294967296 values, 7296 more than the limit. Taking those too would make
  // PINs 0000 to 7295 slightly more likely than the rest; they are drawn again instead.
  std::uint32_t v = 0;
  do {
    random_bytes(&v, sizeof v);
  } while (v >= kLimit);
  char text[8];
  // Keeps leading zeros, so 42 becomes "0042" and passes four_digits when read back.
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(v % 10000));
  return text;
}

bool four_digits(std::string_view text) { return text.size() == 4 && all_digits(text); }

// The PIN kept in the file, when it holds one.
#ifdef _WIN32
// The data folder's ACL keeps the file private.
std::optional<std::string> read_pin_file(const std::string& path) {
  const std::optional<std::string> text = platform::read_file(path, 64);
  if (!text) return std::nullopt;
  // Trimming removes the line feed that write_pin_file adds.
  std::string_view pin = trim_ascii(*text);
  if (!four_digits(pin)) return std::nullopt;
  return std::string(pin);
}

std::optional<std::string> write_pin_file(const std::string& path, const std::string& pin) {
  // The PIN goes to a side file first and replaces the real one only when fully written, so a
  // failed write leaves an earlier file as it was.
  const std::string tmp = path + ".tmp";
  const std::string line = pin + "\n";
  if (!platform::write_file_synced(tmp, line.data(), line.size())) {
    // The error text is taken before remove_file, which could change the last error.
    std::string error = tmp + ": " + platform::last_error_text();
    platform::remove_file(tmp);
    return error;
  }
  if (!platform::replace_file(tmp, path)) {
    std::string error = path + ": " + platform::last_error_text();
    platform::remove_file(tmp);
    return error;
  }
  return std::nullopt;
}
#else
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<std::string> read_pin_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link; that reads as no
  // stored PIN.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Restores owner-only access on a file whose mode was widened. The result is ignored because the
  // PIN has been read either way.
  if (n > 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text = trim_ascii(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!four_digits(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> write_pin_file(const std::string& path, const std::string& pin) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL fails if the name exists, which is why a leftover from an earlier run is unlinked
  // first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text(tmp);
  const std::string line = pin + "\n";
  // fchmod sets the mode exactly, whatever the umask took away. A short write counts as a failure,
  // and fsync comes before the rename so that the final name does not point to data not yet on
  // disk.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            ::fsync(fd) == 0;
  std::optional<std::string> error;
  // Taken before close and unlink, which may overwrite errno.
  if (!ok) error = errno_text(tmp);
  ::close(fd);
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno_text(path);
  if (error) ::unlink(tmp.c_str());
  return error;
}

#endif

}  // namespace

// The environment comes first, then the file, then a new random PIN that is written to the file.
// `error` may be set although a PIN is returned: a malformed variable is reported and the search
// goes on.
InstallationPin load_installation_pin(const std::string& data_folder, std::optional<std::string_view> env,
                                      std::string* error) {
  InstallationPin out;
  if (env) {
    if (four_digits(*env)) {
      out.pin = std::string(*env);
      out.from_environment = true;
      return out;
    }
    if (error) *error = "TULKO_INSTALL_PIN deve ter exatamente 4 digitos; ignorado";
  }
  const std::string path = data_folder + "/" + kInstallFile;
  if (auto stored = read_pin_file(path)) {
    out.pin = std::move(*stored);
    out.file = path;
    return out;
  }
  std::string pin = random_install_pin();
  if (auto failed = write_pin_file(path, pin)) {
    // A PIN nobody can read would only be guessable: keep none.
    if (error) *error = *failed;
    // The PIN stays empty, and installation_pin_matches refuses everything when it is.
    return out;
  }
  out.pin = std::move(pin);
  out.file = path;
  return out;
}

namespace {

// `pin` is written only inside the call_once on `once`, so it may be read without a lock after
// settle_installation_pin has returned.
struct InstallState {
  std::once_flag once;
  std::string pin;
};

InstallState& install_state() {
  static InstallState state;
  return state;
}

void settle_installation_pin() {
  InstallState& state = install_state();
  // Callers arriving together wait here until the first has finished. Later changes to the
  // variable or the file have no effect in this process.
  std::call_once(state.once, [&] {
    std::string error;
    const std::optional<std::string> env = platform::env("TULKO_INSTALL_PIN");
    InstallationPin loaded =
        load_installation_pin(data_dir(), env ? std::optional<std::string_view>(*env) : std::nullopt, &error);
    if (!error.empty()) log_warn("[auth] PIN de instalação: {}", error);
    if (loaded.from_environment) {
      log_info("[auth] PIN de instalação definido pela variável TULKO_INSTALL_PIN");
    } else if (loaded.file) {
      log_info("[auth] PIN de instalação em {}", *loaded.file);
    }
    state.pin = std::move(loaded.pin);
  });
}

}  // namespace

void prepare_installation_pin() {
  // Once the server is set up the installation PIN has no more use, so its file is deleted and
  // none is loaded.
  if (is_initialized()) {
    remove_installation_pin_file();
    return;
  }
  settle_installation_pin();
}

void remove_installation_pin_file() { platform::remove_file(data_dir() + "/" + kInstallFile); }

bool installation_pin_matches(std::string_view pin) {
  // Loads the PIN if prepare_installation_pin has not done so; later calls pass straight through.
  settle_installation_pin();
  const std::string& expected = install_state().pin;
  // Without this an empty input would equal an empty expected PIN and be accepted.
  if (expected.empty()) return false;
  return constant_time_equal(pin, expected);
}

}  // namespace local_server
