#include "db/changes.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "text/query.h"
#include "util/crypto.h"

namespace local_server {

constinit std::atomic<bool> print_work_pending{true};

namespace {
constinit std::atomic<void (*)()> print_work_hook{nullptr};
}  // namespace

void set_print_work_hook(void (*hook)()) { print_work_hook.store(hook, std::memory_order_release); }

namespace {
std::mutex g_listeners_mu;  // adders only; the callers read the slots as they are
constinit std::array<std::atomic<ChangeListener>, kMaxChangeListeners> g_listeners{};
}  // namespace

void add_change_listener(ChangeListener listener) {
  std::lock_guard<std::mutex> g(g_listeners_mu);
  for (auto& slot : g_listeners) {
    ChangeListener current = slot.load(std::memory_order_acquire);
    if (current == listener) return;
    if (current == nullptr) {
      slot.store(listener, std::memory_order_release);
      return;
    }
  }
  panic("ouvintes de mudanças demais");
}

namespace {

// Device secrets: their changes are never listed, and leaving them out does
// not force a reload.
bool hidden_change(const Change& c) {
  return c.col == Collection::Config && is_hidden_config(c.id);
}

}  // namespace

void ChangeLog::record_change(Collection col, std::string_view id, bool deleted) {
  if (!deleted && col == Collection::Impressao) {
    print_work_pending.store(true, std::memory_order_release);
    if (auto hook = print_work_hook.load(std::memory_order_acquire)) hook();
  }
  Change c{std::string(id), 0, deleted, col};
  std::lock_guard<std::mutex> lock(mu_);
  if (!slots_) slots_ = std::make_unique<std::array<std::optional<Change>, kChangeSlots>>();
  ++last_;  // wraps from 4294967295 to 0
  c.seq = last_;
  (*slots_)[last_ % kChangeSlots] = std::move(c);
}

std::optional<Change> ChangeLog::read_change(std::uint32_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slots_) return std::nullopt;
  const auto& slot = (*slots_)[n % kChangeSlots];
  if (!slot || slot->seq != n) return std::nullopt;
  return slot;
}

std::uint32_t ChangeLog::last_change() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

void ChangeLog::reset(std::uint32_t last) {
  std::lock_guard<std::mutex> lock(mu_);
  slots_.reset();
  last_ = last;
}

ChangesFeed ChangeLog::feed(std::string_view target, std::uint32_t boot) const {
  const std::uint32_t s = last_change();
  const auto boot_q = query_u32(target, "boot");
  const auto desde = query_u32(target, "desde");
  const std::uint32_t start = desde.value_or(s);

  ChangesFeed out;
  bool reload = !(boot_q && *boot_q == boot && start <= s);
  if (!reload) {
    for (std::uint32_t n = start; n != s;) {
      ++n;
      auto c = read_change(n);
      if (!c) {
        // The client is too far behind: it reloads everything.
        reload = true;
        out.changes.clear();
        break;
      }
      if (!hidden_change(*c)) out.changes.push_back(std::move(*c));
    }
  }

  std::string& d = out.document;
  d.reserve(64 + out.changes.size() * 56);
  d += fmt::format("{{\"boot\":{},\"seq\":{},\"reload\":{},\"db\":true,\"changes\":[", boot, s,
                   reload ? "true" : "false");
  bool first = true;
  for (const auto& c : out.changes) {
    if (!first) d += ',';
    first = false;
    // Record ids never need escaping.
    d += fmt::format("{{\"seq\":{},\"col\":\"{}\",\"id\":\"{}\",\"op\":\"{}\"}}", c.seq, collection_name(c.col),
                     c.id, c.deleted ? "delete" : "put");
  }
  d += "]}";
  return out;
}

ChangeLog& change_log() {
  static ChangeLog log;
  return log;
}

void record_change(Collection col, std::string_view id, bool deleted) {
  // The copies go before the change is numbered: a poll that sees the number
  // then reads the record, and must not be answered from a copy the change
  // replaced, as its client will not ask for that change again.
  for (auto& slot : g_listeners) {
    ChangeListener listener = slot.load(std::memory_order_acquire);
    if (listener == nullptr) break;
    listener(col, id, deleted);
  }
  change_log().record_change(col, id, deleted);
}

std::optional<Change> read_change(std::uint32_t n) { return change_log().read_change(n); }

std::uint32_t last_change_number() { return change_log().last_change(); }

std::uint32_t boot_id() {
  static const std::uint32_t id = [] {
    std::uint32_t v = 0;
    random_bytes(&v, sizeof v);
    return v | 1u;
  }();
  return id;
}

ChangesFeed changes_feed(std::string_view target) { return change_log().feed(target, boot_id()); }

std::string changes_feed_document(std::string_view target) { return changes_feed(target).document; }

}  // namespace local_server
