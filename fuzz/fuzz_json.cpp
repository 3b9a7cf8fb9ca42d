// The JSON readers and builders on arbitrary bytes. Input: a key, a zero
// byte, the text. Every scanner variant the machine runs must give the same
// answers, and what validate_json accepts must be exactly one value.
#include <string>

#include "fuzz_util.h"
#include "json/json.h"
#include "json/scan.h"
#include "validate/validate.h"

using namespace local_server;

namespace {

void put(std::string& out, std::optional<std::size_t> pos) {
  out += pos ? std::to_string(*pos) : "-";
  out += ';';
}

void put(std::string& out, std::optional<std::string_view> v) {
  if (v) {
    out += std::to_string(v->size());
    out += ':';
    out += *v;
  } else {
    out += '-';
  }
  out += ';';
}

void put(std::string& out, const std::optional<std::string>& v) {
  put(out, v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// Everything the readers and builders say about `text`, as one string.
std::string answers(std::string_view key, std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start < text.size() && start < 64; ++start) put(out, json_value_end(text, start));
  put(out, json_value_end(text, text.size()));
  put(out, json_get(text, key));
  put(out, json_get(text, std::string_view()));
  put(out, json_get_string(text, key));
  put(out, json_get_path(text, {key, key}));
  put(out, json_get_path(text, {}));
  put(out, json_decode_string(text));
  JsonArrayIter elements(text);
  while (auto e = elements.next()) put(out, *e);
  out += '|';
  JsonMemberIter members(text);
  while (auto m = members.next()) {
    FUZZ_CHECK(m->key.size() >= 2 && m->key.front() == '"' && m->key.back() == '"');
    put(out, m->key);
    put(out, m->value);
  }
  out += '|';
  for (const std::string& s : json_string_list(text)) put(out, std::string_view(s));
  put(out, std::optional<std::string>(json_pick(text, {key})));
  put(out, std::optional<std::string>(json_omit(text, {key})));
  put(out, std::optional<std::string>(json_set(text, key, "1")));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::string_view key, text = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    key = input.substr(0, nul);
    text = input.substr(nul + 1);
  }
  // Copies without spare bytes around them, so a read past the end shows.
  std::string key_copy(key), text_copy(text);

  std::optional<std::string> first;
  for (auto isa : json_detail::available_scan_isas()) {
    FUZZ_CHECK(json_detail::use_scan_isa(isa));
    std::string got = answers(key_copy, text_copy);
    if (!first) {
      first = std::move(got);
    } else {
      FUZZ_CHECK(got == *first);
    }
  }

  if (!validate_json(text_copy)) {
    std::size_t start = 0;
    while (start < text_copy.size() && json_is_space(text_copy[start])) ++start;
    auto end = json_value_end(text_copy, start);
    FUZZ_CHECK(end && *end > start);
    for (std::size_t i = *end; i < text_copy.size(); ++i) FUZZ_CHECK(json_is_space(text_copy[i]));
  }
  return 0;
}
