// The device's own P-256 key (config `identidade`): made once, derived from a
// fixed identifier of the machine when there is one, and used to present the
// device to the cloud while pairing and to answer identity challenges.
//
// The machine's fixed identifier is a random 32-byte seed kept outside the
// data folder (/etc/tulko/device-seed, mode 0600; on Windows
// %ProgramData%\TulkoAparelho\device-seed in a folder of SYSTEM and the
// administrators only; or the file TULKO_SEED_FILE names): a key derived
// from an identifier anyone can read, such as MachineGuid, could be
// recomputed by anyone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/keys.h"

namespace local_server {

// `secret` as SEC 1 ECPrivateKey DER, `pub` as SubjectPublicKeyInfo DER.
using DeviceIdentity = KeyPair;

// An identity or the failure's message.
using IdentityResult = std::variant<DeviceIdentity, std::string>;

// Trimmed of Unicode white space and lower-cased by Unicode rules; none when
// shorter than 8 bytes or all zeros.
std::optional<std::string> normalize_machine_id(std::string_view id);

// TULKO_SEED_FILE, else /etc/tulko/device-seed.
std::string device_seed_path();

// The seed's 32 bytes (Linux only), created once (random, 0600, folder 0700 when it is
// made here); none when the file can be neither read nor created.
std::optional<std::string> read_or_create_device_seed(const std::string& path);

// The key pair whose secret scalar is the first HMAC-SHA256(label, id, c) for
// c = 0..255 that lies in [1, n); or the failure's message.
IdentityResult derive_device_identity(std::string_view identifier);

// Config `identidade` when usable, else a new identity (derived or random)
// stored there. Serialised process-wide, so concurrent first calls store one
// key.
IdentityResult load_device_identity();

// "XXXX-XXXX": the first 4 bytes of SHA-256 of the public key, upper-case hex.
std::string pairing_code(std::string_view pub);

inline constexpr std::string_view kInvalidDeviceKey = "chave do aparelho inválida";

// DER ECDSA P-256/SHA-256 signature (s as computed, not normalised) with the
// RFC 6979 nonce, so the same key and message always give the same bytes.
// None when the secret is not a usable P-256 SEC 1 key (kInvalidDeviceKey).
std::optional<std::string> device_sign(std::string_view secret, std::string_view message);

struct IdentityProof {
  std::string chave;       // public key, hex
  std::string assinatura;  // DER signature, hex
};
// Signs the identity-proof label followed by the challenge text.
std::variant<IdentityProof, std::string> prove_identity(std::string_view challenge);

// Wires GET /api/identidade into the router's public routes.
void register_identity_route();

}  // namespace local_server
