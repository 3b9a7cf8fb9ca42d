// Write rules, the stock-only product write and the tab lookup of an order.
#include "validate/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace local_server {
namespace {

// Builds a session in memory, without a log-in. The rules look at three things: the user id, which
// is compared with the waiter of a tab or the id of a user record; the permission words; and the
// manager flag.
SessionIdentity user(std::string id, std::vector<std::string> perms = {}, bool gerente = false) {
  SessionIdentity s;
  s.user_id = std::move(id);
  s.perms = std::move(perms);
  s.gerente = gerente;
  return s;
}

// An identity with no user id is the installation session. It passes every permission word like
// the manager, as the has_perm test shows, yet some rules below refuse it as well.
const SessionIdentity kInstall{};
// The manager has no permission words at all, so rows allowed for him depend on the flag alone.
const SessionIdentity kGerente = user("g1", {}, true);
// An administrator holds one word and is not a manager. Several rules below refuse him where the
// manager passes: customers, the cash register, and deleting or cancelling orders.
const SessionIdentity kAdmin = user("a1", {"admin"});
// The plain employee of most rows, with no permission words. His id, w1, is what makes a tab with
// "waiter":"w1" his own.
const SessionIdentity kWaiter = user("w1");
const SessionIdentity kPayer = user("p1", {"pay"});
const SessionIdentity kClients = user("c1", {"clients"});
const SessionIdentity kTransfer = user("t1", {"transfer"});
// The word "approve" also opens the moving of an order to another tab, as one of the order rows
// shows.
const SessionIdentity kApprove = user("ap1", {"approve"});

using Opt = std::optional<std::string>;
// This and kAllowed are both empty, but stand for different things: kNone is a record that is
// absent from the input, kAllowed an expected result without a refusal. The two names keep the
// long rows readable.
const Opt kNone;
const Opt kAllowed;

// The refusals are compared as whole texts. Several rules can refuse the same write, so the text
// is also what shows which of them spoke first; a changed wording in the rules has to be changed
// here too.
const std::string kUsuarios = "so administradores alteram usuarios";
const std::string kProdutos = "so administradores alteram produtos";
const std::string kReservas = "as reservas vem da nuvem";
const std::string kClientesTxt = "sem permissao para cadastrar clientes";
const std::string kApagaComanda = "so administradores apagam comandas";
const std::string kFechar = "sem permissao para fechar conta";
const std::string kCancelaVenda = "so o gerente cancela a venda de outro funcionario";
const std::string kAlteraVenda = "so o gerente altera a venda de outro funcionario";
const std::string kAprova = "so o gerente aprova a venda direta";
const std::string kDesconto = "so o gerente aprova o desconto";
const std::string kApagaPedido = "so o gerente apaga pedidos";
const std::string kCancelaPedido = "so o gerente cancela pedidos";
const std::string kTransferir = "sem permissao para transferir pedidos";
const std::string kCaixa = "so o gerente abre e fecha o caixa";
const std::string kAparelho = "configuracao do aparelho: definida na instalacao do servidor";
const std::string kInit = "o cadastro inicial nao pode ser desfeito";
const std::string kConfig = "so administradores alteram as configuracoes";
const std::string kCadastro = "so administradores alteram o cadastro";

// Tabs.
const std::string kOwnDirect = R"({"num":5,"direta":true,"waiter":"w1"})";
// "Own" and "other" in these names are seen from kWaiter, w1. Direct and ordinary tabs come in
// both kinds because the rules give an employee more rights over his own direct sale than over his
// own ordinary tab.
const std::string kOtherDirect = R"({"num":5,"direta":true,"waiter":"w2"})";
const std::string kOtherTab = R"({"num":5,"waiter":"w2"})";
const std::string kOwnTab = R"({"num":5,"waiter":"w1"})";

// One write to judge. The stored and the new record together tell what kind it is: no old one
// means a creation, no new one a deletion, both an update. The tab is filled in for orders only,
// where it decides whose sale the order belongs to.
struct Case {
  std::string name;
  SessionIdentity who;
  Collection col;
  std::string id;
  Opt old;
  Opt next;  // none: delete
  Opt comanda;
  Opt expected;
};

// Keeps "absent" apart from an empty text. The view points into the optional it was given, so the
// row has to outlive the call, as it does in run.
std::optional<std::string_view> view(const Opt& o) {
  return o ? std::optional<std::string_view>(*o) : std::nullopt;
}

// Reports each failing row by its name and goes on with the others, so one broken rule shows all
// the rows it affects.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(check_write(c.who, c.col, c.id, view(c.old), view(c.next), view(c.comanda)), c.expected)
        << c.name;
  }
}

// Employees without the admin word may change one thing here, the PIN of their own existing
// record. Creating or deleting that record, or touching anyone else's, is refused with the same
// text.
TEST(CheckWrite, Usuarios) {
  // The stored record has a pinHash that the allowed writes do not send back, so its absence does
  // not count as a change. The other fields have to be equal whatever their order or spacing: a
  // new "pin" passes, while a new name beside it, or "admin" added to perms, refuses the whole
  // write.
  const std::string stored = R"({"id":"w1","name":"Ana","pinHash":"h","perms":[]})";
  run({
      {"own PIN only", kWaiter, Collection::Usuarios, "w1", stored,
       R"({"id":"w1","name":"Ana","perms":[],"pin":"1234"})", kNone, kAllowed},
      {"own PIN with blanks", kWaiter, Collection::Usuarios, "w1", stored,
       R"({ "id":"w1", "pin":"1234", "name":"Ana", "perms":[] })", kNone, kAllowed},
      {"own PIN and name", kWaiter, Collection::Usuarios, "w1", stored,
       R"({"id":"w1","name":"Bia","perms":[],"pin":"1234"})", kNone, kUsuarios},
      {"own perms", kWaiter, Collection::Usuarios, "w1", stored,
       R"({"id":"w1","name":"Ana","perms":["admin"]})", kNone, kUsuarios},
      {"own record deleted", kWaiter, Collection::Usuarios, "w1", stored, kNone, kNone, kUsuarios},
      {"own record created", kWaiter, Collection::Usuarios, "w1", kNone, R"({"id":"w1"})", kNone,
       kUsuarios},
      {"another user", kWaiter, Collection::Usuarios, "w2", R"({"id":"w2"})",
       R"({"id":"w2","pin":"1111"})", kNone, kUsuarios},
      {"admin on another user", kAdmin, Collection::Usuarios, "w2", kNone, R"({"id":"w2"})", kNone,
       kAllowed},
      {"admin on own record", kAdmin, Collection::Usuarios, "a1", R"({"id":"a1"})",
       R"({"id":"a1","name":"x"})", kNone, kAllowed},
      {"admin deletes own record", kAdmin, Collection::Usuarios, "a1", R"({"id":"a1"})", kNone,
       kNone, kAllowed},
      {"manager deletes a user", kGerente, Collection::Usuarios, "w2", R"({"id":"w2"})", kNone,
       kNone, kAllowed},
      {"installation", kInstall, Collection::Usuarios, "w2", kNone, R"({"id":"w2"})", kNone,
       kAllowed},
      {"permission words are case-sensitive", user("x", {"Admin"}), Collection::Usuarios, "w2",
       kNone, R"({"id":"w2"})", kNone, kUsuarios},
  });
}

// An employee's update of a product passes this check even with a new name. What keeps the stored
// name and price is stock_only_write, tested further down, so the two belong together on that
// path. Creation and deletion are refused here.
TEST(CheckWrite, ProdutosReservasClientes) {
  const std::string p = R"({"name":"A","stock":1})";
  // Bookings are refused to everyone, the installation and the manager included, and for deletions
  // too. For customers the word "clients" counts: the administrator lacks it and is refused, while
  // the manager passes without holding it.
  run({
      {"admin creates", kAdmin, Collection::Produtos, "1", kNone, p, kNone, kAllowed},
      {"manager creates", kGerente, Collection::Produtos, "1", kNone, p, kNone, kAllowed},
      {"waiter creates", kWaiter, Collection::Produtos, "1", kNone, p, kNone, kProdutos},
      {"waiter deletes", kWaiter, Collection::Produtos, "1", p, kNone, kNone, kProdutos},
      {"waiter updates", kWaiter, Collection::Produtos, "1", p, R"({"name":"B","stock":0})", kNone,
       kAllowed},
      {"installation writes reservas", kInstall, Collection::Reservas, "1", kNone, "{}", kNone,
       kReservas},
      {"manager deletes reservas", kGerente, Collection::Reservas, "1", "{}", kNone, kNone, kReservas},
      {"admin writes reservas", kAdmin, Collection::Reservas, "1", "{}", "{}", kNone, kReservas},
      {"clientes without clients", kWaiter, Collection::Clientes, "1", kNone, "{}", kNone,
       kClientesTxt},
      {"clientes deleted without clients", kAdmin, Collection::Clientes, "1", "{}", kNone, kNone,
       kClientesTxt},
      {"clientes with clients", kClients, Collection::Clientes, "1", kNone, "{}", kNone, kAllowed},
      {"clientes by manager", kGerente, Collection::Clientes, "1", "{}", kNone, kNone, kAllowed},
  });
}

// Without the admin word a tab can be deleted under three conditions at once: it is a direct sale,
// it is the employee's own, and it is not paid. Each refused row for the waiter breaks one of them
// or has no stored tab to judge by.
TEST(CheckWrite, ComandasDelete) {
  // An empty object in "paid" already counts as paid, whereas null counts as unpaid. "direta" has
  // to be the boolean true; the text "true" does not make a direct sale. The word "pay" gives no
  // right to delete.
  run({
      {"admin", kAdmin, Collection::Comandas, "5", kOtherTab, kNone, kNone, kAllowed},
      {"installation", kInstall, Collection::Comandas, "5", kOtherTab, kNone, kNone, kAllowed},
      {"own unpaid direct sale", kWaiter, Collection::Comandas, "5", kOwnDirect, kNone, kNone,
       kAllowed},
      {"own direct sale with paid {}", kWaiter, Collection::Comandas, "5",
       R"({"direta":true,"waiter":"w1","paid":{}})", kNone, kNone, kApagaComanda},
      {"own direct sale with paid null", kWaiter, Collection::Comandas, "5",
       R"({"direta":true,"waiter":"w1","paid":null})", kNone, kNone, kAllowed},
      {"another's direct sale", kWaiter, Collection::Comandas, "5", kOtherDirect, kNone, kNone,
       kApagaComanda},
      {"own tab not direct", kWaiter, Collection::Comandas, "5", kOwnTab, kNone, kNone,
       kApagaComanda},
      {"direta as a string", kWaiter, Collection::Comandas, "5",
       R"({"direta":"true","waiter":"w1"})", kNone, kNone, kApagaComanda},
      {"absent tab", kWaiter, Collection::Comandas, "5", kNone, kNone, kNone, kApagaComanda},
      {"payer is not admin", kPayer, Collection::Comandas, "5", kOtherTab, kNone, kNone,
       kApagaComanda},
  });
}

// Payment fields are compared by their text. Moving "pay", "paid" and "parts" around in the record
// changes nothing, but [1] sent back as [ 1 ] counts as a change and needs the word "pay". Clients
// therefore have to return these values exactly as they got them. Removing "paid" counts as a
// change too, and so does an empty "pay" on a new tab.
TEST(CheckWrite, ComandasWrite) {
  // Another employee's ordinary tab, without payment, approval or discount, so that each field a
  // row adds is a first setting of it. Cancelling is allowed to an employee on his own direct sale
  // only; on his own ordinary tab it is refused like on this one.
  const std::string open = R"({"num":5,"waiter":"w2","items":[1]})";
  // A discount is approved when "ok" is filled in. The approval covers the whole value: going from
  // 5 to 50 percent with the same "ok" is refused, since the manager approved 5. Going back to
  // "ok":null is allowed even at 50, because that is a request again, and dropping the discount is
  // allowed as well.
  const std::string approvedDisc = R"({"num":5,"waiter":"w2","disc":{"pct":5,"ok":"g1"}})";
  // When a write breaks several rules, the first of this order gives the text: payment, cancel,
  // approval, discount, take-over. With both "cancelada" and "paid" the answer is therefore
  // kFechar. Approval is judged only when it is set or changed, so null and removal pass. On an
  // existing tab, changing "direta", or the waiter of a direct sale, needs the manager or the
  // installation; an ordinary tab may pass to another waiter freely.
  run({
      // payment fields
      {"adds paid", kWaiter, Collection::Comandas, "5", open,
       R"({"num":5,"waiter":"w2","items":[1],"paid":{"at":1}})", kNone, kFechar},
      {"payer adds paid", kPayer, Collection::Comandas, "5", open,
       R"({"num":5,"waiter":"w2","items":[1],"paid":{"at":1}})", kNone, kAllowed},
      {"removes paid", kWaiter, Collection::Comandas, "5", R"({"num":5,"paid":1})", R"({"num":5})",
       kNone, kFechar},
      {"changes parts", kWaiter, Collection::Comandas, "5", R"({"parts":[1]})", R"({"parts":[1,2]})",
       kNone, kFechar},
      {"pay fields byte-identical", kWaiter, Collection::Comandas, "5",
       R"({"pay":[1],"paid":null,"parts":[],"items":[1]})",
       R"({"items":[1,2],"parts":[],"paid":null,"pay":[1]})", kNone, kAllowed},
      {"pay fields reformatted", kWaiter, Collection::Comandas, "5", R"({"pay":[1]})",
       R"({"pay":[ 1 ]})", kNone, kFechar},
      {"new tab with pay", kWaiter, Collection::Comandas, "5", kNone, R"({"num":5,"pay":[]})", kNone,
       kFechar},
      {"new tab", kWaiter, Collection::Comandas, "5", kNone, R"({"num":5,"waiter":"w1"})", kNone,
       kAllowed},
      // cancel
      {"cancels another's tab", kWaiter, Collection::Comandas, "5", open,
       R"({"num":5,"waiter":"w2","items":[1],"cancelada":true})", kNone, kCancelaVenda},
      {"cancels own direct sale", kWaiter, Collection::Comandas, "5", kOwnDirect,
       R"({"num":5,"direta":true,"waiter":"w1","cancelada":true})", kNone, kAllowed},
      {"cancels own ordinary tab", kWaiter, Collection::Comandas, "5", kOwnTab,
       R"({"num":5,"waiter":"w1","cancelada":true})", kNone, kCancelaVenda},
      {"manager cancels", kGerente, Collection::Comandas, "5", open,
       R"({"num":5,"cancelada":true})", kNone, kAllowed},
      {"payment refusal first", kWaiter, Collection::Comandas, "5", open,
       R"({"num":5,"cancelada":true,"paid":{}})", kNone, kFechar},
      // approval of a direct sale
      {"sets aprov", kWaiter, Collection::Comandas, "5", kOwnDirect,
       R"({"num":5,"direta":true,"waiter":"w1","aprov":"g1"})", kNone, kAprova},
      {"same aprov, other spacing", kWaiter, Collection::Comandas, "5",
       R"({"aprov": {"by":"g1"} })", R"({"aprov":{"by":"g1"},"items":[2]})", kNone, kAllowed},
      {"aprov null", kWaiter, Collection::Comandas, "5", open, R"({"aprov":null})", kNone, kAllowed},
      {"aprov changed", kWaiter, Collection::Comandas, "5", R"({"aprov":"g1"})", R"({"aprov":"g2"})",
       kNone, kAprova},
      {"aprov removed", kWaiter, Collection::Comandas, "5", R"({"aprov":"g1"})", R"({})", kNone,
       kAllowed},
      {"manager approves", kGerente, Collection::Comandas, "5", kOwnDirect,
       R"({"direta":true,"waiter":"w1","aprov":"g1"})", kNone, kAllowed},
      {"cancel refusal before aprov", kWaiter, Collection::Comandas, "5", open,
       R"({"cancelada":true,"aprov":"x"})", kNone, kCancelaVenda},
      // discount
      {"approves own discount", kWaiter, Collection::Comandas, "5", open,
       R"({"num":5,"waiter":"w2","items":[1],"disc":{"pct":5,"ok":"w1"}})", kNone, kDesconto},
      {"asks for a discount", kWaiter, Collection::Comandas, "5", open,
       R"({"num":5,"waiter":"w2","items":[1],"disc":{"pct":5,"ok":null}})", kNone, kAllowed},
      {"discount without ok", kWaiter, Collection::Comandas, "5", open,
       R"({"num":5,"disc":{"pct":5}})", kNone, kAllowed},
      {"approved discount kept", kWaiter, Collection::Comandas, "5", approvedDisc,
       R"({"num":5,"waiter":"w2","disc":{"pct":5,"ok":"g1"},"items":[3]})", kNone, kAllowed},
      {"approved discount raised", kWaiter, Collection::Comandas, "5", approvedDisc,
       R"({"num":5,"waiter":"w2","disc":{"pct":50,"ok":"g1"}})", kNone, kDesconto},
      {"approved discount removed", kWaiter, Collection::Comandas, "5", approvedDisc,
       R"({"num":5,"waiter":"w2"})", kNone, kAllowed},
      {"approved discount back to a request", kWaiter, Collection::Comandas, "5", approvedDisc,
       R"({"num":5,"waiter":"w2","disc":{"pct":50,"ok":null}})", kNone, kAllowed},
      {"manager changes an approved discount", kGerente, Collection::Comandas, "5", approvedDisc,
       R"({"num":5,"disc":{"pct":50,"ok":"g1"}})", kNone, kAllowed},
      {"aprov refusal before discount", kWaiter, Collection::Comandas, "5", open,
       R"({"aprov":"x","disc":{"ok":"x"}})", kNone, kAprova},
      // taking over a direct sale
      {"takes over another's direct sale", kWaiter, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":true,"waiter":"w1"})", kNone, kAlteraVenda},
      {"turns another's tab into a direct sale", kWaiter, Collection::Comandas, "5", kOtherTab,
       R"({"num":5,"waiter":"w2","direta":true})", kNone, kAlteraVenda},
      {"turns own tab into a direct sale", kWaiter, Collection::Comandas, "5", kOwnTab,
       R"({"num":5,"waiter":"w1","direta":true})", kNone, kAlteraVenda},
      {"ends a direct sale", kWaiter, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":false,"waiter":"w2"})", kNone, kAlteraVenda},
      {"opens a new direct sale", kWaiter, Collection::Comandas, "5", kNone,
       R"({"num":5,"direta":true,"waiter":"w1"})", kNone, kAllowed},
      {"passes an ordinary tab on", kWaiter, Collection::Comandas, "5", kOtherTab,
       R"({"num":5,"waiter":"w1"})", kNone, kAllowed},
      {"adds items to another's direct sale", kWaiter, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":true,"waiter":"w2","items":[1]})", kNone, kAllowed},
      {"adds items to own direct sale", kWaiter, Collection::Comandas, "5", kOwnDirect,
       R"({"num":5,"direta":true,"waiter":"w1","items":[1]})", kNone, kAllowed},
      {"manager moves a direct sale", kGerente, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":true,"waiter":"w1"})", kNone, kAllowed},
      {"installation moves a direct sale", kInstall, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":false})", kNone, kAllowed},
      {"payer takes over a direct sale", kPayer, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":true,"waiter":"p1"})", kNone, kAlteraVenda},
      {"take-over with cancel keeps cancel text", kWaiter, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":true,"waiter":"w1","cancelada":true})", kNone, kCancelaVenda},
      {"take-over with paid keeps payment text", kWaiter, Collection::Comandas, "5", kOtherDirect,
       R"({"num":5,"direta":true,"waiter":"w1","paid":{}})", kNone, kFechar},
      {"take-over with discount keeps discount text", kWaiter, Collection::Comandas, "5",
       kOtherDirect, R"({"num":5,"direta":true,"waiter":"w1","disc":{"ok":"w1"}})", kNone,
       kDesconto},
  });
}

// The route a waiter would take to cancel another's direct sale stays closed
// at its first step.
TEST(CheckWrite, DirectSaleTakeOverIsClosed) {
  // Why the take-over matters: once the tab says "waiter":"w1", the rules for an own direct sale
  // would let this employee cancel it, delete it and cancel its orders. Refusing the change of
  // waiter keeps those three rights with the one who made the sale.
  const std::string takeover = R"({"num":5,"direta":true,"waiter":"w1"})";
  EXPECT_EQ(check_write(kWaiter, Collection::Comandas, "5", kOtherDirect, takeover, std::nullopt),
            kAlteraVenda);
  // The direct way, cancelling without changing the waiter, is judged by the stored tab, which
  // still names w2.
  EXPECT_EQ(check_write(kWaiter, Collection::Comandas, "5", kOtherDirect,
                        R"({"num":5,"direta":true,"waiter":"w2","cancelada":true})", std::nullopt),
            kCancelaVenda);
  // Deleting would have the same effect as cancelling, so it has to be closed as well.
  EXPECT_EQ(check_write(kWaiter, Collection::Comandas, "5", kOtherDirect, std::nullopt, std::nullopt),
            kApagaComanda);
  // An order of that tab cannot be cancelled by the waiter either.
  EXPECT_EQ(check_write(kWaiter, Collection::Pedidos, "9", R"({"cmd":5,"status":"novo"})",
                        R"({"cmd":5,"status":"cancelado"})", kOtherDirect),
            kCancelaPedido);
}

// Deleting an order takes the manager or the installation; the admin word is not enough.
// Cancelling follows the tab passed in: an employee may do it on his own direct sale. When no tab
// was found the order is treated as not his own, so a missing tab refuses and does not open
// anything.
TEST(CheckWrite, Pedidos) {
  // The number in "cmd" is the order's tab. It is compared as written: 12 sent back as 12.0 counts
  // as a move, and so does leaving it out. A move needs "transfer" or "approve".
  const std::string order = R"({"cmd":12,"status":"preparo"})";
  // Leaving this state is guarded like entering it. A device that still holds the order as
  // "pronto" would otherwise bring a cancelled order back with its next write. Sending the same
  // status again with other fields changed is allowed.
  const std::string cancelled = R"({"cmd":12,"status":"cancelado"})";
  // The last row passes the cancel rule, since the tab given is the employee's own direct sale,
  // and is still refused because "cmd" goes from 12 to 5. Without that second check an order could
  // be carried into an own sale and cancelled there in one write.
  run({
      {"waiter deletes", kWaiter, Collection::Pedidos, "9", order, kNone, kNone, kApagaPedido},
      {"admin deletes", kAdmin, Collection::Pedidos, "9", order, kNone, kNone, kApagaPedido},
      {"manager deletes", kGerente, Collection::Pedidos, "9", order, kNone, kNone, kAllowed},
      {"installation deletes", kInstall, Collection::Pedidos, "9", order, kNone, kNone, kAllowed},
      {"first cancel on another's tab", kWaiter, Collection::Pedidos, "9", order, cancelled,
       kOtherTab, kCancelaPedido},
      {"first cancel on own ordinary tab", kWaiter, Collection::Pedidos, "9", order, cancelled,
       kOwnTab, kCancelaPedido},
      {"first cancel on own direct sale", kWaiter, Collection::Pedidos, "9", order, cancelled,
       kOwnDirect, kAllowed},
      {"first cancel without a tab", kWaiter, Collection::Pedidos, "9", order, cancelled, kNone,
       kCancelaPedido},
      {"new order already cancelled", kWaiter, Collection::Pedidos, "9", kNone, cancelled, kNone,
       kCancelaPedido},
      {"old without status", kWaiter, Collection::Pedidos, "9", R"({"cmd":12})", cancelled, kNone,
       kCancelaPedido},
      {"same cancelled status", kWaiter, Collection::Pedidos, "9", cancelled,
       R"({"cmd":12,"status":"cancelado","obs":"x"})", kNone, kAllowed},
      {"a stale write undoes a cancel", kWaiter, Collection::Pedidos, "9", cancelled,
       R"({"cmd":12,"status":"pronto"})", kOtherTab, kCancelaPedido},
      {"uncancel without status", kWaiter, Collection::Pedidos, "9", cancelled, R"({"cmd":12})",
       kNone, kCancelaPedido},
      {"uncancel by admin", kAdmin, Collection::Pedidos, "9", cancelled, order, kNone,
       kCancelaPedido},
      {"uncancel by manager", kGerente, Collection::Pedidos, "9", cancelled, order, kNone, kAllowed},
      {"uncancel own direct sale", kWaiter, Collection::Pedidos, "9", cancelled, order, kOwnDirect,
       kAllowed},
      {"manager cancels", kGerente, Collection::Pedidos, "9", order, cancelled, kNone, kAllowed},
      {"status cancelado as a number is no cancel", kWaiter, Collection::Pedidos, "9", order,
       R"({"cmd":12,"status":1})", kNone, kAllowed},
      {"moves 12 to 13", kWaiter, Collection::Pedidos, "9", order,
       R"({"cmd":13,"status":"preparo"})", kNone, kTransferir},
      {"moves with transfer", kTransfer, Collection::Pedidos, "9", order,
       R"({"cmd":13,"status":"preparo"})", kNone, kAllowed},
      {"moves with approve", kApprove, Collection::Pedidos, "9", order,
       R"({"cmd":13,"status":"preparo"})", kNone, kAllowed},
      {"same cmd text", kWaiter, Collection::Pedidos, "9", order,
       R"({"status":"pronto","cmd":12})", kNone, kAllowed},
      {"cmd 12.0 after 12", kWaiter, Collection::Pedidos, "9", order,
       R"({"cmd":12.0,"status":"preparo"})", kNone, kTransferir},
      {"cmd removed", kWaiter, Collection::Pedidos, "9", order, R"({"status":"preparo"})", kNone,
       kTransferir},
      {"new order", kWaiter, Collection::Pedidos, "9", kNone, order, kNone, kAllowed},
      {"cancel into own direct sale still needs transfer", kWaiter, Collection::Pedidos, "9", order,
       R"({"cmd":5,"status":"cancelado"})", kOwnDirect, kTransferir},
  });
}

// The cash register takes the manager or the installation for opening, closing and deleting, and
// the admin word does not help. The other collections fall into two groups, tried in the loops
// below.
TEST(CheckWrite, CaixasAndCadastro) {
  run({
      {"admin opens cash register", kAdmin, Collection::Caixas, "1", kNone, "{}", kNone, kCaixa},
      {"waiter closes cash register", kWaiter, Collection::Caixas, "1", "{}", "{}", kNone, kCaixa},
      {"manager opens", kGerente, Collection::Caixas, "1", kNone, "{}", kNone, kAllowed},
      {"installation deletes", kInstall, Collection::Caixas, "1", "{}", kNone, kNone, kAllowed},
  });
  // Set-up data: the admin word is needed for writing and deleting, and all five collections share
  // one refusal text.
  for (Collection col : {Collection::Grupos, Collection::Setores, Collection::Categorias,
                         Collection::Campainhas, Collection::Impressoras}) {
    run({
        {"waiter writes", kWaiter, col, "1", kNone, "{}", kNone, kCadastro},
        {"waiter deletes", kWaiter, col, "1", "{}", kNone, kNone, kCadastro},
        {"admin writes", kAdmin, col, "1", kNone, "{}", kNone, kAllowed},
        {"manager deletes", kGerente, col, "1", "{}", kNone, kNone, kAllowed},
    });
  }
  // Data that comes from daily work, open to an employee without any permission word, deletion
  // included.
  for (Collection col : {Collection::Chamados, Collection::Estoque, Collection::Impressao,
                         Collection::Impressoes}) {
    run({
        {"anyone writes", kWaiter, col, "1", "{}", R"({"a":1})", kNone, kAllowed},
        {"anyone deletes", kWaiter, col, "1", "{}", kNone, kNone, kAllowed},
    });
  }
}

TEST(CheckWrite, Config) {
  // Settings of the device itself. The ids are matched exactly except for those starting with
  // "seq-", where the beginning decides, so the bare "seq-" is covered as well.
  for (std::string id : {"tls", "rede", "nuvem", "setup", "layout", "estacao", "receptor",
                         "impressora", "identidade", "historico", "seq-", "seq-pedidos"}) {
    // Even the installation and the manager are refused, for writing and for deleting: 12 ids, 4
    // identities and 2 kinds of write make 96 checks.
    for (const auto& who : {kInstall, kGerente, kAdmin, kWaiter}) {
      EXPECT_EQ(check_write(who, Collection::Config, id, std::nullopt, "{}", std::nullopt), kAparelho)
          << id;
      EXPECT_EQ(check_write(who, Collection::Config, id, "{}", std::nullopt, std::nullopt), kAparelho)
          << id;
    }
  }
  // Deleting "init" is refused before permissions are looked at, so the waiter gets kInit there
  // and not kConfig. Writing it is an ordinary settings write for an administrator. The last rows
  // mark the border of the protected ids: "seqx" lacks the dash, and "Seq-a" and "TLS" differ in
  // case, so they are ordinary settings.
  run({
      {"admin writes init", kAdmin, Collection::Config, "init", kNone, "{}", kNone, kAllowed},
      {"installation writes init", kInstall, Collection::Config, "init", kNone, "{}", kNone,
       kAllowed},
      {"waiter writes init", kWaiter, Collection::Config, "init", kNone, "{}", kNone, kConfig},
      {"admin deletes init", kAdmin, Collection::Config, "init", "{}", kNone, kNone, kInit},
      {"installation deletes init", kInstall, Collection::Config, "init", "{}", kNone, kNone, kInit},
      {"waiter deletes init", kWaiter, Collection::Config, "init", "{}", kNone, kNone, kInit},
      {"admin writes perfil", kAdmin, Collection::Config, "perfil", kNone, "{}", kNone, kAllowed},
      {"waiter writes perfil", kWaiter, Collection::Config, "perfil", kNone, "{}", kNone, kConfig},
      {"manager deletes delivery", kGerente, Collection::Config, "delivery", "{}", kNone, kNone,
       kAllowed},
      {"seq without dash is ordinary", kAdmin, Collection::Config, "seqx", kNone, "{}", kNone,
       kAllowed},
      {"prefix is case-sensitive", kAdmin, Collection::Config, "Seq-a", kNone, "{}", kNone,
       kAllowed},
      {"TLS upper case is ordinary", kAdmin, Collection::Config, "TLS", kNone, "{}", kNone, kAllowed},
  });
}

// Words have to match exactly: "pay " with a blank and "PAY" are not "pay". Nothing is trimmed or
// folded, so a misspelt word in a user's record gives no right. Administrators get no such general
// pass; only the manager and the installation do.
TEST(HasPerm, PrivilegedPassesEveryWord) {
  EXPECT_TRUE(has_perm(kInstall, "approve"));
  EXPECT_TRUE(has_perm(kGerente, "admin"));
  EXPECT_TRUE(has_perm(kPayer, "pay"));
  EXPECT_FALSE(has_perm(kPayer, "admin"));
  EXPECT_FALSE(has_perm(user("x", {"pay "}), "pay"));
  EXPECT_FALSE(has_perm(user("x", {"PAY"}), "pay"));
  EXPECT_TRUE(kInstall.is_installation());
  EXPECT_FALSE(kWaiter.is_installation());
}

// For an employee without the admin word, the result is the stored product with the stock he sent.
// No result means that there is nothing to replace and the write stands as sent.
TEST(StockOnlyWrite, KeepsOnlyTheStock) {
  const std::string old = R"({"id":"1","name":"A","stock":5,"price":10})";
  EXPECT_EQ(stock_only_write(kAdmin, R"({"name":"B"})", old), std::nullopt);
  EXPECT_EQ(stock_only_write(kGerente, R"({"name":"B"})", old), std::nullopt);
  // Without a stored product there is nothing to merge into. The creation itself is refused to
  // this employee by check_write.
  EXPECT_EQ(stock_only_write(kWaiter, R"({"name":"B","stock":7})", std::nullopt), std::nullopt);
  // The new name and the price of 1 are dropped. The stored stock of 5 is taken out from between
  // name and price, and the sent 7 is put at the end, so the order of the fields changes.
  EXPECT_EQ(stock_only_write(kWaiter, R"({"id":"1","name":"B","stock":7,"price":1})", old),
            R"({"id":"1","name":"A","price":10,"stock":7})");
  // The stock is copied as text, with its inner blank and whatever its type, and is added when the
  // stored product had none.
  EXPECT_EQ(stock_only_write(kWaiter, R"({"name":"B","stock":{"q": 2}})", R"({"name":"A"})"),
            R"({"name":"A","stock":{"q": 2}})");
  // With no stock sent, the stored text comes back unchanged, so the employee's other changes have
  // no effect.
  EXPECT_EQ(stock_only_write(kWaiter, R"({"name":"B"})", old), old);
}

// ---- the tab of an order, against a real store ----

class ComandaOfPedido : public ::testing::Test {
 protected:
  // Runs once for the suite, since the table only reads. The folder has to exist before the
  // database is opened in it, and the database has to be open before it is locked.
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X in this string in place, so the string holds the real folder name
    // only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "validate-rules-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(open_database(dir_), std::nullopt);
    auto db = lock_db();
    ASSERT_TRUE(db.put_record(Collection::Comandas, "12", R"({"num":12})").ok());
    // A negative tab number, so that truncating -3.7 toward zero can be told from rounding down,
    // which would look for -4.
    ASSERT_TRUE(db.put_record(Collection::Comandas, "-3", R"({"num":-3})").ok());
    // A tab whose text is not valid UTF-8. Its row expects no tab and no error, so one unreadable
    // record does not stop the order from being judged.
    ASSERT_TRUE(db.put_record(Collection::Comandas, "14", "{\"num\":\"\xff\"}").ok());
    // An order with the same id as tab 12. A lookup in the wrong collection would return this text
    // and not the tab's.
    ASSERT_TRUE(db.put_record(Collection::Pedidos, "12", R"({"pedido":true})").ok());
  }
  static void TearDownTestSuite() {
    // The error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string dir_;
};
// Static, as the suite's set-up and teardown run without a fixture object.
std::string ComandaOfPedido::dir_;

TEST_F(ComandaOfPedido, Table) {
  // Three outcomes are kept apart: a tab was found, there is none, or the lookup failed. No tab is
  // an ordinary answer that check_write can take; an error is not.
  struct Row {
    std::string name;
    Collection col;
    std::optional<std::string> record;
    std::optional<std::string> tab;  // expected tab text
    std::optional<DbError> error;
  };
  // The number is cut to a whole one before the lookup, so 12, 12.9 and 1.2e1 all find tab 12.
  // Text, null and true are not converted. Fifteen digits still make a valid id and merely find
  // nothing, while sixteen are refused as an invalid id. A value like 1e300 saturates when
  // converted and ends in that same refusal, in both directions.
  const std::vector<Row> rows = {
      {"numeric cmd", Collection::Pedidos, R"({"cmd":12})", R"({"num":12})", std::nullopt},
      {"fraction truncates", Collection::Pedidos, R"({"cmd":12.9})", R"({"num":12})", std::nullopt},
      {"exponent", Collection::Pedidos, R"({"cmd":1.2e1})", R"({"num":12})", std::nullopt},
      {"negative truncates toward zero", Collection::Pedidos, R"({"cmd":-3.7})", R"({"num":-3})",
       std::nullopt},
      {"absent tab", Collection::Pedidos, R"({"cmd":13})", std::nullopt, std::nullopt},
      {"cmd as a string", Collection::Pedidos, R"({"cmd":"12"})", std::nullopt, std::nullopt},
      {"cmd null", Collection::Pedidos, R"({"cmd":null})", std::nullopt, std::nullopt},
      {"cmd true", Collection::Pedidos, R"({"cmd":true})", std::nullopt, std::nullopt},
      {"no cmd", Collection::Pedidos, R"({"x":12})", std::nullopt, std::nullopt},
      {"no record", Collection::Pedidos, std::nullopt, std::nullopt, std::nullopt},
      {"not an order", Collection::Comandas, R"({"cmd":12})", std::nullopt, std::nullopt},
      {"tab not UTF-8", Collection::Pedidos, R"({"cmd":14})", std::nullopt, std::nullopt},
      {"15 digits", Collection::Pedidos, R"({"cmd":123456789012345})", std::nullopt, std::nullopt},
      {"16 digits", Collection::Pedidos, R"({"cmd":1234567890123456})", std::nullopt,
       DbError::InvalidId},
      {"huge saturates", Collection::Pedidos, R"({"cmd":1e300})", std::nullopt, DbError::InvalidId},
      {"huge negative saturates", Collection::Pedidos, R"({"cmd":-1e300})", std::nullopt,
       DbError::InvalidId},
  };
  auto db = lock_db();
  for (const auto& r : rows) {
    auto result = comanda_of_pedido(
        db, r.col, r.record ? std::optional<std::string_view>(*r.record) : std::nullopt);
    // The result may be read only after ok() was checked, hence the ASSERT in both branches: going
    // on after a wrong outcome would read a value or an error that is not there.
    if (r.error) {
      ASSERT_FALSE(result.ok()) << r.name;
      EXPECT_EQ(result.error(), *r.error) << r.name;
    } else {
      ASSERT_TRUE(result.ok()) << r.name;
      EXPECT_EQ(*result, r.tab) << r.name;
    }
  }
}

}  // namespace
}  // namespace local_server
