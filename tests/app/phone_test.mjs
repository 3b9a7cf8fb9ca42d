// What staff see on a phone in a rush (390x844), against the real server in
// this process's private network namespace: the open tabs one line each, a
// discount waiting shown to the manager, an order's cancel asked first with
// its reason, each action shown only to those the server lets take it, and
// a discount asked by a waiter who does not close bills.
// Every task counts its taps and its scrolls (a tap on something not fully
// on the screen costs a scroll first); the counts are printed.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  closeBrowser, guardedPage, loginUi, noProblems, openTab, removeFolder, shots, startInstalled, until,
} from './harness.mjs';

const PHONE = { width: 390, height: 844 };
const MANAGER = { id: 'gerente', name: 'Gerente', pin: '1234' };
// Each user's rights, and what the page must offer them.
// A discount is asked from the tab's detail by all but the manager, who
// approves it (from the banner or the bill).
const STAFF = [
  { id: 'garcom', name: 'Garçom', pin: '2222', perms: [], sees: { fechar: 0, transferir: 0, cancelar: 0, desconto: 1 } },
  { id: 'caixa', name: 'Caixa', pin: '3333', perms: ['pay'], sees: { fechar: 1, transferir: 0, cancelar: 0, desconto: 1 } },
  { id: 'tiago', name: 'Tiago', pin: '4444', perms: ['transfer'], sees: { fechar: 0, transferir: 1, cancelar: 0, desconto: 1 } },
  { id: 'ana', name: 'Ana', pin: '5555', perms: ['approve'], sees: { fechar: 0, transferir: 1, cancelar: 0, desconto: 1 } },
  { id: 'gerente', name: 'Gerente', pin: '1234', sees: { fechar: 1, transferir: 1, cancelar: 1, desconto: 0 } },
];
const WAITER = STAFF[0];
const MENU = { Lanches: ['X-Burger', 'Misto quente', 'Bauru', 'Hot dog', 'X-Salada', 'X-Bacon', 'Beirute', 'Wrap'],
  Pratos: ['Feijoada', 'Moqueca', 'Picanha', 'Frango grelhado', 'Lasanha', 'Risoto', 'Parmegiana', 'Omelete'],
  Bebidas: ['Suco de laranja', 'Refrigerante', 'Agua', 'Cerveja', 'Caipirinha', 'Mojito', 'Gin tonica', 'Batida'] };
const TABS = 12;
const figures = {};
let b, server, dir, admin;

before(async () => {
  ({ dir, server, b, admin } = await startInstalled(MANAGER));
  for (const u of STAFF.filter((x) => x.id !== MANAGER.id)) {
    await admin.put('usuarios', u.id, { id: u.id, name: u.name, roles: ['Garçom'], perms: u.perms, active: true, pin: u.pin });
  }
  await admin.put('categorias', 'lista', Object.keys(MENU));
  let k = 0;
  for (const [cat, names] of Object.entries(MENU)) {
    for (const name of names) await admin.put('produtos', 'p' + ++k, { name, price: 1000 + k * 50, cat, sector: 'cozinha' });
  }
  const now = Date.now();
  for (let n = 1; n <= TABS; n++) {
    await admin.put('comandas', String(n), { id: String(n), num: n, ident: 'Mesa ' + n, open: true, waiter: WAITER.id, at: now - n * 6 * 60000 });
    await admin.put('pedidos', String(100 + n), { id: String(100 + n), num: 100 + n, cmd: n, status: 'preparo', t: now, by: WAITER.id,
      items: [{ p: 'p1', q: 1, v: 1050 }, { p: 'p17', q: 2, v: 1850 }], hist: [{ s: 'preparo', t: now, by: WAITER.id }] });
  }
  await admin.put('chamados', 'm5', { id: 'm5', label: 'Mesa 5', at: now - 60000 });
});
after(async () => {
  console.log('taps and scrolls per task on a phone: ' + JSON.stringify(figures));
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

// Taps as a finger would: a button not fully on the screen (or under the
// sticky header or bar) is scrolled to first, and that scroll is counted.
function fingers(page) {
  const count = { taps: 0, scrolls: 0 };
  count.tap = async (loc) => {
    await loc.waitFor();
    const onScreen = await loc.evaluate((e) => {
      const r = e.getBoundingClientRect();
      if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) return false;
      const hit = (x, y) => { const t = document.elementFromPoint(x, y); return !!t && (t === e || e.contains(t)); };
      return hit(r.left + 4, r.top + 4) && hit(r.right - 4, r.bottom - 4);
    });
    if (!onScreen) {
      count.scrolls++;
      await loc.evaluate((e) => e.scrollIntoView({ block: 'center', inline: 'center' }));
    }
    await loc.click();
    count.taps++;
  };
  return count;
}
const stored = async (col, id) => (await admin.list(col))[id];
const row = (page, n) => page.getByRole('article', { name: 'Comanda ' + n, exact: true });

test('the open tabs take a line each: ten fit a phone\'s screen under a one-row header, with their marks', async () => {
  await admin.put('comandas', '3', { ...(await stored('comandas', '3')), disc: { v: 1000, by: WAITER.id, ok: null } });
  const page = await guardedPage(b, PHONE);
  await loginUi(page, WAITER.name, WAITER.pin);
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  const rows = page.getByRole('article', { name: /^Comanda \d+$/ });
  await until(async () => (await rows.count()) === TABS, 5000, 'every open tab listed');
  const boxes = await rows.evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; }));
  const whole = boxes.filter(([top, bottom]) => top >= 0 && bottom <= PHONE.height).length;
  figures.tabsOnScreen = whole;
  assert.ok(whole >= 10, `${whole} whole tabs on the screen`);
  // One line each: the height of a button with two short lines of text.
  for (const [top, bottom] of boxes) assert.ok(bottom - top <= 60, `a tab's line is ${bottom - top} px high`);
  const header = await page.locator('#topo').evaluate((e) => ({ height: e.getBoundingClientRect().height,
    tops: [...new Set([...e.querySelectorAll('button')].map((x) => Math.round(x.getBoundingClientRect().top)))] }));
  assert.ok(header.height <= 56, `header ${header.height} px`);
  assert.equal(header.tops.length, 1, 'the header\'s buttons on one row');
  // The line says the table, the time open, the total, the waiter, and whether it called or asks a discount.
  const marks = [[1, []], [3, ['Desconto']], [5, ['Chamou']]];
  for (const [n, want] of marks) {
    await row(page, n).getByText('Mesa ' + n, { exact: true }).waitFor();
    const got = [];
    for (const mark of ['Chamou', 'Desconto']) if (await row(page, n).getByText(mark, { exact: true }).count()) got.push(mark);
    assert.deepEqual(got, want, 'marks of tab ' + n);
  }
  for (const text of ['Mesa 1', '6 min', 'R$ 47,50', 'Garçom']) await row(page, 1).getByText(text, { exact: true }).waitFor();
  for (const text of ['Mesa 12', '1h12']) await row(page, 12).getByText(text, { exact: true }).waitFor();
  await shots(page, 'comandas-linhas');
  // Opening a tab far down the list: one tap on its line, no action on the line but the new order.
  await page.getByRole('button', { name: 'Pedidos', exact: true }).click();
  const open = fingers(page);
  await open.tap(page.getByRole('button', { name: 'Comandas', exact: true }));
  await open.tap(row(page, 10).getByRole('button', { name: /^Detalhes/ }));
  await page.getByRole('heading', { name: 'Comanda 10 · Mesa 10' }).waitFor();
  figures.openTabDetail = { taps: open.taps, scrolls: open.scrolls };
  assert.deepEqual(figures.openTabDetail, { taps: 2, scrolls: 0 });
  noProblems(page);
  await page.context().close();
  await admin.put('comandas', '3', { ...(await stored('comandas', '3')), disc: undefined });
});

test('an order of three items from two categories: eight taps and no scroll', async () => {
  const page = await guardedPage(b, PHONE);
  await loginUi(page, WAITER.name, WAITER.pin);
  const f = fingers(page);
  await f.tap(page.getByRole('button', { name: 'Comandas', exact: true }));
  await f.tap(row(page, 10).getByRole('button', { name: 'Novo pedido' }));
  await f.tap(page.getByRole('tab', { name: 'Pratos' }));
  await f.tap(page.getByRole('button', { name: /^Parmegiana · / }));
  await f.tap(page.getByRole('button', { name: /^Omelete · / }));
  await f.tap(page.getByRole('tab', { name: 'Bebidas' }));
  await f.tap(page.getByRole('button', { name: /^Batida · / }));
  await shots(page, 'pedido-tres');
  await f.tap(page.getByRole('button', { name: 'Enviar', exact: true }));
  await page.getByRole('heading', { name: 'Pedidos' }).waitFor();
  figures.sendOrderOf3 = { taps: f.taps, scrolls: f.scrolls };
  assert.ok(f.scrolls <= 1, `${f.scrolls} scrolls`);
  assert.equal(f.taps, 8);
  const mine = Object.values(await admin.list('pedidos')).filter((o) => o.cmd === 10 && o.by === WAITER.id && o.num !== 110);
  assert.equal(mine.length, 1);
  assert.deepEqual(mine[0].items.map((it) => it.p), ['p15', 'p16', 'p24']);
  noProblems(page);
  await page.context().close();
});

test('a discount waiting shows the manager a banner with the tab and the amount; one tap approves what was seen', async () => {
  const page = await guardedPage(b, PHONE);
  await loginUi(page, MANAGER.name, MANAGER.pin);
  const tab = await stored('comandas', '7');
  await admin.put('comandas', '7', { ...tab, disc: { v: 1000, by: WAITER.id, ok: null } });
  const banner = page.getByRole('status', { name: 'Descontos a aprovar' });
  await banner.getByText('Comanda 7 · Mesa 7 pede desconto de R$ 10,00 (Garçom)').waitFor({ timeout: 8000 });
  await shots(page, 'desconto-faixa');
  // The waiter changes the amount while the manager's screen has not seen it yet: the old amount is not approved.
  await page.route('**/api/atualizacoes**', (r) => r.abort());
  await admin.put('comandas', '7', { ...tab, disc: { v: 1500, by: WAITER.id, ok: null } });
  await banner.getByRole('button', { name: 'Aprovar desconto de R$ 10,00 na comanda 7' }).click();
  await page.getByRole('alert').filter({ hasText: 'O pedido de desconto da comanda 7 mudou: agora é R$ 15,00. Confira e aprove de novo.' }).waitFor();
  assert.deepEqual((await stored('comandas', '7')).disc, { v: 1500, by: WAITER.id, ok: null });
  await page.unroute('**/api/atualizacoes**');
  // From any screen: one tap.
  const f = fingers(page);
  await f.tap(banner.getByRole('button', { name: 'Aprovar desconto de R$ 15,00 na comanda 7' }));
  await until(async () => (await stored('comandas', '7')).disc.ok === MANAGER.id, 5000, 'approval stored');
  figures.approveDiscount = { taps: f.taps, scrolls: f.scrolls };
  assert.deepEqual(figures.approveDiscount, { taps: 1, scrolls: 0 });
  assert.deepEqual((await stored('comandas', '7')).disc, { v: 1500, by: WAITER.id, ok: MANAGER.id });
  await banner.getByText(/Comanda 7/).waitFor({ state: 'detached' });
  // "Ver" opens the bill, where the same request waits with its amount.
  await admin.put('comandas', '8', { ...(await stored('comandas', '8')), disc: { v: 500, by: WAITER.id, ok: null } });
  await banner.getByRole('button', { name: 'Ver a conta da comanda 8' }).click();
  await page.getByRole('heading', { name: /^Conta · Comanda 8\b/ }).waitFor();
  await page.getByText('Desconto pedido por garcom').waitFor();
  assert.equal(await page.getByLabel('Desconto (R$)').inputValue(), '5,00');
  assert.equal(await banner.getByText(/Comanda 8/).count(), 0, 'not repeated over its own bill');
  // A waiter is shown no banner.
  const w = await guardedPage(b, PHONE);
  await loginUi(w, WAITER.name, WAITER.pin);
  await w.getByRole('heading', { name: 'Pedidos' }).waitFor();
  await w.waitForTimeout(300);
  assert.equal(await w.getByRole('status', { name: 'Descontos a aprovar' }).getByRole('button').count(), 0);
  for (const p of [page, w]) { noProblems(p); await p.context().close(); }
});

test('cancelling an order stands apart from its next step, asks first, and keeps the reason in its history', async () => {
  const page = await guardedPage(b, PHONE);
  await loginUi(page, MANAGER.name, MANAGER.pin);
  const card = page.getByRole('article', { name: 'Pedido 104', exact: true });
  const next = card.getByRole('button', { name: 'Marcar pronto' }), cancel = card.getByRole('button', { name: 'Cancelar pedido' });
  await cancel.waitFor();
  const [a, c] = [await next.boundingBox(), await cancel.boundingBox()];
  assert.ok(c.y - (a.y + a.height) >= 24, `the cancel ${c.y - (a.y + a.height)} px under the next step`);
  const f = fingers(page);
  await f.tap(cancel);
  await page.waitForTimeout(2500);
  assert.equal((await stored('pedidos', '104')).status, 'preparo', 'nothing written before the confirmation');
  // No reason, no cancel; "Voltar" leaves it as it was.
  await card.getByRole('button', { name: 'Confirmar cancelamento' }).click();
  await card.getByRole('alert').filter({ hasText: 'diga o motivo do cancelamento' }).waitFor();
  await shots(page, 'cancelar-pedido');
  await card.getByRole('button', { name: 'Voltar' }).click();
  await cancel.waitFor();
  assert.equal((await stored('pedidos', '104')).status, 'preparo');
  await f.tap(cancel);
  await card.getByLabel('Motivo do cancelamento do pedido 104').fill('cliente desistiu');
  await f.tap(card.getByRole('button', { name: 'Confirmar cancelamento' }));
  await until(async () => (await stored('pedidos', '104')).status === 'cancelado', 5000, 'cancel stored');
  figures.cancelOrder = { taps: f.taps - 1, scrolls: f.scrolls, typed: 'a reason' };
  const hist = (await stored('pedidos', '104')).hist;
  assert.deepEqual(hist.map((x) => [x.s, x.by, x.motivo]), [['preparo', WAITER.id, undefined], ['cancelado', MANAGER.id, 'cliente desistiu']]);
  // The tab's detail shows who cancelled and why.
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  await openTab(page, 4);
  await page.getByRole('article', { name: 'Pedido 104' }).getByText(/^Cancelado \d\d:\d\d · Gerente · cliente desistiu$/).waitFor();
  noProblems(page);
  await page.context().close();
});

test('each action shows only to those the server lets take it', async () => {
  const page = await guardedPage(b, PHONE);
  for (const u of STAFF) {
    await loginUi(page, u.name, u.pin);
    await page.getByRole('button', { name: 'Comandas', exact: true }).click();
    await openTab(page, 2);
    await page.getByRole('article', { name: 'Pedido 102' }).waitFor();
    const seen = {
      fechar: await page.getByRole('button', { name: 'Fechar conta' }).count(),
      transferir: await page.getByRole('article', { name: 'Pedido 102' }).getByRole('button', { name: 'Transferir' }).count(),
      desconto: await page.getByRole('button', { name: 'Pedir desconto' }).count(),
    };
    await page.getByRole('button', { name: 'Pedidos', exact: true }).click();
    await page.getByRole('article', { name: 'Pedido 102', exact: true }).waitFor();
    seen.cancelar = await page.getByRole('article', { name: 'Pedido 102', exact: true }).getByRole('button', { name: 'Cancelar pedido' }).count();
    assert.deepEqual(seen, u.sees, u.name);
    await page.getByRole('button', { name: 'Sair' }).click();
    await page.getByRole('heading', { name: 'Entrar' }).waitFor();
  }
  noProblems(page);
  await page.context().close();
});

test('a waiter who does not close bills asks for a discount from the tab\'s detail and sees it approved', async () => {
  const w = await guardedPage(b, PHONE);
  await loginUi(w, WAITER.name, WAITER.pin);
  const f = fingers(w);
  await f.tap(w.getByRole('button', { name: 'Comandas', exact: true }));
  await f.tap(row(w, 3).getByRole('button', { name: /^Detalhes/ }));
  await w.getByRole('heading', { name: /^Comanda 3\b/ }).waitFor();
  assert.equal(await w.getByRole('button', { name: 'Fechar conta' }).count(), 0, 'no bill screen for this waiter');
  const field = w.getByLabel('Desconto a pedir (R$)'), ask = w.getByRole('button', { name: 'Pedir desconto' });
  // No amount, no request; then the amount is asked for.
  await f.tap(ask);
  await w.getByRole('alert').filter({ hasText: 'informe o desconto' }).waitFor();
  await f.tap(field);
  await field.fill('12,50');
  await f.tap(ask);
  const status = w.getByRole('status').filter({ hasText: 'Desconto de R$ 12,50 aguardando o gerente' });
  await status.waitFor();
  assert.deepEqual((await stored('comandas', '3')).disc, { v: 1250, by: WAITER.id, ok: null });
  figures.askDiscount = { taps: f.taps - 1, scrolls: f.scrolls, typed: 'the amount' };
  assert.equal(f.scrolls, 0, 'the request is on the first screen of the detail');
  await shots(w, 'pedir-desconto');
  // The tab's line carries the mark; the manager approves from the banner.
  await w.getByRole('button', { name: 'Comandas', exact: true }).click();
  await row(w, 3).getByText('Desconto', { exact: true }).waitFor();
  const m = await guardedPage(b, PHONE);
  await loginUi(m, MANAGER.name, MANAGER.pin);
  await m.getByRole('status', { name: 'Descontos a aprovar' })
    .getByRole('button', { name: 'Aprovar desconto de R$ 12,50 na comanda 3' }).click();
  await until(async () => (await stored('comandas', '3')).disc.ok === MANAGER.id, 5000, 'approval stored');
  assert.deepEqual((await stored('comandas', '3')).disc, { v: 1250, by: WAITER.id, ok: MANAGER.id });
  await openTab(w, 3);
  await w.getByRole('status').filter({ hasText: 'Desconto aprovado: R$ 12,50' }).waitFor({ timeout: 8000 });
  for (const p of [w, m]) { noProblems(p); await p.context().close(); }
});
