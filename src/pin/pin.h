// PIN hashes kept in the user records, and the installation PIN that opens
// the installation session before the first user exists.
//
// Stored "pinHash" forms:
//   "pbkdf2-sha256-org$<iter>$<salt>$<hash>"  salt text: salt:org:user
//   "pbkdf2-sha256$<iter>$<salt>$<hash>"      salt text: salt:user
//   64 hex digits (any case)                  SHA-256 of "tulko:user:PIN"
// A record with only a string "pin" holds the PIN itself (older apps).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local_server {

inline constexpr std::string_view kPinHashOrgPrefix = "pbkdf2-sha256-org$";
inline constexpr std::string_view kPinHashPlainPrefix = "pbkdf2-sha256$";
inline constexpr std::uint32_t kPinHashIterations = 2000;
inline constexpr std::uint32_t kPinHashMaxIterations = 100000;

// PBKDF2 with HMAC-SHA256, one 32-byte output block.
std::array<unsigned char, 32> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                            std::uint32_t iterations);

// `rest`: the hash text after its prefix ("<iter>$<salt>$<hash>"); `suffix`:
// ":org:user" or ":user". True when the PIN matches.
bool verify_pin_hash(std::string_view rest, std::string_view suffix, std::string_view pin);

// The work of checking a PIN against a current hash (2000 rounds), spent
// where no hash was derived, so that a refusal takes the same time whatever
// the name: a name without a record answers as slowly as a wrong PIN.
void spend_pin_check_time(std::string_view pin);

// A fresh hash (random salt, 2000 iterations): the organization form with an
// organization, else the plain form.
std::string make_pin_hash(std::optional<std::string_view> org, std::string_view user, std::string_view pin);
// make_pin_hash with `org_id()`. Takes the database lock: call without it.
std::string make_pin_hash_for_org(std::string_view user, std::string_view pin);

// A user record that arrives whole (a restored backup) as the store keeps
// it: a plain "pin" gives way to its "pinHash" made as the record API makes
// it, or to the "pinHash" the record already holds. Takes the database lock
// (org_id): call without it.
std::string user_record_without_plain_pin(std::string_view user, std::string_view record);

// Lowercase hex SHA-256 of "tulko:" + user + ":" + PIN.
std::string legacy_pin_hash(std::string_view user, std::string_view pin);

// The non-empty string "org" of config `nuvem`. Takes the database lock.
std::optional<std::string> org_id();

// 4 to 8 ASCII digits.
bool valid_pin_text(std::string_view pin);

// The outcome of checking a PIN against a user record.
struct UserPinCheck {
  bool match = false;
  bool needs_rehash = false;
};
// Checks the PIN against the record's "pinHash" (or "pin") with the
// organization as it is now. An inactive record ("active":false) never matches.
// A mismatch takes at least one derivation's time, whatever the record holds.
UserPinCheck check_user_pin(std::string_view record, std::string_view user, std::string_view pin,
                            const std::optional<std::string>& org);

// ---- installation PIN ----

// Where the installation PIN comes from: TULKO_INSTALL_PIN (exactly four
// digits) or the file `instalacao` in the data folder, created once with a
// random PIN (mode 0600). `file` is the file's path when it came from there.
struct InstallationPin {
  std::string pin;            // empty when none could be had
  std::optional<std::string> file;
  bool from_environment = false;
};
// Reads or creates it. `env` is the variable's value (none when unset).
// An error text goes to `error` when the file could not be read or written.
InstallationPin load_installation_pin(const std::string& data_folder, std::optional<std::string_view> env,
                                      std::string* error = nullptr);

// Boot step, right after the database opens: settles the process's
// installation PIN while the installation is not done and logs where it is
// (never the PIN itself); once it is done, deletes the file.
void prepare_installation_pin();
// Deletes the file `instalacao`: once `init` exists its PIN opens nothing.
void remove_installation_pin_file();
// Whether `pin` is the installation PIN (constant time). Settles the PIN on
// first use when the boot step has not run.
bool installation_pin_matches(std::string_view pin);

}  // namespace local_server
