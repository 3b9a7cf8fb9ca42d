// The client view of a record (what an app may see of it) and the selection
// of records the cloud sync uploads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "db/collection.h"

namespace local_server {

struct Sanitized {
  enum class Kind { Unchanged, Hidden, Replaced };
  Kind kind = Kind::Unchanged;
  std::string text;  // only for Replaced

  static Sanitized unchanged() { return {Kind::Unchanged, {}}; }
  static Sanitized hidden() { return {Kind::Hidden, {}}; }
  static Sanitized replaced(std::string text) { return {Kind::Replaced, std::move(text)}; }

  bool is_hidden() const { return kind == Kind::Hidden; }
  // The bytes to send: the stored ones unless replaced. Not for Hidden.
  std::string_view view(std::string_view stored) const {
    return kind == Kind::Replaced ? std::string_view(text) : stored;
  }
};

// `full_users`: the reader has a session (users are then shown whole except
// their PIN; without one only the public members).
Sanitized sanitize_record(Collection col, std::string_view id, std::string_view json,
                          bool full_users);

// Whether the cloud sync uploads the record.
bool is_synced(Collection col, std::string_view id);

}  // namespace local_server
