// JSON as text: records, bodies and cloud messages are read field by field
// and edited in place, never parsed into a tree. Readers are lenient and report
// absence (an empty optional) instead of failing.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_server {

// Space, tab, line feed, form feed, carriage return: the only white space the
// JSON helpers know.
bool json_is_space(char c);

// Position just after the value that begins at `start`, or nothing.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t start);

// Whether the text is one object, closed by its last brace, with nothing but
// white space around it (brackets and strings balanced; members not checked).
bool json_is_whole_object(std::string_view text);

// Value slice of the first top-level member whose raw key equals `key`.
std::optional<std::string_view> json_get(std::string_view object, std::string_view key);

// json_get for several keys in one pass over the object: `values[k]` is what
// json_get(object, keys[k]) gives. Both spans have the same size.
void json_get_each(std::string_view object, std::span<const std::string_view> keys,
                   std::span<std::optional<std::string_view>> values);

// Decoded text of that member when it is a string.
std::optional<std::string> json_get_string(std::string_view object, std::string_view key);

// Follows the keys through nested objects; the final value, trimmed, as a copy
// (nothing for null).
std::optional<std::string> json_get_path(std::string_view text, std::initializer_list<std::string_view> keys);

// Decoded text of a JSON string slice (with its quotes).
std::optional<std::string> json_decode_string(std::string_view slice);

// Scanner over the elements of an array text; yields value slices.
class JsonArrayIter {
 public:
  explicit JsonArrayIter(std::string_view text);
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool active_ = false;
};

// One member: the key slice with its quotes, and the value slice.
struct JsonMember {
  std::string_view key;
  std::string_view value;
  // The key without its quotes (raw, escapes not decoded).
  std::string_view raw_key() const { return key.substr(1, key.size() - 2); }
};

// Scanner over the members of an object text.
class JsonMemberIter {
 public:
  explicit JsonMemberIter(std::string_view text);
  std::optional<JsonMember> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool active_ = false;
};

// Decoded string elements of an array text, in order; other elements skipped.
std::vector<std::string> json_string_list(std::string_view array);

// ---- building and editing ----

// The text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

// Compact copy of the object with only / without the listed members.
std::string json_pick(std::string_view object, std::initializer_list<std::string_view> keys);
std::string json_omit(std::string_view object, std::initializer_list<std::string_view> keys);
std::string json_pick(std::string_view object, const std::vector<std::string_view>& keys);
std::string json_omit(std::string_view object, const std::vector<std::string_view>& keys);

// Compact copy of the object with `key` set to the raw JSON `value`, as its
// last member.
std::string json_set(std::string_view object, std::string_view key, std::string_view value);

// Builder steps; they keep the commas right by looking at the last character.
void json_push_separator(std::string& out);
void json_push_key(std::string& out, std::string_view key);
void json_push_bool(std::string& out, std::string_view key, bool value);
void json_push_string(std::string& out, std::string_view key, std::optional<std::string_view> value);

}  // namespace local_server
