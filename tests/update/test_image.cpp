/*
 * Signs digests and builds the announcements the update tests offer. An announcement takes its
 * size and SHA-256 from the image bytes and then signs that digest, so changing the bytes or the
 * digest afterwards leaves the parts in disagreement. Both signers end in one helper, which
 * returns an empty string when it has no key or OpenSSL refuses a step.
 */
#include "test_image.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "util/hex.h"

namespace local_server::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string sign_with(EVP_PKEY* key, const Digest32& digest) {
  if (key == nullptr) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
  // The first sign call, without a buffer, gives only the largest size a signature can have; the
  // second writes it and sets the real length.
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return {};
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, digest.data(), digest.size()) != 1) {
    return {};
  }
  // DER drops leading zero bytes of the two numbers, so a signature can be shorter than the bound;
  // the unused zeros would become trailing bytes.
  sig.resize(len);
  return sig;
}

}  // namespace

std::string sign_digest(const std::filesystem::path& key_file, const Digest32& digest) {
  const std::string pem = read_file(key_file);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  return sign_with(key.get(), digest);
}

std::string sign_with_other_key(const Digest32& digest) {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  return sign_with(key.get(), digest);
}

DesktopAnnouncement announce_image(std::string_view versao, std::string_view image) {
  DesktopAnnouncement a;
  a.versao = std::string(versao);
  a.tamanho = static_cast<std::uint32_t>(image.size());
  a.sha256 = sha256(image);
  a.assinatura = sign_digest(kTestImageKey, a.sha256);
  return a;
}

std::string announcement_json(const DesktopAnnouncement& a) {
  return fmt::format(R"({{"versao":"{}","tamanho":{},"sha256":"{}","assinatura":"{}"}})", a.versao, a.tamanho,
                     hex_encode(std::string_view(reinterpret_cast<const char*>(a.sha256.data()), a.sha256.size())),
                     hex_encode(a.assinatura));
}

}  // namespace local_server::testing
