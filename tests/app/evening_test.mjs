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
  Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems, removeFolder, shots, until, cancelOrder, openTab,
} from './harness.mjs';

const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Garçom', id: 'garcom', pin: '2222', perms: ['Fechar conta', 'Transferir pedidos'] };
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
// A required choice of side dish for the Picanha, one of them at a price.
const SIDES = { name: 'Acompanhamento', product: 'Picanha', options: [['Arroz'], ['Fritas', 600], ['Salada']] };
const FLOAT = 10000;

let b, server, dir;
// What the steps share: the pages, the API, the printers' listeners, and
// what the store and each printer must hold at the end.
const E = {
  pages: {}, api: null, printers: new Map(),
  tabs: new Map(),        // ident -> tab number
  orders: new Map(),      // order number -> { cmd, items, status, hist }
  closed: new Map(),      // tab number -> the closing's fields as stored
  register: null,         // the cash register's id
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
  const register = /FECHAMENTO DE CAIXA[\s\S]*?Caixa (\d+)/.exec(text);
  if (register) return 'caixa ' + register[1];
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
const reais = (c) => 'R$ ' + (c / 100).toFixed(2).replace('.', ',');
const sectorOf = (name) => PRODUCTS.find((p) => p.name === name).sector;
// What a tab's orders add up to, as the page counts it (cancelled ones aside).
function tabTotal(num) {
  let total = 0;
  for (const [, o] of E.orders) if (o.cmd === num && o.status !== 'cancelado') for (const it of o.items) total += it.q * it.v;
  return total;
}
// The first ticket a printer received that holds every text.
const printed = (printer, ...texts) => until(() => E.printers.get(printer).got.find((t) => texts.every((x) => t.includes(x))),
  15000, printer + ' printing ' + texts.join(', '));
// Amounts of payments, by part, as the closing screen takes them.
async function pay(page, part, method, amount) {
  await page.getByLabel('Forma de pagamento da parte ' + part).selectOption({ label: method });
  await page.getByLabel('Valor pago na parte ' + part).fill(amount);
  await page.getByRole('region', { name: 'Parte ' + part }).getByRole('button', { name: 'Adicionar pagamento' }).click();
}
async function goTo(page, ...path) { for (const name of path) await button(page, name).first().click(); }
async function storedOrders() { return E.api.list('pedidos'); }

// Sends an order from the waiter's phone: the products by name, in order
// (a name twice is a second tap; [name, choice] answers the product's
// required group in its sheet), with an optional note on the first item.
async function sendOrder(ident, names, itemObs) {
  const w = E.pages.waiter, num = E.tabs.get(ident);
  const before = new Set(Object.keys(await storedOrders()));
  await goTo(w, 'Comandas');
  await w.getByRole('article', { name: 'Comanda ' + num, exact: true }).getByRole('button', { name: 'Novo pedido' }).click();
  const items = [];
  for (const entry of names) {
    const [name, choice] = Array.isArray(entry) ? entry : [entry];
    const p = PRODUCTS.find((x) => x.name === name);
    await w.getByRole('tab', { name: p.cat, exact: true }).click();
    await w.getByRole('button', { name: new RegExp(`^${name} · `) }).click();
    if (choice) {
      // The sheet keeps the item out of the cart until the required group is answered.
      const sheet = w.getByRole('dialog', { name: 'Opções de ' + name });
      await button(sheet, 'Adicionar').click();
      await sheet.getByText('escolha ' + SIDES.name, { exact: true }).waitFor();
      await sheet.getByRole('radio', { name: new RegExp('^' + choice + '\\b') }).check();
      await shots(w, 'noite-opcoes');
      await button(sheet, 'Adicionar').click();
      await sheet.waitFor({ state: 'detached' });
      const extra = SIDES.options.find(([n]) => n === choice)[1] || 0;
      items.push({ p, q: 1, v: p.price + extra, op: [choice] });
      continue;
    }
    const line = items.find((it) => it.p === p && !it.op);
    if (line) line.q++; else items.push({ p, q: 1, v: p.price });
  }
  if (itemObs) await w.getByLabel('Obs de ' + names[0], { exact: true }).fill(itemObs);
  const count = items.reduce((s, it) => s + it.q, 0);
  await w.getByRole('button', { name: `${count} ${count === 1 ? 'item' : 'itens'} · ${reais(items.reduce((s, it) => s + it.q * it.v, 0))}` }).waitFor();
  await button(w, 'Enviar').click();
  await w.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  const fresh = await until(async () => {
    const l = Object.entries(await storedOrders()).filter(([id]) => !before.has(id));
    return l.length ? l : null;
  }, 5000, 'the order stored');
  assert.equal(fresh.length, 1, 'one order per send');
  const [, o] = fresh[0];
  E.orders.set(o.num, { cmd: num, items: items.map((it, i) => ({ name: it.p.name, q: it.q, v: it.v, obs: i === 0 ? itemObs : undefined, op: it.op })),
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
      for (const perm of u.perms || []) await m.getByRole('checkbox', { name: perm, exact: true }).check();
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
  ['meanwhile the manager gives the Picanha a required choice of side dish', async () => {
    const m = E.pages.manager;
    await goTo(m, 'Administração', 'Opções', 'Novo grupo de opções');
    await m.getByLabel('Nome do grupo').fill(SIDES.name);
    await m.getByRole('checkbox', { name: 'Obrigatório', exact: true }).check();
    await m.getByLabel('Opções: uma por linha; preço a mais depois de =')
      .fill(SIDES.options.map(([n, v]) => n + (v ? ' = ' + reais(v).slice(3) : '')).join('\n'));
    await button(m, 'Salvar').click();
    await m.getByRole('article', { name: 'Grupo ' + SIDES.name }).getByText('Arroz, Fritas + R$ 6,00, Salada').waitFor();
    await goTo(m, 'Produtos');
    await m.getByRole('row').filter({ has: m.getByRole('cell', { name: SIDES.product, exact: true }) }).getByRole('button', { name: 'Editar' }).click();
    await m.getByRole('checkbox', { name: SIDES.name + ' (obrigatório)', exact: true }).check();
    // The waiter's phone learns of it with its next poll.
    const onPhone = E.pages.waiter.waitForResponse(async (r) => r.url().includes('/api/atualizacoes') &&
      JSON.parse(await r.text()).registros.some((x) => x.col === 'produtos' && x.rec && x.rec.name === SIDES.product && x.rec.g.length));
    await button(m, 'Salvar').click();
    await button(m, 'Novo produto').waitFor();
    await onPhone;
    const [[gid, group]] = Object.entries(await E.api.list('grupos'));
    assert.deepEqual(group, { name: SIDES.name, min: 1, max: 1, options: SIDES.options.map(([name, price]) => price ? { name, price } : { name }) });
    const picanha = Object.values(await E.api.list('produtos')).find((p) => p.name === SIDES.product);
    assert.deepEqual(picanha.g, [gid]);
    E.group = gid;
  }],
  ['the waiter orders the Picanha with a side dish; the kitchen sees and prints it', async () => {
    const num = await sendOrder('Mesa 2', [[SIDES.product, 'Fritas'], 'Agua']);
    const o = (await storedOrders())[String(num)];
    const picanha = Object.entries(await E.api.list('produtos')).find(([, p]) => p.name === SIDES.product)[0];
    assert.deepEqual(o.items[0], { p: picanha, q: 1, v: 7990 + 600, op: [{ g: E.group, n: 'Fritas', v: 600 }] });
    await E.pages.kitchen.getByRole('article', { name: 'Pedido ' + num, exact: true })
      .getByText('1× ' + SIDES.product + ' (Fritas)').waitFor({ timeout: 8000 });
    const ticket = await printed('Cozinha', 'PEDIDO ' + num);
    const [item, choice] = ['1x ' + SIDES.product, '  + Fritas'].map((t) => ticket.indexOf(t));
    assert.ok(item >= 0 && choice > item, 'the choice printed under its item');
    assert.ok(!ticket.includes('Agua'), 'the bar\'s item is not on the kitchen\'s ticket');
  }],
  ['the manager cancels an order of the kitchen', async () => {
    const m = E.pages.manager;
    const [num, o] = [...E.orders].find(([, x]) => x.items.some((it) => PRODUCTS.find((p) => p.name === it.name).sector === 'cozinha'));
    await until(async () => (await storedOrders())[String(num)].status === 'preparo', 20000, 'its ticket printed');
    await goTo(m, 'Pedidos');
    await cancelOrder(m.getByRole('article', { name: 'Pedido ' + num, exact: true }), 'cliente desistiu');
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
  ['the waiter moves an order of one table to another; both totals follow', async () => {
    const w = E.pages.waiter, from = E.tabs.get('Mesa 3'), to = E.tabs.get('Mesa 4');
    const [num, o] = [...E.orders].find(([, x]) => x.cmd === from && x.status !== 'cancelado');
    const before = [tabTotal(from), tabTotal(to)];
    await goTo(w, 'Comandas');
    await w.getByRole('article', { name: 'Comanda ' + from, exact: true }).getByRole('button', { name: 'Detalhes' }).click();
    const card = w.getByRole('article', { name: 'Pedido ' + num, exact: true });
    await card.getByLabel('Comanda de destino do pedido ' + num).selectOption({ label: `Comanda ${to} · Mesa 4` });
    await card.getByRole('button', { name: 'Transferir' }).click();
    await card.waitFor({ state: 'detached' });
    const stored = await until(async () => { const x = (await storedOrders())[String(num)]; return x.cmd === to && x; }, 5000, 'the move stored');
    assert.deepEqual((({ s, by, de }) => ({ s, by, de }))(stored.hist.at(-1)), { s: o.status, by: WAITER.id, de: from });
    o.cmd = to;
    o.hist.push(o.status);
    const moved = before[0] - tabTotal(from);
    assert.ok(moved > 0 && tabTotal(to) === before[1] + moved);
    // The waiter's detail of the table it left, the manager's list and the kitchen's board follow.
    await w.getByText(`Total ${reais(tabTotal(from))}`).waitFor();
    await shots(w, 'noite-transferencia');
    const m = E.pages.manager;
    await goTo(m, 'Comandas');
    for (const t of [from, to]) await m.getByRole('article', { name: 'Comanda ' + t, exact: true }).getByText(reais(tabTotal(t)), { exact: true }).waitFor();
    if (o.items.some((it) => sectorOf(it.name) === 'cozinha')) {
      await E.pages.kitchen.getByRole('article', { name: 'Pedido ' + num, exact: true }).getByText(`Comanda ${to} · Mesa 4`).waitFor();
    }
  }],
  ['the manager opens the cash register with a float', async () => {
    const m = E.pages.manager;
    await goTo(m, 'Administração', 'Caixa');
    await m.getByLabel('Fundo de troco (R$)').fill(reais(FLOAT).slice(3));
    await button(m, 'Abrir caixa').click();
    const heading = m.getByRole('heading', { name: /^Caixa \d+ aberto em/ });
    await heading.waitFor();
    E.register = (await heading.textContent()).split(' ')[1];
    const k = (await E.api.list('caixas'))[E.register];
    assert.deepEqual([k.fundo, k.movs, k.by, k.fechadoEm], [FLOAT, [], MANAGER.id, undefined]);
  }],
  ['the manager prints the bill of a tab and closes it', async () => {
    const m = E.pages.manager, num = E.tabs.get('Mesa 1');
    await goTo(m, 'Comandas');
    const card = m.getByRole('article', { name: 'Comanda ' + num, exact: true });
    const total = tabTotal(num);
    await card.getByText(reais(total), { exact: true }).waitFor();
    await openTab(m, num);
    await m.getByText('Total ' + reais(total)).waitFor();
    await m.getByLabel('Impressora da conta').selectOption({ label: 'Caixa' });
    await m.getByRole('button', { name: 'Imprimir conta' }).click();
    E.expectTicket('Caixa', 'conta ' + num);
    // Closing: no service charge, the whole bill in cash, confirmed.
    await m.getByRole('button', { name: 'Fechar conta' }).click();
    await m.getByRole('heading', { name: new RegExp('^Conta · Comanda ' + num + '\\b') }).waitFor();
    await m.getByLabel('Serviço (%)').fill('0');
    await m.getByLabel('Forma de pagamento da parte 1').selectOption({ label: 'Dinheiro' });
    await m.getByRole('region', { name: 'Parte 1' }).getByRole('button', { name: 'Adicionar pagamento' }).click();
    await m.getByRole('button', { name: 'Fechar conta' }).click();
    await m.getByRole('button', { name: 'Confirmar fechamento' }).click();
    await m.getByRole('heading', { name: 'Comandas' }).waitFor();
    await card.waitFor({ state: 'detached' });
    E.closed.set(num, { serv: { pct: 0, v: 0 }, pay: [{ m: 'dinheiro', v: total }], paid: { by: MANAGER.id, total, cx: E.register } });
  }],
  ['the waiter prints the bill of a table and closes it in two parts, paid by Pix and in cash', async () => {
    const w = E.pages.waiter, num = E.tabs.get('Mesa 2');
    const items = tabTotal(num), serv = Math.round(items / 10), total = items + serv;
    const parts = [total - Math.floor(total / 2), Math.floor(total / 2)];
    await goTo(w, 'Comandas');
    await openTab(w, num);
    await w.getByRole('button', { name: 'Fechar conta' }).click();
    await w.getByRole('heading', { name: new RegExp('^Conta · Comanda ' + num + '\\b') }).waitFor();
    await w.getByText('total ' + reais(total)).waitFor();
    await w.getByLabel('Partes', { exact: true }).fill('2');
    await w.getByRole('heading', { name: 'Parte 2 · ' + reais(parts[1]) }).waitFor();
    // The bill goes to the printer that serves no sector unless another is chosen.
    assert.equal(await w.getByLabel('Impressora da conta').locator('option:checked').textContent(), 'Caixa');
    await button(w, 'Imprimir conta').click();
    E.expectTicket('Caixa', 'conta ' + num);
    // The printed bytes are on code page 850: ç is 0x87, Ç 0x80, · 0xfa.
    const bill = await printed('Caixa', 'Comanda ' + num, 'Parte 2');
    for (const line of ['1x ' + SIDES.product + ' (Fritas)  ' + reais(7990 + 600), 'Subtotal ' + reais(items),
      'Servi\x87o 10% ' + reais(serv), 'TOTAL ' + reais(total), 'Parte 1 ' + reais(parts[0]), 'Parte 2 ' + reais(parts[1])]) {
      assert.ok(bill.includes(line), 'the bill\'s line ' + line);
    }
    await pay(w, 1, 'Pix', '');
    await pay(w, 2, 'Dinheiro', '');
    for (const part of [1, 2]) await w.getByRole('region', { name: 'Parte ' + part }).getByText('Paga', { exact: true }).waitFor();
    assert.equal(await button(w, 'Adicionar pagamento').count(), 0, 'a paid part asks for no more');
    await shots(w, 'noite-conta');
    await button(w, 'Fechar conta').click();
    await w.getByText(`Fechar a comanda ${num} com total ${reais(total)}? Dinheiro ${reais(parts[1])}. Pix ${reais(parts[0])}.`).waitFor();
    await button(w, 'Confirmar fechamento').click();
    await w.getByRole('heading', { name: 'Comandas' }).waitFor();
    await w.getByRole('article', { name: 'Comanda ' + num, exact: true }).waitFor({ state: 'detached' });
    E.closed.set(num, { serv: { pct: 10, v: serv }, parts: parts.map((v) => ({ v })),
      pay: [{ m: 'pix', v: parts[0], parte: 1 }, { m: 'dinheiro', v: parts[1], parte: 2 }], paid: { by: WAITER.id, total, cx: E.register } });
    // The sale is in the register the manager has open; its orders leave the kitchen's board.
    const m = E.pages.manager;
    await goTo(m, 'Administração', 'Caixa');
    await m.getByRole('row', { name: 'Pix ' + reais(parts[0]), exact: true }).waitFor();
    await m.getByText('Total (2 comandas)').waitFor();
    for (const [n, o] of E.orders) if (o.cmd === num) await E.pages.kitchen.getByRole('article', { name: 'Pedido ' + n, exact: true }).waitFor({ state: 'detached' });
  }],
  ['the manager counts the drawer, closes the register and prints its report', async () => {
    const m = E.pages.manager, sales = [...E.closed.values()].flatMap((c) => c.pay);
    const expected = { dinheiro: FLOAT, pix: 0 };
    for (const p of sales) expected[p.m] += p.v;
    await m.getByRole('row', { name: 'Dinheiro ' + reais(expected.dinheiro), exact: true }).waitFor();
    await m.getByLabel('Contado em Dinheiro').fill(reais(expected.dinheiro - 200).slice(3));
    await m.getByLabel('Contado em Pix').fill(reais(expected.pix).slice(3));
    await m.getByLabel('Observação do fechamento').fill('troco a mais');
    await shots(m, 'noite-caixa');
    await button(m, 'Fechar caixa').click();
    const all = expected.dinheiro + expected.pix;
    await m.getByText(`Esperado ${reais(all)}, contado ${reais(all - 200)}: falta R$ 2,00`).waitFor();
    assert.equal(await m.getByLabel('Impressora do fechamento').locator('option:checked').textContent(), 'Caixa');
    await button(m, 'Confirmar fechamento').click();
    await m.getByRole('heading', { name: 'Abrir caixa' }).waitFor();
    E.expectTicket('Caixa', 'caixa ' + E.register);
    const k = (await E.api.list('caixas'))[E.register];
    assert.deepEqual((({ fechadoPor, comandas, esperado, contado, dif, obsFecha }) => ({ fechadoPor, comandas, esperado, contado, dif, obsFecha }))(k), {
      fechadoPor: MANAGER.id, comandas: 2, esperado: expected, contado: { dinheiro: expected.dinheiro - 200, pix: expected.pix },
      dif: -200, obsFecha: 'troco a mais' });
    const report = await printed('Caixa', 'FECHAMENTO DE CAIXA');
    for (const line of ['Caixa ' + E.register, '\xfa ' + MANAGER.name, 'Fundo ' + reais(FLOAT), 'Comandas pagas: 2', 'Dinheiro',
      `esperado ${reais(expected.dinheiro)} contado ${reais(expected.dinheiro - 200)}`, 'diferen\x87a R$ -2,00',
      `esperado ${reais(expected.pix)} contado ${reais(expected.pix)}`, 'DIFEREN\x80A R$ -2,00', 'Obs: troco a mais']) {
      assert.ok(report.includes(line), 'the report\'s line ' + line);
    }
    await m.getByText('Último fechamento: caixa ' + E.register).waitFor();
  }],
];

for (const [name, run] of STEPS) test(name, run);

test('the store holds exactly the evening\'s records and the printers exactly its tickets', async () => {
  const api = E.api;
  // Every ticket printed and acknowledged.
  await until(async () => Object.keys(await api.list('impressao')).length === 0, 30000, 'every print job done');
  const users = await api.list('usuarios');
  assert.deepEqual(Object.keys(users).sort(), [COOK.id, MANAGER.id, WAITER.id].sort());
  assert.deepEqual(users[WAITER.id].perms, ['pay', 'transfer']);
  assert.deepEqual(Object.keys(await api.list('setores')).sort(), ['bar', 'cozinha']);
  assert.deepEqual(Object.values(await api.list('impressoras')).map((p) => [p.nome, p.endereco, p.setores, p.ativa]).sort(),
    PRINTERS.map(([name, sectors]) => [name, '127.0.0.1:' + E.printers.get(name).port, sectors.map((s) => s.toLowerCase()), true]).sort());
  const products = Object.entries(await api.list('produtos'));
  assert.deepEqual(products.map(([, p]) => [p.name, p.price, p.cat, p.sector, p.g]).sort(),
    PRODUCTS.map((p) => [p.name, p.price, p.cat, p.sector, p.name === SIDES.product ? [E.group] : []]).sort(), 'the menu, once');
  assert.deepEqual(Object.keys(await api.list('grupos')), [E.group], 'one option group');
  assert.deepEqual(await api.list('categorias'), { lista: MENU.map(([cat]) => cat) });
  const nameOf = new Map(products.map(([id, p]) => [id, p.name]));

  const tabs = Object.entries(await api.list('comandas'));
  const orders = await api.list('pedidos');
  // A bill names the orders it counted: every live order of its tab.
  const billed = (num) => Object.keys(orders).filter((id) => orders[id].cmd === num && orders[id].status !== 'cancelado').sort();
  assert.deepEqual(tabs.map(([, c]) => c.ident).sort(), [...E.tabs.keys()].sort(), 'one tab per table');
  for (const [id, c] of tabs) {
    assert.equal(id, String(c.num));
    assert.equal(c.waiter, WAITER.id);
    if (E.closed.has(c.num)) {
      const want = E.closed.get(c.num);
      assert.equal(c.open, false);
      assert.ok(c.paid.at > c.at);
      assert.deepEqual({ serv: c.serv, parts: c.parts, pay: c.pay, paid: { ...c.paid, at: undefined, pedidos: [...c.paid.pedidos].sort() } },
        { parts: undefined, ...want, paid: { ...want.paid, at: undefined, pedidos: billed(c.num) } }, c.ident + ': its closing');
    } else assert.equal(c.open, true, c.ident + ' stays open');
  }

  assert.deepEqual(Object.keys(orders).map(Number).sort((x, y) => x - y), [...E.orders.keys()].sort((x, y) => x - y),
    'every order once, none lost');
  for (const [num, want] of E.orders) {
    const o = orders[String(num)];
    assert.equal(o.cmd, want.cmd);
    assert.equal(o.by, WAITER.id);
    assert.deepEqual(o.items.map((it) => [nameOf.get(it.p), it.q, it.v, it.obs, it.op && it.op.map((x) => x.n)]),
      want.items.map((it) => [it.name, it.q, it.v, it.obs, it.op]));
    assert.equal(o.status, want.status, 'order ' + num);
    assert.deepEqual(o.hist.map((x) => x.s), want.hist, 'order ' + num + ': its history');
  }
  assert.deepEqual(await api.list('chamados'), {}, 'the call answered');
  const registers = await api.list('caixas');
  assert.deepEqual(Object.keys(registers), [E.register], 'one cash register');
  assert.ok(registers[E.register].fechadoEm > registers[E.register].abertoEm, 'closed');

  for (const [name, p] of E.printers) {
    assert.deepEqual(p.got.map(ticketKey).sort(), (E.tickets.get(name) || []).sort(), name + ': exactly the expected tickets');
  }
  const withNote = [...E.orders].find(([, o]) => o.items.some((it) => it.obs));
  assert.ok(E.printers.get('Cozinha').got.concat(E.printers.get('Bar').got)
    .some((t) => t.includes('PEDIDO ' + withNote[0]) && t.includes('sem cebola')), 'the item\'s note on its ticket');
  for (const p of Object.values(E.pages)) noProblems(p);
});
