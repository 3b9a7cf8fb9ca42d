// Printer records, the model table, job lines, targets, job order and the
// serial and Bluetooth address rules.
#include <gtest/gtest.h>

#include "printers/printers.h"

namespace local_server {
namespace {

// The record holds no id, so the name falls back to the one passed in. With every other field
// absent the result is a network printer on 80 mm paper that cuts, is active and prints one copy,
// but has neither an address nor a sector.
TEST(PrinterRecord, EmptyRecordTakesEveryDefault) {
  const auto p = parse_printer("p1", "{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nome, "p1");
  EXPECT_EQ(p->conexao, "rede");
  EXPECT_EQ(p->endereco, "");
  EXPECT_EQ(p->modelo, "escpos-80");
  EXPECT_EQ(p->papel, "80");
  EXPECT_TRUE(p->setores.empty());
  EXPECT_EQ(p->reserva, "");
  EXPECT_FALSE(p->bipe);
  EXPECT_TRUE(p->corte);
  EXPECT_TRUE(p->ativa);
  EXPECT_EQ(p->vias, 1);
}

// Absent or unusable fields take a default instead of refusing the record. Paper and cut defaults
// come from the model: "escpos-58" gives "58" and no cut until the record says otherwise. Paper
// must be the text "58" or "80", so "76" falls back to 80. Flags count only as JSON booleans:
// "bipe":1 stays false and "ativa":0 stays true. Copies lose their fraction and are held to 1
// through 5: 4.5 gives 4, 7 gives 5, -2 gives 1, and the text "3" counts as absent.
TEST(PrinterRecord, FieldRules) {
  struct Case {
    const char* json;
    std::string papel;
    bool corte;
    bool bipe;
    bool ativa;
    int vias;
  };
  const Case cases[] = {
      {R"({"modelo":"star-sm-l200"})", "58", true, false, true, 1},
      {R"({"modelo":"star-sm-l200","papel":"80"})", "80", true, false, true, 1},
      {R"({"modelo":"escpos-58"})", "58", false, false, true, 1},
      {R"({"papel":"76"})", "80", true, false, true, 1},
      {R"({"modelo":"escpos-58","papel":58})", "58", false, false, true, 1},
      {R"({"vias":0})", "80", true, false, true, 1},
      {R"({"vias":-2})", "80", true, false, true, 1},
      {R"({"vias":1.9})", "80", true, false, true, 1},
      {R"({"vias":7})", "80", true, false, true, 5},
      {R"({"vias":4.5})", "80", true, false, true, 4},
      {R"({"vias":"3"})", "80", true, false, true, 1},
      {R"({"vias":3e0})", "80", true, false, true, 3},
      {R"({"bipe":1})", "80", true, false, true, 1},
      {R"({"bipe":true})", "80", true, true, true, 1},
      {R"({"corte":"false"})", "80", true, false, true, 1},
      {R"({"corte":false})", "80", false, false, true, 1},
      {R"({"modelo":"escpos-58","corte":true})", "58", true, false, true, 1},
      {R"({"ativa":0})", "80", true, false, true, 1},
      {R"({"ativa":false})", "80", true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto p = parse_printer("x", c.json);
    // Stops the test here when parsing refuses the record, since the lines below dereference the
    // result.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->papel, c.papel);
    EXPECT_EQ(p->corte, c.corte);
    EXPECT_EQ(p->bipe, c.bipe);
    EXPECT_EQ(p->ativa, c.ativa);
    EXPECT_EQ(p->vias, c.vias);
  }
}

// The parser keeps an unknown model id as text; the fallback happens at lookup, which answers with
// the table's first row. A caller of the lookup therefore gets a model even for an id the table
// lacks.
TEST(PrinterRecord, UnknownModelStaysAsWrittenAndLooksUpRowZero) {
  const auto p = parse_printer("x", R"({"modelo":"nenhum"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->modelo, "nenhum");
  EXPECT_EQ(model_by_id(p->modelo).id, "escpos-80");
  EXPECT_EQ(model_by_id("star-sm-l200").star, true);
}

// Only text elements of an array become sectors: the 5 is dropped, and a bare string gives no
// sector at all. A record is refused in two cases here: "deleted" being the boolean true, not the
// text "true", and bytes that are not valid UTF-8.
TEST(PrinterRecord, SectorsAndDeletedAndNonText) {
  auto p = parse_printer("x", R"({"setores":["cozinha","bar",5]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->setores, (std::vector<std::string>{"cozinha", "bar"}));
  p = parse_printer("x", R"({"setores":"cozinha"})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->setores.empty());
  EXPECT_FALSE(parse_printer("x", R"({"deleted":true})"));
  EXPECT_TRUE(parse_printer("x", R"({"deleted":"true"})"));
  // An ordinary literal, since a raw one would keep the escape as four characters. The byte 0xFF
  // cannot occur in UTF-8.
  EXPECT_FALSE(parse_printer("x", "{\"nome\":\"\xff\"}"));
  // A number or null counts as absent, so the name and connection take their defaults. The address
  // keeps its spaces; parsing does not trim it.
  p = parse_printer("x", R"({"nome":5,"conexao":null,"endereco":" 10.0.0.1 "})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nome, "x");
  EXPECT_EQ(p->conexao, "rede");
  EXPECT_EQ(p->endereco, " 10.0.0.1 ");
}

// The JSON is compared as text at both ends, so the order of the rows and of the members in each
// object is part of the contract.
TEST(PrinterModels, TableAndJson) {
  ASSERT_EQ(printer_models().size(), kModelCount);
  const std::string json = printer_models_json();
  EXPECT_TRUE(json.starts_with(R"([{"id":"escpos-80","nome":"ESC/POS genérica 80 mm","papel":"80","corte":true},)"));
  // The x delimiter is needed because the name contains a closing parenthesis followed by a quote,
  // which would end a plain raw literal.
  EXPECT_TRUE(json.ends_with(R"x({"id":"star-sm-l200","nome":"Star SM-L200 / SM-S230i (portátil)","papel":"58","corte":true}])x"));
  std::size_t objects = 0;
  // Each comparison adds 0 or 1. The objects are flat, so the opening braces number the models.
  for (char c : json) objects += c == '{';
  EXPECT_EQ(objects, kModelCount);
  // These two stay out of the JSON, although the table's rows do carry a star flag.
  EXPECT_EQ(json.find("pagina"), std::string::npos);
  EXPECT_EQ(json.find("\"star\""), std::string::npos);
}

// Alignment is 0 by default, 1 for "c" and 2 for "r"; only the exact letter counts, so "center"
// gives 0. Bold-like flags need a JSON true. An element that is not an object still yields a line,
// an empty one.
TEST(PrintLines, ElementRules) {
  struct Case {
    const char* element;
    Linha line;
  };
  const Case cases[] = {
      {R"({"t":"Olá","b":true,"g":true,"a":"c"})", {"Olá", true, true, 1}},
      {R"({"t":"x","a":"r"})", {"x", false, false, 2}},
      {R"({"t":"x","a":"center"})", {"x", false, false, 0}},
      {R"({"a":"c"})", {"", false, false, 1}},
      {R"({"t":"x","b":1,"g":"true"})", {"x", false, false, 0}},
      {R"("texto")", {"", false, false, 0}},
      {"5", {"", false, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(next_print_line(c.element), c.line);
  }
  // The 3 is kept as an empty line, hence two lines. A "lines" member that is not an array gives
  // none.
  EXPECT_EQ(job_lines(R"({"lines":[{"t":"a"},3]})").size(), 2u);
  EXPECT_TRUE(job_lines(R"({"lines":{"t":"a"}})").empty());
}

// The id splits at its first dot and each half is read on its own. An order that is unreadable or
// beyond 32 bits becomes 4294967295, the largest value, and sorts last; an unreadable piece
// becomes 0. So "12.1.5" gives 12 and 0, because "1.5" is no whole number, while "-1.3" loses its
// order but keeps piece 3.
TEST(JobOrder, SortKeys) {
  struct Case {
    const char* id;
    std::uint32_t order;
    std::uint32_t piece;
  };
  const Case cases[] = {
      {"12.1", 12, 1}, {"3.0", 3, 0},         {"c5.0", 4294967295u, 0}, {"+7.+2", 7, 2},
      {"12", 12, 0},   {"12.x", 12, 0},       {"12.1.5", 12, 0},        {"4294967296.0", 4294967295u, 0},
      {"", 4294967295u, 0}, {"-1.3", 4294967295u, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(job_sort_key(c.id), std::make_pair(c.order, c.piece));
  }
}

// A sector reaches only active printers, so B is skipped for "bar", yet naming B in the job prints
// there even while inactive. A name that matches no printer yields no target and does not fall
// back to the sector; an empty name counts as none. Sectors compare case by case, so "Bar" finds
// nothing.
TEST(JobTargets, SectorAndNamedPrinter) {
  std::vector<ImpressoraCadastrada> printers;
  printers.push_back(*parse_printer("A", R"({"setores":["bar"]})"));
  printers.push_back(*parse_printer("B", R"({"setores":["bar"],"ativa":false})"));
  printers.push_back(*parse_printer("C", R"({"setores":["cozinha",""]})"));
  auto ids = [&](std::string_view job) {
    std::vector<std::string> out;
    for (const auto* p : job_targets(printers, job)) out.push_back(p->id);
    return out;
  };
  EXPECT_EQ(ids(R"({"setor":"bar"})"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ids(R"({"setor":"bar","impressora":"B"})"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(ids(R"({"setor":"bar","impressora":"Z"})"), (std::vector<std::string>{}));
  EXPECT_EQ(ids(R"({"setor":"bar","impressora":""})"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ids(R"({})"), (std::vector<std::string>{"C"}));  // absent sector is the empty one
  EXPECT_EQ(ids(R"({"setor":"Bar"})"), (std::vector<std::string>{}));
}

// The first publish counts as a change even with an empty list, because "nothing published" and
// "published empty" are different states. Later ones compare by content: A parsed twice from the
// same record is no change, A turned inactive is one.
TEST(PrinterList, PublishReportsChange) {
  ListaImpressoras list;
  EXPECT_FALSE(list.published());
  EXPECT_TRUE(list.publish({}));
  EXPECT_TRUE(list.published());
  EXPECT_FALSE(list.publish({}));
  EXPECT_TRUE(list.publish({*parse_printer("A", "{}")}));
  EXPECT_FALSE(list.publish({*parse_printer("A", "{}")}));
  EXPECT_TRUE(list.publish({*parse_printer("A", R"({"ativa":false})")}));
}

// COM numbers run from 1 to 32 and map one lower, so COM32 becomes ttyS31. Leading zeros, lower
// case and trailing spaces are refused. Device names need a listed prefix followed by digits
// alone, and four digits are too many. Slashes and dots fit neither form, so a refused name never
// becomes a path.
TEST(SerialPorts, OnlyAllowedNamesMapToDevices) {
  struct Case {
    const char* port;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"COM1", "/dev/ttyS0"},      {"COM3", "/dev/ttyS2"},        {"COM32", "/dev/ttyS31"},
      {"COM33", std::nullopt},     {"COM0", std::nullopt},        {"COM03", std::nullopt},
      {"com3", std::nullopt},      {"ttyUSB0", "/dev/ttyUSB0"},   {"ttyACM12", "/dev/ttyACM12"},
      {"rfcomm0", "/dev/rfcomm0"}, {"ttyS4", "/dev/ttyS4"},       {"ttyUSB1234", std::nullopt},
      {"ttyUSB", std::nullopt},    {"pts/3", std::nullopt},       {"ttyp0", std::nullopt},
      {"../tulko.db", std::nullopt}, {"/etc/passwd", std::nullopt}, {"ttyUSB0/../../x", std::nullopt},
      {"COM1 ", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(serial_device_path(c.port, "/dev"), c.path);
  }
}

// Groups are hexadecimal, separated by colons or hyphens, with an optional channel after "#" that
// defaults to 1. A group that does not read as a byte is dropped, and exactly six must remain:
// dropping "zz" from seven groups leaves a valid address, while dropping "100", which exceeds a
// byte, leaves five and an error. A channel that is present but unreadable or too large is an
// error, not the default.
TEST(BluetoothAddress, ParsesAddressAndChannel) {
  struct Case {
    const char* address;
    std::array<std::uint8_t, 6> bytes;
    int channel;  // -1: error
    const char* error;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, ""},
      {"00-11-22-33-44-55#2", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 2, ""},
      {"aa:BB:+c:dd:ee:ff#+3", {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF}, 3, ""},
      {"00:11:zz:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, ""},
      {"00:11:22:33:44:55#300", {}, -1, "canal inválido em 00:11:22:33:44:55#300"},
      {"00:11:22:33:44:55#", {}, -1, "canal inválido em 00:11:22:33:44:55#"},
      {"00:11:22:33:44:55#+", {}, -1, "canal inválido em 00:11:22:33:44:55#+"},
      {"00:11:22:33:44", {}, -1, "00:11:22:33:44: use o endereço Bluetooth no formato AA:BB:CC:DD:EE:FF"},
      {"00:11:22:33:44:100", {}, -1, "00:11:22:33:44:100: use o endereço Bluetooth no formato AA:BB:CC:DD:EE:FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = parse_bluetooth_address(c.address);
    // The result holds either the error text or the target, and -1 marks the rows that expect the
    // text.
    if (c.channel < 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<BluetoothTarget>(r));
      EXPECT_EQ(std::get<BluetoothTarget>(r).address, c.bytes);
      EXPECT_EQ(std::get<BluetoothTarget>(r).channel, c.channel);
    }
  }
}

// The blank address is checked before the connection kind, so "ble" with only whitespace reports
// the address and not the unsupported transport. Kinds are case sensitive: "USB" is unknown. A
// serial name outside the allowed ones reads as a missing file, and its message leaves out the
// "@9600" suffix.
TEST(Connections, RefusalsBeforeAnyTransport) {
#ifdef _WIN32
  const std::string not_found = os_error_text(2);  // the system's own words, in its language
#else
  const std::string not_found = "No such file or directory (os error 2)";
#endif
  struct Case {
    const char* conexao;
    const char* endereco;
    std::string error;
  };
  const Case cases[] = {
      {"rede", "   ", "sem endereço"},
      {"ble", " \t", "sem endereço"},
      {"ble", "AA", "Bluetooth LE só pelo app Android no modo servidor (ou pelo ESP de impressão)"},
      {"USB", "x", "conexão desconhecida: USB"},
      {"wifi", "x", "conexão desconhecida: wifi"},
      {"serial", "/etc/passwd", "/etc/passwd: " + not_found},
      {"serial", "../tulko.db@9600", "../tulko.db: " + not_found},
      {"bluetooth", "00:11:22:33:44", "00:11:22:33:44: use o endereço Bluetooth no formato AA:BB:CC:DD:EE:FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conexao) + " " + c.endereco);
    ImpressoraCadastrada p;
    p.id = "p";
    p.conexao = c.conexao;
    p.endereco = c.endereco;
    EXPECT_EQ(send_to_printer(p, "x"), std::optional<std::string>(c.error));
  }
}

}  // namespace
}  // namespace local_server
