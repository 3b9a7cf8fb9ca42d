// Self-update without the network: versions and announcements, the new
// image's checks (magic, digest, signature), progress figures, the swap, and
// which key each build holds.
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "cloud/builtin.h"
#include "test_image.h"
#include "update/desktop.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {
namespace {

namespace fs = std::filesystem;

using testing::announce_image;
using testing::kTestImageKey;
using testing::read_file;
using testing::sign_digest;
using testing::write_file;

// Parts are compared as numbers from the left, so 0.3.0 is above 0.2.151 although its last part is
// smaller. For text that parse_version refuses, is_newer_version answers false instead of failing.
TEST(Versions, ParseAndOrder) {
  struct Case {
    std::string_view text;
    std::optional<Version> parsed;
    bool newer;
  };
  // The rows take 0.2.151 as the running version, so they have to move when the build's version
  // does. Each part is a 32-bit number: 4294967295 passes and 4294967296 refuses the whole text. A
  // plus sign before a part is accepted; a minus, a leading blank, a letter, an empty part or a
  // number of parts other than three is not.
  const Case cases[] = {
      {"0.2.151", Version{0, 2, 151}, false},
      {"0.2.150", Version{0, 2, 150}, false},
      {"0.2.152", Version{0, 2, 152}, true},
      {"0.3.0", Version{0, 3, 0}, true},
      {"1.0.0", Version{1, 0, 0}, true},
      {"+1.0.0", Version{1, 0, 0}, true},
      {"0.+2.+152", Version{0, 2, 152}, true},
      {"4294967295.0.0", Version{4294967295u, 0, 0}, true},
      {"4294967296.0.0", std::nullopt, false},
      {"0.2.151.1", std::nullopt, false},
      {"0.3", std::nullopt, false},
      {"0.3.x", std::nullopt, false},
      {"v1.0.0", std::nullopt, false},
      {"-1.0.0", std::nullopt, false},
      {"1..0", std::nullopt, false},
      {"1.0.0.", std::nullopt, false},
      {" 1.0.0", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
    EXPECT_EQ(is_newer_version(c.text), c.newer) << c.text;
  }
}

// Parsing judges only the form of an announcement. The signatures "30" and "3045" pass here
// because they are hex of an accepted length; whether a signature fits the digest is decided
// later, in ImageWriter's finish.
TEST(Announcement, Fields) {
  const std::string sha(64, 'a');
  // The arguments are pieces of JSON, quotes included, so that a row can put a string where a
  // number belongs or a bare 152 where text belongs. The extra field shows that unknown names are
  // ignored.
  auto doc = [&](std::string_view versao, std::string_view tamanho, std::string_view sha256, std::string_view sig) {
    return fmt::format(R"({{"versao":{},"tamanho":{},"sha256":{},"assinatura":{},"extra":1}})", versao, tamanho,
                       sha256, sig);
  };
  struct Case {
    std::string json;
    bool ok;
    std::uint32_t tamanho;
  };
  // The size is cut to a whole number, 1000.9 giving 1000, and has to lie between 0 and
  // 4294967295. The digest has to be 64 hex digits in either case, so 62 and 66 are refused. The
  // signature may have 160 digits, that is 80 bytes, but not 162, none or an odd count. A missing
  // signature refuses the announcement as an empty one does.
  const Case cases[] = {
      {doc(R"("0.2.152")", "1000", '"' + sha + '"', R"("3045")"), true, 1000},
      {doc(R"("0.2.152")", "1000.9", '"' + std::string(64, 'A') + '"', R"("30")"), true, 1000},
      {doc(R"("0.2.152")", "4294967295", '"' + sha + '"', R"("30")"), true, 4294967295u},
      {doc(R"("0.2.152")", "0", '"' + sha + '"', '"' + std::string(160, 'f') + '"'), true, 0},
      {doc(R"("0.2.152")", "-1", '"' + sha + '"', R"("30")"), false, 0},
      {doc(R"("0.2.152")", "4294967296", '"' + sha + '"', R"("30")"), false, 0},
      {doc(R"("0.2.152")", R"("1000")", '"' + sha + '"', R"("30")"), false, 0},
      {doc(R"("0.2.152")", "1000", '"' + std::string(62, 'a') + '"', R"("30")"), false, 0},
      {doc(R"("0.2.152")", "1000", '"' + std::string(66, 'a') + '"', R"("30")"), false, 0},
      {doc(R"("0.2.152")", "1000", '"' + std::string(64, 'g') + '"', R"("30")"), false, 0},
      {doc(R"("0.2.152")", "1000", '"' + sha + '"', R"("")"), false, 0},
      {doc(R"("0.2.152")", "1000", '"' + sha + '"', '"' + std::string(162, 'f') + '"'), false, 0},
      {doc(R"("0.2.152")", "1000", '"' + sha + '"', R"("303")"), false, 0},
      {doc(R"("")", "1000", '"' + sha + '"', R"("30")"), false, 0},
      {doc(R"("123456789012345678901")", "1000", '"' + sha + '"', R"("30")"), false, 0},
      {doc("152", "1000", '"' + sha + '"', R"("30")"), false, 0},
      {R"({"versao":"0.2.152","tamanho":1,"sha256":")" + sha + R"("})", false, 0},
  };
  for (const Case& c : cases) {
    auto a = parse_desktop_announcement(c.json);
    EXPECT_EQ(a.has_value(), c.ok) << c.json;
    if (a && c.ok) {
      EXPECT_EQ(a->tamanho, c.tamanho);
    }
  }
}

// The announced size is 1000 throughout. The status is judged as well as the length: a redirect
// counts as a failed delivery even when its length fits, and an answer that gives no length is
// treated like one with the wrong length.
TEST(DownloadHead, StatusAndLength) {
  struct Case {
    int status;
    std::optional<std::uint64_t> length;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, 1000, std::nullopt},
      {204, 1000, std::nullopt},
      {404, 1000, "a nuvem não entregou o desktop"},
      {302, 1000, "a nuvem não entregou o desktop"},
      {200, 999, "tamanho diferente do anunciado"},
      {200, 1001, "tamanho diferente do anunciado"},
      {200, std::nullopt, "tamanho diferente do anunciado"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_head_error(c.status, c.length, 1000), c.error) << c.status;
}

// The delay is chosen from the message text alone, so rewording a message where it is produced can
// move it to the other group. Failures of the image, the disk or the swap wait an hour, since the
// same download would most likely fail again; failures of the connection or the cloud's answer
// wait five minutes.
TEST(DownloadHead, RetryDelayByMessage) {
  const std::pair<std::string_view, std::chrono::milliseconds> cases[] = {
      {"desktop corrompido no download (SHA-256 diferente)", std::chrono::hours(1)},
      {"assinatura do desktop inválida", std::chrono::hours(1)},
      {"tamanho diferente do anunciado", std::chrono::hours(1)},
      {"arquivo não é uma imagem de programa do Linux", std::chrono::hours(1)},
      {"sem espaço para a imagem nova", std::chrono::hours(1)},
      {"falha ao gravar a imagem nova", std::chrono::hours(1)},
      {"conexão perdida durante a resposta", std::chrono::minutes(5)},
      {"a nuvem não entregou o desktop", std::chrono::minutes(5)},
      {"falha ao trocar a imagem do programa", std::chrono::hours(1)},
      {"não foi possível conectar", std::chrono::minutes(5)},
  };
  for (const auto& [message, delay] : cases) EXPECT_EQ(desktop_retry_delay(message), delay) << message;
}

// Gives each test a folder with an old program in it. The names beside the program carry the
// state: ".novo" is the image being written, ".anterior" the one replaced.
class ImageTest : public ::testing::Test {
 protected:
  // The process id and the counter keep folders apart between parallel runs and between tests of
  // one run. Mode 0751 is an unusual one, so a new image that got default permissions instead of
  // the program's own would show.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("imagem-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    program_ = (dir_ / "local-server").string();
    write_file(program_, old_);
    ::chmod(program_.c_str(), 0751);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new image of `size` bytes beginning with the magic.
  static std::string image(std::size_t size) {
    // The repeating letters make a lost or shifted piece visible in a comparison, which a file of
    // zeros would not. The size has to be at least the length of the magic, or the replace would
    // make the image longer than asked.
    std::string img(size, '\0');
    for (std::size_t i = 0; i < size; ++i) img[i] = static_cast<char>('a' + i % 26);
    img.replace(0, kImageMagic.size(), kImageMagic);
    return img;
  }
  static DesktopAnnouncement announce(const std::string& img) { return announce_image("0.2.152", img); }
  // Writes `img` in pieces of `piece` bytes; the first failure, or the
  // finish's outcome. Progress figures go to `progress`.
  std::optional<std::string> download(const DesktopAnnouncement& a, std::string_view img, std::size_t piece,
                                      std::vector<int>* progress = nullptr) {
    // The writer lives only as long as this call. On an early return its end removes ".novo";
    // after a successful finish the file stays for the swap.
    ImageWriter w;
    if (auto e = w.open(program_, a.tamanho)) return e;
    while (!w.complete() && !img.empty()) {
      std::size_t taken = 0;
      std::optional<int> p;
      if (auto e = w.take(img.substr(0, piece), taken, p)) return e;
      if (p && progress) progress->push_back(*p);
      // Advances by the piece and not by the count taken, which is enough because a short take is
      // expected only at the announced end, where the loop stops.
      img.remove_prefix(std::min(piece, img.size()));
    }
    if (!w.complete()) return "incompleta";
    // Only a complete file reaches the digest and signature checks, made with the key built into
    // this binary, here the test key.
    return w.finish(a, builtin_values().image_key_pem);
  }
  bool program_untouched() { return read_file(program_) == old_; }

  static inline int counter_ = 0;
  // The literal is split because E is a hex digit: written together, the escape would go on past
  // 7f.
  const std::string old_ = "\x7f" "ELF programa antigo";
  fs::path dir_;
  std::string program_;
};

// One good announcement is spoiled in one respect for each row, and the exact message tells which
// check refused it. Whatever the reason, the program stays as it was and neither ".novo" nor
// ".anterior" is left.
TEST_F(ImageTest, RefusalsLeaveTheProgram) {
  const std::string img = image(5000);
  const DesktopAnnouncement good = announce(img);
  DesktopAnnouncement wrong_digest = good;
  // The signature was made for the unchanged digest and does not fit this one either, so the
  // message expected below also shows that the digest is compared before the signature is looked
  // at.
  wrong_digest.sha256[0] ^= 1;
  DesktopAnnouncement other_key = good;
  other_key.assinatura = testing::sign_with_other_key(good.sha256);  // a key the program does not hold
  ASSERT_FALSE(other_key.assinatura.empty());
  DesktopAnnouncement garbled = good;
  garbled.assinatura[garbled.assinatura.size() / 2] ^= 0x40;
  DesktopAnnouncement trailing = good;
  // The signature in front of the extra byte is still valid. A reader that stops at the end of the
  // DER structure would accept it, so this row demands that the whole text be used.
  trailing.assinatura += '\0';
  DesktopAnnouncement not_der = good;
  // About as long as a real P-256 signature, so that its structure is at fault and not its length.
  not_der.assinatura = std::string(70, '\x01');
  // The other system's program: each build takes only its own.
  std::string foreign = img;
  foreign.replace(0, kImageMagic.size(), kImageMagic == "MZ" ? std::string_view("\x7f" "ELF") : "MZ");
  // Announced from its own bytes, as the next one is: size, digest and signature all fit, which
  // leaves the magic as the only reason to refuse.
  DesktopAnnouncement foreign_ann = announce(foreign);
  std::string late = img;
  late[kImageMagic.size() - 1] = 'X';  // last byte of the magic
  DesktopAnnouncement late_ann = announce(late);

  // The announcement and the bytes are references to the locals above, which have to outlive the
  // table.
  struct Case {
    std::string_view name;
    const DesktopAnnouncement& ann;
    const std::string& bytes;
    std::size_t piece;
    std::string_view error;
  };
  const Case cases[] = {
      {"wrong digest", wrong_digest, img, 1000, "desktop corrompido no download (SHA-256 diferente)"},
      {"other key", other_key, img, 1000, "assinatura do desktop inválida"},
      {"garbled signature", garbled, img, 1000, "assinatura do desktop inválida"},
      {"trailing byte", trailing, img, 1000, "assinatura do desktop inválida"},
      {"not DER", not_der, img, 1000, "assinatura do desktop inválida"},
      {"the other system's image", foreign_ann, foreign, 1000, kNotAnImage},
      {"magic byte by byte", late_ann, late, 1, kNotAnImage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download(c.ann, c.bytes, c.piece), c.error) << c.name;
    EXPECT_TRUE(program_untouched()) << c.name;
    EXPECT_FALSE(fs::exists(program_ + ".anterior")) << c.name;
    EXPECT_FALSE(fs::exists(program_ + ".novo")) << c.name;  // removed at once
  }
  // A wrong byte of the magic is not written: the write stops as it comes.
  {
    // The writer stays in scope while ".novo" is read below; its end is what removes the file, as
    // the check after the block shows.
    ImageWriter w;
    ASSERT_FALSE(w.open(program_, late_ann.tamanho));
    std::optional<std::string> error;
    const std::size_t n = kImageMagic.size();
    // One byte at a time, stopping at the first error. With a magic of n bytes, n - 1 are written
    // and the wrong one is refused, so the first n + 1 bytes of the file are those n - 1 and two
    // zeros.
    for (std::size_t i = 0; i < n && !error; ++i) error = write_program_image(w, std::string_view(late).substr(i, 1));
    EXPECT_EQ(error, kNotAnImage);
    // The bytes before it, then the reserved zeros.
    EXPECT_EQ(read_file(program_ + ".novo").substr(0, n + 1), std::string(kImageMagic.substr(0, n - 1)) + std::string(2, '\0'));
  }
  EXPECT_FALSE(fs::exists(program_ + ".novo"));
}

TEST_F(ImageTest, CutThenRetryThenSwap) {
  const std::string img = image(100000);
  const DesktopAnnouncement a = announce(img);
  {
    // Half of it, then the connection is gone.
    ImageWriter w;
    // The announced size is reserved on opening, so the length of ".novo" says nothing about
    // progress: after 50000 of 100000 bytes the file is already 100000 long, and complete() alone
    // tells that half is missing.
    ASSERT_FALSE(w.open(program_, a.tamanho));
    std::size_t taken = 0;
    std::optional<int> p;
    ASSERT_FALSE(w.take(std::string_view(img).substr(0, 50000), taken, p));
    EXPECT_FALSE(w.complete());
    EXPECT_EQ(fs::file_size(program_ + ".novo"), img.size());  // reserved in full
  }
  EXPECT_TRUE(program_untouched());
  EXPECT_FALSE(fs::exists(program_ + ".novo"));  // the cut download left nothing

  // More bytes than announced are never taken.
  ASSERT_FALSE(download(a, img + "sobra", 30000));
  // Pieces of 30000 reach 90000 after three; the fourth has 10005 bytes, of which the writer takes
  // 10000 and leaves the five of "sobra". Had they been written, the digest would not have
  // matched.
  EXPECT_EQ(read_file(program_ + ".novo"), img);
#ifndef _WIN32
  EXPECT_EQ(fs::status(program_ + ".novo").permissions(), fs::status(program_).permissions());
#endif
  EXPECT_TRUE(program_untouched());

  ASSERT_FALSE(swap_program_image(program_));
  EXPECT_EQ(read_file(program_), img);
  EXPECT_EQ(read_file(program_ + ".anterior"), old_);
  EXPECT_FALSE(fs::exists(program_ + ".novo"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0751));
#endif

  // The next update replaces the previous image.
  const std::string img2 = image(3000);
  // The piece is larger than the image, so one take completes it. After this swap ".anterior"
  // holds the first update and the original program is gone: one step back is kept, not a history.
  ASSERT_FALSE(download(announce(img2), img2, 4096));
  ASSERT_FALSE(swap_program_image(program_));
  EXPECT_EQ(read_file(program_), img2);
  EXPECT_EQ(read_file(program_ + ".anterior"), img);
}

TEST_F(ImageTest, SwapFailuresKeepTheProgram) {
  const std::string img = image(2000);
  ASSERT_FALSE(download(announce(img), img, 2000));
  // ".anterior" cannot be made (a folder with something in it): the link
  // fails, the exchange installs the image and the old one stays as ".novo"
  // for the next start to delete.
  fs::create_directories(program_ + ".anterior/x");
#ifdef _WIN32
  // Where the running image can only be renamed away, it cannot go there:
  // the swap fails and the program stays.
  EXPECT_EQ(swap_program_image(program_), "falha ao trocar a imagem do programa");
  EXPECT_TRUE(program_untouched());
  EXPECT_EQ(read_file(program_ + ".novo"), img);
#else
  // No error although no backup was made: a new image in place matters more to the result than
  // ".anterior".
  EXPECT_FALSE(swap_program_image(program_));
  EXPECT_EQ(read_file(program_), img);
  EXPECT_EQ(read_file(program_ + ".novo"), old_);
#endif
  fs::remove_all(program_ + ".anterior");
  write_file(program_, old_);
  // Without a ".novo" the rename fails after the link, and so does the
  // exchange without the link: the program stays.
  fs::remove(program_ + ".novo");
  // The folder is gone by now, so the link can succeed and the failure comes from the missing
  // ".novo" alone.
  EXPECT_EQ(swap_program_image(program_), "falha ao trocar a imagem do programa");
  EXPECT_TRUE(program_untouched());
  SwapCalls no_link = system_swap_calls();
  // Behaves like a failed system call: errno is set first, then the comma expression yields -1.
  no_link.link = [](const char*, const char*) { return errno = EPERM, -1; };
  EXPECT_EQ(swap_program_image(program_, no_link), "falha ao trocar a imagem do programa");
  EXPECT_TRUE(program_untouched());
}

// The swap in a child process that is killed between two of its steps, the
// way a power cut or a stop would end it: the program's path must hold a
// whole image afterwards, the old or the new one.
#ifndef _WIN32
TEST_F(ImageTest, KilledBetweenTheStepsOfTheSwapLeavesAWholeProgram) {
  // The link flag chooses the route. With a link the old image gets its second name before the
  // rename puts the new one in place, so a kill there leaves the old program. Without it the
  // exchange has already put the new image at the path, and only the naming of the old one is
  // lost.
  const std::string img = image(4000);
  struct Case {
    std::string_view name;
    bool link;
    bool exchange;
    std::string_view program;  // what the path holds after the kill
  } cases[] = {
      {"link, killed before the rename", true, true, "old"},
      {"no link: exchange, killed before the old image is renamed", false, true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(program_, old_);
    fs::remove(program_ + ".anterior");
    ASSERT_FALSE(download(announce(img), img, 4000));
    SwapCalls calls = system_swap_calls();
    if (!c.link) calls.link = [](const char*, const char*) { return errno = EPERM, -1; };
    if (!c.exchange) calls.exchange = [](const char*, const char*) { return errno = EINVAL, -1; };
    // The signal takes the place of the first rename, so the steps before it have been done and
    // none after it.
    calls.rename = [](const char*, const char*) { return ::raise(SIGKILL); };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Reached to its end only if the swap never called rename; the child then exits normally and
      // the WIFSIGNALED check fails. Leaving by _exit keeps the child from running the fixture's
      // cleanup, which would delete the folder the parent is about to read.
      swap_program_image(program_, calls);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(program_), c.program == "old" ? old_ : img);
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0751));
  }
  // Where the exchange is not supported the two renames still do the swap.
  write_file(program_, old_);
  ASSERT_FALSE(download(announce(img), img, 4000));
  SwapCalls renames_only = system_swap_calls();
  renames_only.link = [](const char*, const char*) { return errno = EPERM, -1; };
  renames_only.exchange = [](const char*, const char*) { return errno = EINVAL, -1; };
  // The program has to move to ".anterior" before ".novo" takes its name, or the old image would
  // be overwritten. Between the two renames the path is empty, which is why this route comes last.
  EXPECT_FALSE(swap_program_image(program_, renames_only));
  EXPECT_EQ(read_file(program_), img);
  EXPECT_EQ(read_file(program_ + ".anterior"), old_);
  EXPECT_FALSE(fs::exists(program_ + ".novo"));
}
#endif

TEST_F(ImageTest, FileErrors) {
  ImageWriter w;
  // The folder does not exist, yet the message speaks of permission: open gives this text for a
  // missing folder too.
  EXPECT_EQ(w.open((dir_ / "nao-existe" / "local-server").string(), 10), "sem permissão para gravar a imagem nova");
}

TEST_F(ImageTest, ProgressFigures) {
  struct Case {
    std::size_t size;
    std::size_t piece;
    std::vector<int> figures;
  };
  // A figure is given once it is at least 10 points above the last one, rounded down, and 100 at
  // the end. Pieces of 300 in 2000 are 15 points each, so every piece reports, and the last,
  // shorter one goes from 90 to 100. With pieces of 19 the eleventh reaches 209 bytes, 10.45
  // percent, reported as 10.
  const Case cases[] = {
      {2000, 100, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {2000, 300, {15, 30, 45, 60, 75, 90, 100}},
      {2000, 2000, {100}},
      {2000, 19, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
  };
  for (const Case& c : cases) {
    const std::string img = image(c.size);
    std::vector<int> figures;
    ASSERT_FALSE(download(announce(img), img, c.piece, &figures));
    EXPECT_EQ(figures, c.figures) << c.piece;
  }
}

TEST(ImageKeys, EachBuildHoldsItsOwn) {
  // This test binary holds the build's test key.
  const std::string test_pub = read_file(fs::path(TULKO_BINARY_DIR) / "test-ca" / "image.pub.pem");
  EXPECT_EQ(builtin_values().image_key_pem, test_pub);
  // The PEM length of a P-256 public key: 91 bytes of DER make 124 base64 characters in two lines,
  // 126 with their line ends, between a header of 27 and a footer of 25.
  EXPECT_EQ(builtin_values().image_key_pem.size(), 178u);
  // The release program holds the committed key and not the test key.
  const std::string release_pub = read_file(fs::path(TULKO_SOURCE_DIR) / "src" / "update" / "release_image_key.pub.pem");
#ifdef _WIN32
  const std::string program = read_file(fs::path(TULKO_BINARY_DIR) / "src" / "main" / "local-server.exe");
#else
  const std::string program = read_file(fs::path(TULKO_BINARY_DIR) / "src" / "main" / "local-server");
#endif
  // A program that could not be read would pass the check for the absent test key.
  ASSERT_FALSE(program.empty());
  // The header line is the same in both files, so the search uses the 64 characters after it. They
  // hold 48 bytes of DER, of which the last 21 belong to the key's own point, enough to tell two
  // keys apart.
  const auto second_line = [](const std::string& pem) { return pem.substr(pem.find('\n') + 1, 64); };
  EXPECT_NE(program.find(second_line(release_pub)), std::string::npos);
  EXPECT_EQ(program.find(second_line(test_pub)), std::string::npos);
  EXPECT_NE(release_pub, test_pub);
}

}  // namespace
}  // namespace local_server
