// P-256 key pairs in the forms the program stores and sends: the secret as
// SEC 1 ECPrivateKey DER (with its public point), the public key as
// SubjectPublicKeyInfo DER. Used for the key of the local HTTPS certificate
// and for the device identity.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "cloud/client.h"

namespace local_server {

inline constexpr std::string_view kMsgKeyExport = "falha ao exportar a chave";

struct KeyPair {
  std::string secret;  // SEC 1 ECPrivateKey DER
  std::string pub;     // SubjectPublicKeyInfo DER
};

// The key pair of a secret scalar (big-endian); nothing when the scalar is
// not in 1..n-1 of P-256 or the export fails.
std::optional<KeyPair> key_pair_from_scalar(const std::array<unsigned char, 32>& scalar);

// Random scalars from the system's generator (a failing generator panics)
// until one is in range; kMsgKeyExport when the export fails.
CloudResult<KeyPair> generate_key_pair();

// The SubjectPublicKeyInfo DER of a secret (scalar or SEC 1), or nothing when it does
// not parse as a P-256 key.
std::optional<std::string> public_key_of_secret(std::string_view secret);

}  // namespace local_server
