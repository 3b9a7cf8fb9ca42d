/*
 * Turns a job's lines into the byte stream of a receipt printer and delivers it. print_job takes
 * the model and paper width from the printer's record, has render_escpos build one copy, repeats
 * it as often as needed, sends the whole in one go and notes the outcome, good or bad, in the
 * status map. The rendering puts ESC/POS or Star Line Mode commands around text that put_text
 * converts to the model's code page character by character, and keeps no state between calls.
 */
#include <algorithm>

#include <fmt/format.h>

#include "logger/logger.h"
#include "printers/printers.h"

namespace local_server {

namespace {

// One row of the character table: page 850, page 860, ASCII fold (0: none).
struct CharRow {
  char32_t cp;
  std::uint8_t p850;
  std::uint8_t p860;
  const char* ascii;
};

// A 0x00 in a page column means that the page lacks the character, and put_text then writes the
// ASCII fold: È (U+00C8) goes out as 0x92 on page 860 but as a plain E on page 850. A new row
// needs a fold in any case, since models with pagina 2 print nothing else from this table.
constexpr CharRow kChars[] = {
    {0x00AA, 0xA6, 0xA6, "a"}, {0x00B0, 0xF8, 0xF8, "o"}, {0x00B7, 0xFA, 0xFA, "-"}, {0x00BA, 0xA7, 0xA7, "o"},
    {0x00C0, 0xB7, 0x91, "A"}, {0x00C1, 0xB5, 0x86, "A"}, {0x00C2, 0xB6, 0x8F, "A"}, {0x00C3, 0xC7, 0x8E, "A"},
    {0x00C4, 0x8E, 0x00, "A"}, {0x00C7, 0x80, 0x80, "C"}, {0x00C8, 0x00, 0x92, "E"}, {0x00C9, 0x90, 0x90, "E"},
    {0x00CA, 0xD2, 0x89, "E"}, {0x00CB, 0x00, 0x00, "E"}, {0x00CC, 0x00, 0x98, "I"}, {0x00CD, 0xD6, 0x8B, "I"},
    {0x00CE, 0x00, 0x00, "I"}, {0x00CF, 0x00, 0x00, "I"}, {0x00D1, 0xA5, 0xA5, "N"}, {0x00D2, 0x00, 0xA9, "O"},
    {0x00D3, 0xE0, 0x9F, "O"}, {0x00D4, 0xE2, 0x8C, "O"}, {0x00D5, 0xE5, 0x99, "O"}, {0x00D6, 0x99, 0x00, "O"},
    {0x00D7, 0x9E, 0x00, "x"}, {0x00D9, 0x00, 0x9D, "U"}, {0x00DA, 0xE9, 0x96, "U"}, {0x00DB, 0x00, 0x00, "U"},
    {0x00DC, 0x9A, 0x9A, "U"}, {0x00E0, 0x85, 0x85, "a"}, {0x00E1, 0xA0, 0xA0, "a"}, {0x00E2, 0x83, 0x83, "a"},
    {0x00E3, 0xC6, 0x84, "a"}, {0x00E4, 0x84, 0x00, "a"}, {0x00E7, 0x87, 0x87, "c"}, {0x00E8, 0x8A, 0x8A, "e"},
    {0x00E9, 0x82, 0x82, "e"}, {0x00EA, 0x88, 0x88, "e"}, {0x00EB, 0x89, 0x00, "e"}, {0x00EC, 0x8D, 0x8D, "i"},
    {0x00ED, 0xA1, 0xA1, "i"}, {0x00EE, 0x8C, 0x00, "i"}, {0x00EF, 0x8B, 0x00, "i"}, {0x00F1, 0xA4, 0xA4, "n"},
    {0x00F2, 0x95, 0x95, "o"}, {0x00F3, 0xA2, 0xA2, "o"}, {0x00F4, 0x93, 0x93, "o"}, {0x00F5, 0xE4, 0x94, "o"},
    {0x00F6, 0x94, 0x00, "o"}, {0x00F9, 0x97, 0x97, "u"}, {0x00FA, 0xA3, 0xA3, "u"}, {0x00FB, 0x96, 0x00, "u"},
    {0x00FC, 0x81, 0x81, "u"}, {0x2013, 0x00, 0x00, "-"}, {0x2014, 0x00, 0x00, "-"}, {0x2018, 0x00, 0x00, "'"},
    {0x2019, 0x00, 0x00, "'"}, {0x201C, 0x00, 0x00, "\""}, {0x201D, 0x00, 0x00, "\""}, {0x2026, 0x00, 0x00, "..."},
};

const CharRow* find_char(char32_t cp) {
  for (const auto& row : kChars) {
    if (row.cp == cp) return &row;
  }
  return nullptr;
}

// Next code point of `text` at `i`; a byte that starts no valid sequence
// gives U+FFFD (printed as '?') and moves one byte on.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or a byte from
  // 0xF8 up. For ã (0xC3 0xA3) the length is 2, the lead gives 3, and 3 << 6 | 0x23 makes 0xE3.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Just the lead is skipped, so a good character behind a broken sequence still prints: 0xC3
      // followed by 'A' comes out as "?A".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// An ESC or a line feed inside the text comes out as '?' and so can't act as a printer command.
// One character may give several bytes: U+2026 is on neither page and prints as three dots.
void put_text(std::string& out, std::string_view text, std::uint8_t pagina) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.push_back(' ');
    } else if (const CharRow* row = find_char(cp)) {
      const std::uint8_t paged = pagina == 0 ? row->p850 : pagina == 1 ? row->p860 : 0;
      if (paged) {
        out.push_back(static_cast<char>(paged));
      } else {
        out += row->ascii;
      }
    } else {
      // Control characters (U+007F too) and everything outside the table.
      out.push_back('?');
    }
  }
}

bool is_rule_line(std::string_view text) {
  return !text.empty() && text.find_first_not_of("-=") == std::string_view::npos;
}

void put_bytes(std::string& out, std::initializer_list<unsigned> bytes) {
  for (unsigned b : bytes) out.push_back(static_cast<char>(b));
}

}  // namespace

std::string render_escpos(const std::vector<Linha>& lines, const RenderConfig& config) {
  const ModeloImpressora& model = config.modelo ? *config.modelo : printer_models().front();
  std::string out;
  out.reserve(40 * lines.size() + 512);
  put_bytes(out, {0x1B, 0x40});
  if (!model.star) {
    if (model.pagina == 0) put_bytes(out, {0x1B, 0x74, 0x02});
    if (model.pagina == 1) put_bytes(out, {0x1B, 0x74, 0x03});
  }
  for (const Linha& line : lines) {
    std::string_view text = line.text;
    // A rule of 48 dashes would wrap on 58 mm paper, so it is cut to 32. Cutting by bytes is right
    // here because a rule holds nothing but '-' and '='.
    if (is_rule_line(text) && text.size() > config.colunas) text = text.substr(0, config.colunas);
    if (model.star) {
      // Alignment, weight and size are sent again for each line, whether on or off, so that no
      // line inherits the style of the one before.
      put_bytes(out, {0x1B, 0x1D, 0x61, line.align});
      if (line.bold) {
        put_bytes(out, {0x1B, 0x45});
      } else {
        put_bytes(out, {0x1B, 0x46});
      }
      const unsigned s = line.large ? 1 : 0;
      put_bytes(out, {0x1B, 0x69, s, s});
    } else {
      put_bytes(out, {0x1B, 0x61, line.align, 0x1B, 0x45, line.bold ? 1u : 0u, 0x1D, 0x21, line.large ? 0x11u : 0u});
    }
    put_text(out, text, model.pagina);
    out.push_back('\n');
  }
  if (model.star) {
    put_bytes(out, {0x1B, 0x1D, 0x61, 0x00, 0x1B, 0x46, 0x1B, 0x69, 0x00, 0x00});
  } else {
    put_bytes(out, {0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00});
  }
  // With cont set the stream ends here, after the style reset but before beep, feed and cut, so
  // that what is printed next follows on the same strip.
  if (config.cont) return out;
  if (model.star) {
    if (config.bipe) put_bytes(out, {0x1B, 0x1D, 0x07, 0x01, 0x02, 0x05, 0x1B, 0x1D, 0x19, 0x11, 0x01, 0x00});
    if (config.corte) {
      put_bytes(out, {0x1B, 0x64, 0x03});
    } else {
      // ESC a sets the alignment in ESC/POS but feeds paper in Star Line Mode, and ESC d cuts here
      // but feeds there, so the two endings can't share bytes.
      put_bytes(out, {0x1B, 0x61, 0x04});
    }
  } else {
    if (config.bipe) put_bytes(out, {0x1B, 0x42, 0x03, 0x02});
    put_bytes(out, {0x1B, 0x64, 0x04});
    if (config.corte) put_bytes(out, {0x1D, 0x56, 0x42, 0x00});
  }
  return out;
}

std::size_t printer_columns(const ImpressoraCadastrada& printer) { return printer.papel == "58" ? 32 : 48; }

std::optional<std::string> print_job(const ImpressoraCadastrada& printer, const std::vector<Linha>& lines,
                                     bool cont, bool has_pieces, std::optional<std::string_view> failed_name) {
  RenderConfig config;
  config.modelo = &model_by_id(printer.modelo);
  config.colunas = printer_columns(printer);
  config.bipe = printer.bipe;
  config.corte = printer.corte;
  config.cont = cont;
  std::string stream;
  if (failed_name) {
    std::vector<Linha> with_banner;
    with_banner.reserve(lines.size() + 2);
    with_banner.push_back({"** IMPRESSO NA RESERVA **", true, false, 1});
    with_banner.push_back({fmt::format("({} falhou)", *failed_name), false, false, 1});
    with_banner.insert(with_banner.end(), lines.begin(), lines.end());
    stream = render_escpos(with_banner, config);
  } else {
    stream = render_escpos(lines, config);
  }
  // A vias of 0 still prints once, and a job in pieces goes out once whatever vias says. Each copy
  // is a full stream with its own initialisation and ending: 3 copies of 500 bytes are sent as one
  // block of 1500.
  const unsigned copies = has_pieces ? 1 : std::max<unsigned>(1, printer.vias);
  std::string data;
  data.reserve(stream.size() * copies);
  for (unsigned i = 0; i < copies; ++i) data += stream;

  const auto start = std::chrono::steady_clock::now();
  auto error = send_to_printer(printer, data);
  if (!error) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log_info("[impressao] {} ({}, {}): {} bytes em {} ms", printer.nome, printer.conexao, printer.endereco,
             data.size(), ms.count());
  }
  // Success passes nothing, which replaces an older error by a good state. The status map makes
  // its own copy of the text, so the view into error has to last no longer than this call.
  set_printer_status(printer.id, error ? std::optional<std::string_view>(*error) : std::nullopt);
  return error;
}

}  // namespace local_server
