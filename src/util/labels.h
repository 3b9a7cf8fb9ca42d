// Fixed labels that separate the uses of one key; the cloud's side uses the
// same bytes.
#pragma once

#include <string_view>

namespace local_server {

// Table links: a table's tag, and the key stream that seals its id.
inline constexpr std::string_view kTableTagLabel = "tulko-mesa\n";
inline constexpr std::string_view kTableStreamLabel = "tulko-mesa-fluxo\n";
static_assert(kTableTagLabel.size() == 11 && kTableStreamLabel.size() == 17);

}  // namespace local_server
