/*
 * Decides whether an announced version is newer, writes its image beside the program and puts it
 * in place. The announcement is parsed completely or refused. An ImageWriter is then used in a
 * fixed order: open reserves the file, take hashes and writes each chunk, and finish compares the
 * hash, checks the signature and flushes. Until finish succeeds the writer owns the file and
 * deletes it when destroyed; afterwards swap_program_image renames it into place and keeps the old
 * image under ".anterior".
 */
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/windows/wide.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "json/json.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "system/version.h"
#include "text/text.h"
#include "util/hex.h"

namespace local_server {
namespace {

// desktop_retry_delay searches failure messages for "imagem" and "espaço", so the wording of these
// three also sets how long a retry waits.
constexpr std::string_view kNoSpace = "sem espaço para a imagem nova";
constexpr std::string_view kWriteFailed = "falha ao gravar a imagem nova";
constexpr std::string_view kSwapFailed = "falha ao trocar a imagem do programa";

#ifndef _WIN32
// Gives a path that can be opened as a folder: "/opt/x/app" gives "/opt/x", "/app" gives "/" and a
// bare "app" gives ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename is durable only once its folder is.
void sync_folder(const std::string& path) {
  const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure is not reported: the renames have already taken effect by now, and only their
  // durability is at stake.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#else
// The renames are written through (MOVEFILE_WRITE_THROUGH).
void sync_folder(const std::string&) {}
#endif

#ifdef _WIN32
// The new image, created or truncated for writing (binary), and its length
// set on the disk; the descriptor, or -1 with `no_space` saying why.
int create_image(const std::string& path, std::uint32_t tamanho, bool& no_space) {
  // Binary mode matters: in text mode each LF would be written as CR LF, and the file would no
  // longer match the bytes that were hashed.
  const int fd = ::_wopen(platform::widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return -1;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = tamanho;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (tamanho > 0 && !SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    ::_close(fd);
    // Set only after the file was created, so it tells open both which message to return and that
    // there is a file to remove.
    no_space = true;
    return -1;
  }
  return fd;
}

bool flush_image(int fd) { return FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) != 0; }
#else
// The mode passed to open counts only when the file is created; the fchmod also applies it to a
// ".novo" that already existed.
int create_image(const std::string& path, std::uint32_t tamanho, bool& no_space, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The umask must not narrow what the program itself may do.
  ::fchmod(fd, mode);
  // Blocks are reserved now: a sparse length would only run out of space
  // half-way through the download.
  if (tamanho > 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(tamanho)) != 0) {
    ::close(fd);
    no_space = true;
    return -1;
  }
  return fd;
}

bool flush_image(int fd) { return ::fsync(fd) == 0; }
#endif

}  // namespace

std::optional<DesktopAnnouncement> parse_desktop_announcement(std::string_view json) {
  DesktopAnnouncement a;
  auto versao = json_get_string(json, "versao");
  // The limit counts bytes, not characters.
  if (!versao || versao->empty() || versao->size() > 20) return std::nullopt;
  a.versao = std::move(*versao);

  auto tamanho_raw = json_get(json, "tamanho");
  if (!tamanho_raw) return std::nullopt;
  auto tamanho = json_number_i64(*tamanho_raw);
  // The range is checked while the value is still 64 bits wide; narrowed first, 4294967296 would
  // turn into 0 and pass.
  if (!tamanho || *tamanho < 0 || *tamanho > 4294967295LL) return std::nullopt;
  a.tamanho = static_cast<std::uint32_t>(*tamanho);

  auto sha_hex = json_get_string(json, "sha256");
  if (!sha_hex) return std::nullopt;
  auto sha = hex_decode(*sha_hex);
  // The digest array has a fixed size, so the decoded length must match before the copy.
  if (!sha || sha->size() != a.sha256.size()) return std::nullopt;
  std::copy(sha->begin(), sha->end(), a.sha256.begin());

  auto sig_hex = json_get_string(json, "assinatura");
  if (!sig_hex) return std::nullopt;
  auto sig = hex_decode(*sig_hex);
  // A P-256 signature in DER takes at most 72 bytes, so this limit admits every valid one.
  if (!sig || sig->empty() || sig->size() > 80) return std::nullopt;
  a.assinatura = std::move(*sig);
  return a;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  std::size_t part = 0;
  for (;;) {
    const auto dot = text.find('.');
    // Checked before the write, so a surplus part cannot land past the end of v. Too few parts are
    // caught after the loop, and an empty part, as in "1..2", fails the number parser.
    if (part == v.size()) return std::nullopt;
    auto n = parse_u32_decimal(text.substr(0, dot));
    if (!n) return std::nullopt;
    v[part++] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (part != v.size()) return std::nullopt;
  return v;
}

// Parts compare as numbers, so 0.2.151 ranks above 0.2.9, which a text comparison would reverse.
// An equal version or one that does not parse is not newer.
bool is_newer_version(std::string_view versao) {
  const auto offered = parse_version(versao);
  const auto running = parse_version(kVersion);
  return offered && running && *offered > *running;
}

bool image_signature_valid(const Digest32& digest, std::string_view der_signature, std::string_view key_pem) {
  // The BIO reads the caller's bytes in place with an explicit length, so the PEM text needs no
  // terminating zero.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                         &EVP_PKEY_free);
  // Any other key type is refused here, before its own verification rules could apply to the
  // signature.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                 &EVP_PKEY_CTX_free);
  // EVP_PKEY_verify takes a finished hash, not the image; naming SHA-256 tells it which digest it
  // is given.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  // OpenSSL refuses a signature that does not re-encode to the same DER and
  // r or s outside 1..n-1.
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                         der_signature.size(), digest.data(), digest.size()) == 1;
}

std::string installing_text(std::string_view versao) { return fmt::format("Instalando a versão {}…", versao); }
std::string progress_text(std::string_view versao, int percent) {
  return fmt::format("Instalando a versão {} · {}%", versao, percent);
}
std::string installed_text(std::string_view versao) { return fmt::format("Versão {} instalada · reiniciando", versao); }
std::string failed_text(std::string_view versao, std::string_view message) {
  return fmt::format("Falha ao instalar a versão {}: {}", versao, message);
}

std::optional<std::string> download_head_error(int status, std::optional<std::uint64_t> content_length,
                                               std::uint32_t tamanho) {
  if (status < 200 || status > 299) return std::string("a nuvem não entregou o desktop");
  // A missing length is refused too. The announced size is what open reserves and what take stops
  // at, so the two must agree exactly.
  if (!content_length || *content_length != tamanho) return std::string("tamanho diferente do anunciado");
  return std::nullopt;
}

struct ImageWriter::DigestState {
  // Allocation can fail and leave this null; open checks for that before using it, and freeing a
  // null context does nothing.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestState() { EVP_MD_CTX_free(ctx); }
};

ImageWriter::~ImageWriter() {
  // Closing comes first because Windows does not delete a file that is still held open this way.
  close();
  // A failed, refused or cut download leaves nothing behind: not even a
  // pre-sized executable file.
  if (!path_.empty()) platform::remove_file(path_);
  delete digest_;
}

void ImageWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes repeated calls harmless: finish closes, and the destructor
  // closes again.
  fd_ = -1;
}

std::optional<std::string> ImageWriter::open(const std::string& program, std::uint32_t tamanho) {
  close();
  path_.clear();
  seen_.clear();
  written_ = 0;
  reported_ = 0;
  tamanho_ = tamanho;
  delete digest_;
  digest_ = new DigestState;
  if (digest_->ctx == nullptr || EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr) != 1) {
    return std::string(kWriteFailed);
  }

  // The new image lies in the program's own folder, so the later renames do not have to cross file
  // systems.
  const std::string novo = program + ".novo";
  bool no_space = false;
#ifdef _WIN32
  fd_ = create_image(novo, tamanho, no_space);
#else
  struct stat st {};
  // The new image takes over the program's permission bits, including execute; 0755 applies only
  // when the program cannot be examined.
  const mode_t mode = ::stat(program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  fd_ = create_image(novo, tamanho, no_space, mode);
#endif
  if (fd_ < 0) {
    // A file made but not sized is not left behind.
    if (no_space) platform::remove_file(novo);
    return std::string(no_space ? kNoSpace : "sem permissão para gravar a imagem nova");
  }
  // Set only once the file exists and is sized. From here on the destructor deletes it unless
  // finish clears the path.
  path_ = novo;
  log_info("[atualização] gravando {} bytes em {}", tamanho, novo);
  return std::nullopt;
}

std::optional<std::string> write_program_image(ImageWriter& w, std::string_view bytes) {
  // The leading bytes may arrive split over several chunks, so they collect in seen_ and are
  // compared as far as they go. A mismatch returns before anything of the current chunk is
  // written.
  if (w.seen_.size() < kImageMagic.size()) {
    const std::size_t more = std::min(bytes.size(), kImageMagic.size() - w.seen_.size());
    w.seen_.append(bytes.substr(0, more));
    if (kImageMagic.substr(0, w.seen_.size()) != w.seen_) {
      return std::string(kNotAnImage);
    }
  }
  while (!bytes.empty()) {
    // A write may accept only part of the bytes, so the loop continues with the rest, and written_
    // counts what was really accepted.
    const ssize_t n = ::write(w.fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string(kWriteFailed);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    w.written_ += static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> ImageWriter::take(std::string_view bytes, std::size_t& taken,
                                             std::optional<int>& progress) {
  progress.reset();
  // Bytes beyond the announced size are cut off, and taken tells the caller how many were used:
  // with 1000 announced and 900 written, a chunk of 300 gives 100. This also keeps written_ from
  // passing tamanho_.
  bytes = bytes.substr(0, tamanho_ - written_);
  taken = bytes.size();
  // Hash and file must receive the same bytes, so the cut above comes before both.
  if (EVP_DigestUpdate(digest_->ctx, bytes.data(), bytes.size()) != 1) return std::string(kWriteFailed);
  if (auto err = write_program_image(*this, bytes)) return err;
  // Avoids dividing by zero for an announced size of 0. The product below is computed in 64 bits,
  // as a size near 4 GiB times 100 does not fit in 32.
  const std::uint64_t whole = tamanho_ == 0 ? 1 : tamanho_;
  const int percent = static_cast<int>(std::uint64_t{written_} * 100 / whole);
  // Figures are at least ten points apart: after 37 the next is 47 or higher. 100 is not certain
  // to appear, since after 95 nothing more is reported.
  if (percent >= reported_ + 10) {
    reported_ = percent;
    progress = percent;
  }
  return std::nullopt;
}

std::optional<std::string> ImageWriter::finish(const DesktopAnnouncement& ann, std::string_view key_pem) {
  Digest32 digest{};
  unsigned int len = 0;
  // A download that ended early is caught here as well, because its hash differs. Finalizing ends
  // the digest, so another attempt has to start with open.
  if (EVP_DigestFinal_ex(digest_->ctx, digest.data(), &len) != 1 || digest != ann.sha256) {
    close();
    return std::string("desktop corrompido no download (SHA-256 diferente)");
  }
  if (!image_signature_valid(digest, ann.assinatura, key_pem)) {
    close();
    return std::string("assinatura do desktop inválida");
  }
  // The data is flushed before the caller renames the file, so the program's name does not come to
  // point at contents not yet on disk. The result is kept so that the descriptor is closed either
  // way.
  const bool flushed = flush_image(fd_);
  close();
  if (!flushed) return std::string(kWriteFailed);
  // Ends the writer's ownership: the destructor now leaves the file for the swap.
  path_.clear();
  return std::nullopt;
}

#ifdef _WIN32
// The running image can be renamed but not replaced: no second name, no
// exchange; the swap renames it away first, then the new one in.
int no_second_name(const char*, const char*) {
  // ENOSYS is one of the codes that lead swap_program_image to its branch with two plain renames.
  errno = ENOSYS;
  return -1;
}

int replace_name(const char* from, const char* to) { return platform::replace_file(from, to) ? 0 : -1; }

const SwapCalls& system_swap_calls() {
  static const SwapCalls calls{&no_second_name, &no_second_name, &replace_name};
  return calls;
}
#else
const SwapCalls& system_swap_calls() {
  static const SwapCalls calls{
      &::link,
      [](const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); },
      &::rename,
  };
  return calls;
}
#endif

std::optional<std::string> swap_program_image(const std::string& program, const SwapCalls& calls) {
  const std::string novo = program + ".novo";
  const std::string anterior = program + ".anterior";
  // Clears the name first because link fails when its target already exists.
  platform::remove_file(anterior);
  // Tries the safest way first: a second name for the old image, then an atomic exchange, then two
  // renames. Each way is meant to end with the new image at the program's path and the old one
  // under ".anterior".
  if (calls.link(program.c_str(), anterior.c_str()) == 0) {
    // The program stays whole at its path: the rename replaces it in one step.
    if (calls.rename(novo.c_str(), program.c_str()) != 0) return std::string(kSwapFailed);
  } else if (calls.exchange(novo.c_str(), program.c_str()) == 0) {
    // The new image is the program now; the old one, under ".novo" until the
    // rename, would only be deleted by the next start.
    calls.rename(novo.c_str(), anterior.c_str());
  } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    // A file system that cannot exchange: a stop between these two leaves no
    // program at the path.
    if (calls.rename(program.c_str(), anterior.c_str()) != 0) return std::string(kSwapFailed);
    if (calls.rename(novo.c_str(), program.c_str()) != 0) {
      // Puts the old image back, since the first rename has left the program's path empty.
      calls.rename(anterior.c_str(), program.c_str());
      return std::string(kSwapFailed);
    }
  } else {
    // For other errors the exchange changed nothing, so the old program is still at its path.
    return std::string(kSwapFailed);
  }
  sync_folder(program);
  log_info("[atualização] imagem nova em {}", program);
  return std::nullopt;
}

void remove_leftover_image() {
  const std::optional<std::string>& path = platform::program_path();
  if (!path) return;
  // A process that ends in the middle of a download runs no destructor and leaves this file
  // behind. It is the same path ImageWriter writes to, so this must not run during a download. The
  // ".anterior" image is kept.
  platform::remove_file(*path + ".novo");  // usually absent
  log_info("[atualização] versão {} em {}", kVersion, *path);
}

}  // namespace local_server
