// Record validation: a strict scan that bounds the shape of a JSON text, and
// per-collection limits on known text fields and lists. Neither changes the
// record nor rejects fields it has no rule for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace local_server {

// Limits of the whole-document scan.
inline constexpr int kMaxJsonDepth = 8;
inline constexpr std::size_t kMaxJsonStringChars = 500;
inline constexpr std::size_t kMaxJsonArrayItems = 100;
inline constexpr std::size_t kMaxJsonKeyBytes = 40;

// The whole-document scan; none when the text is acceptable, else the message.
std::optional<std::string> validate_json(std::string_view text);

// validate_json, then the limits of the named collection (an unknown name has
// none, so callers may validate before resolving it).
std::optional<std::string> validate_record(std::string_view collection, std::string_view id,
                                           std::string_view text);

// One text-field limit: the top-level member `field`, when it is a string, may
// hold at most `max` characters once decoded.
std::optional<std::string> check_text_field(std::string_view object, std::string_view field,
                                            std::size_t max);

}  // namespace local_server
