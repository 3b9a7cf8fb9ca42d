// The config helpers and the installed flag, for callers without the lock:
// they read on the thread's connection or take the lock themselves.
#include "db/db.h"

#include "db/store_internal.h"
#include "text/text.h"

namespace local_server {

namespace {

using dbi::g_initialized;

}  // namespace

// ---- operations that read on the thread's connection or take the lock themselves ----

std::optional<std::string> config_get(std::string_view id) {
  std::string out;
  if (config_read(id, out) != ConfigRead::Found) return std::nullopt;
  return out;
}

ConfigRead config_read(std::string_view id, std::string& out) {
  auto r = read_db().get_record(Collection::Config, id);
  if (!r) return ConfigRead::Error;
  if (!*r) return ConfigRead::Absent;
  if (!utf8_valid(**r)) return ConfigRead::Error;
  out = std::move(**r);
  return ConfigRead::Found;
}

std::optional<std::string> config_put(std::string_view id, std::string_view json) {
  DbGuard g = lock_db();
  if (!g.put_record(Collection::Config, id, json)) return std::string("falha ao gravar o banco de dados");
  return std::nullopt;
}

void delete_setup_record() {
  DbGuard g = lock_db();
  (void)g.delete_record(Collection::Config, "setup");
}

bool is_initialized() {
  if (g_initialized.load(std::memory_order_acquire)) return true;
  auto r = read_db().get_record(Collection::Config, "init");
  // A damaged store counts as installed: it must not fall back to the
  // installation log-in.
  if (!r || *r) {
    g_initialized.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

std::optional<std::string> get_usuario(std::string_view id) {
  auto r = read_db().get_record(Collection::Usuarios, id);
  if (!r || !*r || !utf8_valid(**r)) return std::nullopt;
  return std::move(**r);
}

}  // namespace local_server
