// The manager's screens: the categories' order as order entry shows it,
// products with options (a required choice enforced, the choices on the
// kitchen ticket), deactivated products, the restaurant's profile on the
// bill, the printer address help and a status page in words. Real server and
// Debian's chromium in this process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  closeBrowser, guardedPage, loginUi, noProblems, removeFolder, shots, startInstalled, until, openTab,
} from './harness.mjs';

let b, server, dir, admin, manager;
const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Garçom', id: 'garcom', pin: '2222' };

before(async () => {
  ({ dir, server, b, admin } = await startInstalled(MANAGER));
  await admin.put('usuarios', WAITER.id, { id: WAITER.id, name: WAITER.name, roles: ['Garçom'], active: true, pin: WAITER.pin });
  await admin.put('setores', 'cozinha', { label: 'Cozinha' });
  await admin.put('produtos', 'p1', { name: 'X-Burger', price: 2590, cat: 'Lanches', sector: 'cozinha' });
  await admin.put('produtos', 'p2', { name: 'Suco de laranja', price: 900, cat: 'Bebidas' });
  await admin.put('produtos', 'p3', { name: 'Pudim', price: 1200, cat: 'Doces' });
  await admin.put('produtos', 'p4', { name: 'Batata frita', price: 1800, cat: 'Lanches', sector: 'cozinha' });
  await admin.put('categorias', 'lista', ['Lanches', 'Bebidas']);
  await admin.put('comandas', '1', { id: '1', num: 1, ident: 'Mesa 1', open: true, waiter: 'garcom', at: Date.now() });
  // A printer where nothing listens: the tickets stay in the store to be read.
  await admin.put('impressoras', 'i1', { nome: 'Cozinha', conexao: 'rede', endereco: '127.0.0.1:9', setores: ['cozinha'], ativa: true });
  manager = await guardedPage(b, { width: 1366, height: 768 });
  await loginUi(manager, MANAGER.name, MANAGER.pin);
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

async function goTo(page, path) {
  for (const name of path) await page.getByRole('button', { name, exact: true }).click();
}
const get = async (col, id) => { const r = await admin.call('GET', `/api/db/${col}/${id}`); return r.status === 200 ? JSON.parse(r.text) : null; };
const rows = (page) => page.locator('ol > li > span:first-child').evaluateAll((l) => l.map((e) => e.firstChild.textContent));
// The value beside a row's header in a table of words.
const cellOf = (page, name) => page.getByRole('row').filter({ has: page.getByRole('rowheader', { name, exact: true }) }).getByRole('cell');
// The waiter's phone, closed with the checks every page keeps.
async function waiterPage() {
  const w = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(w, WAITER.name, WAITER.pin);
  return w;
}
async function closeWaiter(w) {
  noProblems(w);
  await w.context().close();
  noProblems(manager);
}
async function openEntry(page) {
  await goTo(page, ['Comandas']);
  await page.getByRole('article', { name: 'Comanda 1' }).getByRole('button', { name: 'Novo pedido' }).click();
}

test('the categories editor adds, reorders, renames and removes, and order entry follows its order', async () => {
  const page = manager;
  await goTo(page, ['Administração', 'Categorias']);
  // The products' unlisted category comes after the list, as in order entry.
  await until(async () => JSON.stringify(await rows(page)) === '["Lanches","Bebidas","Doces"]', 5000, 'first order');
  await page.getByRole('button', { name: 'Nova categoria' }).click();
  await page.getByLabel('Nome da categoria').fill('Porções');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await until(async () => (await rows(page)).includes('Porções'), 5000, 'added');
  await page.getByRole('button', { name: 'Subir Bebidas' }).click();
  await until(async () => (await rows(page))[0] === 'Bebidas', 5000, 'moved up');
  assert.equal(await page.getByRole('button', { name: 'Subir Bebidas' }).count(), 0, 'the first cannot go up');

  await page.getByRole('listitem').filter({ hasText: 'Doces' }).getByRole('button', { name: 'Renomear' }).click();
  await page.getByLabel('Nome da categoria').fill('Sobremesas');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await until(async () => (await rows(page)).includes('Sobremesas'), 5000, 'renamed');
  assert.equal((await get('produtos', 'p3')).cat, 'Sobremesas', 'the products follow a rename');
  assert.equal((await get('produtos', 'p3')).price, 1200, 'and keep the rest');

  // A category with products stays; an empty one goes.
  await page.getByRole('button', { name: 'Remover Lanches' }).click();
  await page.getByRole('alert').filter({ hasText: '"Lanches" tem 2 produto(s)' }).waitFor();
  await page.getByRole('button', { name: 'Remover Porções' }).click();
  await until(async () => !(await rows(page)).includes('Porções'), 5000, 'removed');
  assert.deepEqual(await get('categorias', 'lista'), ['Bebidas', 'Lanches', 'Sobremesas']);
  // A rename to a name in use is refused.
  await page.getByRole('listitem').filter({ hasText: 'Bebidas' }).getByRole('button', { name: 'Renomear' }).click();
  await page.getByLabel('Nome da categoria').fill('Lanches');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('alert').filter({ hasText: 'a categoria Lanches já existe' }).waitFor();
  await page.getByRole('button', { name: 'Cancelar' }).click();
  await shots(page, 'gerencia-categorias');

  const waiter = await waiterPage();
  await openEntry(waiter);
  const tabs = () => waiter.getByRole('tab').allTextContents();
  await until(async () => JSON.stringify(await tabs()) === '["Bebidas","Lanches","Sobremesas"]', 5000, 'entry order');
  // A move made elsewhere reaches the open order screen with the poll.
  await page.getByRole('button', { name: 'Descer Bebidas' }).click();
  await until(async () => JSON.stringify(await tabs()) === '["Lanches","Bebidas","Sobremesas"]', 8000, 'entry follows');
  await closeWaiter(waiter);
});

test('a product with a required option asks for it, refuses the order without it and prints the choice', async () => {
  const page = manager;
  await goTo(page, ['Opções']);
  await page.getByRole('button', { name: 'Novo grupo de opções' }).click();
  await page.getByLabel('Nome do grupo').fill('Ponto da carne');
  await page.getByLabel('Obrigatório').check();
  await page.getByLabel(/^Opções: uma por linha/).fill('Mal passado\nAo ponto\nBem passado');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('article', { name: 'Grupo Ponto da carne' }).waitFor();
  // A price typed wrong is refused in Portuguese.
  await page.getByRole('button', { name: 'Novo grupo de opções' }).click();
  await page.getByLabel('Nome do grupo').fill('Adicionais');
  await page.getByLabel('Escolhas por item, no máximo').fill('1');
  await page.getByLabel(/^Opções: uma por linha/).fill('Bacon = 4,0x\nQueijo = 3,00');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('alert').filter({ hasText: 'opção Bacon: preço inválido' }).waitFor();
  await page.getByLabel(/^Opções: uma por linha/).fill('Bacon = 4,00\nQueijo = 3,00');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('article', { name: 'Grupo Adicionais' }).waitFor();
  const grupos = await admin.list('grupos');
  const ponto = Object.keys(grupos).find((k) => grupos[k].name === 'Ponto da carne');
  const extra = Object.keys(grupos).find((k) => grupos[k].name === 'Adicionais');
  assert.deepEqual(grupos[ponto], { name: 'Ponto da carne', min: 1, max: 1,
    options: [{ name: 'Mal passado' }, { name: 'Ao ponto' }, { name: 'Bem passado' }] });
  assert.deepEqual(grupos[extra], { name: 'Adicionais', min: 0, max: 1,
    options: [{ name: 'Bacon', price: 400 }, { name: 'Queijo', price: 300 }] });

  await goTo(page, ['Produtos']);
  await page.getByRole('row').filter({ hasText: 'X-Burger' }).getByRole('button', { name: 'Editar' }).click();
  await page.getByLabel('Ponto da carne (obrigatório)').check();
  await page.getByLabel('Adicionais', { exact: true }).check();
  await page.getByRole('button', { name: 'Salvar' }).click();
  await until(async () => ((await get('produtos', 'p1')).g || []).length === 2, 5000, 'groups saved');
  assert.deepEqual((await get('produtos', 'p1')).g, [ponto, extra]);

  const waiter = await waiterPage();
  await openEntry(waiter);
  await waiter.getByRole('tab', { name: 'Lanches' }).click();
  await waiter.getByRole('button', { name: /^Batata frita/ }).click();
  await waiter.getByRole('button', { name: /^X-Burger/ }).click();
  const sheet = waiter.getByRole('dialog', { name: 'Opções de X-Burger' });
  await sheet.waitFor();
  await shots(waiter, 'gerencia-opcoes');
  await sheet.getByRole('button', { name: 'Adicionar' }).click();
  await sheet.getByRole('alert').filter({ hasText: 'escolha Ponto da carne' }).waitFor();
  await sheet.getByLabel('Bacon + R$ 4,00').check();
  await sheet.getByLabel('Queijo + R$ 3,00').check();
  await sheet.getByLabel('Ao ponto').check();
  await sheet.getByRole('button', { name: 'Adicionar' }).click();
  await sheet.getByRole('alert').filter({ hasText: 'no máximo 1 em Adicionais' }).waitFor();
  await sheet.getByLabel('Queijo + R$ 3,00').uncheck();
  await sheet.getByLabel('Observação').fill('sem cebola');
  await sheet.getByRole('button', { name: 'Adicionar' }).click();
  await sheet.waitFor({ state: 'detached' });
  await waiter.getByText('1× X-Burger (Ao ponto, Bacon)').waitFor();
  await waiter.getByText('2 itens · R$ 47,90').waitFor();

  // A product that gained a required group while in the cart is not sent without its choice.
  const before = Object.keys(await admin.list('pedidos')).length;
  await admin.put('produtos', 'p4', { ...(await get('produtos', 'p4')), g: [ponto] });
  await waiter.waitForTimeout(4500);  // two polls
  await waiter.getByRole('button', { name: 'Enviar', exact: true }).click();
  await waiter.getByRole('alert').filter({ hasText: 'escolha Ponto da carne de Batata frita' }).waitFor();
  assert.equal(Object.keys(await admin.list('pedidos')).length, before, 'no order written');
  await waiter.getByRole('button', { name: 'Menos Batata frita' }).click();
  await waiter.getByRole('button', { name: 'Enviar', exact: true }).click();
  await waiter.getByRole('heading', { name: 'Pedidos' }).waitFor();

  const pedidos = await admin.list('pedidos');
  assert.equal(Object.keys(pedidos).length, before + 1);
  const o = Object.values(pedidos).find((x) => x.cmd === 1);
  assert.deepEqual(o.items, [{ p: 'p1', q: 1, v: 2990, obs: 'sem cebola', op: [{ g: ponto, n: 'Ao ponto', v: 0 }, { g: extra, n: 'Bacon', v: 400 }] }]);
  const jobs = Object.values(await admin.list('impressao')).filter((j) => j.pedido === o.num);
  assert.equal(jobs.length, 1, 'one kitchen ticket');
  const lines = jobs[0].lines.map((l) => l.t);
  const at = lines.indexOf('1x X-Burger');
  assert.deepEqual(lines.slice(at, at + 4), ['1x X-Burger', '  + Ao ponto', '  + Bacon', '  sem cebola'], lines.join(' | '));
  // The kitchen's board shows the choices too.
  await waiter.getByRole('article', { name: 'Pedido ' + o.num }).getByText('X-Burger (Ao ponto, Bacon)').waitFor();
  await closeWaiter(waiter);
});

test('a deactivated product leaves order entry and stays in the old orders', async () => {
  const page = manager;
  await goTo(page, ['Produtos']);
  await page.getByRole('row').filter({ hasText: 'X-Burger' }).getByRole('button', { name: 'Editar' }).click();
  await page.getByLabel(/^Ativo/).uncheck();
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('cell', { name: 'X-Burger (inativo)' }).waitFor();
  const p1 = await get('produtos', 'p1');
  assert.equal(p1.active, false);
  assert.equal(p1.name, 'X-Burger', 'kept, not deleted');
  await shots(page, 'gerencia-produtos');

  const waiter = await waiterPage();
  // The earlier order still names it on the board.
  const o = Object.values(await admin.list('pedidos')).find((x) => x.cmd === 1);
  await waiter.getByRole('article', { name: 'Pedido ' + o.num }).getByText('X-Burger (Ao ponto, Bacon)').waitFor();
  await openEntry(waiter);
  await waiter.getByRole('tab', { name: 'Lanches' }).click();
  await waiter.getByRole('button', { name: /^Batata frita/ }).waitFor();
  assert.equal(await waiter.getByRole('button', { name: /^X-Burger/ }).count(), 0);
  await waiter.getByLabel('Buscar produto').fill('burger');
  await waiter.getByText('Nenhum produto com esse nome.').waitFor();
  await closeWaiter(waiter);
});

test('an option group that products still name is not removed: the page names them; once unused it goes', async () => {
  const page = manager;
  const grupos = await admin.list('grupos');
  const idOf = (name) => Object.keys(grupos).find((k) => grupos[k].name === name);
  const [ponto, extra] = [idOf('Ponto da carne'), idOf('Adicionais')];
  const refuses = async (group, text) => {
    await page.getByRole('button', { name: 'Remover ' + group, exact: true }).click();
    await page.getByRole('alert').filter({ hasText: text }).waitFor();
    assert.ok(await get('grupos', group === 'Adicionais' ? extra : ponto), group + ' kept');
  };
  const untick = async (product, labels) => {
    await goTo(page, ['Produtos']);
    await page.getByRole('row').filter({ hasText: product }).getByRole('button', { name: 'Editar' }).click();
    for (const l of labels) await page.getByLabel(l, { exact: true }).uncheck();
    await page.getByRole('button', { name: 'Salvar' }).click();
    await page.getByRole('button', { name: 'Novo produto' }).waitFor();
    await goTo(page, ['Opções']);
  };
  await goTo(page, ['Opções']);
  // Named by an active and by an inactive product (p4 and p1).
  await refuses('Ponto da carne', 'o grupo Ponto da carne está em Batata frita, X-Burger: tire-o desses produtos antes de remover');
  await shots(page, 'gerencia-opcoes-remover');
  await untick('Batata frita', ['Ponto da carne (obrigatório)']);
  await refuses('Ponto da carne', 'o grupo Ponto da carne está em X-Burger: tire-o desse produto antes de remover');
  await untick('X-Burger', ['Ponto da carne (obrigatório)', 'Adicionais']);
  // Another device gives the group to a product a moment before the tap: the products are read afresh.
  await admin.put('produtos', 'p2', { ...(await get('produtos', 'p2')), g: [extra] });
  await refuses('Adicionais', 'o grupo Adicionais está em Suco de laranja: tire-o desse produto antes de remover');
  await admin.put('produtos', 'p2', { ...(await get('produtos', 'p2')), g: [] });

  await page.getByRole('button', { name: 'Remover Ponto da carne', exact: true }).click();
  await page.getByRole('article', { name: 'Grupo Ponto da carne' }).waitFor({ state: 'detached' });
  assert.equal(await get('grupos', ponto), null, 'removed');
  for (const [id, p] of Object.entries(await admin.list('produtos'))) assert.ok(!(p.g || []).includes(ponto), id + ' names no removed group');
  // An order taken with its choice still shows it.
  const o = Object.values(await admin.list('pedidos')).find((x) => x.cmd === 1);
  await goTo(page, ['Pedidos']);
  await page.getByRole('article', { name: 'Pedido ' + o.num }).getByText('X-Burger (Ao ponto, Bacon)').waitFor();
  noProblems(page);
});

test('the profile saves, keeps fields other apps wrote and heads the printed bill', async () => {
  const page = manager;
  await admin.put('config', 'perfil', { instagram: '@antigo', logo: 'x.png' });
  await goTo(page, ['Administração', 'Perfil']);
  // The form follows a record written elsewhere while it is open.
  await until(async () => (await page.getByLabel('Instagram').inputValue()) === '@antigo', 5000, 'the stored field shown');
  await page.getByLabel('Nome do restaurante').fill('Bar do Zé');
  await page.getByLabel('Endereço').fill('Rua das Flores, 10');
  await page.getByLabel('Telefone').fill('(11) 3333-4444');
  await page.getByLabel('E-mail').fill('ze@bar.com.br');
  await admin.put('config', 'perfil', { instagram: '@antigo', logo: 'x.png', whatsapp: '11 99999-0000' });
  await until(async () => (await page.getByLabel('WhatsApp').inputValue()) === '11 99999-0000', 5000, 'a later write shown');
  assert.equal(await page.getByLabel('Nome do restaurante').inputValue(), 'Bar do Zé', 'typed text kept');
  await page.getByLabel('Instagram').fill('');
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByText('Perfil salvo.').waitFor();
  assert.deepEqual(await get('config', 'perfil'),
    { logo: 'x.png', whatsapp: '11 99999-0000', nome: 'Bar do Zé', endereco: 'Rua das Flores, 10', telefone: '(11) 3333-4444',
      email: 'ze@bar.com.br' });
  // A field over the store's limit: the server's refusal is shown, nothing saved.
  await page.getByLabel('Endereço').evaluate((e) => { e.removeAttribute('maxlength'); e.value = 'x'.repeat(201); e.dispatchEvent(new Event('input')); });
  await page.getByRole('button', { name: 'Salvar' }).click();
  await page.getByRole('alert').filter({ hasText: 'endereco: no maximo 200 caracteres' }).waitFor();
  assert.equal((await get('config', 'perfil')).endereco, 'Rua das Flores, 10');
  await page.reload();
  await goTo(page, ['Administração', 'Perfil']);
  assert.equal(await page.getByLabel('Nome do restaurante').inputValue(), 'Bar do Zé');
  await shots(page, 'gerencia-perfil');

  await goTo(page, ['Comandas']);
  await openTab(page, 1);
  await page.getByRole('button', { name: 'Imprimir conta' }).click();
  const bill = await until(async () => (await admin.list('impressao'))['c1.0'], 5000, 'bill job');
  assert.deepEqual(bill.lines.slice(0, 4).map((l) => l.t), ['Bar do Zé', 'Rua das Flores, 10', 'Tel. (11) 3333-4444', 'CONTA']);
  noProblems(page);
});

test('the printer address is explained for each connection', async () => {
  const page = manager;
  // The kitchen printer, where nothing listens, has failed at least once.
  await until(async () => JSON.parse((await admin.call('GET', '/api/impressoras/estado')).text).impressoras.i1, 30000, 'an attempt');
  await goTo(page, ['Administração', 'Impressoras', 'Nova impressora']);
  const field = page.getByLabel('Endereço', { exact: true });
  const help = async () => (await field.evaluate((e) => document.getElementById(e.getAttribute('aria-describedby')).textContent));
  const cases = [['rede', ':porta ou sem (porta 9100)', '192.168.0.50:9100'], ['serial', 'COM1 a COM32', 'COM3@9600'],
    ['bluetooth', 'AA:BB:CC:DD:EE:FF, com #canal', '00:11:22:33:44:55#1'], ['usb', 'fila do CUPS', 'EPSON TM-T20'],
    ['ble', 'não imprime direto', '']];
  for (const [kind, words, example] of cases) {
    await page.getByLabel('Conexão').selectOption(kind);
    assert.ok((await help()).includes(words), kind + ': ' + (await help()));
    assert.equal(await field.getAttribute('placeholder'), example, kind);
  }
  // The printers' state reads in words.
  assert.match(await cellOf(page, 'Cozinha').innerText(), /^falhou há \d+ (s|min): 127\.0\.0\.1:9: /);
  assert.match(await cellOf(page, 'Na fila').innerText(), /^\d+ trabalho\(s\)$/);
  assert.equal(await page.getByText('impressoras.i1', { exact: false }).count(), 0);
  await page.getByLabel('Conexão').selectOption('serial');
  await shots(page, 'gerencia-impressora');
  await page.getByRole('button', { name: 'Cancelar' }).click();
  noProblems(page);
});

test('the status page reads in words and units, never in the document keys', async () => {
  const page = manager;
  const doc = JSON.parse((await admin.call('GET', '/api/specs')).text);
  const keys = [];
  const walk = (v, path) => {
    if (v && typeof v === 'object' && !Array.isArray(v)) for (const k of Object.keys(v)) { keys.push(k); walk(v[k], path ? path + '.' + k : k); }
    if (path.includes('.')) keys.push(path);
  };
  walk(doc, '');
  await goTo(page, ['Administração', 'Status']);
  await cellOf(page, 'Memória').waitFor();
  const text = await page.locator('main').innerText();
  for (const k of keys.filter((x) => x.includes('.') || /[a-z][A-Z]/.test(x))) assert.ok(!text.includes(k), 'raw key ' + k);
  assert.doesNotMatch(text, /\b[a-z]+[A-Z][A-Za-z]*\b/, 'no camelCase names');
  assert.match(await cellOf(page, 'Memória').innerText(), /^[\d.,]+ (bytes|KB|MB|GB) de [\d.,]+ (MB|GB|TB) em uso$/);
  assert.match(await cellOf(page, 'Ligado há').innerText(), /^\d+ (min|h \d+ min|d \d+ h)$/);
  assert.match(await cellOf(page, 'Histórico guardado').innerText(), /^[\d.,]+ (bytes|KB) de 500 KB$/);
  assert.match(await cellOf(page, 'Versão do servidor').innerText(), /^\d+\.\d+\.\d+/);
  await shots(page, 'gerencia-status');
  noProblems(page);
});
