// Two devices racing over one table, through the page: the write of one
// lands between the other's read and its write (held on the way with a
// route). An order for a tab closed meanwhile, a close that misses an order
// sent a moment before, two waiters opening one table, a discount approved
// while its request changes: the store ends with every live order inside its
// bill, one open tab per table and no discount approved unseen. Prints the
// taps each task takes. Real server and Debian's chromium in this process's
// private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, guardedPage, loginUi, noProblems, removeFolder, startInstalled, until } from './harness.mjs';

let b, server, dir, admin;
const taps = {};  // task: taps made for it
const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const ANA = { name: 'Ana', id: 'ana', pin: '2222' };  // the cashier: closes bills
const BRUNO = { name: 'Bruno', id: 'bruno', pin: '3333' };
const CARLA = { name: 'Carla', id: 'carla', pin: '4444' };

before(async () => {
  ({ dir, server, b, admin } = await startInstalled(MANAGER));
  await admin.put('usuarios', ANA.id, { id: ANA.id, name: ANA.name, roles: ['Caixa'], perms: ['pay'], active: true, pin: ANA.pin });
  for (const u of [BRUNO, CARLA]) await admin.put('usuarios', u.id, { id: u.id, name: u.name, roles: ['Garçom'], active: true, pin: u.pin });
  await admin.put('produtos', 'p1', { name: 'Cerveja', price: 1200, cat: 'Bebidas' });
  await admin.put('produtos', 'p2', { name: 'Negroni', price: 3200, cat: 'Drinks' });
});
after(async () => {
  for (const [task, n] of Object.entries(taps)) console.log(`taps: ${task}: ${n}`);
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

const stored = async (col) => admin.list(col);
// A tab with one order, as another device wrote them (numbers clear of
// the ones the page takes from the sequence).
async function tabWithOrder(num, ident, items) {
  await admin.put('comandas', String(num), { id: String(num), num, ident, open: true, waiter: 'bruno', at: Date.now() });
  await admin.put('pedidos', String(num * 100), { id: String(num * 100), num: num * 100, cmd: num, items, status: 'preparo', t: Date.now(), by: 'bruno' });
}
// The live (not cancelled) orders of a tab, by id.
const liveOrders = (pedidos, num) => Object.keys(pedidos).filter((id) => pedidos[id].cmd === num && pedidos[id].status !== 'cancelado').sort();

// Holds the page's first PUT to `pattern` until `release` is called.
async function holdPut(page, pattern) {
  let release, arrived;
  const released = new Promise((ok) => { release = ok; });
  const seen = new Promise((ok) => { arrived = ok; });
  let held = false;
  await page.route(pattern, async (route) => {
    if (route.request().method() !== 'PUT' || held) return route.fallback();
    held = true;
    arrived();
    await released;
    await route.fallback();
  });
  return { seen, release: () => release() };
}

// The taps a person makes for one task.
async function tap(task, loc) {
  taps[task] = (taps[task] || 0) + 1;
  await loc.click();
}
// A tab's action, from its detail.
async function openTab(page, num, button) {
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  await page.getByRole('article', { name: 'Comanda ' + num }).getByRole('button', { name: /^Detalhes/ }).click();
  await page.getByRole('button', { name: button }).click();
}
async function payAll(page) {
  await page.getByLabel('Forma de pagamento da parte 1').selectOption({ label: 'Dinheiro' });
  await page.getByRole('region', { name: 'Parte 1' }).getByRole('button', { name: 'Adicionar pagamento' }).click();
}
// Each person on a device of their own, logged in: a phone, or a desktop.
async function devices(...people) {
  const pages = [];
  for (const [who, phone] of people) {
    const page = await guardedPage(b, phone ? { width: 390, height: 844 } : undefined);
    await loginUi(page, who.name, who.pin);
    pages.push(page);
  }
  return pages;
}
async function done(...pages) {
  for (const page of pages) noProblems(page);
  for (const page of pages) await page.context().close();
}
const notice = (page, text) => until(async () => (await page.locator('#aviso').textContent()) === text, 8000, 'the notice ' + text);

test('an order sent to a tab closed meanwhile is refused, and one tap sends it to the table\'s new tab', async () => {
  await tabWithOrder(9, 'Mesa 9', [{ p: 'p1', q: 1, v: 1200 }]);
  const [bruno, ana] = await devices([BRUNO, true], [ANA, false]);

  // Bruno has the order screen of Mesa 9 open with a Cerveja in the cart.
  await openTab(bruno, 9, 'Novo pedido');
  await bruno.getByRole('tab', { name: 'Bebidas' }).click();
  await bruno.getByRole('button', { name: /^Cerveja/ }).click();
  // He sends; on its way the order waits while Ana closes Mesa 9.
  const hold = await holdPut(bruno, '**/api/db/pedidos/*');
  await tap('ordering for a closed tab', bruno.getByRole('button', { name: 'Enviar', exact: true }));
  await hold.seen;
  await openTab(ana, 9, 'Fechar conta');
  await ana.getByText('total R$ 13,20').waitFor();
  await payAll(ana);
  await ana.getByRole('button', { name: 'Fechar conta' }).click();
  await ana.getByRole('button', { name: 'Confirmar fechamento' }).click();
  await ana.getByRole('heading', { name: 'Comandas' }).waitFor();
  hold.release();

  // The order is refused; the cart stays and one tap opens the next tab.
  const offer = bruno.getByRole('alert').filter({ hasText: 'A comanda 9 · Mesa 9 foi fechada: o pedido não foi enviado.' });
  await offer.waitFor();
  await bruno.getByRole('button', { name: '1 item · R$ 12,00' }).waitFor();
  await tap('ordering for a closed tab', offer.getByRole('button', { name: 'Abrir nova comanda e enviar' }));
  await bruno.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();

  const comandas = await stored('comandas'), pedidos = await stored('pedidos');
  const closed = comandas['9'];
  assert.equal(closed.open, false);
  assert.deepEqual(closed.paid.pedidos, ['900'], 'the bill names the order it counted');
  assert.equal(closed.paid.total, 1320);
  assert.deepEqual(liveOrders(pedidos, 9), ['900'], 'no order outside the bill of Mesa 9');
  const mesa9 = Object.entries(comandas).filter(([, c]) => c.ident === 'Mesa 9' && c.open !== false);
  assert.equal(mesa9.length, 1, 'one open tab for Mesa 9');
  const [newId, newTab] = mesa9[0];
  assert.notEqual(newId, '9');
  const sent = Object.values(pedidos).filter((o) => o.cmd === newTab.num);
  assert.deepEqual(sent.map((o) => o.items), [[{ p: 'p1', q: 1, v: 1200 }]], 'the Cerveja went to the new tab');
  await done(bruno, ana);
});

test('a close that misses an order sent a moment before is refused, and the page asks again with the new total', async () => {
  await tabWithOrder(40, 'Mesa 10', [{ p: 'p1', q: 2, v: 1200 }]);
  const [bruno, ana] = await devices([BRUNO, true], [ANA, false]);

  // Ana has the bill read (R$ 26,40 with service) and paid; Bruno's order
  // lands between her confirmation's read of the tab and its write.
  await openTab(ana, 40, 'Fechar conta');
  await ana.getByText('total R$ 26,40').waitFor();
  await payAll(ana);
  const task = 'closing with a late order';
  await tap(task, ana.getByRole('button', { name: 'Fechar conta' }));
  await ana.getByText('Fechar a comanda 40 com total R$ 26,40?').waitFor();
  const hold = await holdPut(ana, '**/api/db/comandas/*');
  await tap(task, ana.getByRole('button', { name: 'Confirmar fechamento' }));
  await hold.seen;
  await openTab(bruno, 40, 'Novo pedido');
  await bruno.getByRole('tab', { name: 'Drinks' }).click();
  await bruno.getByRole('button', { name: /^Negroni/ }).click();
  await bruno.getByRole('button', { name: 'Enviar', exact: true }).click();
  await bruno.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  hold.release();

  // Refused: the new total (R$ 32,00 more, plus service) and what is missing.
  await notice(ana, 'A conta mudou: o total agora é R$ 61,60. falta pagar R$ 35,20');
  assert.equal((await stored('comandas'))['40'].open, true, 'the tab stays open');
  await tap(task, ana.getByRole('region', { name: 'Parte 1' }).getByRole('button', { name: 'Adicionar pagamento' }));
  await tap(task, ana.getByRole('button', { name: 'Fechar conta' }));
  await ana.getByText('Fechar a comanda 40 com total R$ 61,60?').waitFor();
  await tap(task, ana.getByRole('button', { name: 'Confirmar fechamento' }));
  await ana.getByRole('heading', { name: 'Comandas' }).waitFor();

  const tab = (await stored('comandas'))['40'], pedidos = await stored('pedidos');
  assert.equal(tab.open, false);
  assert.equal(tab.paid.total, 6160);
  assert.deepEqual(tab.pay, [{ m: 'dinheiro', v: 2640 }, { m: 'dinheiro', v: 3520 }]);
  assert.deepEqual([...tab.paid.pedidos].sort(), liveOrders(pedidos, 40), 'the bill names every live order of the tab');
  assert.equal(liveOrders(pedidos, 40).length, 2);
  await done(bruno, ana);
});

test('two waiters opening one table at once get one tab: the second lands in the first one\'s', async () => {
  const [bruno, carla] = await devices([BRUNO, true], [CARLA, true]);
  for (const p of [bruno, carla]) {
    await p.getByRole('button', { name: 'Comandas', exact: true }).click();
    await p.getByLabel('Identificação da comanda').fill('Mesa 11');
  }
  // Bruno taps first, but his write is held until Carla's has landed.
  const hold = await holdPut(bruno, '**/api/db/comandas/*');
  await tap('opening an already-open table', bruno.getByRole('button', { name: 'Nova comanda' }));
  await hold.seen;
  await carla.getByLabel('Identificação da comanda').fill('mesa 11 ');
  await carla.getByRole('button', { name: 'Nova comanda' }).click();
  const carlas = await until(async () => Object.entries(await stored('comandas')).find(([, c]) => c.ident === 'mesa 11'), 5000, 'Carla\'s tab');
  hold.release();

  // Bruno's page opens Carla's tab for his order.
  const num = carlas[1].num;
  await bruno.getByRole('heading', { name: 'Comanda ' + num + ' · mesa 11' }).waitFor();
  await notice(bruno, 'Mesa 11 já tinha a comanda ' + num + ', aberta há pouco em outro aparelho: os pedidos vão para ela.');
  await bruno.getByRole('tab', { name: 'Bebidas' }).click();
  await bruno.getByRole('button', { name: /^Cerveja/ }).click();
  await bruno.getByRole('button', { name: 'Enviar', exact: true }).click();
  await bruno.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();

  const comandas = await stored('comandas'), pedidos = await stored('pedidos');
  const open = Object.values(comandas).filter((c) => c.open !== false && c.ident.trim().toLowerCase() === 'mesa 11');
  assert.equal(open.length, 1, 'one open tab for Mesa 11');
  assert.deepEqual(Object.values(pedidos).filter((o) => o.cmd === num).map((o) => o.by), ['bruno'], 'Bruno\'s order in it');
  await done(bruno, carla);
});

test('a discount approved while the request changes is refused; the manager sees the new amount and approves that', async () => {
  await tabWithOrder(61, 'Mesa 12', [{ p: 'p2', q: 2, v: 3200 }]);
  const [ana, chefe] = await devices([ANA, true], [MANAGER, false]);

  // Ana asks for R$ 10,00 from the bill; the manager's banner shows it.
  await openTab(ana, 61, 'Fechar conta');
  await ana.getByLabel('Desconto (R$)').fill('10,00');
  await ana.getByRole('button', { name: 'Pedir aprovação' }).click();
  await ana.getByText('Aguardando o gerente').waitFor();
  const banner = chefe.getByRole('status', { name: 'Descontos a aprovar' });
  const task = 'approving a discount that changed';
  // The manager approves what he saw; on its way the approval waits while
  // Ana asks for R$ 50,00 instead.
  const hold = await holdPut(chefe, '**/api/db/comandas/*');
  await tap(task, banner.getByRole('button', { name: 'Aprovar desconto de R$ 10,00 na comanda 61' }));
  await hold.seen;
  await ana.getByLabel('Desconto (R$)').fill('50,00');
  await ana.getByRole('button', { name: 'Pedir aprovação' }).click();
  await until(async () => (await stored('comandas'))['61'].disc?.v === 5000, 5000, 'the new request stored');
  hold.release();

  // Refused: the manager is told the new amount and the banner asks again.
  await notice(chefe, 'O pedido de desconto da comanda 61 mudou: agora é R$ 50,00. Confira e aprove de novo.');
  assert.deepEqual((await stored('comandas'))['61'].disc, { v: 5000, by: 'ana', ok: null }, 'the request, not approved');
  await tap(task, banner.getByRole('button', { name: 'Aprovar desconto de R$ 50,00 na comanda 61' }));
  await until(async () => (await stored('comandas'))['61'].disc?.ok === 'gerente', 5000, 'the approval stored');
  assert.deepEqual((await stored('comandas'))['61'].disc, { v: 5000, by: 'ana', ok: 'gerente' });
  // Ana's bill takes the approved discount: R$ 64,00 + 10% - R$ 50,00.
  await ana.getByText('Desconto aprovado').waitFor({ timeout: 8000 });
  await ana.getByText('total R$ 20,40').waitFor();
  await done(ana, chefe);
});
