// Writes and deletes of single records: validation outside the lock, then
// the old record, the write rules and the store's put under it, each as one
// write of a group commit.
#include "http/auth/auth.h"
#include "http/db_api/db_api.h"
#include "http/response.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pin/pin.h"
#include "text/text.h"
#include "validate/validate.h"

namespace local_server {

namespace {

std::string_view acting_user(const SessionIdentity& identity) {
  return identity.user_id ? std::string_view(*identity.user_id) : std::string_view("instalacao");
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The user record to store: never a plain "pin"; the new hash, else the
// stored one (an old plain "pin" becomes its legacy hash).
std::string user_text_to_store(std::string_view id, std::string_view body, std::optional<std::string_view> old,
                               std::optional<std::string_view> pin_hash) {
  std::string text = json_omit(body, {"pin", "pinHash"});
  std::optional<std::string> hash;
  if (pin_hash) {
    hash = std::string(*pin_hash);
  } else if (old) {
    hash = json_get_string(*old, "pinHash");
    if (!hash) {
      if (auto pin = json_get_string(*old, "pin")) hash = legacy_pin_hash(id, *pin);
    }
  }
  if (hash) text = json_set(text, "pinHash", json_quote(*hash));
  return text;
}

// A write refused for what another device wrote a moment before.
void log_conflict(const SessionIdentity& identity, Collection col, std::string_view id, std::string_view refusal) {
  static KeyedLogRateLimit& conflicts = *new KeyedLogRateLimit("[comandas] recusado para");
  if (conflicts.admit(acting_user(identity))) {
    log_info("[comandas] {}: {}/{} recusado ({})", acting_user(identity), collection_name(col), id, refusal);
  }
}

// The stored record, the tab of the order (the new one on a write, the stored
// one on a delete) and the write rules; a refusal is logged with the acting
// user. `refused` is set when the write stops here.
struct Judged {
  std::optional<WriteOutcome> refused;
  std::optional<std::string> stored;  // the stored bytes, none when absent
  bool stored_text = false;           // they are valid UTF-8
  std::optional<std::string> comanda;  // the tab of an order, when the rules read it
  // The old record as the rules see it: none when absent or not UTF-8.
  std::optional<std::string_view> old() const {
    return stored && stored_text ? std::optional<std::string_view>(*stored) : std::nullopt;
  }
};

Judged judge_write(DbGuard& db, const SessionIdentity& identity, Collection col, std::string_view id,
                   std::optional<std::string_view> body) {
  Judged out;
  // Read as bytes (the put compares them with the new ones, without a
  // second read); the rules see only a UTF-8 record.
  auto stored = db.get_record(col, id);
  if (!stored) {
    out.refused = WriteOutcome::store(stored.error());
    return out;
  }
  out.stored = std::move(*stored);
  out.stored_text = out.stored && utf8_valid(*out.stored);
  const std::optional<std::string_view> old = out.old();
  DbResult<std::optional<std::string>> comanda = std::optional<std::string>();
  if (write_needs_comanda(identity, col, old, body)) comanda = comanda_of_pedido(db, col, body);
  if (!comanda) {
    out.refused = WriteOutcome::store(comanda.error());
    return out;
  }
  out.comanda = std::move(*comanda);
  if (auto stale = check_closed_since_read(identity, col, id, old, body)) {
    log_conflict(identity, col, id, *stale);
    out.refused = WriteOutcome::conflict(std::move(*stale));
    return out;
  }
  if (auto refusal = check_write(identity, col, id, old, body, as_view(out.comanda))) {
    // Any logged-in user can cause these as fast as requests go: per user, a
    // flood must not push the rest of the log out of the ring.
    static KeyedLogRateLimit& refusals = *new KeyedLogRateLimit("[auth] negado para");
    if (refusals.admit(acting_user(identity))) {
      log_warn("[auth] {}: {}{}/{} negado ({})", acting_user(identity), body ? "" : "apagar ", collection_name(col),
               id, *refusal);
    }
    out.refused = WriteOutcome::denied(std::move(*refusal));
  }
  return out;
}

// Runs `write` as one write of a group commit; its outcome stands unless
// what it kept could not be committed.
template <typename Write>
WriteOutcome grouped(Write write) {
  WriteOutcome outcome;
  auto run = [&](DbGuard& db) {
    outcome = write(db);
    return outcome.kind == WriteOutcome::Kind::Ok;
  };
  if (DbStatus committed = write_grouped(run); !committed) return WriteOutcome::store(committed.error());
  return outcome;
}

WriteOutcome put_locked(DbGuard& db, Collection col, std::string_view id, std::string_view body,
                        const SessionIdentity& identity, std::optional<std::string_view> pin_hash) {
  Judged judged = judge_write(db, identity, col, id, body);
  if (judged.refused) return std::move(*judged.refused);
  const std::optional<std::string_view> old = judged.old();
  // What another device wrote a moment before: decided here, in this
  // write's transaction, never from what the page last polled.
  auto conflict = check_conflict(db, col, id, old, body, as_view(judged.comanda));
  if (!conflict) return WriteOutcome::store(conflict.error());
  if (*conflict) {
    log_conflict(identity, col, id, **conflict);
    return WriteOutcome::conflict(std::move(**conflict));
  }
  std::string rewritten;  // only when the stored text is not the body itself
  std::string_view text = body;
  if (col == Collection::Usuarios) {
    if (json_get(body, "pinHash")) return WriteOutcome::invalid("o PIN vai em pin (o servidor calcula o hash)");
    rewritten = user_text_to_store(id, body, old, pin_hash);
    text = rewritten;
  } else if (col == Collection::Produtos) {
    if (auto stock = stock_only_write(identity, body, old)) {
      rewritten = std::move(*stock);
      text = rewritten;
    }
  }
  const std::optional<std::string_view> stored =
      judged.stored ? std::optional<std::string_view>(*judged.stored) : std::nullopt;
  auto put = db.put_record_over(col, id, text, stored);
  if (!put) return WriteOutcome::store(put.error());
  return WriteOutcome::ok();
}

WriteOutcome delete_locked(DbGuard& db, Collection col, std::string_view id, const SessionIdentity& identity) {
  Judged judged = judge_write(db, identity, col, id, std::nullopt);
  if (judged.refused) return std::move(*judged.refused);
  auto removed = db.delete_record(col, id);
  if (!removed) return WriteOutcome::store(removed.error());
  return WriteOutcome::ok();
}

}  // namespace

WriteOutcome api_put_record(Collection col, std::string_view id, std::string_view body,
                            const SessionIdentity& identity, std::optional<std::string_view> pin_hash) {
  return grouped([&](DbGuard& db) { return put_locked(db, col, id, body, identity, pin_hash); });
}

WriteOutcome api_delete_record(Collection col, std::string_view id, const SessionIdentity& identity) {
  return grouped([&](DbGuard& db) { return delete_locked(db, col, id, identity); });
}

asio::awaitable<std::error_code> handle_db_put(HttpsConnection& conn, Collection col, std::string_view id,
                                               std::string_view body, const SessionIdentity& session) {
  if (body.size() > kMaxRecordBytes) co_return co_await send_text(conn, HttpStatus::PayloadTooLarge, "registro muito grande");
  if (!utf8_valid(body)) co_return co_await send_text(conn, HttpStatus::BadRequest, "corpo deve ser JSON");
  if (auto message = validate_record(collection_name(col), id, body)) {
    co_return co_await send_text(conn, HttpStatus::BadRequest, *message);
  }
  std::optional<std::string> pin_hash;
  if (col == Collection::Usuarios) {
    if (auto pin_slice = json_get(body, "pin")) {
      // A "pin" that is not a string would otherwise be dropped and the old
      // PIN kept without a word: the app must learn its change failed.
      auto pin = json_decode_string(*pin_slice);
      if (!pin) co_return co_await send_text(conn, HttpStatus::BadRequest, "o PIN deve ter de 4 a 8 digitos");
      if (!pin->empty()) {
        if (!valid_pin_text(*pin)) {
          co_return co_await send_text(conn, HttpStatus::BadRequest, "o PIN deve ter de 4 a 8 digitos");
        }
        // Hashed before the lock is taken (and org_id takes it itself).
        pin_hash = make_pin_hash_for_org(id, *pin);
      }
    }
  }
  const WriteOutcome outcome =
      api_put_record(col, id, body, session, pin_hash ? std::optional<std::string_view>(*pin_hash) : std::nullopt);
  if (outcome.kind == WriteOutcome::Kind::Ok && col == Collection::Config && id == "init") {
    delete_setup_record();
    remove_installation_pin_file();
    drop_installation_sessions();
    log_info("[auth] cadastro inicial concluído");
  }
  co_return co_await send_write_outcome(conn, outcome);
}

asio::awaitable<std::error_code> handle_db_delete(HttpsConnection& conn, Collection col, std::string_view id,
                                                  const SessionIdentity& session) {
  co_return co_await send_write_outcome(conn, api_delete_record(col, id, session));
}

}  // namespace local_server
