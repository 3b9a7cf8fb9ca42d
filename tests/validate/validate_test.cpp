// Record validation: the whole-document scan and the per-collection limits.
#include "validate/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace local_server {
namespace {

// The count is in copies of `s`, not bytes, so a multi-byte piece yields text whose byte length
// and character length differ. For example, repeat("\xc3\xa9", 300) is 600 bytes but 300 letters,
// which is how the tables show that limits count characters. Zero copies give an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// {"a": n brackets around 1 }
std::string nested(std::size_t n) { return "{\"a\":" + repeat("[", n) + "1" + repeat("]", n) + "}"; }

// Elements are 0 to n-1 with a comma before each one except the first, so zero elements give "[]".
// With `trailing_comma` the text is broken on purpose: numbers(3, true) gives "[0,1,2,]".
std::string numbers(std::size_t n, bool trailing_comma = false) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  if (trailing_comma) out += ",";
  return out + "]";
}

std::string str(std::string_view inner) { return "\"" + std::string(inner) + "\""; }

// An array of n objects {"obs":"x"} with one obs of `long_obs` characters first.
std::string items(std::size_t n, std::size_t long_obs = 1) {
  // Only the first object gets the long text, so items(61, 141) breaks the count limit and the
  // text limit together while having a single offending `obs`.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + "{\"obs\":" + str(repeat("x", i == 0 ? long_obs : 1)) + "}";
  return out + "]";
}

// The text always begins with "[", and some rows cut that off with substr(1) to put their own
// elements in front. "[1,2," + strings(59).substr(1) is thus one valid array of 61 elements that
// still ends with its own bracket.
std::string strings(std::size_t n, std::size_t len = 3) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + str(repeat("c", len));
  return out + "]";
}

// These texts are compared whole with what the validator returns, so a change of wording there
// must be repeated here. `kTrailing` begins like `kInvalid` but is a separate result: it means a
// complete value was read and something other than white space followed it.
const std::string kInvalid = "JSON invalido";
const std::string kTrailing = "JSON invalido: sobra texto depois do valor";
const std::string kDeep = "JSON aninhado demais";
const std::string kLongString = "texto com mais de 500 caracteres";
const std::string kLongArray = "lista com mais de 100 itens";

// An `expected` of nullopt means the text must be accepted; otherwise it holds the exact message.
// `name` is used only to identify the row when it fails.
struct JsonCase {
  std::string name;
  std::string text;
  std::optional<std::string> expected;
};

// Calls the scan alone, with no collection or id, so these limits hold for any JSON text whatever
// record it belongs to.
TEST(ValidateJson, Table) {
  // Limits come as a passing row and a failing neighbour. Arrays and objects share one depth count
  // of 9: nested(8) is one object plus 8 arrays and passes, nested(9) makes 10 and fails. Some
  // rows fix when an error is reported: 5000 unclosed brackets give the depth message, not the
  // syntax one, and a comma after 100 elements gives the array limit before any 101st value is
  // seen. "01" leaves a stray 1 after a complete value, hence `kTrailing`, while in "[01]" the
  // same digit stands where a separator is due, hence `kInvalid`.
  const std::vector<JsonCase> cases = {
      // nesting
      {"8 arrays inside an object", nested(8), std::nullopt},
      {"9 arrays inside an object", nested(9), kDeep},
      {"9 top-level arrays", repeat("[", 9) + repeat("]", 9), std::nullopt},
      {"10 top-level arrays", repeat("[", 10) + repeat("]", 10), kDeep},
      {"empty object at depth 8", repeat("[", 8) + "{}" + repeat("]", 8), std::nullopt},
      {"object at depth 9", repeat("[", 9) + "{}" + repeat("]", 9), kDeep},
      {"deep objects", repeat("{\"a\":", 10) + "1" + repeat("}", 10), kDeep},
      {"very deep text stops early", repeat("[", 5000), kDeep},
      // strings
      {"string of 500", str(repeat("x", 500)), std::nullopt},
      {"string of 501", str(repeat("x", 501)), kLongString},
      {"300 two-byte letters", str(repeat("\xc3\xa9", 300)), std::nullopt},
      {"501 two-byte letters", str(repeat("\xc3\xa9", 501)), kLongString},
      {"500 four-byte characters", str(repeat("\xf0\x9f\x98\x80", 500)), std::nullopt},
      {"500 escapes count 500", str(repeat("\\u00e9", 500)), std::nullopt},
      {"501 escapes", str(repeat("\\n", 501)), kLongString},
      {"all short escapes", R"(["\" \/ \\ \b \f \n \r \t \u00E9 \uabcd"])", std::nullopt},
      {"unknown escape", R"(["\x"])", kInvalid},
      {"short \\u", R"(["\u12"])", kInvalid},
      {"\\u with non-hex", R"(["\u12g4"])", kInvalid},
      {"raw control byte", "[\"a\tb\"]", kInvalid},
      {"unterminated string", "\"abc", kInvalid},
      {"backslash at the end", "\"abc\\", kInvalid},
      {"long string inside object", "{\"a\":" + str(repeat("x", 501)) + "}", kLongString},
      // arrays
      {"100 numbers", numbers(100), std::nullopt},
      {"101 numbers", numbers(101), kLongArray},
      {"comma starting the 101st", numbers(100, true), kLongArray},
      {"trailing comma", "[1,2,]", kInvalid},
      {"missing separator", "[1 2]", kInvalid},
      {"leading comma", "[,1]", kInvalid},
      {"empty array with blanks", "[ \t\r\n ]", std::nullopt},
      {"unclosed array", "[1,2", kInvalid},
      // member names
      {"repeated name", R"({"a":1,"a":2})", "campo repetido"},
      {"repeat after nested object", R"({"a":{"b":1},"a":2})", "campo repetido"},
      {"same name in sibling objects", R"({"a":{"a":1},"b":{"a":2,"b":3},"c":[{"a":1},{"a":1}]})",
       std::nullopt},
      {"name of 40 bytes", "{" + str(repeat("k", 40)) + ":1}", std::nullopt},
      {"name of 41 bytes", "{" + str(repeat("k", 41)) + ":1}", "nome de campo longo demais"},
      {"name of 600 bytes", "{" + str(repeat("k", 600)) + ":1}", "nome de campo longo demais"},
      {"name with \\u escape", R"({"\u0061":1})", "nome de campo com escape"},
      {"escape wins over length", "{\"" + repeat("k", 50) + "\\n\":1}", "nome de campo com escape"},
      {"name without colon", R"({"a" 1})", kInvalid},
      {"name not a string", "{a:1}", kInvalid},
      {"trailing comma in object", R"({"a":1,})", kInvalid},
      {"missing value", R"({"a":})", kInvalid},
      {"empty object", "{ }", std::nullopt},
      // after the value
      {"line feed after", "{\"a\":1}\n", std::nullopt},
      {"blanks around", " \r\n\t{\"a\":1} \t", std::nullopt},
      {"text after", "{\"a\":1}x", kTrailing},
      {"leading zero", "01", kTrailing},
      {"two values", "1 2", kTrailing},
      {"empty text", "", kInvalid},
      {"white space only", " \n\t", kInvalid},
      {"form feed is not white space", "\f1", kInvalid},
      // numbers and literals
      {"numbers", "[0,-0,12,-3.25,1e5,1E+5,2.5e-3]", std::nullopt},
      {"dot without digits", "1.", kInvalid},
      {"lone minus", "-", kInvalid},
      {"leading dot", ".5", kInvalid},
      {"exponent without digits", "[1e]", kInvalid},
      {"plus sign", "+1", kInvalid},
      {"zero then digit in array", "[01]", kInvalid},
      {"literals", "[true,false,null]", std::nullopt},
      {"cut literal", "[tru]", kInvalid},
      {"literal with tail", "truex", kTrailing},
      {"unknown word", "nope", kInvalid},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every failing
  // row by name.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_json(c.text), c.expected) << c.name;
  }
}

// The id is part of the input because some rules depend on it: in `config`, the `token` limit
// applies under "nuvem" but not under "perfil", and in `categorias` the list rules apply only
// under "lista".
struct RecordCase {
  std::string name;
  std::string col;
  std::string id;
  std::string text;
  std::optional<std::string> expected;
};

// Many rows break two rules at once. Their expected message fixes which check wins, so reordering
// checks in the validator can fail them even when every limit stays right.
TEST(ValidateRecord, Table) {
  // The order pinned here is: the JSON scan, then text fields, then lists, and within a list the
  // text of its elements before their count. Among fields the validator's own order decides, not
  // the order in the text: `desc` stands before `name` in the product row, yet `name` is reported.
  // Values of another type pass, as with `ini` given as 12345. The escapes \b and \f are not
  // counted, so "ab\b\fcd" fits a limit of 4, but \n is. For "lista" only strings count: 61
  // elements with 2 numbers make 59 and pass.
  const std::vector<RecordCase> cases = {
      {"json problem first", "usuarios", "1", R"({"ini":"abcdef","a":1,"a":2})", "campo repetido"},
      {"ini of 5", "usuarios", "1", R"({"ini":"abcde"})", "ini: no maximo 4 caracteres"},
      {"ini of 4", "usuarios", "1", R"({"ini":"abcd"})", std::nullopt},
      {"ini as a number", "usuarios", "1", R"({"ini":12345})", std::nullopt},
      {"ini of 4 accented letters", "usuarios", "1", "{\"ini\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
       std::nullopt},
      {"ini of 4 escapes", "usuarios", "1", R"({"ini":"\u00e9\u00e9\u00e9\u00e9"})", std::nullopt},
      {"ini of 5 escapes", "usuarios", "1", R"({"ini":"\u00e9\u00e9\u00e9\u00e9\n"})",
       "ini: no maximo 4 caracteres"},
      {"dropped escapes do not count", "usuarios", "1", R"({"ini":"ab\b\fcd"})", std::nullopt},
      {"nested ini not checked", "usuarios", "1", R"({"x":{"ini":"abcdefgh"}})", std::nullopt},
      {"field of another collection", "usuarios", "1", "{\"desc\":" + str(repeat("d", 400)) + "}",
       std::nullopt},
      {"61 items", "pedidos", "1", "{\"items\":" + items(61) + "}", "items: no maximo 60 itens"},
      {"60 items", "pedidos", "1", "{\"items\":" + items(60) + "}", std::nullopt},
      {"item obs of 141", "pedidos", "1", "{\"items\":" + items(1, 141) + "}",
       "obs: no maximo 140 caracteres"},
      {"item obs of 140", "pedidos", "1", "{\"items\":" + items(1, 140) + "}", std::nullopt},
      {"inner obs before the count", "pedidos", "1", "{\"items\":" + items(61, 141) + "}",
       "obs: no maximo 140 caracteres"},
      {"items that are not objects", "pedidos", "1", R"({"items":[1,"x",null,{"obs":5}]})",
       std::nullopt},
      {"items not an array", "pedidos", "1", R"({"items":{"a":1}})", std::nullopt},
      {"order obs field row first", "pedidos", "1",
       "{\"items\":" + items(61) + ",\"obs\":" + str(repeat("o", 201)) + "}",
       "obs: no maximo 200 caracteres"},
      {"name and desc too long", "produtos", "1",
       "{\"desc\":" + str(repeat("d", 301)) + ",\"name\":" + str(repeat("n", 61)) + "}",
       "name: no maximo 60 caracteres"},
      {"fields before lists", "produtos", "1",
       "{\"g\":" + numbers(21) + ",\"code\":\"1234567\"}", "code: no maximo 6 caracteres"},
      {"21 groups of a product", "produtos", "1", "{\"g\":" + numbers(21) + "}",
       "g: no maximo 20 itens"},
      {"6 roles", "usuarios", "1", "{\"roles\":" + strings(6) + "}", "roles: no maximo 5 itens"},
      {"roles before perms", "usuarios", "1",
       "{\"perms\":" + strings(11) + ",\"roles\":" + strings(6) + "}", "roles: no maximo 5 itens"},
      {"group option name", "grupos", "1",
       "{\"options\":[{\"name\":\"a\"},{\"name\":" + str(repeat("n", 41)) + "}]}",
       "name: no maximo 40 caracteres"},
      {"print line text", "impressao", "1.1", "{\"lines\":[{\"t\":" + str(repeat("t", 65)) + "}]}",
       "t: no maximo 64 caracteres"},
      {"call items", "chamados", "b1", "{\"items\":" + items(31) + "}", "items: no maximo 30 itens"},
      {"cash movements obs", "caixas", "1", "{\"movs\":[{\"obs\":" + str(repeat("m", 121)) + "}]}",
       "obs: no maximo 120 caracteres"},
      {"printer sectors", "impressoras", "1", "{\"setores\":" + strings(17) + "}",
       "setores: no maximo 16 itens"},
      {"tab parts", "comandas", "1", "{\"parts\":" + numbers(21) + "}", "parts: no maximo 20 itens"},
      {"nuvem url", "config", "nuvem", "{\"url\":" + str(repeat("u", 201)) + "}",
       "url: no maximo 200 caracteres"},
      {"nuvem token", "config", "nuvem", "{\"url\":\"u\",\"token\":" + str(repeat("t", 129)) + "}",
       "token: no maximo 128 caracteres"},
      {"nuvem url before token", "config", "nuvem",
       "{\"token\":" + str(repeat("t", 129)) + ",\"url\":" + str(repeat("u", 201)) + "}",
       "url: no maximo 200 caracteres"},
      {"token limit only on nuvem", "config", "perfil", "{\"token\":" + str(repeat("t", 300)) + "}",
       std::nullopt},
      {"perfil telefone", "config", "perfil", "{\"telefone\":" + str(repeat("9", 31)) + "}",
       "telefone: no maximo 30 caracteres"},
      {"perfil order", "config", "perfil",
       "{\"youtube\":" + str(repeat("y", 101)) + ",\"email\":" + str(repeat("e", 101)) + "}",
       "email: no maximo 100 caracteres"},
      {"config aviso on any id", "config", "x", "{\"aviso\":" + str(repeat("a", 161)) + "}",
       "aviso: no maximo 160 caracteres"},
      {"aviso before perfil fields", "config", "perfil",
       "{\"email\":" + str(repeat("e", 101)) + ",\"aviso\":" + str(repeat("a", 161)) + "}",
       "aviso: no maximo 160 caracteres"},
      {"61 categories", "categorias", "lista", strings(61), "no maximo 60 categorias"},
      {"60 categories", "categorias", "lista", strings(60), std::nullopt},
      {"61 elements, 2 numbers", "categorias", "lista",
       "[1,2," + strings(59).substr(1), std::nullopt},
      {"category of 41", "categorias", "lista", "[\"a\"," + str(repeat("c", 41)) + "]",
       "categoria: no maximo 40 caracteres"},
      {"long category before the count", "categorias", "lista",
       "[" + str(repeat("c", 41)) + "," + strings(61).substr(1), "categoria: no maximo 40 caracteres"},
      {"category of 40 accented", "categorias", "lista", "[" + str(repeat("\xc3\xa7", 40)) + "]",
       std::nullopt},
      {"lista as an object", "categorias", "lista", "{\"a\":" + strings(70, 50) + "}", std::nullopt},
      {"other categorias ids", "categorias", "x", strings(61, 50), std::nullopt},
      {"unknown collection only scans", "desconhecida", "1", "{\"ini\":\"abcdefgh\"}", std::nullopt},
      {"unknown collection bad json", "desconhecida", "1", "{", kInvalid},
      {"collection names are exact", "Usuarios", "1", "{\"ini\":\"abcdefgh\"}", std::nullopt},
  };
  // The message must match in full, so a row fails if the right limit is reported under the wrong
  // field name.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_record(c.col, c.id, c.text), c.expected) << c.name;
  }
}

// Every field row at its limit passes and one past it fails with its message.
TEST(ValidateRecord, FieldLimitsAtTheBoundary) {
  // `max` is the largest accepted length in characters, and it also supplies the number in the
  // expected message.
  struct Row { const char* col; const char* field; std::size_t max; };
  // Every row runs with id "1", so limits tied to a particular id belong in the table test above.
  // The largest `max` is 300, which keeps even the failing text of 301 characters under the scan's
  // limit of 500; a longer one would get the scan's message instead of the field's.
  const Row rows[] = {
      {"usuarios", "name", 60},      {"usuarios", "ini", 4},          {"usuarios", "role", 20},
      {"produtos", "name", 60},      {"produtos", "desc", 300},       {"produtos", "code", 6},
      {"produtos", "cat", 40},       {"produtos", "sector", 20},      {"produtos", "img", 300},
      {"grupos", "name", 40},        {"setores", "label", 30},        {"clientes", "name", 80},
      {"clientes", "phone", 20},     {"clientes", "email", 80},       {"clientes", "birth", 10},
      {"clientes", "address", 120},  {"clientes", "car", 40},         {"clientes", "plate", 10},
      {"comandas", "ident", 40},     {"config", "aviso", 160},        {"pedidos", "obs", 200},
      {"pedidos", "cancelObs", 200}, {"chamados", "label", 40},       {"chamados", "obs", 200},
      {"chamados", "nome", 60},      {"chamados", "tel", 20},         {"chamados", "endereco", 200},
      {"chamados", "pagamento", 80}, {"chamados", "email", 80},       {"impressao", "impressora", 20},
      {"impressao", "erro", 200},    {"impressoras", "nome", 40},     {"impressoras", "conexao", 12},
      {"impressoras", "endereco", 120}, {"impressoras", "modelo", 40}, {"impressoras", "reserva", 15},
      {"campainhas", "ident", 40},   {"reservas", "nome", 80},        {"reservas", "tel", 20},
      {"reservas", "lugar", 40},     {"reservas", "obs", 200},        {"caixas", "obs", 200},
      {"caixas", "obsFecha", 200},
  };
  // Catches a row lost or added by accident; a deliberate change to the list must update this
  // number too. ASSERT ends the test here, before any row runs.
  ASSERT_EQ(std::size(rows), 43u);
  for (const auto& r : rows) {
    // The extra member `x` comes first so that the field has to be found past another one. The
    // value is made of two-byte letters: for a `max` of 10 the passing text is 20 bytes long, so a
    // check that counted bytes would reject it.
    auto record = [&](std::size_t n) {
      return "{\"x\":1,\"" + std::string(r.field) + "\":" + str(repeat("\xc3\xa3", n)) + "}";
    };
    EXPECT_EQ(validate_record(r.col, "1", record(r.max)), std::nullopt) << r.col << "." << r.field;
    EXPECT_EQ(validate_record(r.col, "1", record(r.max + 1)),
              std::string(r.field) + ": no maximo " + std::to_string(r.max) + " caracteres")
        << r.col << "." << r.field;
  }
}

TEST(ValidateRecord, ListLimitsAtTheBoundary) {
  // `inner` is the text field inside each element, or nullptr when only the number of elements is
  // tested; `chars` is then 0 and has no effect on the record built.
  struct Row { const char* col; const char* list; const char* inner; std::size_t items; std::size_t chars; };
  const Row rows[] = {
      {"pedidos", "items", "obs", 60, 140}, {"chamados", "items", "obs", 30, 140},
      {"grupos", "options", "name", 40, 40}, {"usuarios", "roles", nullptr, 5, 0},
      {"usuarios", "perms", nullptr, 10, 0}, {"produtos", "g", nullptr, 20, 0},
      {"impressao", "lines", "t", 100, 64},  {"impressoras", "setores", nullptr, 16, 0},
      {"comandas", "parts", nullptr, 20, 0}, {"caixas", "movs", "obs", 60, 120},
  };
  for (const auto& r : rows) {
    // Builds a record holding just the list, with `n` equal elements. For `movs`, record(2, 3)
    // gives {"movs":[{"obs":"aaa"},{"obs":"aaa"}]}; for `roles`, which has no inner field, it
    // gives {"roles":[1,1]}.
    auto record = [&](std::size_t n, std::size_t chars) {
      std::string list = "[";
      for (std::size_t i = 0; i < n; ++i) {
        list += i ? "," : "";
        list += r.inner ? "{\"" + std::string(r.inner) + "\":" + str(repeat("a", chars)) + "}" : "1";
      }
      // The "]}" closes the list and then the record; the list text is left open until here.
      return "{\"" + std::string(r.list) + "\":" + list + "]}";
    };
    // Both limits are reached in the same record, for example 60 items with 140 characters in each
    // `obs`, and it must still pass.
    EXPECT_EQ(validate_record(r.col, "1", record(r.items, r.chars)), std::nullopt) << r.list;
    const std::string over = std::string(r.list) + ": no maximo " + std::to_string(r.items) + " itens";
    // A list limit of 100 equals the scan's own array limit. 101 elements would be stopped by the
    // scan with `kLongArray`, so the list's message could not appear; this leaves out `lines`.
    if (r.items < 100) {
      EXPECT_EQ(validate_record(r.col, "1", record(r.items + 1, r.chars)), over) << r.list;
    }
    // A single element keeps the count far below its limit, so only the text can be at fault. The
    // message names the inner field, such as `obs`, and not the list that holds it.
    if (r.inner) {
      EXPECT_EQ(validate_record(r.col, "1", record(1, r.chars + 1)),
                std::string(r.inner) + ": no maximo " + std::to_string(r.chars) + " caracteres")
          << r.list;
    }
  }
}

TEST(CheckTextField, DecodesAndCounts) {
  EXPECT_EQ(check_text_field(R"({"f":"abc"})", "f", 3), std::nullopt);
  EXPECT_EQ(check_text_field(R"({"f":"abcd"})", "f", 3), "f: no maximo 3 caracteres");
  // Each six-byte escape decodes to one character, so these 18 bytes of text count as 3 and just
  // fit.
  EXPECT_EQ(check_text_field(R"({"f":"\u00e9\u00e9\u00e9"})", "f", 3), std::nullopt);
  // Undecodable values count as over any limit.
  EXPECT_EQ(check_text_field(R"({"f":"\u12"})", "f", 300), "f: no maximo 300 caracteres");
  // With a limit of 0 any counted character would fail, so passing shows that null is not measured
  // as text at all.
  EXPECT_EQ(check_text_field(R"({"f":null})", "f", 0), std::nullopt);
  // The four characters belong to `g`; a record without the requested field passes even at limit
  // 0.
  EXPECT_EQ(check_text_field(R"({"g":"abcd"})", "f", 0), std::nullopt);
  // A top-level array has no members to look up, so it passes in the same way as a missing field.
  EXPECT_EQ(check_text_field("[\"abcd\"]", "f", 0), std::nullopt);
}

}  // namespace
}  // namespace local_server
