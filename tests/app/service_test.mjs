// An evening of service through the page, as three devices at once: what a
// person types survives the polls while others write, a double tap on a
// slow network writes one record, a stale screen cannot undo a cancel, and
// money is typed in reais. Real server and Debian's chromium in this
// process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems, removeFolder,
  shots, sleep, until,
} from './harness.mjs';

let b, server, dir, admin;
const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Garçom', id: 'garcom', pin: '2222' };
const COOK = { name: 'Cozinha', id: 'cozinha', pin: '3333' };

before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
  admin = await installThroughApi(MANAGER);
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
  const tab = page.getByRole('article', { name: 'Comanda 50' });
  const printer = tab.getByLabel('Impressora da conta 50');
  await printer.selectOption('i2');
  await admin.put('pedidos', '500', order(500, 50, 'preparo'));
  await tab.getByText('Total R$ 25,90').waitFor({ timeout: 8000 });
  assert.equal(await printer.inputValue(), 'i2');

  // An order being written: the item and order notes stay through polls.
  await tab.getByRole('button', { name: 'Novo pedido' }).click();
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

// Two taps 250 ms apart on a network with 150 ms of latency each way.
async function doubleTap(page, loc) {
  const box = await loc.boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.click(x, y);
  await sleep(250);
  await page.mouse.click(x, y);
}
async function slowNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: -1, uploadThroughput: -1 });
}

test('double taps on a slow network write one tab, one order and one ticket', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, WAITER.name, WAITER.pin);
  await slowNetwork(page);
  const seqCalls = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/seq/')) seqCalls.push(new URL(r.url()).pathname); });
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

  // The same table again: the open tab is offered, nothing is written.
  await page.getByLabel('Identificação da comanda').fill('mesa 20');
  await page.getByRole('button', { name: 'Nova comanda' }).click();
  await page.getByRole('button', { name: 'Abrir comanda ' + num }).click();
  assert.equal(Object.values(await admin.list('comandas')).filter((c) => /mesa 20/i.test(c.ident)).length, 1);
  await shots(page, 'servico-novo-pedido');

  // The first attempt to store the order fails on the way: the retry keeps its number.
  await page.getByRole('button', { name: /^X-Burger/ }).click();
  let failed = 0;
  await page.route('**/api/db/pedidos/*', (route) => {
    if (route.request().method() === 'PUT' && !failed++) return route.abort('connectionreset');
    return route.fallback();
  });
  await page.getByRole('button', { name: 'Enviar pedido' }).click();
  await page.getByRole('alert').filter({ hasText: 'sem conexão' }).waitFor();
  await doubleTap(page, page.getByRole('button', { name: 'Enviar pedido' }));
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
  await m.getByRole('article', { name: 'Pedido 600' }).getByRole('button', { name: 'Cancelar' }).click();
  await until(async () => (await admin.list('pedidos'))['600'].status === 'cancelado', 5000, 'cancel stored');
  await sleep(150);
  await cookCard.getByRole('button', { name: 'Marcar pronto' }).click();
  await c.getByRole('alert').filter({ hasText: 'o pedido 600 foi cancelado' }).waitFor();
  await sleep(500);
  const stored = (await admin.list('pedidos'))['600'];
  assert.equal(stored.status, 'cancelado');
  assert.deepEqual(stored.hist.map((x) => [x.s, x.by]), [['preparo', 'gerente'], ['cancelado', 'gerente']]);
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
  noProblems(page);
  await page.context().close();
});
