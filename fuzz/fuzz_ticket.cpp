// Ticket rendering for every printer model on arbitrary job text. Input: a
// model byte, a flags byte, then either a job document (its "lines") or,
// with the top flag, lines of raw bytes split at zero bytes (each after a
// style byte). The printed text of a line holds only printable ASCII, and
// code-page bytes on models with a code page: never a control byte that a
// printer would take as a command. A job renders as the empty job's head,
// each line as it renders alone, and the empty job's tail.
#include <string>

#include "fuzz_util.h"
#include "printers/printers.h"

using namespace local_server;

namespace {

// Bytes of the per-line style command before the text, and of the reset
// after the last line.
std::size_t style_size(const ModeloImpressora& m) { return m.star ? 10 : 9; }

// The bytes a line adds to a job.
std::string line_bytes(const Linha& line, RenderConfig config) {
  config.cont = true;
  const std::string empty = render_escpos({}, config);
  const std::string one = render_escpos({line}, config);
  const std::size_t style = style_size(*config.modelo);
  FUZZ_CHECK(empty.size() >= style);
  const std::size_t head = empty.size() - style;
  FUZZ_CHECK(one.size() >= empty.size() + style + 1);
  FUZZ_CHECK(one.compare(0, head, empty, 0, head) == 0);
  FUZZ_CHECK(one.compare(one.size() - style, style, empty, head, style) == 0);
  FUZZ_CHECK(one[one.size() - style - 1] == '\n');

  const std::string_view text(one.data() + head + style, one.size() - head - 2 * style - 1);
  FUZZ_CHECK(text.size() <= 3 * line.text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) continue;
    FUZZ_CHECK(b >= 0x80 && config.modelo->pagina != 2);
  }
  return one.substr(head, one.size() - head - style);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const ModeloImpressora& model = printer_models()[fuzz::take_byte(input) % kModelCount];
  const std::uint8_t flags = fuzz::take_byte(input);
  RenderConfig config;
  config.modelo = &model;
  config.colunas = flags & 1 ? 32 : 48;
  config.bipe = flags & 2;
  config.corte = flags & 4;
  config.cont = flags & 8;

  std::vector<Linha> lines;
  if (flags & 0x80) {
    for (std::string_view piece : fuzz::split_nul(input)) {
      Linha line;
      const std::uint8_t style = fuzz::take_byte(piece);
      line.bold = style & 1;
      line.large = style & 2;
      line.align = static_cast<std::uint8_t>((style >> 2) % 3);
      line.text = std::string(piece);
      lines.push_back(std::move(line));
    }
  } else {
    lines = job_lines(std::string(input));
  }
  if (lines.size() > 64) lines.resize(64);

  const std::string job = render_escpos(lines, config);
  const std::string empty = render_escpos({}, config);
  RenderConfig cont = config;
  cont.cont = true;
  const std::size_t head = render_escpos({}, cont).size() - style_size(model);
  std::string expected = empty.substr(0, head);
  for (const Linha& line : lines) {
    FUZZ_CHECK(line.align <= 2);
    expected += line_bytes(line, config);
  }
  expected += empty.substr(head);
  FUZZ_CHECK(job == expected);
  return 0;
}
