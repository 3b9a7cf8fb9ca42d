// Golden ESC/POS and Star Line Mode streams and the character table.
#include <gtest/gtest.h>

#include "printers/descoberta.h"
#include "printers/printers.h"

namespace local_server {
namespace {

// Compares the byte streams that render_escpos produces with expected ones, and checks the lines
// that test_page_lines builds for a printer. The expected streams are written as spaced hex, so
// the tests pass the output through hex, which reads the bytes as unsigned because a negative char
// would index outside the digit table. config_for builds the settings for a render, and text_bytes
// cuts the commands off a one-line stream so that the character and rule-line tests compare text
// alone. The last test joins both halves by rendering the test page itself.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The config keeps a pointer to the entry that model_by_id returns, not a copy, so that entry has
// to outlive the config. The default of 48 columns matters only to tests about line width; those
// for 58 mm paper pass 32.
RenderConfig config_for(std::string_view model, bool bipe, bool corte, bool cont, std::size_t colunas = 48) {
  RenderConfig c;
  c.modelo = &model_by_id(model);
  c.bipe = bipe;
  c.corte = corte;
  c.cont = cont;
  c.colunas = colunas;
  return c;
}

TEST(Render, GoldenStreams) {
  struct Case {
    const char* name;
    std::vector<Linha> lines;
    RenderConfig config;
    const char* bytes;
  };
  // The cases pair up to isolate one setting at a time. With cont set, the stream ends after the
  // attribute reset: the second case asks for a beep and a cut and gets neither. Without cont, a
  // beep comes before the feed (1B 42 03 02, then 1B 64 04). Control characters in a text must not
  // reach the printer as commands, so ESC, GS, DEL and LF become 3F and a tab becomes 20.
  const std::vector<Case> cases = {
      {"empty escpos", {}, config_for("escpos-80", false, true, false),
       "1B 40 1B 74 02 1B 61 00 1B 45 00 1D 21 00 1B 64 04 1D 56 42 00"},
      {"empty escpos cont", {}, config_for("escpos-80", true, true, true), "1B 40 1B 74 02 1B 61 00 1B 45 00 1D 21 00"},
      {"empty 860 beep no cut", {}, config_for("escpos-860", true, false, false),
       "1B 40 1B 74 03 1B 61 00 1B 45 00 1D 21 00 1B 42 03 02 1B 64 04"},
      {"bold large centred", {{"Olá", true, true, 1}}, config_for("escpos-80", false, false, true),
       "1B 40 1B 74 02 1B 61 01 1B 45 01 1D 21 11 4F 6C A0 0A 1B 61 00 1B 45 00 1D 21 00"},
      {"ascii folds", {{"Olá", false, false, 2}}, config_for("escpos-ascii", false, false, true),
       "1B 40 1B 61 02 1B 45 00 1D 21 00 4F 6C 61 0A 1B 61 00 1B 45 00 1D 21 00"},
      {"star line", {{"Olá", true, true, 1}}, config_for("star-tsp100", false, true, false),
       "1B 40 1B 1D 61 01 1B 45 1B 69 01 01 4F 6C 61 0A 1B 1D 61 00 1B 46 1B 69 00 00 1B 64 03"},
      {"star no cut beep", {}, config_for("star-tsp100", true, false, false),
       "1B 40 1B 1D 61 00 1B 46 1B 69 00 00 1B 1D 07 01 02 05 1B 1D 19 11 01 00 1B 61 04"},
      {"star cont", {{"a", false, false, 0}}, config_for("star-mcp31", true, true, true),
       "1B 40 1B 1D 61 00 1B 46 1B 69 00 00 61 0A 1B 1D 61 00 1B 46 1B 69 00 00"},
      {"empty text", {{"", false, false, 0}}, config_for("escpos-ascii", false, false, true),
       "1B 40 1B 61 00 1B 45 00 1D 21 00 0A 1B 61 00 1B 45 00 1D 21 00"},
      {"controls and DEL", {{"\x1b\x1d\x7f\n\tz", false, false, 0}}, config_for("escpos-ascii", false, false, true),
       "1B 40 1B 61 00 1B 45 00 1D 21 00 3F 3F 3F 3F 20 7A 0A 1B 61 00 1B 45 00 1D 21 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The left side is a std::string, so this compares contents and not pointers.
    EXPECT_EQ(hex(render_escpos(c.lines, c.config)), c.bytes);
  }
}

// The text bytes of one line, without the stream around them.
std::string text_bytes(std::string_view text, std::string_view model, std::size_t colunas = 48) {
  // cont has to be true here: otherwise feed and cut bytes would follow the final reset, and the
  // fixed count taken off the end would no longer fit.
  const std::string out = render_escpos({{std::string(text), false, false, 0}}, config_for(model, false, false, true, colunas));
  // Without lines: initialisation, code page and 9 reset bytes, as long as
  // what comes before a line's text (its 9 attribute bytes).
  const std::size_t start = render_escpos({}, config_for(model, false, false, true)).size();
  // The 10 bytes at the end are the line feed and the 9 reset bytes. For "a" on escpos-ascii the
  // stream has 22 bytes and start is 11 (2 for initialisation, 9 for attributes), which leaves 22
  // - 11 - 10 = 1 byte, 61.
  return out.substr(start, out.size() - start - 10);
}

TEST(Render, CharacterTable) {
  struct Case {
    const char* text;
    const char* p850;
    const char* p860;
    const char* ascii;
  };
  // A character that a model's table does not map falls back to a plain letter, as Ä does: 8E on
  // escpos-80 but 41, an A, on escpos-860. Where no letter fits, as for €, the result is 3F. One
  // character can also give several bytes: the ellipsis becomes three dots, so the output may be
  // longer than the text has characters.
  const Case cases[] = {
      {"São João", "53 C6 6F 20 4A 6F C6 6F", "53 84 6F 20 4A 6F 84 6F", "53 61 6F 20 4A 6F 61 6F"},
      {"50% – 2…", "35 30 25 20 2D 20 32 2E 2E 2E", "35 30 25 20 2D 20 32 2E 2E 2E", "35 30 25 20 2D 20 32 2E 2E 2E"},
      {"€", "3F", "3F", "3F"},
      {"Ä", "8E", "41", "41"},
      {"È", "45", "92", "45"},
      {"Ë", "45", "45", "45"},
      {"ª°·º", "A6 F8 FA A7", "A6 F8 FA A7", "61 6F 2D 6F"},
      {"ÀÁÂÃÇÉÊÍÑÓÔÕÚÜ", "B7 B5 B6 C7 80 90 D2 D6 A5 E0 E2 E5 E9 9A", "91 86 8F 8E 80 90 89 8B A5 9F 8C 99 96 9A",
       "41 41 41 41 43 45 45 49 4E 4F 4F 4F 55 55"},
      {"ÌÒÖ×ÙÛ", "49 4F 99 9E 55 55", "98 A9 4F 78 9D 55", "49 4F 4F 78 55 55"},
      {"àáâãäçèéêë", "85 A0 83 C6 84 87 8A 82 88 89", "85 A0 83 84 61 87 8A 82 88 65", "61 61 61 61 61 63 65 65 65 65"},
      {"ìíîïñòóôõö", "8D A1 8C 8B A4 95 A2 93 E4 94", "8D A1 69 69 A4 95 A2 93 94 6F", "69 69 69 69 6E 6F 6F 6F 6F 6F"},
      {"ùúûü", "97 A3 96 81", "97 A3 75 81", "75 75 75 75"},
      {"‘’“”—", "27 27 22 22 2D", "27 27 22 22 2D", "27 27 22 22 2D"},
      {"ÎÏ", "49 49", "49 49", "49 49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex(text_bytes(c.text, "escpos-80")), c.p850);
    EXPECT_EQ(hex(text_bytes(c.text, "escpos-860")), c.p860);
    EXPECT_EQ(hex(text_bytes(c.text, "escpos-ascii")), c.ascii);
  }
}

// Only a line made purely of rule characters may lose its end, since cutting anything else would
// drop content. The 60 signs shrink to 32, while the mixed line of 20 + 7 + 20 = 47 characters and
// the 70 letters pass whole, though both exceed 32 columns.
TEST(Render, RuleLinesAreCutToTheColumns) {
  EXPECT_EQ(text_bytes(std::string(60, '='), "escpos-58", 32), std::string(32, '='));
  EXPECT_EQ(text_bytes("-=-=", "escpos-58", 32), "-=-=");
  const std::string mixed = std::string(20, '=') + " TOTAL " + std::string(20, '=');
  EXPECT_EQ(text_bytes(mixed, "escpos-58", 32), mixed);
  const std::string long_text(70, 'x');
  EXPECT_EQ(text_bytes(long_text, "escpos-58", 32), long_text);
}

TEST(TestPage, LinesFollowThePrinter) {
  auto p = *parse_printer("t1", R"({"nome":"Cozinha","endereco":"10.0.0.9","modelo":"escpos-58","setores":["a","b"]})");
  const auto lines = test_page_lines(p);
  // Fatal on purpose: the checks below index up to lines[19] and would read past the end of a
  // shorter page.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], (Linha{"TULKO", true, true, 1}));
  EXPECT_EQ(lines[2].text, std::string(32, '-'));
  EXPECT_EQ(lines[3].text, "Impressora: Cozinha");
  EXPECT_EQ(lines[4].text, "Conexão:    rede · 10.0.0.9");
  EXPECT_EQ(lines[5].text, "Modelo:     ESC/POS genérica 58 mm");
  EXPECT_EQ(lines[6].text, "Setores:    a, b");
  EXPECT_EQ(lines[9].text, "12345678901234567890123456789012");
  EXPECT_EQ(lines[11].text, "123456789012345678901234567890123456789012345678");
  EXPECT_EQ(lines[18], (Linha{"direita", false, false, 2}));
  EXPECT_EQ(lines[19], (Linha{"Fim do teste", true, false, 1}));
  // The paper setting outranks the model's own width: the model is still escpos-58, yet the rule
  // line grows from 32 to 48 dashes.
  p.papel = "80";
  EXPECT_EQ(test_page_lines(p)[12].text, std::string(48, '-'));
  // The 48-digit ruler is not a rule line: a 58 mm stream still carries it whole.
  RenderConfig c = config_for("escpos-58", false, false, false, 32);
  EXPECT_NE(render_escpos(test_page_lines(p), c).find(lines[11].text), std::string::npos);

  // The accented lines in page 850, page 860 and as ASCII folds.
  struct Case {
    const char* model;
    std::string accents;
    std::string symbols;
  };
  const Case cases[] = {
      {"escpos-80", "Acentos: a\x87\xc6o, p\xc6o, caf\x82, av\xa2, voc\x88",
       "\x80\xc7\xe5\x90\xd6\xe0\xe9 \xfa 25\xf8 \xfa n\xa7 1 \xfa 1\xa6"},
      {"escpos-860", "Acentos: a\x87\x84o, p\x84o, caf\x82, av\xa2, voc\x88",
       "\x80\x8e\x99\x90\x8b\x9f\x96 \xfa 25\xf8 \xfa n\xa7 1 \xfa 1\xa6"},
      {"star-tsp100", "Acentos: acao, pao, cafe, avo, voce", "CAOEIOU - 25o - no 1 - 1a"},
  };
  // p keeps its 80 mm paper and only the model changes. The same model goes to both the page and
  // the config, because the page text names it and the config picks the character table.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.model);
    p.modelo = k.model;
    const std::string page = render_escpos(test_page_lines(p), config_for(k.model, false, true, false));
    // The added line feed ties the match to the end of the line, so extra bytes after the expected
    // text would fail.
    EXPECT_NE(page.find(k.accents + "\n"), std::string::npos);
    EXPECT_NE(page.find(k.symbols + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace local_server
