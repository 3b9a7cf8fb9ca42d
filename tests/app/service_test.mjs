// An evening of service through the page, as three devices at once: what a
// person types survives the polls while others write, a double tap on a
// slow network writes one record, a stale screen cannot undo a cancel, and
// money is typed in reais. Real server and Debian's chromium in this
// process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  Api, BASE, closeBrowser, doubleTap, guardedPage, loginUi, noProblems, padType, removeFolder, shots, sleep,
  slowNetwork, startInstalled, until, cancelOrder, openTab,
} from './harness.mjs';

let b, server, dir, admin;
const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Garçom', id: 'garcom', pin: '2222' };
const COOK = { name: 'Cozinha', id: 'cozinha', pin: '3333' };

before(async () => {
  ({ dir, server, b, admin } = await startInstalled(MANAGER));
  await admin.put('usuarios', WAITER.id, { id: WAITER.id, name: WAITER.name, roles: ['Garçom'], active: true, pin: WAITER.pin });
  await admin.put('usuarios', COOK.id, { id: COOK.id, name: COOK.name, roles: [], active: true, pin: COOK.pin });
  await admin.put('setores', 'cozinha', { label: 'Cozinha' });
  await admin.put('setores', 'bar', { label: 'Bar' });
  await admin.put('produtos', 'p1', { name: 'X-Burger', price: 2590, cat: 'Lanches', sector: 'cozinha' });
  await admin.put('produtos', 'p2', { name: 'Suco de laranja', price: 900, cat: 'Bebidas', sector: 'bar' });
  // Printers where nothing listens: their jobs stay in the store to be counted.
  await admin.put('impressoras', 'i1', { nome: 'Cozinha 1', conexao: 'rede', endereco: '127.0.0.1:9', setores: ['cozinha'], ativa: true });
  await admin.put('impressoras', 'i2', { nome: 'Caixa', conexao: 'rede', endereco: '127.0.0.1:9', setores: [], ativa: true });
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

// Goes to a screen through the header and the administration menu.
async function goTo(page, path) {
  for (const name of path) await page.getByRole('button', { name, exact: true }).click();
}
const focused = (loc) => loc.evaluate((e) => e === document.activeElement);
const order = (n, cmd, status, extra = {}) => ({ id: String(n), num: n, cmd, items: [{ p: 'p1', q: 1, v: 2590 }], status,
  t: Date.now(), by: 'gerente', hist: [{ s: status, t: Date.now(), by: 'gerente' }], ...extra });

test('typed text, caret, choices and scroll survive the polls while another device writes', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, MANAGER.name, MANAGER.pin);
  let k = 0;
  // Each form: where it is, its field, a write by another device and what shows that the poll applied it.
  const cases = [
    { path: ['Comandas'], field: 'Identificação da comanda',
      write: () => admin.put('comandas', '50', { id: '50', num: 50, ident: 'Varanda', open: true, at: Date.now() }),
      seen: () => page.getByRole('article', { name: 'Comanda 50' }) },
    { path: ['Administração', 'Impressoras', 'Nova impressora'], field: 'Nome',
      write: () => admin.put('impressoras', 'i9', { nome: 'Bar 2', setores: ['bar'], ativa: false }),
      seen: () => page.getByRole('article', { name: 'Impressora Bar 2' }) },
    { path: ['Rádio'], field: 'Frequência em Hz',
      write: () => admin.put('campainhas', 'A1B2', { ident: 'Mesa 9' }),
      seen: () => page.locator('li').filter({ hasText: 'Mesa 9' }) },
    { path: ['Produtos', 'Novo produto'], field: 'Nome',
      write: () => admin.put('produtos', 'p3', { name: 'Pudim', price: 1200, cat: 'Doces' }),
      seen: () => page.getByRole('cell', { name: 'Pudim' }) },
    { path: ['Usuários', 'Novo usuário'], field: 'Nome',
      write: () => admin.put('usuarios', 'ana', { id: 'ana', name: 'Ana Caixa', active: true, pin: '5555' }),
      seen: () => page.getByRole('article', { name: 'Usuário Ana Caixa' }) },
    { path: ['Setores', 'Novo setor'], field: 'Nome do setor',
      write: () => admin.put('setores', 'doces', { label: 'Doces' }),
      seen: () => page.getByText('Doces (doces)') },
  ];
  for (const c of cases) {
    await goTo(page, c.path);
    const field = page.getByLabel(c.field, { exact: true });
    await field.click();
    await page.keyboard.type('Primeira metade' + ++k);
    await page.keyboard.press('ArrowLeft');
    const scroll = await page.evaluate(() => window.scrollY);
    await c.write();
    await c.seen().first().waitFor({ timeout: 8000 });
    assert.ok(await focused(field), c.path.join(' > ') + ': focus kept');
    assert.equal(await page.evaluate(() => window.scrollY), scroll, c.path.join(' > ') + ': scroll kept');
    await page.keyboard.type('!');
    assert.equal(await field.inputValue(), 'Primeira metade!' + k, c.path.join(' > ') + ': text and caret kept');
  }

  // The bill's printer stays as chosen while the tab's total changes.
  await goTo(page, ['Comandas']);
  await openTab(page, 50);
  const printer = page.getByLabel('Impressora da conta');
  await printer.selectOption('i2');
  await admin.put('pedidos', '500', order(500, 50, 'preparo'));
  await page.getByText('Total R$ 25,90').waitFor({ timeout: 8000 });
  assert.equal(await printer.inputValue(), 'i2');

  // An order being written: the item and order notes stay through polls.
  await page.getByRole('button', { name: 'Novo pedido' }).click();
  await page.getByRole('tab', { name: 'Lanches' }).click();
  await page.getByRole('button', { name: /^X-Burger/ }).click();
  await page.getByLabel('Obs de X-Burger').fill('sem cebola');
  const obs = page.getByLabel('Observação do pedido');
  await obs.click();
  await page.keyboard.type('mesa com');
  await admin.put('pedidos', '501', order(501, 50, 'pronto'));
  await sleep(4500);  // two polls
  await page.keyboard.type(' pressa');
  assert.equal(await obs.inputValue(), 'mesa com pressa');
  assert.equal(await page.getByLabel('Obs de X-Burger').inputValue(), 'sem cebola');
  noProblems(page);
  await page.context().close();
});


test('double taps on a slow network write one tab, one order and one ticket', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, WAITER.name, WAITER.pin);
  await slowNetwork(page);
  const seqCalls = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/seq/')) seqCalls.push(new URL(r.url()).pathname); });
  // A tab another app wrote under the sequence's next number is not overwritten.
  await admin.put('comandas', '1', { id: '1', num: 1, ident: 'Balcão', open: true, at: Date.now() });
  await goTo(page, ['Comandas']);
  // A tab needs a table or a name.
  await page.getByRole('button', { name: 'Nova comanda' }).click();
  await page.getByRole('alert').filter({ hasText: 'informe a mesa ou o nome do cliente' }).waitFor();
  await page.getByLabel('Identificação da comanda').fill('Mesa 20');
  await doubleTap(page, page.getByRole('button', { name: 'Nova comanda' }));
  const tab = page.getByRole('article', { name: /^Comanda \d+$/ }).filter({ hasText: 'Mesa 20' });
  await tab.waitFor();
  await sleep(1500);
  const tabs = Object.values(await admin.list('comandas')).filter((c) => c.ident === 'Mesa 20');
  assert.equal(tabs.length, 1, 'one tab for a double tap');
  assert.deepEqual(seqCalls, ['/api/seq/comanda'], 'one number taken');
  const num = tabs[0].num;
  assert.equal((await admin.list('comandas'))['1'].ident, 'Balcão');

  // The same table again: the open tab is offered, nothing is written.
  await page.getByLabel('Identificação da comanda').fill('mesa 20');
  await page.getByRole('button', { name: 'Nova comanda' }).click();
  await page.getByRole('button', { name: 'Abrir comanda ' + num }).click();
  assert.equal(Object.values(await admin.list('comandas')).filter((c) => /mesa 20/i.test(c.ident)).length, 1);
  await shots(page, 'servico-novo-pedido');

  // The first attempt to store the order fails on the way: the retry keeps its number.
  await page.getByRole('tab', { name: 'Lanches' }).click();
  await page.getByRole('button', { name: /^X-Burger/ }).click();
  let failed = 0;
  await page.route('**/api/db/pedidos/*', (route) => {
    if (route.request().method() === 'PUT' && !failed++) return route.abort('connectionreset');
    return route.fallback();
  });
  await page.getByRole('button', { name: 'Enviar', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'sem conexão' }).waitFor();
  await doubleTap(page, page.getByRole('button', { name: 'Enviar', exact: true }));
  await page.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  await sleep(1500);
  const orders = Object.values(await admin.list('pedidos')).filter((o) => o.cmd === num);
  assert.equal(orders.length, 1, 'one order for a failed attempt and a double tap');
  assert.equal(seqCalls.filter((p) => p === '/api/seq/pedido').length, 1, 'the order number is taken once');
  const jobs = Object.entries(await admin.list('impressao')).filter(([, j]) => j.pedido === orders[0].num);
  assert.deepEqual(jobs.map(([id, j]) => [id, j.setor]), [[orders[0].num + '.0', 'cozinha']], 'one kitchen ticket');
  noProblems(page);
  await page.context().close();
});

test('a cook screen that has not refreshed cannot undo the manager\'s cancel', async () => {
  await admin.put('comandas', '60', { id: '60', num: 60, ident: 'Mesa 60', open: true, at: Date.now() });
  await admin.put('pedidos', '600', order(600, 60, 'preparo'));
  const m = await guardedPage(b);
  const c = await guardedPage(b, { width: 1366, height: 768 });
  await loginUi(m, MANAGER.name, MANAGER.pin);
  await loginUi(c, COOK.name, COOK.pin);
  const cookCard = c.getByRole('article', { name: 'Pedido 600' });
  await cookCard.getByRole('button', { name: 'Marcar pronto' }).waitFor();
  // From here the cook's screen gets no poll answer: it stays as it was.
  await c.route('**/api/atualizacoes**', () => {});
  await cancelOrder(m.getByRole('article', { name: 'Pedido 600' }), 'cliente desistiu');
  await until(async () => (await admin.list('pedidos'))['600'].status === 'cancelado', 5000, 'cancel stored');
  await sleep(150);
  await cookCard.getByRole('button', { name: 'Marcar pronto' }).click();
  await c.getByRole('alert').filter({ hasText: 'o pedido 600 foi cancelado' }).waitFor();
  await sleep(500);
  const stored = (await admin.list('pedidos'))['600'];
  assert.equal(stored.status, 'cancelado');
  assert.deepEqual(stored.hist.map((x) => [x.s, x.by, x.motivo]), [['preparo', 'gerente', undefined], ['cancelado', 'gerente', 'cliente desistiu']]);
  for (const p of [m, c]) { noProblems(p); await p.context().close(); }
});

test('prices are typed and shown in reais', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, MANAGER.name, MANAGER.pin);
  await goTo(page, ['Administração', 'Produtos']);
  const cases = [['12', 1200], ['12,5', 1250], ['12.50', 1250], ['R$ 7,90', 790], ['1.250,00', 125000], ['0,99', 99],
    ['abc', null], ['-3', null], ['12,505', null], ['', null]];
  for (const [i, [typed, cents]] of cases.entries()) {
    await page.getByRole('button', { name: 'Novo produto' }).click();
    const price = page.getByLabel('Preço (R$)');
    assert.equal(await price.getAttribute('inputmode'), 'decimal');
    await page.getByLabel('Nome', { exact: true }).fill('Preço ' + i);
    await price.fill(typed);
    await page.getByRole('button', { name: 'Salvar' }).click();
    if (cents === null) {
      await page.getByRole('alert').filter({ hasText: 'preço inválido: digite em reais, por exemplo 12,50' }).waitFor();
      await page.getByRole('button', { name: 'Cancelar' }).click();
      continue;
    }
    const row = page.getByRole('row').filter({ hasText: 'Preço ' + i });
    await row.waitFor();
    const shown = 'R$ ' + (cents / 100).toFixed(2).replace('.', ',');
    assert.equal(await row.getByRole('cell').nth(1).textContent(), shown, typed);
    const stored = Object.values(await admin.list('produtos')).find((p) => p.name === 'Preço ' + i);
    assert.equal(stored.price, cents, typed);
    await row.getByRole('button', { name: 'Editar' }).click();
    assert.equal(await page.getByLabel('Preço (R$)').inputValue(), shown.slice(3));
    await page.getByRole('button', { name: 'Cancelar' }).click();
  }
  assert.equal((await admin.list('produtos')).p1.name, 'X-Burger', 'a new product never takes an existing id');
  noProblems(page);
  await page.context().close();
});

test('a waiter takes an order of 3 items from a 40-product menu in 5 taps, without scrolling, on a phone', async () => {
  const cats = ['Entradas', 'Pratos', 'Bebidas', 'Sobremesas'];
  await admin.put('categorias', 'lista', cats);
  for (let i = 0; i < 40; i++) {
    await admin.put('produtos', 'm' + i, { name: `${cats[i % 4].slice(0, -1)} ${i}`, price: 1000 + i * 10, cat: cats[i % 4], sector: 'bar' });
  }
  await admin.put('comandas', '70', { id: '70', num: 70, ident: 'Mesa 70', open: true, waiter: 'garcom', at: Date.now() });
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, WAITER.name, WAITER.pin);
  await goTo(page, ['Comandas']);
  await page.getByRole('article', { name: 'Comanda 70' }).getByRole('button', { name: 'Novo pedido' }).click();
  let taps = 0;
  const tap = async (loc) => {
    const box = await loc.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 844, 'on screen without scrolling: ' + await loc.textContent());
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    taps++;
  };
  await tap(page.getByRole('button', { name: /^Entrada 0 · / }));
  await tap(page.getByRole('button', { name: /^Entrada 0 · / }));  // again: one more
  await tap(page.getByRole('tab', { name: 'Pratos' }));
  await tap(page.getByRole('button', { name: /^Prato 1 · / }));
  const bar = page.getByRole('button', { name: /^3 itens · R\$ 30,10$/ });
  await bar.waitFor();
  await shots(page, 'servico-pedido-no-celular');
  await tap(page.getByRole('button', { name: 'Enviar', exact: true }));
  await page.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  assert.ok(taps <= 6, taps + ' taps');
  const sent = Object.values(await admin.list('pedidos')).filter((o) => o.cmd === 70);
  assert.deepEqual(sent.map((o) => o.items.map((it) => [it.p, it.q, it.v])), [[['m0', 2, 1000], ['m1', 1, 1010]]]);
  // The search box finds across the categories, accents aside.
  await goTo(page, ['Comandas']);
  await page.getByRole('article', { name: 'Comanda 70' }).getByRole('button', { name: 'Novo pedido' }).click();
  await page.getByLabel('Buscar produto').fill('sobremesa 3');
  assert.deepEqual(await page.locator('.cardapio button .nome').filter({ visible: true }).allTextContents(),
    ['Sobremesa 3', 'Sobremesa 31', 'Sobremesa 35', 'Sobremesa 39']);
  noProblems(page);
  await page.context().close();
});

test('log-in: "PIN incorreto", the lock\'s time left, and the order kept across a reload and a server restart', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await page.goto(BASE + '/');
  await page.getByRole('button', { name: WAITER.name, exact: true }).click();
  await padType(page, '0000');
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'PIN incorreto' }).waitFor();
  // A lock whose answer names its time left counts it down.
  await page.route('**/api/sessao', (route) => route.fulfill({ status: 429, contentType: 'text/plain; charset=utf-8',
    headers: { 'Retry-After': '75' }, body: 'muitas tentativas: aguarde alguns minutos' }));
  await padType(page, '0000');
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: /^muitas tentativas: tente de novo em 1:1[45]$/ }).waitFor();
  await page.getByRole('alert').filter({ hasText: /^muitas tentativas: tente de novo em 1:1[23]$/ }).waitFor({ timeout: 4000 });
  await page.unroute('**/api/sessao');
  await padType(page, WAITER.pin);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
  await goTo(page, ['Comandas']);
  await page.getByRole('article', { name: 'Comanda 70' }).getByRole('button', { name: 'Novo pedido' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await page.getByRole('button', { name: /^Bebida 2 · / }).click();
  await page.getByLabel('Obs de Bebida 2').fill('sem gelo');
  await page.getByLabel('Observação do pedido').fill('depois da entrada');
  const kept = async (what) => {
    await page.getByRole('button', { name: /^1 item · R\$ 10,20$/ }).waitFor({ timeout: 15000 });
    assert.equal(await page.getByLabel('Obs de Bebida 2').inputValue(), 'sem gelo', what);
    assert.equal(await page.getByLabel('Observação do pedido').inputValue(), 'depois da entrada', what);
  };
  await page.reload();
  await kept('after a reload');
  await server.stop();
  await server.start();
  await page.getByRole('alert').filter({ hasText: 'sessao invalida: entre novamente' }).waitFor({ timeout: 15000 });
  await loginAgain(page, WAITER);
  await kept('after a server restart');
  const stored = await page.evaluate(() => JSON.stringify(sessionStorage) + JSON.stringify(localStorage));
  assert.ok(!stored.includes('"' + WAITER.pin + '"') && !/pin/i.test(stored), 'no PIN kept');
  noProblems(page);
  await page.context().close();
  await admin.close();
  admin = await (await Api.open()).login(MANAGER.id, MANAGER.pin);
});
async function loginAgain(page, who) {
  await page.getByRole('button', { name: who.name, exact: true }).click();
  await padType(page, who.pin);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
}

test('kitchen board: a sector\'s orders, waiting time by colour, cancelled shown, paid gone; calls in a banner', async () => {
  const now = Date.now();
  await admin.put('comandas', '80', { id: '80', num: 80, ident: 'Mesa 80', open: true, at: now });
  await admin.put('comandas', '81', { id: '81', num: 81, ident: 'Mesa 81', open: true, at: now });
  const mixed = { items: [{ p: 'p1', q: 1, v: 2590 }, { p: 'p2', q: 2, v: 900 }] };
  await admin.put('pedidos', '800', order(800, 80, 'preparo', { ...mixed, t: now - 25 * 60000 }));
  await admin.put('pedidos', '801', order(801, 80, 'preparo', { t: now - 12 * 60000 }));
  await admin.put('pedidos', '802', order(802, 80, 'preparo', { items: [{ p: 'p2', q: 1, v: 900 }], t: now }));
  await admin.put('pedidos', '803', order(803, 80, 'cancelado'));
  await admin.put('pedidos', '810', order(810, 81, 'preparo'));
  // Paid after its order came in: a closed tab takes no new order.
  await admin.put('comandas', '81', { id: '81', num: 81, ident: 'Mesa 81', open: false, paid: { at: now, by: 'gerente', total: 0 }, at: now });
  const page = await guardedPage(b, { width: 1366, height: 768 });
  await loginUi(page, COOK.name, COOK.pin);
  await page.getByRole('group', { name: 'Setor' }).getByRole('button', { name: 'Cozinha' }).click();
  const card = (n) => page.getByRole('article', { name: 'Pedido ' + n, exact: true });
  await card(800).waitFor();
  assert.equal(await card(802).count(), 0, 'a bar-only order is not on the kitchen screen');
  assert.deepEqual(await card(800).locator('li').allTextContents(), ['1× X-Burger'], 'only the kitchen\'s items');
  assert.equal(await card(810).count(), 0, 'a paid tab\'s order left the board');
  assert.equal(await card(800).locator('.relogio').textContent(), '25 min');
  assert.match(await card(800).locator('.relogio').getAttribute('class'), /atraso/);
  assert.match(await card(801).locator('.relogio').getAttribute('class'), /atencao/);
  await card(803).getByText('cancelado', { exact: true }).waitFor();
  assert.equal(await card(803).getByRole('button').count(), 0, 'nothing to do on a cancelled order');

  // A call: the banner names the table and the time since, on every other screen.
  await admin.put('chamados', 'b9', { id: 'b9', label: 'Mesa 9', at: Date.now() - 3 * 60000 });
  const banner = page.getByRole('status', { name: 'Chamados' });
  await banner.getByText('Mesa 9 chamou há 3 min').waitFor({ timeout: 8000 });
  const badge = page.locator('header .estado');
  const contrast = await badge.evaluate((e) => {
    const rgb = (c) => c.match(/\d+/g).slice(0, 3).map(Number);
    const lum = (c) => { const [r, g, b2] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b2; };
    const s = getComputedStyle(e);
    const [a, b3] = [lum(s.color), lum(s.backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b3 + 0.05);
  });
  assert.ok(contrast >= 4.5, 'call badge contrast ' + contrast);
  await shots(page, 'servico-cozinha');
  await banner.getByRole('button', { name: 'Atender Mesa 9' }).click();
  await banner.getByText('Mesa 9').waitFor({ state: 'detached' });
  assert.deepEqual(await admin.list('chamados'), {});
  noProblems(page);
  await page.context().close();
});
