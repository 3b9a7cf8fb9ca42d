#include "validate/rules.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "text/text.h"

namespace local_server {

namespace {

using Text = std::optional<std::string_view>;

constexpr std::string_view kUsuarios = "so administradores alteram usuarios";
constexpr std::string_view kProdutos = "so administradores alteram produtos";
constexpr std::string_view kReservas = "as reservas vem da nuvem";
constexpr std::string_view kClientes = "sem permissao para cadastrar clientes";
constexpr std::string_view kApagaComanda = "so administradores apagam comandas";
constexpr std::string_view kFecharConta = "sem permissao para fechar conta";
constexpr std::string_view kCancelaVenda = "so o gerente cancela a venda de outro funcionario";
constexpr std::string_view kAlteraVenda = "so o gerente altera a venda de outro funcionario";
constexpr std::string_view kAprovaVenda = "so o gerente aprova a venda direta";
constexpr std::string_view kAprovaDesconto = "so o gerente aprova o desconto";
constexpr std::string_view kApagaPedido = "so o gerente apaga pedidos";
constexpr std::string_view kCancelaPedido = "so o gerente cancela pedidos";
constexpr std::string_view kTransferePedido = "sem permissao para transferir pedidos";
constexpr std::string_view kCaixa = "so o gerente abre e fecha o caixa";
constexpr std::string_view kConfigAparelho = "configuracao do aparelho: definida na instalacao do servidor";
constexpr std::string_view kConfigInit = "o cadastro inicial nao pode ser desfeito";
constexpr std::string_view kConfig = "so administradores alteram as configuracoes";
constexpr std::string_view kCadastro = "so administradores alteram o cadastro";

constexpr std::string_view kComandaFechada = "a comanda {} ja foi fechada";
constexpr std::string_view kPedidoFora = "a comanda {} tem pedido que a conta nao incluiu";
constexpr std::string_view kPedidoSaiu = "a conta inclui pedido que nao esta mais na comanda {}";
constexpr std::string_view kComandaAberta = "ja existe a comanda {} aberta com esse nome";
constexpr std::string_view kDescontoMudou = "o pedido de desconto da comanda {} agora e de {}";
constexpr std::string_view kDescontoRetirado = "a comanda {} nao tem mais pedido de desconto";

std::optional<std::string> refuse(std::string_view text) { return std::string(text); }

// The raw member texts differ; without an old record, the new one has it.
bool changed(Text old, std::string_view next, std::string_view key) {
  auto now = json_get(next, key);
  if (!old) return now.has_value();
  return json_get(*old, key) != now;
}

// The new record holds a non-null value at the path that the old one lacks or
// holds with another text.
bool newly_set(Text old, std::string_view next, std::initializer_list<std::string_view> path) {
  auto now = json_get_path(next, path);
  if (!now) return false;
  if (!old) return true;
  auto before = json_get_path(*old, path);
  return !before || *before != *now;
}

bool is_true(std::string_view record, std::string_view key) {
  auto v = json_get(record, key);
  return v && *v == "true";
}

bool own_direct_sale(const SessionIdentity& identity, std::string_view tab) {
  if (!is_true(tab, "direta") || identity.is_installation()) return false;
  auto waiter = json_get_string(tab, "waiter");
  return waiter && *waiter == *identity.user_id;
}

bool unpaid(std::string_view tab) {
  auto paid = json_get(tab, "paid");
  return !paid || *paid == "null";
}

bool same_except_pin(Text old, Text next) {
  if (!old || !next) return false;
  return json_omit(*old, {"pin", "pinHash"}) == json_omit(*next, {"pin", "pinHash"});
}

bool string_member_is(std::string_view record, std::string_view key, std::string_view value) {
  auto s = json_get_string(record, key);
  return s && *s == value;
}

// The id of the tab an order names: its numeric "cmd" as a decimal integer
// (a huge number saturates into an id too long to be valid).
std::optional<std::string> tab_id_of(std::optional<std::string_view> raw_cmd) {
  if (!raw_cmd) return std::nullopt;
  auto number = json_number_i64(*raw_cmd);
  if (!number) return std::nullopt;
  return fmt::format("{}", *number);
}

// Closed and paid: "open" false, or a payment noted.
bool tab_closed(std::string_view tab) {
  auto open = json_get(tab, "open");
  return (open && *open == "false") || !unpaid(tab);
}

// A tab's name as staff tell tables apart: trimmed, and the letters of
// Portuguese (ASCII and Latin-1's accented capitals) in lower case.
std::string ident_key(std::string_view tab) {
  auto ident = json_get_string(tab, "ident");
  if (!ident) return {};
  std::string key(trim_unicode(*ident));
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      key[i] = static_cast<char>(c + ('a' - 'A'));
    } else if (c == 0xC3 && i + 1 < key.size()) {
      // U+00C0..U+00DE, but for the sign U+00D7
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) key[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return key;
}

std::optional<std::string> check_usuarios(const SessionIdentity& who, std::string_view id, Text old,
                                          Text next) {
  if (who.is_installation()) return std::nullopt;
  if (id == *who.user_id) {
    if (same_except_pin(old, next) || has_perm(who, "admin")) return std::nullopt;
    return refuse(kUsuarios);
  }
  if (who.gerente || has_perm(who, "admin")) return std::nullopt;
  return refuse(kUsuarios);
}

std::optional<std::string> check_comandas(const SessionIdentity& who, Text old, Text next) {
  const bool own = old && own_direct_sale(who, *old);
  if (!next) {
    if (has_perm(who, "admin") || (own && unpaid(*old))) return std::nullopt;
    return refuse(kApagaComanda);
  }
  const std::string_view rec = *next;
  if ((changed(old, rec, "pay") || changed(old, rec, "paid") || changed(old, rec, "parts")) &&
      !has_perm(who, "pay"))
    return refuse(kFecharConta);
  if (changed(old, rec, "cancelada") && !own && !who.privileged()) return refuse(kCancelaVenda);
  if (newly_set(old, rec, {"aprov"}) && !who.privileged()) return refuse(kAprovaVenda);
  // An approved discount stays as the manager approved it: any change of
  // "disc" that leaves an approval in place needs the manager again.
  if (!who.privileged() &&
      (newly_set(old, rec, {"disc", "ok"}) ||
       (changed(old, rec, "disc") && json_get_path(rec, {"disc", "ok"}).has_value())))
    return refuse(kAprovaDesconto);
  // Taking over a direct sale (or turning a tab into one) would make it the
  // actor's own, which lets them cancel or delete it: manager only. Checked
  // last so that every write refused before keeps its refusal text.
  if (!who.privileged() && old &&
      ((is_true(*old, "direta") && (changed(old, rec, "direta") || changed(old, rec, "waiter"))) ||
       (is_true(rec, "direta") && changed(old, rec, "direta"))))
    return refuse(kAlteraVenda);
  return std::nullopt;
}

bool cancel_changes(Text old, std::string_view next) {
  const bool was_cancelled = old && string_member_is(*old, "status", "cancelado");
  return was_cancelled != string_member_is(next, "status", "cancelado");
}

std::optional<std::string> check_pedidos(const SessionIdentity& who, Text old, Text next,
                                         Text comanda) {
  if (!next) {
    if (who.privileged()) return std::nullopt;
    return refuse(kApagaPedido);
  }
  const std::string_view rec = *next;
  // Taking an order out of "cancelado" undoes a cancel (a stale screen's
  // whole-record write would): it needs the same right as the cancel.
  if (cancel_changes(old, rec) && !who.privileged() && !(comanda && own_direct_sale(who, *comanda)))
    return refuse(kCancelaPedido);
  if (old && changed(old, rec, "cmd") && !has_perm(who, "transfer") && !has_perm(who, "approve"))
    return refuse(kTransferePedido);
  return std::nullopt;
}

std::optional<std::string> check_config(const SessionIdentity& who, std::string_view id, Text next) {
  if (is_server_owned_config(id)) return refuse(kConfigAparelho);
  if (!next && id == "init") return refuse(kConfigInit);
  if (has_perm(who, "admin")) return std::nullopt;
  return refuse(kConfig);
}

}  // namespace

bool has_perm(const SessionIdentity& identity, std::string_view word) {
  if (identity.privileged()) return true;
  return std::find(identity.perms.begin(), identity.perms.end(), word) != identity.perms.end();
}

std::optional<std::string> check_closed_since_read(const SessionIdentity& identity, Collection col,
                                                   std::string_view id, std::optional<std::string_view> old,
                                                   std::optional<std::string_view> new_record) {
  if (col != Collection::Comandas || !old || !new_record) return std::nullopt;
  if (!tab_closed(*old) || tab_closed(*new_record)) return std::nullopt;
  // A reopening is a user's with `pay`, and leaves the discount as it was.
  if (has_perm(identity, "pay") && !changed(old, *new_record, "disc")) return std::nullopt;
  return fmt::format(kComandaFechada, id);
}

std::optional<std::string> check_write(const SessionIdentity& identity, Collection col,
                                       std::string_view id, std::optional<std::string_view> old,
                                       std::optional<std::string_view> new_record,
                                       std::optional<std::string_view> comanda) {
  switch (col) {
    case Collection::Usuarios:
      return check_usuarios(identity, id, old, new_record);
    case Collection::Produtos:
      if (has_perm(identity, "admin")) return std::nullopt;
      // An update is reduced to its stock by stock_only_write.
      if (old && new_record) return std::nullopt;
      return refuse(kProdutos);
    case Collection::Reservas:
      return refuse(kReservas);
    case Collection::Clientes:
      if (has_perm(identity, "clients")) return std::nullopt;
      return refuse(kClientes);
    case Collection::Comandas:
      return check_comandas(identity, old, new_record);
    case Collection::Pedidos:
      return check_pedidos(identity, old, new_record, comanda);
    case Collection::Caixas:
      if (identity.privileged()) return std::nullopt;
      return refuse(kCaixa);
    case Collection::Config:
      return check_config(identity, id, new_record);
    case Collection::Grupos:
    case Collection::Setores:
    case Collection::Categorias:
    case Collection::Campainhas:
    case Collection::Impressoras:
      if (has_perm(identity, "admin")) return std::nullopt;
      return refuse(kCadastro);
    case Collection::Chamados:
    case Collection::Estoque:
    case Collection::Impressao:
    case Collection::Impressoes:
      return std::nullopt;
  }
  return std::nullopt;
}

bool write_needs_comanda(const SessionIdentity& identity, Collection col, std::optional<std::string_view> old,
                         std::optional<std::string_view> new_record) {
  if (col != Collection::Pedidos || !new_record) return false;
  if (!old || changed(old, *new_record, "cmd")) return true;
  return !identity.privileged() && cancel_changes(old, *new_record);
}

DbResult<std::optional<std::string>> comanda_of_pedido(DbGuard& db, Collection col,
                                                       std::optional<std::string_view> record) {
  using Tab = std::optional<std::string>;
  if (col != Collection::Pedidos || !record) return Tab{};
  auto tab = tab_id_of(json_get(*record, "cmd"));
  if (!tab) return Tab{};
  return db.get_record_text(Collection::Comandas, *tab);
}

namespace {

using Conflict = DbResult<std::optional<std::string>>;

// The close names the orders it billed; the tab's live (not cancelled)
// orders must be exactly those. A close that names none is not judged.
Conflict check_close(DbGuard& db, std::string_view tab, std::string_view close) {
  auto named_list = json_get_path(close, {"paid", "pedidos"});
  if (!named_list || !named_list->starts_with('[')) return std::optional<std::string>();
  const std::vector<std::string> list = json_string_list(*named_list);
  const std::set<std::string, std::less<>> named(list.begin(), list.end());
  std::size_t named_live = 0;
  bool missed = false;
  constexpr std::string_view keys[] = {"cmd", "status"};
  DbStatus read = db.for_each_record(Collection::Pedidos, [&](std::string_view id, std::string_view order) {
    std::optional<std::string_view> values[2];
    json_get_each(order, keys, values);
    if (tab_id_of(values[0]) != tab) return;
    if (values[1] && json_decode_string(*values[1]) == "cancelado") return;
    if (named.contains(id)) {
      ++named_live;
    } else {
      missed = true;
    }
  });
  if (!read) return read.error();
  if (missed) return std::optional<std::string>(fmt::format(kPedidoFora, tab));
  if (named_live < named.size()) return std::optional<std::string>(fmt::format(kPedidoSaiu, tab));
  return std::optional<std::string>();
}

// A tab that opens, reopens or takes a name while open may not share its
// name with another open tab.
Conflict check_same_name(DbGuard& db, std::string_view id, std::optional<std::string_view> old,
                         std::string_view tab) {
  const std::string key = ident_key(tab);
  if (key.empty()) return std::optional<std::string>();
  if (old && !tab_closed(*old) && ident_key(*old) == key) return std::optional<std::string>();
  std::optional<std::string> other;
  DbStatus read = db.for_each_record(Collection::Comandas, [&](std::string_view other_id, std::string_view rec) {
    if (!other && other_id != id && !tab_closed(rec) && ident_key(rec) == key) other = std::string(other_id);
  });
  if (!read) return read.error();
  if (other) return std::optional<std::string>(fmt::format(kComandaAberta, *other));
  return std::optional<std::string>();
}

// A discount waiting for approval: "disc" with an amount and no approval.
std::optional<std::string> discount_asked(std::string_view tab) {
  if (json_get_path(tab, {"disc", "ok"})) return std::nullopt;
  return json_get_path(tab, {"disc", "v"});
}

// Amounts are whole centavos; a number of another form is compared as written.
bool same_amount(std::string_view a, std::string_view b) {
  auto x = json_number_i64(a), y = json_number_i64(b);
  return x && y ? *x == *y : a == b;
}

std::string in_reais(std::string_view amount) {
  auto c = json_number_i64(amount);
  if (!c || *c < 0) return std::string(amount);
  return fmt::format("R$ {},{:02}", *c / 100, *c % 100);
}

// An approval answers the request stored now, named by its amount: "disc"
// "pedido" when the manager sets another amount (or answers a request that
// has gone), else the amount approved. A request changed, made or withdrawn
// on another device since the manager looked is not approved unseen.
std::optional<std::string> check_discount_approval(std::string_view id, std::optional<std::string_view> old,
                                                   std::string_view tab) {
  if (!newly_set(old, tab, {"disc", "ok"})) return std::nullopt;
  const std::optional<std::string> asked = old ? discount_asked(*old) : std::nullopt;
  const std::optional<std::string> named = json_get_path(tab, {"disc", "pedido"});
  if (asked) {
    const std::optional<std::string> seen = named ? named : json_get_path(tab, {"disc", "v"});
    if (!seen || !same_amount(*asked, *seen)) return fmt::format(kDescontoMudou, id, in_reais(*asked));
  } else if (named) {
    return fmt::format(kDescontoRetirado, id);
  }
  return std::nullopt;
}

}  // namespace

DbResult<std::optional<std::string>> check_conflict(DbGuard& db, Collection col, std::string_view id,
                                                    std::optional<std::string_view> old,
                                                    std::string_view new_record,
                                                    std::optional<std::string_view> comanda) {
  if (col == Collection::Pedidos) {
    if (comanda && (!old || changed(old, new_record, "cmd")) && tab_closed(*comanda)) {
      return std::optional<std::string>(fmt::format(kComandaFechada, *tab_id_of(json_get(new_record, "cmd"))));
    }
    return std::optional<std::string>();
  }
  if (col != Collection::Comandas) return std::optional<std::string>();
  if (auto refusal = check_discount_approval(id, old, new_record)) return refusal;
  if (tab_closed(new_record)) {
    if (old && !tab_closed(*old)) return check_close(db, id, new_record);
    return std::optional<std::string>();
  }
  return check_same_name(db, id, old, new_record);
}

std::optional<std::string> stock_only_write(const SessionIdentity& identity,
                                            std::string_view new_record,
                                            std::optional<std::string_view> old) {
  if (has_perm(identity, "admin") || !old) return std::nullopt;
  if (auto stock = json_get(new_record, "stock")) return json_set(*old, "stock", *stock);
  return std::string(*old);
}

}  // namespace local_server
