// Self-update: the published version and its reading, the version order,
// the new image written beside the program and checked against its size,
// digest and signature, and the swap that makes it the program of the next
// start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/crypto.h"

namespace local_server {

// One published version.
struct DesktopAnnouncement {
  std::string versao;
  std::uint32_t tamanho = 0;
  Digest32 sha256{};
  std::string assinatura;  // DER ECDSA signature
  bool operator==(const DesktopAnnouncement&) const = default;
};

// The last version whose installation failed; `failed_at` and `retry_after`
// are monotonic milliseconds.
struct FailedDesktop {
  std::string versao;
  std::uint64_t failed_at = 0;
  std::uint64_t retry_after = 0;
};

// None when a member is missing or breaks its rule.
std::optional<DesktopAnnouncement> parse_desktop_announcement(std::string_view json);

using Version = std::array<std::uint32_t, 3>;
// Three dot-separated decimal parts, each fitting 32 bits with an optional '+'.
std::optional<Version> parse_version(std::string_view text);
// Whether `versao` parses and is above the running version.
bool is_newer_version(std::string_view versao);

// ECDSA P-256 over the image's digest with `key_pem`, the key the images are
// signed with (a P-256 public key as PEM). The program's own is a built-in
// value the cloud link hands in: the release key in `local-server`, the
// build's test key in `local-server-test` and the tests.
bool image_signature_valid(const Digest32& digest, std::string_view der_signature, std::string_view key_pem);

// The status texts of an installation.
std::string installing_text(std::string_view versao);
std::string progress_text(std::string_view versao, int percent);
std::string installed_text(std::string_view versao);
std::string failed_text(std::string_view versao, std::string_view message);

// The reply head's checks, before any body byte is used.
std::optional<std::string> download_head_error(int status, std::optional<std::uint64_t> content_length,
                                               std::uint32_t tamanho);

// The first bytes every image of this system's programs begins with.
#ifdef _WIN32
inline constexpr std::string_view kImageMagic = "MZ";
inline constexpr std::string_view kNotAnImage = "arquivo não é uma imagem de programa do Windows";
#else
inline constexpr std::string_view kImageMagic = "\x7f" "ELF";
inline constexpr std::string_view kNotAnImage = "arquivo não é uma imagem de programa do Linux";
#endif

// One download file: the new image beside the program, the bytes written,
// the digest on the way and the progress reported.
class ImageWriter {
 public:
  ImageWriter() = default;
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Creates (truncating) `program` + ".novo" with the program's mode and
  // gives it `tamanho` bytes on the disk. Unless `finish` accepts the image,
  // the file is deleted again when the writer goes.
  std::optional<std::string> open(const std::string& program, std::uint32_t tamanho);
  // Digest and write of the next piece (at most the bytes still missing are
  // taken; returns how many were). A new progress figure, when one is due,
  // goes to `progress`.
  std::optional<std::string> take(std::string_view bytes, std::size_t& taken, std::optional<int>& progress);
  std::uint32_t written() const { return written_; }
  bool complete() const { return written_ == tamanho_; }
  // Digest and signature (against `key_pem`) of the whole image, then
  // flushed and closed.
  std::optional<std::string> finish(const DesktopAnnouncement& ann, std::string_view key_pem);
  void close();

 private:
  friend std::optional<std::string> write_program_image(ImageWriter& w, std::string_view bytes);
  std::string seen_;
  std::string path_;  // the file this writer made; empty once it is kept
  int fd_ = -1;
  std::uint32_t written_ = 0;
  std::uint32_t tamanho_ = 0;
  int reported_ = 0;
  struct DigestState;
  DigestState* digest_ = nullptr;
};

// Checks the image's first bytes and writes the bytes.
std::optional<std::string> write_program_image(ImageWriter& w, std::string_view bytes);

// The file calls of the swap; tests make one fail or stop the process
// between two of them.
struct SwapCalls {
  int (*link)(const char* from, const char* to);
  int (*exchange)(const char* a, const char* b);  // both names swapped in one step
  int (*rename)(const char* from, const char* to);
};
const SwapCalls& system_swap_calls();

// The verified ".novo" becomes the program; the old one stays as ".anterior".
// A complete program stays at the path at every instant, except on a file
// system that can neither link nor exchange two names.
std::optional<std::string> swap_program_image(const std::string& program,
                                              const SwapCalls& calls = system_swap_calls());

// Boot step: a ".novo" left by an interrupted download is deleted.
void remove_leftover_image();

}  // namespace local_server
