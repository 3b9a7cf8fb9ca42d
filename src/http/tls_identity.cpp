#include "http/https.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "db/db.h"
#include "json/json.h"
#include "text/text.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

namespace {

// A member that is a JSON string decoding to a non-empty, even-length hex text.
std::optional<std::string> hex_member(std::string_view json, std::string_view key) {
  auto text = json_get_string(json, key);
  if (!text || text->empty()) return std::nullopt;
  return hex_decode(*text);
}

// A decimal floating-point text as a general parser reads it: optional sign,
// digits with an optional fraction and exponent, or inf / infinity / nan.
std::optional<double> parse_float_text(std::string_view text) {
  if (auto v = json_number_f64(text)) return v;
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero.
    double mag = std::abs(value);
    value = mag >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int64_t> read_expira(std::string_view json) {
  auto raw = json_get(json, "expira");
  if (!raw) return std::nullopt;
  auto value = parse_float_text(trim_ascii(*raw));
  if (!value) return std::nullopt;
  return saturate_i64(*value);
}

std::optional<TlsIdentity> parse_tls_identity(std::string_view json) {
  TlsIdentity id;
  auto chave = hex_member(json, "chave");
  auto pub = hex_member(json, "pub");
  auto cert = hex_member(json, "cert");
  auto expira = read_expira(json);
  if (!chave || !pub || !cert || !expira) return std::nullopt;
  id.chave = std::move(*chave);
  id.pub = std::move(*pub);
  id.cert = std::move(*cert);
  id.expira = *expira;
  return id;
}

std::optional<TlsIdentity> load_tls_identity() {
  auto record = config_get("tls");
  if (!record) return std::nullopt;
  return parse_tls_identity(*record);
}

std::string tls_identity_json(const TlsIdentity& identity) {
  // The bare scalar: SEC 1 DER would leave a long certificate no room in the
  // record's 3072 bytes.
  const std::string chave = p256_secret_scalar(identity.chave).value_or(identity.chave);
  return fmt::format(R"({{"chave":"{}","pub":"{}","cert":"{}","expira":{}}})", hex_encode(chave),
                     hex_encode(identity.pub), hex_encode(identity.cert), identity.expira);
}

}  // namespace local_server
