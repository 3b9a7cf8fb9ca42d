// The floor's screens through the page: a tab's detail, moving an order and
// reopening a tab; the kitchen's cancellation ticket on a printer listening
// on loopback; delivery calls taken into a tab; customers, today's
// reservations and stock. Real server and Debian's chromium in this
// process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import {
  Api, BASE, Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems, removeFolder, shots,
  sleep, sql, until,
} from './harness.mjs';

let b, server, dir, admin, printer;
const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Bruno Garçom', id: 'garcom', pin: '2222' };
const MOVER = { name: 'Tiago Maître', id: 'tiago', pin: '3333', perms: ['transfer'] };
const DESK = { name: 'Rita Recepção', id: 'rita', pin: '4444', perms: ['clients'] };

// A receipt printer on loopback: every connection's bytes, as latin1 text.
function loopbackPrinter() {
  const p = { tickets: [] };
  p.server = createServer((s) => {
    const parts = [];
    s.on('data', (d) => parts.push(d));
    s.on('end', () => p.tickets.push(Buffer.concat(parts).toString('latin1')));
  });
  return new Promise((ok) => p.server.listen(0, '127.0.0.1', () => { p.port = p.server.address().port; ok(p); }));
}

// Local times of today (the page's "today" is the browser's, on this machine).
const today = (hh, mm) => { const d = new Date(); d.setHours(hh, mm, 0, 0); return d.getTime(); };
const reservas = () => [
  ['r1', { nome: 'Família Lima', tel: '11 99999-0001', lugar: 'Varanda', pessoas: 6, at: today(21, 30) }],
  ['r2', { nome: 'Ana Prado', pessoas: 2, at: today(19, 0), obs: 'aniversário' }],
  ['r3', { nome: 'Caio Reis', pessoas: 4, at: today(20, 15) }],
  ['r4', { nome: 'Amanhã Silva', pessoas: 2, at: today(20, 0) + 86400000 }],
  ['r5', { nome: 'Ontem Souza', pessoas: 2, at: today(20, 0) - 86400000 }],
];

before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
  printer = await loopbackPrinter();
  admin = await installThroughApi(MANAGER);
  for (const u of [WAITER, MOVER, DESK]) {
    await admin.put('usuarios', u.id, { id: u.id, name: u.name, roles: [], perms: u.perms || [], active: true, pin: u.pin });
  }
  await admin.put('setores', 'cozinha', { label: 'Cozinha' });
  await admin.put('setores', 'bar', { label: 'Bar' });
  await admin.put('produtos', 'p1', { name: 'X-Burger', price: 2590, cat: 'Lanches', sector: 'cozinha' });
  await admin.put('produtos', 'p2', { name: 'Suco de laranja', price: 900, cat: 'Bebidas', sector: 'bar' });
  await admin.put('impressoras', 'i1', { nome: 'Cozinha', conexao: 'rede', endereco: '127.0.0.1:' + printer.port, setores: ['cozinha'] });
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  if (printer) printer.server.close();
  removeFolder(dir);
});

const go = async (page, ...names) => { for (const name of names) await page.getByRole('button', { name, exact: true }).click(); };
const alert = (page, text) => page.getByRole('alert').filter({ hasText: text }).waitFor();
const order = (n, cmd, status, extra = {}) => ({ id: String(n), num: n, cmd, items: [{ p: 'p1', q: 1, v: 2590 }], status,
  t: Date.now(), by: 'gerente', hist: [{ s: status, t: Date.now(), by: 'gerente' }], ...extra });
const stored = async (col, id) => (await admin.list(col))[id];

test('a tab shows its time, waiter and total; its orders move to another tab only with the right', async () => {
  await admin.put('comandas', '10', { id: '10', num: 10, ident: 'Mesa 1', open: true, waiter: 'garcom', at: Date.now() - 35 * 60000 });
  await admin.put('comandas', '11', { id: '11', num: 11, ident: 'Mesa 2', open: true, waiter: 'tiago', at: Date.now() });
  await admin.put('pedidos', '100', order(100, 10, 'preparo', { items: [{ p: 'p1', q: 2, v: 2590, obs: 'sem cebola' }] }));
  await admin.put('pedidos', '101', order(101, 10, 'cancelado'));

  const w = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(w, WAITER.name, WAITER.pin);
  await go(w, 'Comandas');
  const card = w.getByRole('article', { name: 'Comanda 10' });
  for (const text of ['Mesa 1', '35 min', 'Bruno Garçom']) await card.getByText(text, { exact: true }).waitFor();
  await card.getByText('R$ 51,80', { exact: true }).waitFor();
  await card.getByRole('button', { name: 'Detalhes' }).click();
  await w.getByRole('heading', { name: 'Comanda 10 · Mesa 1' }).waitFor();
  const o100 = w.getByRole('article', { name: 'Pedido 100' });
  assert.deepEqual(await o100.locator('ul').first().locator('li').allTextContents(), ['2× X-Burger · R$ 51,80 — sem cebola']);
  assert.match(await o100.locator('ul').nth(1).textContent(), /^Em preparo \d\d:\d\d · Gerente$/);
  await w.getByRole('article', { name: 'Pedido 101' }).getByText('Cancelado', { exact: true }).waitFor();
  await shots(w, 'salao-comanda');
  // Without "transfer" no move is offered (the server would refuse it).
  assert.equal(await o100.getByRole('button', { name: 'Transferir' }).count(), 0);
  assert.equal(await o100.getByLabel('Comanda de destino do pedido 100').isVisible(), false);
  noProblems(w);
  await w.context().close();

  const m = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(m, MOVER.name, MOVER.pin);
  await go(m, 'Comandas');
  await m.getByRole('article', { name: 'Comanda 10' }).getByRole('button', { name: 'Detalhes' }).click();
  const moved = m.getByRole('article', { name: 'Pedido 100' });
  await moved.getByLabel('Comanda de destino do pedido 100').selectOption({ label: 'Comanda 11 · Mesa 2' });
  // A second tap while the first is in flight moves it once.
  await moved.getByRole('button', { name: 'Transferir' }).dblclick();
  await moved.waitFor({ state: 'detached' });
  const o = await stored('pedidos', '100');
  assert.equal(o.cmd, 11);
  assert.equal(o.status, 'preparo');
  assert.deepEqual(o.hist.map((x) => [x.s, x.by, x.de]), [['preparo', 'gerente', undefined], ['preparo', 'tiago', 10]]);
  await go(m, 'Voltar');
  await m.getByRole('article', { name: 'Comanda 11' }).getByText('R$ 51,80', { exact: true }).waitFor();
  await m.getByRole('article', { name: 'Comanda 10' }).getByText('R$ 0,00', { exact: true }).waitFor();
  await m.getByRole('article', { name: 'Comanda 11' }).getByRole('button', { name: 'Detalhes' }).click();
  await m.getByRole('article', { name: 'Pedido 100' }).getByText(/veio da comanda 10$/).waitFor();
  noProblems(m);
  await m.context().close();
});

test('a manager reopens a tab closed by mistake; a waiter is not offered it', async () => {
  const paid = { at: Date.now() - 60000, by: 'gerente', total: 900 };
  await admin.put('comandas', '12', { id: '12', num: 12, ident: 'Mesa 3', open: false, at: Date.now() - 3600000, paid, pay: [{ f: 'dinheiro', v: 900 }] });
  await admin.put('comandas', '13', { id: '13', num: 13, ident: 'Mesa 2', open: false, at: Date.now() - 3600000, paid });
  const w = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(w, WAITER.name, WAITER.pin);
  await go(w, 'Comandas');
  await w.getByRole('article', { name: 'Comanda 10' }).waitFor();
  assert.equal(await w.getByRole('heading', { name: 'Fechadas há pouco' }).count(), 0);
  noProblems(w);
  await w.context().close();

  const page = await guardedPage(b, { width: 1366, height: 768 });
  await loginUi(page, MANAGER.name, MANAGER.pin);
  await go(page, 'Comandas');
  const closed = page.getByRole('article', { name: 'Comanda fechada 12' });
  await closed.getByText(/^Fechada às \d\d:\d\d · R\$ 0,00$/).waitFor();
  await shots(page, 'salao-comandas');
  // Mesa 2 has opened tab 11 since: its old tab stays closed.
  await page.getByRole('article', { name: 'Comanda fechada 13' }).getByRole('button', { name: 'Reabrir' }).click();
  await alert(page, 'Mesa 2 já tem a comanda 11 aberta');
  assert.equal((await stored('comandas', '13')).open, false);
  await closed.getByRole('button', { name: 'Reabrir' }).click();
  await page.getByRole('article', { name: 'Comanda 12', exact: true }).waitFor();
  await closed.waitFor({ state: 'detached' });
  const c = await stored('comandas', '12');
  assert.equal(c.open, true);
  assert.equal(c.paid, undefined);
  assert.equal(c.pay, undefined);
  assert.equal(c.ident, 'Mesa 3');
  noProblems(page);
  await page.context().close();
});

test('a cancelled order prints a cancellation ticket on its sector\'s printer, under its own id', async () => {
  await admin.put('comandas', '20', { id: '20', num: 20, ident: 'Mesa 20', open: true, at: Date.now() });
  await admin.put('pedidos', '200', order(200, 20, 'preparo', { items: [{ p: 'p1', q: 1, v: 2590, obs: 'ao ponto' }, { p: 'p2', q: 1, v: 900 }] }));
  // The order's own ticket for the bar waits (no printer there): the cancellation's id must not take its place.
  await admin.put('impressao', '200.0', { lines: [{ t: 'PEDIDO 200' }], pedido: 200, setor: 'bar', t: Date.now() });
  const page = await guardedPage(b, { width: 1366, height: 768 });
  await loginUi(page, MANAGER.name, MANAGER.pin);
  const card = page.getByRole('article', { name: 'Pedido 200', exact: true });
  await card.getByRole('button', { name: 'Cancelar pedido' }).click();
  await card.getByLabel(/^Motivo do cancelamento/).fill('pedido errado');
  await card.getByRole('button', { name: 'Confirmar cancelamento' }).dblclick();
  await card.getByText('cancelado', { exact: true }).waitFor();
  await until(() => printer.tickets.some((t) => t.includes('CANCELADO')), 15000, 'cancellation ticket printed');
  await sleep(1500);
  const tickets = printer.tickets.filter((t) => t.includes('CANCELADO'));
  assert.equal(tickets.length, 1, 'one ticket for a double tap');
  for (const text of ['PEDIDO 200', 'Comanda 20', '1x X-Burger', 'ao ponto']) assert.ok(tickets[0].includes(text), text);
  assert.ok(!tickets[0].includes('Suco'), 'only the kitchen\'s items');
  const history = Object.values(await admin.list('impressoes')).filter((h) => h.pedido === 200);
  assert.deepEqual(history.map((h) => [h.trabalho, h.setor, h.ok]), [['x200.0', 'cozinha', true]]);
  assert.equal((await stored('impressao', '200.0')).setor, 'bar', 'the order\'s own job is untouched');
  noProblems(page);
  await page.context().close();
});

test('a delivery call vibrates, shows its items and becomes a tab with an order of them', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await page.context().addInitScript(() => {
    window.vibrou = [];
    Object.defineProperty(navigator, 'vibrate', { value: (p) => { window.vibrou.push(p); return true; } });
  });
  await loginUi(page, WAITER.name, WAITER.pin);
  const before = printer.tickets.length;
  await admin.put('chamados', 'w7', { id: 'w7', nome: 'Maria Souza', tel: '11 98888-7777', endereco: 'Rua das Flores, 12',
    pagamento: 'Pix', obs: 'sem talheres', at: Date.now(), items: [{ p: 'p1', q: 2, obs: 'bem passado' }, { p: 'p2', q: 1, v: 800 }] });
  const banner = page.getByRole('status', { name: 'Chamados' });
  await banner.getByText('Maria Souza chamou agora').waitFor({ timeout: 8000 });
  assert.ok((await page.evaluate(() => window.vibrou.length)) >= 1, 'the phone vibrated');
  // From the banner a delivery is opened, never dropped.
  await banner.getByRole('button', { name: 'Ver Maria Souza' }).click();
  const call = page.getByRole('article', { name: 'Chamado Maria Souza' });
  assert.deepEqual(await call.locator('li').allTextContents(), ['2× X-Burger · R$ 51,80 — bem passado', '1× Suco de laranja · R$ 8,00']);
  for (const text of ['Rua das Flores, 12', 'Pagamento: Pix', 'Total R$ 59,80']) await call.getByText(text, { exact: true }).waitFor();
  await shots(page, 'salao-delivery');
  await call.getByRole('button', { name: 'Aceitar em comanda' }).dblclick();
  await page.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  await until(async () => !(await admin.list('chamados')).w7, 5000, 'call taken');
  const tabs = Object.values(await admin.list('comandas')).filter((c) => c.ident === 'Maria Souza');
  assert.equal(tabs.length, 1);
  assert.equal(tabs[0].open, true);
  assert.equal(tabs[0].waiter, 'garcom');
  assert.deepEqual(tabs[0].entrega, { nome: 'Maria Souza', tel: '11 98888-7777', endereco: 'Rua das Flores, 12', pagamento: 'Pix' });
  const orders = Object.values(await admin.list('pedidos')).filter((o) => o.cmd === tabs[0].num);
  assert.deepEqual(orders.map((o) => [o.items, o.obs]),
    [[[{ p: 'p1', q: 2, v: 2590, obs: 'bem passado' }, { p: 'p2', q: 1, v: 800 }], 'sem talheres']]);
  await until(() => printer.tickets.length > before, 15000, 'kitchen ticket');
  assert.match(printer.tickets.at(-1), new RegExp('PEDIDO ' + orders[0].num));
  // An online call from a table with an open tab adds its order to that tab.
  await admin.put('chamados', 'w8', { id: 'w8', label: 'Mesa 2', at: Date.now(), items: [{ p: 'p2', q: 2 }] });
  await page.getByRole('status', { name: 'Chamados' }).getByRole('button', { name: 'Ver Mesa 2' }).click();
  await page.getByRole('article', { name: 'Chamado Mesa 2' }).getByRole('button', { name: 'Aceitar em comanda' }).click();
  await page.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  await until(async () => !(await admin.list('chamados')).w8, 5000, 'call taken');
  assert.equal(Object.values(await admin.list('comandas')).filter((c) => c.ident === 'Mesa 2' && c.open).length, 1);
  const added = Object.values(await admin.list('pedidos')).filter((o) => o.items[0].p === 'p2' && o.items[0].q === 2 && !o.items[1]);
  assert.deepEqual(added.map((o) => [o.cmd, o.items[0].v]), [[11, 900]]);
  noProblems(page);
  await page.context().close();
});

test('a call sounds and vibrates, also after a reload; a page brought back without a tap asks for one ("Ativar som")', async () => {
  // What the phone does, reported to the test on the console (an evaluate
  // would count as a tap on the page). `session` restores a signed-in tab
  // the way a phone brings back a tab it had discarded: no tap kept.
  const heard = [];
  const phone = async (session) => {
    const page = await guardedPage(b, { width: 390, height: 844 });
    page.on('console', (m) => { if (m.text().startsWith('tulko: ')) heard.push(m.text().slice(7)); });
    await page.addInitScript((saved) => {
      if (saved) sessionStorage.setItem('tulko-sessao', saved);
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...a) { console.log('tulko: som ' + this.context.state); return start.apply(this, a); };
      Object.defineProperty(navigator, 'vibrate', { value: () => { console.log('tulko: vibra'); return true; } });
    }, session);
    return page;
  };
  const ask = (page) => page.getByRole('status', { name: 'Chamados' }).getByRole('button', { name: 'Ativar som', exact: true });
  const call = async (page, id) => {
    await admin.put('chamados', id, { id, label: 'Mesa ' + id, at: Date.now() });
    await page.getByRole('status', { name: 'Chamados' }).getByText('Mesa ' + id + ' chamou agora').waitFor({ timeout: 8000 });
  };
  const heardOnce = async () => {
    await until(() => heard.length >= 2, 3000, 'a sound and a vibration');
    assert.deepEqual(heard.splice(0).sort(), ['som running', 'vibra']);
  };
  const calls = ['31', '32', '33', '34'];
  try {
    // Signed in by taps on the pad: nothing is asked.
    const page = await phone();
    await loginUi(page, WAITER.name, WAITER.pin);
    await call(page, '31');
    await heardOnce();
    assert.equal(await ask(page).count(), 0);
    // A reload: the browser either keeps the tap (it sounds) or asks for a new one (silent until then).
    await page.reload();
    await call(page, '32');
    await until(async () => heard.length >= 2 || await ask(page).count(), 3000, 'a sound or the question');
    if (await ask(page).count()) assert.deepEqual(heard, [], 'nothing before a tap'); else await heardOnce();
    const saved = await page.evaluate(() => sessionStorage.getItem('tulko-sessao'));
    noProblems(page);
    await page.context().close();

    // Brought back without a tap: silent until tapped (watched from the network
    // only: a locator's query in the page would count as a tap), then both again.
    heard.length = 0;
    const back = await phone(saved);
    const polled = (what) => back.waitForResponse(async (r) => r.url().includes('/api/atualizacoes') && (await r.text()).includes(what));
    await back.goto(BASE + '/');
    await polled('"eventos"');
    const seen = polled('"Mesa 33"');
    await admin.put('chamados', '33', { id: '33', label: 'Mesa 33', at: Date.now() });
    await seen;
    await sleep(500);
    assert.deepEqual(heard, [], 'nothing before a tap');
    await shots(back, 'salao-ativar-som');
    // A finger rests on the glass a moment: the sound may start, and the
    // banner drop its question, before the finger lifts.
    await ask(back).click({ delay: 400 });
    await until(() => heard.includes('som running'), 3000, 'the sound heard once on the tap');
    await ask(back).waitFor({ state: 'detached' });
    heard.length = 0;
    for (const id of calls.slice(0, 3)) await admin.call('DELETE', '/api/db/chamados/' + id);  // the banner shows three
    await call(back, '34');
    await heardOnce();
    noProblems(back);
    await back.context().close();
  } finally {
    for (const id of calls) await admin.call('DELETE', '/api/db/chamados/' + id);
  }
});

test('customers: added, found by name or phone, edited; only with the permission', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, DESK.name, DESK.pin);
  await go(page, 'Mais', 'Clientes');
  const add = async (fields) => {
    await go(page, 'Novo cliente');
    for (const [label, v] of Object.entries(fields)) await page.getByLabel(label, { exact: true }).fill(v);
    await go(page, 'Salvar');
    await page.getByRole('article', { name: 'Cliente ' + fields.Nome }).waitFor();
  };
  await go(page, 'Novo cliente');
  await go(page, 'Salvar');
  await alert(page, 'informe o nome do cliente');
  await go(page, 'Cancelar');
  await add({ Nome: 'João Araújo', Telefone: '(11) 91234-5678', 'E-mail': 'joao@exemplo.com.br', 'Nascimento (dd/mm/aaaa)': '31/05/1990' });
  await add({ Nome: 'Márcia Lopes', Telefone: '21 3333-4444', Endereço: 'Av. Atlântica, 100' });
  await shots(page, 'salao-clientes');
  const shown = () => page.getByRole('article').getByRole('heading').allTextContents();
  const search = page.getByLabel('Buscar cliente');
  for (const [typed, names] of [['joao', ['João Araújo']], ['MARCIA', ['Márcia Lopes']], ['912345', ['João Araújo']],
    ['3333 4444', ['Márcia Lopes']], ['exemplo.com', ['João Araújo']], ['ninguém', []], ['', ['João Araújo', 'Márcia Lopes']]]) {
    await search.fill(typed);
    assert.deepEqual(await shown(), names, typed);
  }
  await page.getByRole('article', { name: 'Cliente Márcia Lopes' }).getByRole('button', { name: 'Editar' }).click();
  await page.getByLabel('Placa', { exact: true }).fill('ABC1D23');
  await go(page, 'Salvar');
  await page.getByText('Av. Atlântica, 100 · ABC1D23').waitFor();
  const all = Object.entries(await admin.list('clientes'));
  assert.deepEqual(all.map(([id, k]) => [id, k.id, k.name, k.phone, k.birth, k.plate]).sort(), [
    ['c1', 'c1', 'João Araújo', '(11) 91234-5678', '31/05/1990', undefined],
    ['c2', 'c2', 'Márcia Lopes', '21 3333-4444', undefined, 'ABC1D23']]);
  noProblems(page);
  await page.context().close();

  const w = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(w, WAITER.name, WAITER.pin);
  await go(w, 'Mais');
  await w.getByRole('button', { name: 'Reservas' }).waitFor();
  assert.equal(await w.getByRole('button', { name: 'Clientes' }).count(), 0, 'no customers screen without the permission');
  noProblems(w);
  await w.context().close();
});

test('reservations: today\'s, by time, read only', async () => {
  // Reservations come only from the cloud: they are put in the store while the server is stopped.
  await server.stop();
  for (const [id, r] of reservas()) sql(dir, `INSERT INTO registros (col, id, json) VALUES (15, '${id}', CAST('${JSON.stringify(r)}' AS BLOB))`);
  await server.start();
  await admin.close();
  admin = await (await Api.open()).login(MANAGER.id, MANAGER.pin);
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, WAITER.name, WAITER.pin);
  await go(page, 'Mais', 'Reservas');
  await page.getByRole('heading', { name: 'Reservas de hoje' }).waitFor();
  assert.deepEqual(await page.getByRole('article').getByRole('heading').allTextContents(), ['19:00 · Ana Prado', '20:15 · Caio Reis', '21:30 · Família Lima']);
  await page.getByRole('article', { name: 'Reserva Família Lima' }).getByText('6 pessoas · Varanda · 11 99999-0001').waitFor();
  await page.getByRole('article', { name: 'Reserva Ana Prado' }).getByText('aniversário').waitFor();
  assert.equal(await page.locator('main button').count(), 0, 'nothing to write');
  await shots(page, 'salao-reservas');
  noProblems(page);
  await page.context().close();
});

test('stock: a waiter\'s count changes only the product\'s stock; a full product write by them is not taken', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, WAITER.name, WAITER.pin);
  await go(page, 'Mais', 'Estoque');
  const burger = page.getByRole('article', { name: 'Estoque de X-Burger' });
  const count = burger.getByLabel('Contagem de X-Burger');
  assert.equal(await count.getAttribute('inputmode'), 'numeric');
  for (const bad of ['abc', '-2', '1,5']) {
    await count.fill(bad);
    await burger.getByRole('button', { name: 'Salvar' }).click();
    await alert(page, 'contagem inválida: digite um número inteiro, por exemplo 12');
  }
  const before = await stored('produtos', 'p1');
  await count.fill('12');
  await burger.getByRole('button', { name: 'Salvar' }).dblclick();
  await burger.getByText('Estoque: 12').waitFor();
  await page.getByText(/^\d\d:\d\d · X-Burger: — → 12 · Bruno Garçom$/).waitFor();
  assert.deepEqual(await stored('produtos', 'p1'), { ...before, stock: 12 });
  const moves = Object.values(await admin.list('estoque'));
  assert.deepEqual(moves.map((m) => [m.p, m.de, m.q, m.by]), [['p1', null, 12, 'garcom']], 'one movement for a double tap');
  await shots(page, 'salao-estoque');
  // The same user's whole product record: the server keeps only the stock of an update and refuses a new product.
  const token = await page.evaluate(() => JSON.parse(sessionStorage.getItem('tulko-sessao')).token);
  const put = (id, rec) => page.request.fetch(BASE + '/api/db/produtos/' + id, { method: 'PUT', data: JSON.stringify(rec),
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' } });
  assert.equal((await put('p1', { name: 'Outro', price: 1, stock: 7 })).status(), 204);
  assert.deepEqual(await stored('produtos', 'p1'), { ...before, stock: 7 });
  const refused = await put('p9', { name: 'Novo', price: 100, stock: 1 });
  assert.equal(refused.status(), 403);
  assert.equal(await refused.text(), 'so administradores alteram produtos');
  assert.equal(await stored('produtos', 'p9'), undefined);
  await burger.getByText('Estoque: 7').waitFor({ timeout: 8000 });
  noProblems(page);
  await page.context().close();
});
