/*
 * Judges a JSON text in two stages and answers with nothing when it passes or with a Portuguese
 * message for the first rule it breaks. A recursive scanner walks the whole text once, checking
 * the grammar together with depth, string, array and field-name limits. Only then are the tables
 * of collection limits applied, looking members up by name and measuring them once decoded. The
 * lookups rely on that order: after the scan the text is well formed and no object repeats a name.
 * Lengths are in characters, except for field names, which are measured in bytes.
 */
#include "validate/validate.h"

#include <cstdint>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "db/collection.h"
#include "json/json.h"

namespace local_server {

namespace {

// ---- whole-document scan ----

enum class Fail { None, Invalid, Trailing, Deep, LongString, LongArray, KeyEscape, KeyLong, KeyRepeat };

// None has no message and yields an empty string; validate_json returns before asking for it. The
// switch has no default label, so a compiler can warn when a new Fail value is left without a
// text.
std::string fail_message(Fail f) {
  switch (f) {
    case Fail::None: break;
    case Fail::Invalid: return "JSON invalido";
    case Fail::Trailing: return "JSON invalido: sobra texto depois do valor";
    case Fail::Deep: return "JSON aninhado demais";
    case Fail::LongString: return fmt::format("texto com mais de {} caracteres", kMaxJsonStringChars);
    case Fail::LongArray: return fmt::format("lista com mais de {} itens", kMaxJsonArrayItems);
    case Fail::KeyEscape: return "nome de campo com escape";
    case Fail::KeyLong: return "nome de campo longo demais";
    case Fail::KeyRepeat: return "campo repetido";
  }
  return {};
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A character is every byte that does not continue a UTF-8 sequence.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx, so masking with 0xC0 gives 0x80. For "é" (C3 A9), C3
  // masks to C0 and counts, A9 masks to 80 and does not: one character. The sequence itself is not
  // checked for validity.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A cursor over one text. Each parsing method starts with pos_ on the first byte of its value and,
// on success, leaves it just past the last one. After a failure pos_ and keys_ are left as they
// are, which is fine because the first failure ends the scan. run() does not reset the state, so a
// scanner serves one text once.
class Scanner {
 public:
  // The text is not copied, and the collected names are views into it, so it must outlive the
  // scanner.
  explicit Scanner(std::string_view text) : t_(text) {}

  Fail run() {
    skip_ws();
    // An empty text or one of white space alone is invalid, not an empty record.
    if (pos_ >= t_.size()) return Fail::Invalid;
    if (Fail f = value(0); f != Fail::None) return f;
    skip_ws();
    return pos_ == t_.size() ? Fail::None : Fail::Trailing;
  }

 private:
  // Only these four: form feed is not white space for the validation.
  void skip_ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // False at the end of the text, so callers can test for a character without a bounds check of
  // their own.
  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

  // pos_ is on the opening quote; on success it moves past the closing one.
  bool scan_string(std::size_t& chars, bool& escaped) {
    std::size_t i = pos_ + 1;
    chars = 0;
    escaped = false;
    while (i < t_.size()) {
      auto b = static_cast<unsigned char>(t_[i]);
      if (b == '"') {
        pos_ = i + 1;
        return true;
      }
      if (b == '\\') {
        escaped = true;
        // A backslash as the last byte has nothing to escape.
        if (i + 1 >= t_.size()) return false;
        char e = t_[i + 1];
        switch (e) {
          case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
            i += 2;
            break;
          case 'u':
            // The escape takes six bytes, i to i + 5, so the last of them must still lie inside
            // the text before the four hex digits are read.
            if (i + 5 >= t_.size()) return false;
            for (std::size_t k = 2; k < 6; ++k)
              if (!is_hex(static_cast<unsigned char>(t_[i + k]))) return false;
            i += 6;
            break;
          default:
            return false;
        }
        ++chars;
        continue;
      }
      // JSON allows control characters inside a string only as escapes, so a raw line break or tab
      // is refused.
      if (b < 0x20) return false;
      chars += (b & 0xC0) != 0x80;
      ++i;
    }
    // The text ended before a closing quote.
    return false;
  }

  // Checks the form only: nothing is converted, so a very long run of digits passes and cannot
  // overflow. It stops at the first byte that cannot continue the number and leaves the caller to
  // judge that byte.
  Fail number() {
    if (at('-')) ++pos_;
    // A leading zero stands alone. For 01 the number ends after 0 and the 1 is left over: Trailing
    // at the top level, Invalid inside an array or object.
    if (at('0')) {
      ++pos_;
    } else if (pos_ < t_.size() && t_[pos_] >= '1' && t_[pos_] <= '9') {
      while (pos_ < t_.size() && is_digit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    } else {
      return Fail::Invalid;
    }
    if (at('.')) {
      ++pos_;
      std::size_t start = pos_;
      while (pos_ < t_.size() && is_digit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      // At least one digit must follow the point, so "1." is refused; the exponent below has the
      // same rule for "1e" and "1e+".
      if (pos_ == start) return Fail::Invalid;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      std::size_t start = pos_;
      while (pos_ < t_.size() && is_digit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      if (pos_ == start) return Fail::Invalid;
    }
    return Fail::None;
  }

  Fail literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off "tru" simply compares unequal.
    if (t_.substr(pos_, word.size()) != word) return Fail::Invalid;
    pos_ += word.size();
    return Fail::None;
  }

  Fail array(int depth) {
    ++pos_;
    skip_ws();
    if (at(']')) {
      ++pos_;
      return Fail::None;
    }
    std::size_t count = 0;
    for (;;) {
      if (Fail f = value(depth + 1); f != Fail::None) return f;
      ++count;
      skip_ws();
      if (at(',')) {
        // Judged at the comma, when one more item is announced: 100 items followed by ] pass,
        // while a comma after the 100th fails before the next item is read.
        if (count == kMaxJsonArrayItems) return Fail::LongArray;
        ++pos_;
        skip_ws();
        // Goes back to value(), which refuses a closing bracket, so [1,] is invalid.
        continue;
      }
      if (at(']')) {
        ++pos_;
        return Fail::None;
      }
      return Fail::Invalid;
    }
  }

  Fail object(int depth) {
    ++pos_;
    skip_ws();
    if (at('}')) {
      ++pos_;
      return Fail::None;
    }
    // Names of this object sit on the shared stack from `base` on; nested
    // objects push above them and pop when they close.
    const std::size_t base = keys_.size();
    for (;;) {
      // Also catches a comma before the closing brace, as in {"a":1,}.
      if (!at('"')) return Fail::Invalid;
      const std::size_t start = pos_;
      std::size_t chars = 0;
      bool escaped = false;
      if (!scan_string(chars, escaped)) return Fail::Invalid;
      // Cuts the quotes off. With "id" starting at 5, pos_ is now 9, so the name starts at 6 and
      // has 9 - 5 - 2 = 2 bytes.
      std::string_view name = t_.substr(start + 1, pos_ - start - 2);
      // Names are compared by their raw bytes. An escape would let one name be spelled in two ways
      // and slip past the repeat check, so escapes are refused in names altogether.
      if (escaped) return Fail::KeyEscape;
      if (name.size() > kMaxJsonKeyBytes) return Fail::KeyLong;
      // Starts at base, so only names of this same object collide: {"a":{"a":1}} passes because
      // the inner object begins its search above the outer "a".
      for (std::size_t k = base; k < keys_.size(); ++k)
        if (keys_[k] == name) return Fail::KeyRepeat;
      keys_.push_back(name);
      skip_ws();
      if (!at(':')) return Fail::Invalid;
      ++pos_;
      skip_ws();
      if (Fail f = value(depth + 1); f != Fail::None) return f;
      skip_ws();
      if (at(',')) {
        ++pos_;
        skip_ws();
        continue;
      }
      if (at('}')) {
        ++pos_;
        // Drops this object's names so that the enclosing object again sees only its own at the
        // top of the stack. An empty object returned earlier without pushing any.
        keys_.resize(base);
        return Fail::None;
      }
      return Fail::Invalid;
    }
  }

  // Containers may open down to depth 8, so a scalar may sit inside up to
  // nine of them ({"a":[[[[[[[[1]]]]]]]]} passes); a container below that is
  // refused. The recursion is bounded by the same limit.
  Fail value(int depth) {
    // Reached when the text stops after a colon, a comma or an opening bracket.
    if (pos_ >= t_.size()) return Fail::Invalid;
    switch (t_[pos_]) {
      case '"': {
        std::size_t chars = 0;
        bool escaped = false;
        if (!scan_string(chars, escaped)) return Fail::Invalid;
        // The length is judged after the closing quote is found, so an unterminated string is
        // Invalid however long it is.
        return chars > kMaxJsonStringChars ? Fail::LongString : Fail::None;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[':
        if (depth > kMaxJsonDepth) return Fail::Deep;
        return array(depth);
      case '{':
        if (depth > kMaxJsonDepth) return Fail::Deep;
        return object(depth);
      default:
        return Fail::Invalid;
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  // Raw names of the objects still open, outermost first.
  std::vector<std::string_view> keys_;
};

// ---- per-collection limits ----

struct FieldLimit {
  Collection col;
  std::string_view field;
  // In characters after decoding, so an escape such as \n counts one.
  std::size_t max;
};

// Top-level text fields with a limit. Each maximum is below the scan's 500 characters, so a longer
// text is refused by the scan, with its general message, before this table is read.
constexpr FieldLimit kFieldLimits[] = {
    {Collection::Usuarios, "name", 60},
    {Collection::Usuarios, "ini", 4},
    {Collection::Usuarios, "role", 20},
    {Collection::Produtos, "name", 60},
    {Collection::Produtos, "desc", 300},
    {Collection::Produtos, "code", 6},
    {Collection::Produtos, "cat", 40},
    {Collection::Produtos, "sector", 20},
    {Collection::Produtos, "img", 300},
    {Collection::Grupos, "name", 40},
    {Collection::Setores, "label", 30},
    {Collection::Clientes, "name", 80},
    {Collection::Clientes, "phone", 20},
    {Collection::Clientes, "email", 80},
    {Collection::Clientes, "birth", 10},
    {Collection::Clientes, "address", 120},
    {Collection::Clientes, "car", 40},
    {Collection::Clientes, "plate", 10},
    {Collection::Comandas, "ident", 40},
    {Collection::Config, "aviso", 160},
    {Collection::Pedidos, "obs", 200},
    {Collection::Pedidos, "cancelObs", 200},
    {Collection::Chamados, "label", 40},
    {Collection::Chamados, "obs", 200},
    {Collection::Chamados, "nome", 60},
    {Collection::Chamados, "tel", 20},
    {Collection::Chamados, "endereco", 200},
    {Collection::Chamados, "pagamento", 80},
    {Collection::Chamados, "email", 80},
    {Collection::Impressao, "impressora", 20},
    {Collection::Impressao, "erro", 200},
    {Collection::Impressoras, "nome", 40},
    {Collection::Impressoras, "conexao", 12},
    {Collection::Impressoras, "endereco", 120},
    {Collection::Impressoras, "modelo", 40},
    {Collection::Impressoras, "reserva", 15},
    {Collection::Campainhas, "ident", 40},
    {Collection::Reservas, "nome", 80},
    {Collection::Reservas, "tel", 20},
    {Collection::Reservas, "lugar", 40},
    {Collection::Reservas, "obs", 200},
    {Collection::Caixas, "obs", 200},
    {Collection::Caixas, "obsFecha", 200},
};
// Pins the number of rows, so a row added or lost by accident stops the build; change both
// together.
static_assert(std::size(kFieldLimits) == 43);

// Bounds a top-level array: how many elements it may hold and, when `inner` is set, how long that
// text member of each element may be.
struct ListLimit {
  Collection col;
  std::string_view list;
  std::string_view inner;  // empty: the elements themselves are not checked
  std::size_t max_items;
  std::size_t inner_max;
};

// The scan already stops any array above 100 items, so a row with 100 adds only its inner limit,
// and a larger number here would have no effect.
constexpr ListLimit kListLimits[] = {
    {Collection::Pedidos, "items", "obs", 60, 140},
    {Collection::Chamados, "items", "obs", 30, 140},
    {Collection::Grupos, "options", "name", 40, 40},
    {Collection::Usuarios, "roles", "", 5, 0},
    {Collection::Usuarios, "perms", "", 10, 0},
    {Collection::Produtos, "g", "", 20, 0},
    {Collection::Impressao, "lines", "t", 100, 64},
    {Collection::Impressoras, "setores", "", 16, 0},
    {Collection::Comandas, "parts", "", 20, 0},
    {Collection::Caixas, "movs", "obs", 60, 120},
};
static_assert(std::size(kListLimits) == 10);

// A limit for one particular config record, chosen by its id instead of by collection alone.
struct FixedLimit {
  std::string_view field;
  std::size_t max;
};

constexpr FixedLimit kNuvemLimits[] = {{"url", 200}, {"token", 128}};
constexpr FixedLimit kPerfilLimits[] = {
    {"endereco", 200}, {"telefone", 30}, {"whatsapp", 30}, {"email", 100},
    {"instagram", 60}, {"facebook", 100}, {"youtube", 100},
};

constexpr std::size_t kMaxCategoryChars = 40;
constexpr std::size_t kMaxCategories = 60;

// A missing member or one that is not an array passes. Inner texts are judged during the walk and
// the count after it, so a list that breaks both rules reports the text.
std::optional<std::string> check_list(std::string_view text, const ListLimit& row) {
  auto value = json_get(text, row.list);
  if (!value || value->empty() || value->front() != '[') return std::nullopt;
  JsonArrayIter it(*value);
  std::size_t count = 0;
  while (auto element = it.next()) {
    if (!row.inner.empty()) {
      if (auto m = check_text_field(*element, row.inner, row.inner_max)) return m;
    }
    ++count;
  }
  if (count > row.max_items) return fmt::format("{}: no maximo {} itens", row.list, row.max_items);
  return std::nullopt;
}

// Here the record itself is the array, so leading white space, which the scan allows, has to be
// skipped before looking for the bracket. Any other kind of value passes.
std::optional<std::string> check_category_list(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && json_is_space(text[start])) ++start;
  if (start >= text.size() || text[start] != '[') return std::nullopt;
  JsonArrayIter it(text.substr(start));
  std::size_t names = 0;
  while (auto element = it.next()) {
    // Elements that are not strings are neither measured nor counted. Taking front() relies on the
    // scan having refused empty elements.
    if (element->front() != '"') continue;
    auto name = json_decode_string(*element);
    if (!name || count_chars(*name) > kMaxCategoryChars)
      return fmt::format("categoria: no maximo {} caracteres", kMaxCategoryChars);
    ++names;
  }
  if (names > kMaxCategories) return fmt::format("no maximo {} categorias", kMaxCategories);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_json(std::string_view text) {
  Scanner scanner(text);
  Fail f = scanner.run();
  if (f == Fail::None) return std::nullopt;
  return fail_message(f);
}

std::optional<std::string> check_text_field(std::string_view object, std::string_view field,
                                            std::size_t max) {
  auto raw = json_get(object, field);
  // Only strings are limited: an absent member, a number or an object passes here.
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  auto decoded = json_decode_string(*raw);
  // A value that cannot be decoded counts as over any limit.
  if (!decoded || count_chars(*decoded) > max)
    return fmt::format("{}: no maximo {} caracteres", field, max);
  return std::nullopt;
}

std::optional<std::string> validate_record(std::string_view collection, std::string_view id,
                                           std::string_view text) {
  // Must come first, since the lookups below expect well-formed text with one member per name.
  if (auto m = validate_json(text)) return m;
  auto col = collection_from_name(collection);
  if (!col) return std::nullopt;

  // Rows are tried in table order, so a record with several fields too long reports the earliest
  // row.
  for (const auto& row : kFieldLimits) {
    if (row.col != *col) continue;
    if (auto m = check_text_field(text, row.field, row.max)) return m;
  }
  for (const auto& row : kListLimits) {
    if (row.col != *col) continue;
    if (auto m = check_list(text, row)) return m;
  }
  // These limits come on top of the collection's own rows above; config records with other ids get
  // only those rows.
  if (*col == Collection::Config) {
    if (id == "nuvem") {
      for (const auto& f : kNuvemLimits)
        if (auto m = check_text_field(text, f.field, f.max)) return m;
    } else if (id == "perfil") {
      for (const auto& f : kPerfilLimits)
        if (auto m = check_text_field(text, f.field, f.max)) return m;
    }
  }
  if (*col == Collection::Categorias && id == "lista") return check_category_list(text);
  return std::nullopt;
}

}  // namespace local_server
