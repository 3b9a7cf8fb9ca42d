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

static_assert(kLabelSessionProof.size() == 15 && kLabelSessionProof.back() == '\n');
static_assert(kLabelSessionKey.size() == 13 && kLabelSessionKey.back() == '\n');

}  // namespace local_server
