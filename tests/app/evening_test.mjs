// An evening of service played through the page by three people at once:
// a manager on a laptop, a waiter on a phone and the kitchen on a 1366x768
// screen, against the real server, whose network printers are listeners on
// loopback. The evening is a list of steps; each step does its part through
// the pages and states what the store and the printers must hold at the
// end. The last case checks the store record by record and every ticket.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import {
  Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems, removeFolder, until,
} from './harness.mjs';

const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Garçom', id: 'garcom', pin: '2222' };
const COOK = { name: 'Cozinha', id: 'cozinha', pin: '3333' };
const MENU = [
  ['Lanches', 'cozinha', [['X-Burger', '25,90'], ['Misto quente', '14,00'], ['Bauru', '19,50'], ['Hot dog', '12,00']]],
  ['Pratos', 'cozinha', [['Feijoada', '49,90'], ['Moqueca', '62,00'], ['Picanha', '79,90'], ['Frango grelhado', '38,00']]],
  ['Bebidas', 'bar', [['Suco de laranja', '9,00'], ['Refrigerante', '7,00'], ['Agua', '5,00'], ['Cerveja', '12,00']]],
  ['Drinks', 'bar', [['Caipirinha', '18,00'], ['Mojito', '22,00'], ['Gin tonica', '28,00'], ['Batida', '16,00']]],
  ['Sobremesas', 'cozinha', [['Pudim', '12,00'], ['Mousse', '11,00'], ['Sorvete', '10,00'], ['Petit gateau', '24,00']]],
];
const PRODUCTS = MENU.flatMap(([cat, sector, items]) => items.map(([name, price]) =>
  ({ name, cat, sector, price: Number(price.replace(',', '')) })));
const PRINTERS = [['Cozinha', ['Cozinha']], ['Bar', ['Bar']], ['Caixa', []]];
const TABS = 10, ORDERS = 20;

let b, server, dir;
// What the steps share: the pages, the API, the printers' listeners, and
// what the store and each printer must hold at the end.
const E = {
  pages: {}, api: null, printers: new Map(),
  tabs: new Map(),        // ident -> tab number
  orders: new Map(),      // order number -> { cmd, items, status, hist }
  closed: new Map(),      // tab number -> paid total
  pay: new Map(),         // tab number -> its payments
  tickets: new Map(),     // printer name -> ticket keys ("pedido 12", "conta 3")
  expectTicket(printer, key) { if (!this.tickets.has(printer)) this.tickets.set(printer, []); this.tickets.get(printer).push(key); },
};

// A loopback printer: every connection is one job, kept as its text.
function printer(name) {
  const got = [];
  const srv = createServer((s) => {
    const parts = [];
    s.on('data', (d) => parts.push(d));
    s.on('end', () => { got.push(Buffer.concat(parts).toString('latin1')); s.end(); });
    s.on('error', () => {});
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok({ name, srv, got, port: srv.address().port })));
}
const ticketKey = (text) => {
  const order = /PEDIDO (\d+)/.exec(text);
  if (order) return 'pedido ' + order[1];
  const bill = /CONTA[\s\S]*?Comanda (\d+)/.exec(text);
  return bill ? 'conta ' + bill[1] : 'outro: ' + text.replace(/[^\x20-\x7e]/g, '.').slice(0, 60);
};

before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
  E.api = await installThroughApi(MANAGER);
  for (const [name] of PRINTERS) E.printers.set(name, await printer(name));
  E.pages.manager = await guardedPage(b, { width: 1366, height: 768 });
  E.pages.waiter = await guardedPage(b, { width: 390, height: 844 });
  E.pages.kitchen = await guardedPage(b, { width: 1366, height: 768 });
});
after(async () => {
  for (const p of Object.values(E.pages)) await p.context().close().catch(() => {});
  if (E.api) await E.api.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  for (const p of E.printers.values()) p.srv.close();
  removeFolder(dir);
});

const button = (page, name) => page.getByRole('button', { name, exact: true });
async function goTo(page, ...path) { for (const name of path) await button(page, name).first().click(); }
async function storedOrders() { return E.api.list('pedidos'); }

// Sends an order from the waiter's phone: the products by name, in order
// (a name twice is a second tap), with an optional note on the first item.
async function sendOrder(ident, names, itemObs) {
  const w = E.pages.waiter, num = E.tabs.get(ident);
  const before = new Set(Object.keys(await storedOrders()));
  await goTo(w, 'Comandas');
  await w.getByRole('article', { name: 'Comanda ' + num, exact: true }).getByRole('button', { name: 'Novo pedido' }).click();
  const items = [];
  for (const name of names) {
    const p = PRODUCTS.find((x) => x.name === name);
    await w.getByRole('tab', { name: p.cat, exact: true }).click();
    await w.getByRole('button', { name: new RegExp(`^${name} · `) }).click();
    const line = items.find((it) => it.p === p);
    if (line) line.q++; else items.push({ p, q: 1 });
  }
  if (itemObs) await w.getByLabel('Obs de ' + names[0], { exact: true }).fill(itemObs);
  const count = items.reduce((s, it) => s + it.q, 0);
  await w.getByRole('button', { name: new RegExp(`^${count} ite(m|ns) · `) }).waitFor();
  await button(w, 'Enviar').click();
  await w.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  const fresh = await until(async () => {
    const l = Object.entries(await storedOrders()).filter(([id]) => !before.has(id));
    return l.length ? l : null;
  }, 5000, 'the order stored');
  assert.equal(fresh.length, 1, 'one order per send');
  const [, o] = fresh[0];
  E.orders.set(o.num, { cmd: num, items: items.map((it, i) => ({ name: it.p.name, q: it.q, v: it.p.price, obs: i === 0 ? itemObs : undefined })),
    status: 'preparo', hist: ['imprimindo', 'impresso'] });
  for (const sector of new Set(items.map((it) => it.p.sector))) E.expectTicket(sector === 'bar' ? 'Bar' : 'Cozinha', 'pedido ' + o.num);
  return o.num;
}

// The evening, in order. Steps for what the page does next (options,
// transfers, split bills, the cash register's day) go into this list.
const STEPS = [
  ['the manager signs in and registers the staff', async () => {
    const m = E.pages.manager;
    await loginUi(m, MANAGER.name, MANAGER.pin);
    for (const u of [WAITER, COOK]) {
      await goTo(m, 'Administração', 'Usuários', 'Novo usuário');
      await m.getByLabel('Nome', { exact: true }).fill(u.name);
      await m.getByLabel('PIN', { exact: true }).fill(u.pin);
      await button(m, 'Salvar').click();
      await m.getByRole('article', { name: 'Usuário ' + u.name }).waitFor();
    }
  }],
  ['the manager sets up the sectors and the printers', async () => {
    const m = E.pages.manager;
    for (const [id, label] of [['cozinha', 'Cozinha'], ['bar', 'Bar']]) {
      await goTo(m, 'Setores', 'Novo setor');
      await m.getByLabel('Identificação', { exact: true }).fill(id);
      await m.getByLabel('Nome do setor').fill(label);
      await button(m, 'Salvar').click();
      await m.getByText(`${label} (${id})`).waitFor();
    }
    for (const [name, sectors] of PRINTERS) {
      await goTo(m, 'Impressoras', 'Nova impressora');
      await m.getByLabel('Nome', { exact: true }).fill(name);
      await m.getByLabel('Endereço', { exact: true }).fill('127.0.0.1:' + E.printers.get(name).port);
      for (const s of sectors) await m.getByRole('checkbox', { name: s, exact: true }).check();
      await button(m, 'Salvar').click();
      await m.getByRole('article', { name: 'Impressora ' + name }).waitFor();
    }
  }],
  ['the manager enters 20 products in 5 categories', async () => {
    const m = E.pages.manager;
    await goTo(m, 'Produtos');
    for (const p of PRODUCTS) {
      await button(m, 'Novo produto').click();
      await m.getByLabel('Nome', { exact: true }).fill(p.name);
      await m.getByLabel('Preço (R$)').fill((p.price / 100).toFixed(2).replace('.', ','));
      await m.getByLabel('Categoria').fill(p.cat);
      await m.getByLabel('Setor').selectOption({ label: p.sector === 'bar' ? 'Bar' : 'Cozinha' });
      await button(m, 'Salvar').click();
      await m.getByRole('cell', { name: p.name, exact: true }).waitFor();
    }
  }],
  ['the waiter and the kitchen sign in', async () => {
    await loginUi(E.pages.waiter, WAITER.name, WAITER.pin);
    const k = E.pages.kitchen;
    await loginUi(k, COOK.name, COOK.pin);
    await k.getByRole('group', { name: 'Setor' }).getByRole('button', { name: 'Cozinha' }).click();
  }],
  ['the waiter opens 10 tabs', async () => {
    const w = E.pages.waiter;
    await goTo(w, 'Comandas');
    for (let t = 1; t <= TABS; t++) {
      await w.getByLabel('Identificação da comanda').fill('Mesa ' + t);
      await button(w, 'Nova comanda').click();
      await w.getByRole('article', { name: /^Comanda \d+$/ }).filter({ hasText: 'Mesa ' + t }).waitFor();
    }
    for (const c of Object.values(await E.api.list('comandas'))) E.tabs.set(c.ident, c.num);
    assert.equal(E.tabs.size, TABS);
  }],
  ['the waiter sends 20 orders', async () => {
    for (let k = 0; k < ORDERS; k++) {
      const a = PRODUCTS[(k * 3) % 20].name, c = PRODUCTS[(k * 7 + 5) % 20].name;
      await sendOrder('Mesa ' + ((k % TABS) + 1), k % 3 ? [a, c] : [a, a, c], k === 4 ? 'sem cebola' : undefined);
    }
  }],
  ['the manager cancels an order of the kitchen', async () => {
    const m = E.pages.manager;
    const [num, o] = [...E.orders].find(([, x]) => x.items.some((it) => PRODUCTS.find((p) => p.name === it.name).sector === 'cozinha'));
    await until(async () => (await storedOrders())[String(num)].status === 'preparo', 20000, 'its ticket printed');
    await goTo(m, 'Pedidos');
    await m.getByRole('article', { name: 'Pedido ' + num, exact: true }).getByRole('button', { name: 'Cancelar' }).click();
    await until(async () => (await storedOrders())[String(num)].status === 'cancelado', 5000, 'cancel stored');
    o.status = 'cancelado';
    o.hist.push('cancelado');
    // The cancel prints a cancellation ticket of the order on each of its sectors' printers.
    const sectors = new Set(o.items.map((it) => PRODUCTS.find((p) => p.name === it.name).sector));
    for (const sector of sectors) E.expectTicket(sector === 'bar' ? 'Bar' : 'Cozinha', 'pedido ' + num);
    const card = E.pages.kitchen.getByRole('article', { name: 'Pedido ' + num, exact: true });
    await card.getByText('cancelado', { exact: true }).waitFor({ timeout: 8000 });
  }],
  ['a table calls and the waiter answers from the banner', async () => {
    await E.api.put('chamados', 'b1', { id: 'b1', label: 'Mesa 3', at: Date.now() });
    const w = E.pages.waiter;
    await w.getByRole('status', { name: 'Chamados' }).getByRole('button', { name: 'Atender Mesa 3' }).click({ timeout: 8000 });
    await w.getByRole('status', { name: 'Chamados' }).getByText('Mesa 3').waitFor({ state: 'detached' });
  }],
  ['the kitchen marks its orders ready', async () => {
    const k = E.pages.kitchen;
    await until(async () => Object.values(await storedOrders()).every((o) => o.status !== 'imprimindo'), 20000, 'every ticket printed');
    for (const [num, o] of E.orders) {
      if (o.status === 'cancelado' || !o.items.some((it) => PRODUCTS.find((p) => p.name === it.name).sector === 'cozinha')) continue;
      await k.getByRole('article', { name: 'Pedido ' + num, exact: true }).getByRole('button', { name: 'Marcar pronto' }).click();
      await k.getByRole('region', { name: 'Pronto' }).getByRole('article', { name: 'Pedido ' + num, exact: true }).waitFor();
      o.status = 'pronto';
      o.hist.push('pronto');
    }
  }],
  ['the manager prints the bill of a tab and closes it', async () => {
    const m = E.pages.manager, num = E.tabs.get('Mesa 1');
    await goTo(m, 'Comandas');
    const card = m.getByRole('article', { name: 'Comanda ' + num, exact: true });
    await card.getByLabel('Impressora da conta ' + num).selectOption({ label: 'Caixa' });
    await card.getByRole('button', { name: 'Imprimir conta' }).click();
    E.expectTicket('Caixa', 'conta ' + num);
    let total = 0;
    for (const [, o] of E.orders) if (o.cmd === num && o.status !== 'cancelado') for (const it of o.items) total += it.q * it.v;
    await card.getByText('Total ' + 'R$ ' + (total / 100).toFixed(2).replace('.', ',')).waitFor();
    // Closing: no service charge, the whole bill in cash, confirmed.
    await card.getByRole('button', { name: 'Fechar conta' }).click();
    await m.getByRole('heading', { name: new RegExp('^Conta · Comanda ' + num + '\\b') }).waitFor();
    await m.getByLabel('Serviço (%)').fill('0');
    await m.getByLabel('Forma de pagamento da parte 1').selectOption({ label: 'Dinheiro' });
    await m.getByRole('region', { name: 'Parte 1' }).getByRole('button', { name: 'Adicionar pagamento' }).click();
    await m.getByRole('button', { name: 'Fechar conta' }).click();
    await m.getByRole('button', { name: 'Confirmar fechamento' }).click();
    await m.getByRole('heading', { name: 'Comandas' }).waitFor();
    await card.waitFor({ state: 'detached' });
    E.closed.set(num, total);
    E.pay.set(num, [{ m: 'dinheiro', v: total }]);
  }],
];

for (const [name, run] of STEPS) test(name, run);

test('the store holds exactly the evening\'s records and the printers exactly its tickets', async () => {
  const api = E.api;
  // Every ticket printed and acknowledged.
  await until(async () => Object.keys(await api.list('impressao')).length === 0, 30000, 'every print job done');
  const users = await api.list('usuarios');
  assert.deepEqual(Object.keys(users).sort(), [COOK.id, MANAGER.id, WAITER.id].sort());
  assert.deepEqual(Object.keys(await api.list('setores')).sort(), ['bar', 'cozinha']);
  assert.deepEqual(Object.values(await api.list('impressoras')).map((p) => [p.nome, p.endereco, p.setores, p.ativa]).sort(),
    PRINTERS.map(([name, sectors]) => [name, '127.0.0.1:' + E.printers.get(name).port, sectors.map((s) => s.toLowerCase()), true]).sort());
  const products = Object.entries(await api.list('produtos'));
  assert.deepEqual(products.map(([, p]) => [p.name, p.price, p.cat, p.sector]).sort(),
    PRODUCTS.map((p) => [p.name, p.price, p.cat, p.sector]).sort(), 'the menu, once');
  assert.deepEqual(await api.list('categorias'), { lista: MENU.map(([cat]) => cat) });
  const nameOf = new Map(products.map(([id, p]) => [id, p.name]));

  const tabs = Object.entries(await api.list('comandas'));
  assert.deepEqual(tabs.map(([, c]) => c.ident).sort(), [...E.tabs.keys()].sort(), 'one tab per table');
  for (const [id, c] of tabs) {
    assert.equal(id, String(c.num));
    assert.equal(c.waiter, WAITER.id);
    if (E.closed.has(c.num)) {
      assert.equal(c.open, false);
      assert.equal(c.paid.total, E.closed.get(c.num), 'the total paid');
      assert.equal(c.paid.by, MANAGER.id);
      assert.deepEqual(c.pay, E.pay.get(c.num), 'the payments');
    } else assert.equal(c.open, true, c.ident + ' stays open');
  }

  const orders = await api.list('pedidos');
  assert.deepEqual(Object.keys(orders).map(Number).sort((x, y) => x - y), [...E.orders.keys()].sort((x, y) => x - y),
    'every order once, none lost');
  for (const [num, want] of E.orders) {
    const o = orders[String(num)];
    assert.equal(o.cmd, want.cmd);
    assert.equal(o.by, WAITER.id);
    assert.deepEqual(o.items.map((it) => [nameOf.get(it.p), it.q, it.v, it.obs]), want.items.map((it) => [it.name, it.q, it.v, it.obs]));
    assert.equal(o.status, want.status, 'order ' + num);
    assert.deepEqual(o.hist.map((x) => x.s), want.hist, 'order ' + num + ': its history');
  }
  assert.deepEqual(await api.list('chamados'), {}, 'the call answered');

  for (const [name, p] of E.printers) {
    assert.deepEqual(p.got.map(ticketKey).sort(), (E.tickets.get(name) || []).sort(), name + ': exactly the expected tickets');
  }
  const withNote = [...E.orders].find(([, o]) => o.items.some((it) => it.obs));
  assert.ok(E.printers.get('Cozinha').got.concat(E.printers.get('Bar').got)
    .some((t) => t.includes('PEDIDO ' + withNote[0]) && t.includes('sem cebola')), 'the item\'s note on its ticket');
  for (const p of Object.values(E.pages)) noProblems(p);
});
