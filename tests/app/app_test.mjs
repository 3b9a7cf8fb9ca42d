// The staff web app in Debian's chromium against the real server binary,
// inside the private network namespace CTest gives this process. The cases
// run in order on one installed server; the last one restarts it.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  ARTIFACTS, Api, BASE, INSTALL_PIN, Server, browser, closeBrowser, dataFolder, guardedPage, loginUi, noProblems,
  padType, removeFolder, shots, sleep, sql, until,
} from './harness.mjs';

let b, server, dir, admin;
const MANAGER = { name: 'Ana Gerente', id: 'anagerente', pin: '1234' };
const WAITER = { name: 'Bruno Garçom', id: 'garcom', pin: '2222' };
const CASHIER = { name: 'Carla Caixa', id: 'caixa', pin: '3333' };
const LOCKED = { name: 'Davi Tranca', id: 'davi', pin: '4444' };

before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

test('first installation through the page', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await page.goto(BASE + '/');
  await page.getByRole('heading', { name: 'Primeira instalação' }).waitFor();
  await shots(page, 'instalacao-pin');
  // A wrong installation PIN: the server's text, the pad cleared.
  await padType(page, '9999');
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await assert.doesNotReject(page.getByRole('alert').filter({ hasText: 'PIN incorreto' }).waitFor());
  assert.equal(await page.getByLabel('PIN digitado').textContent(), '');
  await padType(page, INSTALL_PIN);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByLabel('Nome do gerente').fill(MANAGER.name);
  await shots(page, 'instalacao-gerente');
  await page.getByLabel('PIN', { exact: true }).fill(MANAGER.pin);
  await page.getByLabel('Repita o PIN').fill('9876');
  await page.getByRole('button', { name: 'Concluir instalação' }).click();
  await page.getByRole('alert').filter({ hasText: 'os PINs não conferem' }).waitFor();
  await page.getByLabel('PIN', { exact: true }).fill(MANAGER.pin);
  await page.getByLabel('Repita o PIN').fill(MANAGER.pin);
  await page.getByRole('button', { name: 'Concluir instalação' }).click();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
  await page.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();

  const user = JSON.parse(sql(dir, "SELECT CAST(json AS TEXT) FROM registros WHERE col = 0 AND id = 'anagerente'"));
  assert.deepEqual(user.roles, ['Gerente']);
  assert.equal(user.name, MANAGER.name);
  assert.equal(user.pin, undefined, 'the PIN is never stored as typed');
  assert.match(user.pinHash, /^pbkdf2-sha256\$/);
  assert.equal(sql(dir, "SELECT count(*) FROM registros WHERE col = 12 AND id = 'init'"), '1');
  const api = await Api.open();
  const r = await api.call('POST', '/api/sessao', { usuario: 'instalacao', pin: INSTALL_PIN });
  assert.equal(r.status, 401, 'the installation PIN no longer opens a session');
  await api.close();
  noProblems(page);
  await page.context().close();

  // The staff used by the next cases.
  admin = await (await Api.open()).login(MANAGER.id, MANAGER.pin);
  await admin.put('usuarios', WAITER.id, { id: WAITER.id, name: WAITER.name, roles: ['Garçom'], active: true, pin: WAITER.pin });
  await admin.put('usuarios', CASHIER.id, { id: CASHIER.id, name: CASHIER.name, roles: [], perms: ['pay'], active: true, pin: CASHIER.pin });
  await admin.put('usuarios', LOCKED.id, { id: LOCKED.id, name: LOCKED.name, active: true, pin: LOCKED.pin });
  await admin.put('setores', 'cozinha', { label: 'Cozinha' });
  await admin.put('setores', 'bar', { label: 'Bar' });
  await admin.put('produtos', 'p1', { name: 'X-Burger', price: 2590, cat: 'Lanches', sector: 'cozinha' });
  await admin.put('produtos', 'p2', { name: 'Suco de laranja', price: 900, cat: 'Bebidas', sector: 'bar' });
});

test('log-in: wrong PIN, right PIN, lock after the fifth wrong one', async () => {
  const page = await guardedPage(b, { width: 390, height: 844 });
  await page.goto(BASE + '/');
  await page.getByRole('button', { name: LOCKED.name, exact: true }).waitFor();
  await shots(page, 'entrada');
  await page.getByRole('button', { name: LOCKED.name, exact: true }).click();
  // The pad fits the small screen without scrolling.
  const entrar = await page.getByRole('button', { name: 'Entrar', exact: true }).boundingBox();
  assert.ok(entrar.y + entrar.height <= 844, 'the pad fits at 390x844');
  await shots(page, 'pin');
  const wrong = async () => {
    await padType(page, '0000');
    await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  };
  for (let i = 1; i <= 4; i++) {
    await wrong();
    await page.getByRole('alert').filter({ hasText: 'PIN incorreto' }).waitFor();
    assert.equal(await page.getByLabel('PIN digitado').textContent(), '', 'pad cleared after a refusal');
    await page.evaluate(() => { document.getElementById('aviso').textContent = ''; });
  }
  await wrong();
  await page.getByRole('alert').filter({ hasText: 'muitas tentativas: aguarde alguns minutos' }).waitFor();
  // The right PIN of another user opens the live view.
  await page.getByRole('button', { name: 'Trocar' }).click();
  await page.getByRole('button', { name: WAITER.name, exact: true }).click();
  await padType(page, WAITER.pin);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
  assert.equal(await page.locator('[role=alert]').textContent(), '');
  // No PIN kept anywhere the page can write.
  const stored = await page.evaluate(() => JSON.stringify(sessionStorage) + JSON.stringify(localStorage) + document.cookie);
  assert.ok(!stored.includes(WAITER.pin), 'PIN not stored');
  // A plain user has no administration menu.
  assert.equal(await page.getByRole('button', { name: 'Administração' }).count(), 0);
  await page.getByRole('button', { name: 'Sair' }).click();
  await page.getByRole('button', { name: WAITER.name, exact: true }).waitFor();
  noProblems(page);
  await page.context().close();
});

test('two devices: orders, advancing, closing a tab, calls', async () => {
  const a = await guardedPage(b);
  const w = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(a, MANAGER.name, MANAGER.pin);
  await loginUi(w, WAITER.name, WAITER.pin);

  await w.getByRole('button', { name: 'Comandas' }).click();
  await w.getByLabel('Identificação da comanda').fill('Mesa 7');
  await w.getByRole('button', { name: 'Nova comanda' }).click();
  const tab = w.getByRole('article', { name: /^Comanda \d+$/ }).filter({ hasText: 'Mesa 7' });
  await tab.waitFor();
  await shots(w, 'comandas');
  await tab.getByRole('button', { name: 'Novo pedido' }).click();
  await w.getByRole('tab', { name: 'Lanches' }).click();
  await w.getByRole('button', { name: /^X-Burger/ }).click();
  await w.getByRole('button', { name: 'Mais X-Burger' }).click();
  await w.getByLabel('Obs de X-Burger').fill('sem cebola');
  await w.getByRole('tab', { name: 'Bebidas' }).click();
  await w.getByRole('button', { name: /^Suco de laranja/ }).click();
  await w.getByLabel('Observação do pedido').fill('cliente com pressa');
  await shots(w, 'novo-pedido');
  await w.getByRole('button', { name: 'Enviar', exact: true }).click();
  const mine = w.getByRole('article', { name: /^Pedido \d+$/ }).filter({ hasText: 'cliente com pressa' });
  await mine.waitFor();
  const label = await mine.getAttribute('aria-label');
  // Without a printer for its sectors the order goes straight to the kitchen.
  await assert.doesNotReject(mine.getByText('preparo', { exact: true }).waitFor());
  const num = label.split(' ')[1];
  const stored = (await admin.list('pedidos'))[num];
  assert.equal(stored.status, 'preparo');
  assert.deepEqual(Object.keys(stored.hist[0]), ['s', 't', 'by']);
  assert.equal(stored.hist[0].by, WAITER.id);
  assert.deepEqual(stored.items.map((i) => [i.p, i.q, i.obs]), [['p1', 2, 'sem cebola'], ['p2', 1, undefined]]);
  assert.equal(await admin.list('impressao').then((j) => Object.keys(j).length), 0, 'no print job without a printer');

  // The other device sees it within one poll, with items and obs.
  const seen = a.getByRole('article', { name: label });
  await seen.waitFor({ timeout: 5000 });
  for (const text of ['2× X-Burger', 'sem cebola', '1× Suco de laranja', 'cliente com pressa', 'preparo']) {
    await assert.doesNotReject(seen.getByText(text).first().waitFor(), text);
  }
  await shots(a, 'pedidos');
  // Advancing on one device moves it on the other.
  await seen.getByRole('button', { name: 'Marcar pronto' }).click();
  await mine.getByText('pronto', { exact: true }).waitFor({ timeout: 5000 });
  await mine.getByRole('button', { name: 'Marcar entregue' }).click();
  await seen.getByText('entregue', { exact: true }).waitFor({ timeout: 5000 });
  assert.equal((await admin.list('pedidos'))[num].hist.length, 3);
  // The waiter may not cancel nor close the bill: neither is offered.
  assert.equal(await mine.getByRole('button', { name: 'Cancelar' }).count(), 0);
  const payInFull = async (page) => {
    await page.getByRole('button', { name: 'Adicionar pagamento' }).click();
    await page.getByRole('button', { name: 'Fechar conta' }).click();
    await page.getByRole('button', { name: 'Confirmar fechamento' }).click();
  };
  await w.getByRole('button', { name: 'Comandas' }).click();
  await tab.getByRole('button', { name: /^Detalhes/ }).click();
  await w.getByRole('button', { name: 'Novo pedido' }).waitFor();
  assert.equal(await w.getByRole('button', { name: 'Fechar conta' }).count(), 0);
  await w.getByRole('button', { name: 'Comandas' }).click();
  // The cashier closes it (10 % service); it leaves every device.
  const c = await guardedPage(b);
  await loginUi(c, CASHIER.name, CASHIER.pin);
  await c.getByRole('button', { name: 'Comandas' }).click();
  await c.getByRole('article', { name: /^Comanda \d+$/ }).filter({ hasText: 'Mesa 7' }).getByRole('button', { name: /^Detalhes/ }).click();
  await c.getByRole('button', { name: 'Fechar conta' }).click();
  await payInFull(c);
  await tab.waitFor({ state: 'detached', timeout: 5000 });
  const tabs = await admin.list('comandas');
  const closed = Object.values(tabs).find((t) => t.ident === 'Mesa 7');
  assert.equal(closed.open, false);
  assert.equal(typeof closed.paid.at, 'number');
  assert.equal(closed.paid.total, Math.round((2 * 2590 + 900) * 1.1));

  // A call written through the API: shown on both, acknowledged on one, gone from the other.
  await a.getByRole('button', { name: 'Chamados' }).click();
  await w.getByRole('button', { name: 'Chamados' }).click();
  await admin.put('chamados', 'b1A2B', { id: 'b1A2B', bell: '1A2B', label: 'Mesa 9', at: Date.now() });
  const callA = a.getByRole('article', { name: 'Chamado Mesa 9' });
  const callW = w.getByRole('article', { name: 'Chamado Mesa 9' });
  await callA.waitFor({ timeout: 5000 });
  await callW.waitFor({ timeout: 5000 });
  await shots(w, 'chamados');
  await callA.getByRole('button', { name: 'Atender' }).click();
  await callW.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(await admin.list('chamados'), {});
  for (const p of [a, w, c]) { noProblems(p); await p.context().close(); }
});

test('printing: jobs for a served sector, none otherwise; a bill', async () => {
  await admin.put('impressoras', 'i1', { nome: 'Cozinha 1', conexao: 'rede', endereco: '127.0.0.1:9', modelo: 'escpos-80', setores: ['cozinha'], ativa: true });
  // 58 kitchen products: long names, no-break spaces, and one with markup.
  const names = [];
  for (let i = 1; i <= 58; i++) {
    const name = i % 3 === 0 ? `Prato\u00a0${i} com\u00a0acompanhamento` : i % 3 === 1 ? `P${i} ` + 'x'.repeat(50) : `Lanche ${i}`;
    names.push(name);
    await admin.put('produtos', 'k' + i, { name, price: 100 + i, cat: 'Cozinha', sector: 'cozinha' });
  }
  const page = await guardedPage(b);
  await loginUi(page, MANAGER.name, MANAGER.pin);
  await page.getByRole('button', { name: 'Comandas' }).click();
  await page.getByLabel('Identificação da comanda').fill('Mesa 12');
  await page.getByRole('button', { name: 'Nova comanda' }).click();
  const tab = page.getByRole('article', { name: /^Comanda \d+$/ }).filter({ hasText: 'Mesa 12' });
  await tab.getByRole('button', { name: 'Novo pedido' }).click();
  const buttons = page.locator('.produtos button');
  await page.getByRole('tab', { name: 'Cozinha' }).click();
  for (let i = 0; i < 58; i++) await page.getByRole('button', { name: names[i] + ' · ', exact: false }).first().click();
  const obs = page.getByLabel(/^Obs de /);
  assert.equal(await obs.count(), 58);
  for (let i = 0; i < 58; i++) await obs.nth(i).fill(i % 10 === 0 ? 'o'.repeat(70) + '\u00a0fim' : 'ok');
  void buttons;
  await page.getByRole('button', { name: 'Enviar', exact: true }).click();
  const card = page.getByRole('article', { name: /^Pedido \d+$/ }).filter({ hasText: 'imprimindo' });
  await card.waitFor();
  const num = Number((await card.getAttribute('aria-label')).split(' ')[1]);
  const orders = await admin.list('pedidos');
  assert.equal(orders[num].status, 'imprimindo');

  const jobs = await admin.list('impressao');
  const ids = Object.keys(jobs).filter((id) => id.startsWith(num + '.')).sort((x, y) => Number(x.split('.')[1]) - Number(y.split('.')[1]));
  assert.ok(ids.length >= 2, 'a ticket over 100 lines is split');
  ids.forEach((id, k) => assert.equal(id, `${num}.${k}`, 'piece numbers from 0'));
  const enc = new TextEncoder();
  const all = [];
  ids.forEach((id, k) => {
    const job = jobs[id];
    assert.equal(job.pedido, num);
    assert.equal(job.setor, 'cozinha');
    assert.equal(typeof job.t, 'number');
    assert.equal(job.partes, ids.length);
    assert.equal(job.cont, k < ids.length - 1 ? true : undefined);
    assert.ok(job.lines.length <= 100, 'at most 100 lines a piece');
    const bytes = job.lines.reduce((s, l) => s + enc.encode(JSON.stringify(l)).length + 1, 0);
    assert.ok(bytes <= 2672, `piece ${id}: ${bytes} bytes`);
    for (const l of job.lines) {
      assert.ok(Array.from(l.t).length <= 64, 'line cut to 64 characters: ' + l.t);
      assert.ok(!l.t.includes('\u00a0'), 'no-break spaces turned into spaces');
    }
    all.push(...job.lines);
  });
  assert.ok(all.length >= 120, 'the whole ticket: ' + all.length + ' lines');
  for (let i = 0; i < 58; i++) {
    const want = Array.from(('1x ' + names[i]).replace(/\u00a0/g, ' ')).slice(0, 64).join('');
    assert.ok(all.some((l) => l.t === want), 'item line ' + want);
  }
  assert.ok(all.some((l) => l.t === '  ' + 'o'.repeat(62)), 'a long obs cut to 64');

  // A bill goes to the chosen printer as c<tab>.<n>, "pedido" 0.
  await page.getByRole('button', { name: 'Comandas' }).click();
  const tabNum = (await tab.getAttribute('aria-label')).split(' ')[1];
  await tab.getByRole('button', { name: /^Detalhes/ }).click();
  await page.getByRole('button', { name: 'Imprimir conta' }).click();
  const billJobs = async () => Object.entries(await admin.list('impressao')).filter(([id]) => id.startsWith(`c${tabNum}.`));
  // Every piece written, the last one with the total.
  await until(async () => (await billJobs()).some(([, j]) => !j.cont && j.lines.some((l) => l.t.startsWith('TOTAL R$'))), 5000, 'bill jobs');
  const bill = await billJobs();
  assert.deepEqual(bill.map(([id]) => id).sort(), bill.map((_, k) => `c${tabNum}.${k}`).sort());
  for (const [, job] of bill) {
    assert.equal(job.pedido, 0);
    assert.equal(job.impressora, 'i1');
    assert.equal(job.setor, undefined);
  }

  // Without an active printer for the sector: no job, "preparo".
  await admin.put('impressoras', 'i1', { nome: 'Cozinha 1', conexao: 'rede', endereco: '127.0.0.1:9', setores: ['cozinha'], ativa: false });
  await sleep(2500);  // one poll brings the printer change
  const before = Object.keys(await admin.list('impressao')).length;
  await page.getByRole('button', { name: 'Novo pedido' }).click();
  await page.getByRole('tab', { name: 'Cozinha' }).click();
  await page.getByRole('button', { name: /^Lanche 2 · / }).click();
  await page.getByLabel('Observação do pedido').fill('segundo pedido');
  await page.getByRole('button', { name: 'Enviar', exact: true }).click();
  const second = page.getByRole('article', { name: /^Pedido \d+$/ }).filter({ hasText: 'segundo pedido' });
  await second.getByText('preparo', { exact: true }).waitFor();
  assert.equal(Object.keys(await admin.list('impressao')).length, before);
  noProblems(page);
  await page.context().close();
});

test('administrator screens; unbuilt ones show the server answer', async () => {
  const page = await guardedPage(b);
  await loginUi(page, MANAGER.name, MANAGER.pin);
  await page.getByRole('button', { name: 'Administração' }).click();
  await page.getByRole('navigation', { name: 'Administração' }).getByRole('button', { name: 'Status' }).click();
  await page.getByRole('rowheader', { name: 'Memória', exact: true }).waitFor();
  await assert.doesNotReject(page.getByRole('cell', { name: /^[\d,]+ (MB|GB) de [\d,]+ (GB|TB) em uso$/ }).waitFor());
  await shots(page, 'admin-status');

  await page.getByRole('button', { name: 'Log', exact: true }).click();
  const log = page.getByLabel('Log do servidor');
  await log.filter({ hasText: '[boot] local-server' }).waitFor();
  // A line logged after the view opened: a write the rules refuse.
  const waiter = await (await Api.open()).login(WAITER.id, WAITER.pin);
  const refused = await waiter.call('PUT', '/api/db/setores/novo', { label: 'Novo' });
  assert.equal(refused.status, 403);
  await waiter.close();
  await log.filter({ hasText: 'garcom: setores/novo negado' }).waitFor({ timeout: 6000 });
  await shots(page, 'admin-log');

  await page.getByRole('button', { name: 'Backup', exact: true }).click();
  await page.getByText('version', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Fazer backup agora' }).click();
  await page.getByRole('status').filter({ hasText: 'Backup pedido' }).waitFor();

  // Screens whose routes may not be served yet: each shows what the server answers.
  const answer = async (method, path) => {
    const r = await admin.call(method, path);
    return r;
  };
  await page.getByRole('button', { name: 'Rádio', exact: true }).click();
  const radio = await answer('GET', '/api/radio');
  if (radio.status === 200) await page.getByText('connected', { exact: true }).first().waitFor();
  else await page.locator('.resposta.ruim').filter({ hasText: radio.text }).first().waitFor();
  await page.getByRole('button', { name: 'Autoteste' }).click();
  const selfTest = await answer('POST', '/api/radio/teste');
  if (selfTest.status !== 200) await page.locator('.resposta.ruim').filter({ hasText: selfTest.text }).first().waitFor();
  await shots(page, 'admin-radio');

  await page.getByRole('button', { name: 'Impressoras', exact: true }).click();
  await page.getByRole('article', { name: 'Impressora Cozinha 1' }).waitFor();
  await page.getByRole('button', { name: 'Procurar impressoras' }).click();
  const search = await answer('GET', '/api/impressoras/procurar');
  if (search.status !== 200) await page.locator('.resposta.ruim').filter({ hasText: search.text }).first().waitFor();
  await shots(page, 'admin-impressoras');

  await page.getByRole('button', { name: 'Mesas', exact: true }).click();
  await page.getByLabel('Mesas').fill('1, 2');
  await page.getByRole('button', { name: 'Gerar links' }).click();
  const links = await admin.call('POST', '/api/mesas/links', ['1', '2']);
  if (links.status === 200) await page.getByRole('article', { name: 'Mesa 2' }).getByRole('img').waitFor();
  else await page.getByRole('alert').filter({ hasText: links.text }).waitFor();
  await page.evaluate(() => { document.getElementById('aviso').textContent = ''; });

  // Editors: a sector and a product made through the page reach the store.
  await page.getByRole('button', { name: 'Setores', exact: true }).click();
  await page.getByRole('button', { name: 'Novo setor' }).click();
  await page.getByLabel('Identificação').fill('sobremesa');
  await page.getByLabel('Nome do setor').fill('Sobremesas');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByText('Sobremesas (sobremesa)').waitFor();
  await page.getByRole('button', { name: 'Produtos', exact: true }).click();
  await page.getByRole('button', { name: 'Novo produto' }).click();
  await page.getByLabel('Nome', { exact: true }).fill('Pudim');
  await page.getByLabel('Preço (R$)').fill('12,00');
  await page.getByLabel('Categoria').fill('Doces');
  await page.getByLabel('Setor').selectOption('sobremesa');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('cell', { name: 'Pudim' }).waitFor();
  const pudim = Object.values(await admin.list('produtos')).find((p) => p.name === 'Pudim');
  assert.deepEqual([pudim.price, pudim.cat, pudim.sector], [1200, 'Doces', 'sobremesa']);
  assert.ok((await admin.list('categorias')).lista.includes('Doces'));
  await page.getByRole('button', { name: 'Usuários', exact: true }).click();
  await page.getByRole('button', { name: 'Novo usuário' }).click();
  await page.getByLabel('Nome', { exact: true }).fill('Érica Nova');
  await page.getByLabel('PIN', { exact: true }).fill('5555');
  await page.getByLabel('Fechar conta').check();
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('article', { name: 'Usuário Érica Nova' }).waitFor();
  const erica = (await admin.list('usuarios')).ericanova;
  assert.deepEqual(erica.perms, ['pay']);
  await shots(page, 'admin-usuarios');
  noProblems(page);
  await page.context().close();
  const check = await (await Api.open()).login('ericanova', '5555');
  await check.close();
});

test('markup in records stays text', async () => {
  const evil = '<img src="https://exemplo.invalid/x.png" onerror="window.pwned=1"><script>window.pwned=2</script>';
  await admin.put('produtos', 'mal', { name: '<b>Mal</b><img src=x onerror="window.pwned=3">', price: 1, cat: '<i>Cat</i>', sector: 'bar' });
  await admin.put('comandas', '900', { id: '900', num: 900, ident: '<svg onload="window.pwned=4">', open: true, waiter: 'garcom', at: Date.now() });
  await admin.put('pedidos', '900', { id: '900', num: 900, cmd: 900, items: [{ p: 'mal', q: 1, v: 1, obs: evil }], obs: evil, status: 'preparo', hist: [] });
  await admin.put('chamados', 'x1', { id: 'x1', label: '<u>Mesa</u>', obs: evil, at: Date.now() });
  const page = await guardedPage(b);
  await loginUi(page, WAITER.name, WAITER.pin);
  const card = page.getByRole('article', { name: 'Pedido 900' });
  await card.waitFor();
  await assert.doesNotReject(card.getByText('Obs: ' + evil).waitFor());
  await assert.doesNotReject(card.getByText('<b>Mal</b><img src=x onerror="window.pwned=3">', { exact: false }).waitFor());
  await page.getByRole('button', { name: 'Comandas' }).click();
  await page.getByRole('article', { name: 'Comanda 900' }).getByText('<svg onload="window.pwned=4">').waitFor();
  await page.getByRole('article', { name: 'Comanda 900' }).getByRole('button', { name: 'Novo pedido' }).click();
  await page.getByRole('tab', { name: '<i>Cat</i>' }).waitFor();
  await page.getByRole('button', { name: 'Chamados' }).click();
  await page.getByRole('article', { name: 'Chamado <u>Mesa</u>' }).getByText(evil).waitFor();
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('main img, main script, main svg, main b, main u, main i').count(), 0);
  assert.deepEqual(page.requests.filter((u) => !u.startsWith(BASE + '/')), []);
  noProblems(page);
  await page.context().close();
  await admin.call('DELETE', '/api/db/chamados/x1');
});

test('another build in X-Versao reloads the page once, not in a loop', async () => {
  const page = await guardedPage(b);
  let loads = 0;
  page.on('load', () => { loads++; });
  // Every API answer names another build, as after an update of the server.
  await page.route('**/api/**', async (route) => {
    const r = await route.fetch();
    await route.fulfill({ response: r, headers: { ...r.headers(), 'x-versao': '0123456789abcdef' } });
  });
  await page.goto(BASE + '/');
  await page.getByRole('button', { name: WAITER.name, exact: true }).waitFor();
  await page.waitForTimeout(1500);
  assert.equal(loads, 2, 'one reload');
  await page.getByRole('button', { name: WAITER.name, exact: true }).click();
  await padType(page, WAITER.pin);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
  await page.waitForTimeout(2500);  // a poll went by
  assert.equal(loads, 2, 'no further reload');
  noProblems(page);
  await page.context().close();
});

test('table links are drawn as QR codes that read back as the links', async () => {
  const page = await guardedPage(b);
  const chaves = ['AbCdEfGhIjKl', 'x'.repeat(96)];
  // The links route needs the cloud's key: its answer is given here.
  await page.route('**/api/mesas/links', (route) => route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ base: 'https://nuvem.exemplo/org-1/', chaves }) }));
  await loginUi(page, MANAGER.name, MANAGER.pin);
  await page.getByRole('button', { name: 'Administração' }).click();
  await page.getByRole('button', { name: 'Mesas', exact: true }).click();
  await page.getByLabel('Mesas').fill('1, varanda');
  await page.getByRole('button', { name: 'Gerar links' }).click();
  for (const [i, mesa] of ['1', 'varanda'].entries()) {
    const img = page.getByRole('article', { name: 'Mesa ' + mesa }).getByRole('img');
    const file = join(ARTIFACTS, `qr-${mesa}.png`);
    await img.screenshot({ path: file });
    const read = execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
    assert.equal(read, 'https://nuvem.exemplo/org-1/' + chaves[i]);
  }
  noProblems(page);
  await page.context().close();
});

test('a restart of the server brings the page back to log-in with its text', async () => {
  const page = await guardedPage(b);
  await loginUi(page, WAITER.name, WAITER.pin);
  await server.stop();
  await page.getByRole('status').filter({ hasText: 'sem conexão' }).waitFor({ timeout: 8000 });
  await shots(page, 'sem-conexao');
  await server.start();
  await page.getByRole('alert').filter({ hasText: 'sessao invalida: entre novamente' }).waitFor({ timeout: 15000 });
  await page.getByRole('button', { name: WAITER.name, exact: true }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Sair' }).count(), 0, await page.evaluate(() => document.body.innerHTML));
  noProblems(page);
  await page.context().close();
  admin = await (await Api.open()).login(MANAGER.id, MANAGER.pin);
  writeFileSync(join(ARTIFACTS, 'done.txt'), 'ok\n');
});
