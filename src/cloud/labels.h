// Every label this program shares with the cloud service, in one place. The
// values are fixed: the cloud computes the same proofs and keys from them, and
// the build turns this header into a file (labels.json) that the stand-in
// cloud of the tests reads, so the two can never drift apart.
//
// Each label is one `inline constexpr std::string_view kLabel... = "...";`
// line (the generator reads exactly that form; escapes: \n only).
#pragma once

#include <string_view>

namespace local_server {

// Starts the message of a session proof (15 bytes, the last a line feed).
inline constexpr std::string_view kLabelSessionProof = "tulko-prova-v1\n";
// Starts the message the session key is derived from (13 bytes, the last a
// line feed).
inline constexpr std::string_view kLabelSessionKey = "tulko-sessao\n";

// Table links: derives a table's tag (11 bytes, the last a line feed).
inline constexpr std::string_view kLabelTableTag = "tulko-mesa\n";
// Table links: derives the key stream that seals a table's id (17 bytes, the
// last a line feed).
inline constexpr std::string_view kLabelTableStream = "tulko-mesa-fluxo\n";

// HMAC key of the device key's derivation from the machine's fixed
// identifier (19 bytes).
inline constexpr std::string_view kLabelDerivation = "tulko-identidade-v1";
// Starts the message a pairing presentation signs (18 bytes, the last a line
// feed).
inline constexpr std::string_view kLabelPresentation = "tulko-dispositivo\n";
// Starts the message of an identity proof for the apps (15 bytes, the last a
// line feed; not a prefix of the presentation label).
inline constexpr std::string_view kLabelIdentityProof = "tulko-desafio1\n";

static_assert(kLabelSessionProof.size() == 15 && kLabelSessionProof.back() == '\n');
static_assert(kLabelSessionKey.size() == 13 && kLabelSessionKey.back() == '\n');
static_assert(kLabelTableTag.size() == 11 && kLabelTableTag.back() == '\n');
static_assert(kLabelTableStream.size() == 17 && kLabelTableStream.back() == '\n');
static_assert(kLabelDerivation.size() == 19);
static_assert(kLabelPresentation.size() == 18 && kLabelPresentation.back() == '\n');
static_assert(kLabelIdentityProof.size() == 15 && kLabelIdentityProof.back() == '\n');
static_assert(!kLabelPresentation.starts_with(kLabelIdentityProof));

}  // namespace local_server
