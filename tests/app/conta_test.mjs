// Closing a bill (service, a discount the manager approves, two parts paid
// by two methods) and a cash-register day, through the page: what the store
// holds afterwards and what a receipt printer on loopback receives. Real
// server and Debian's chromium in this process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import {
  Server, browser, closeBrowser, dataFolder, doubleTap, guardedPage, installThroughApi, loginUi, noProblems,
  removeFolder, shots, slowNetwork, until, openTab,
} from './harness.mjs';

let b, server, dir, admin, printer;
const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const WAITER = { name: 'Garçom', id: 'garcom', pin: '2222' };  // may close bills ("pay")
const HELPER = { name: 'Ajudante', id: 'ajudante', pin: '3333' };  // may not
const tickets = [];

before(async () => {
  // A receipt printer: every connection's bytes, as latin1 text.
  printer = createServer((s) => {
    const parts = [];
    s.on('data', (d) => parts.push(d));
    s.on('end', () => { tickets.push(Buffer.concat(parts).toString('latin1')); s.end(); });
  });
  await new Promise((ok) => printer.listen(0, '127.0.0.1', ok));
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
  admin = await installThroughApi(MANAGER);
  await admin.put('usuarios', WAITER.id, { id: WAITER.id, name: WAITER.name, roles: ['Garçom'], perms: ['pay'], active: true, pin: WAITER.pin });
  await admin.put('usuarios', HELPER.id, { id: HELPER.id, name: HELPER.name, roles: ['Garçom'], active: true, pin: HELPER.pin });
  await admin.put('setores', 'cozinha', { label: 'Cozinha' });
  await admin.put('produtos', 'p1', { name: 'X-Burger', price: 2590, cat: 'Lanches', sector: 'cozinha' });
  await admin.put('produtos', 'p2', { name: 'Suco', price: 900, cat: 'Bebidas', sector: 'cozinha' });
  await admin.put('impressoras', 'cx', { nome: 'Caixa', conexao: 'rede', endereco: '127.0.0.1:' + printer.address().port, setores: [], ativa: true });
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  if (printer) printer.close();
  removeFolder(dir);
});

const stored = async (col, id) => JSON.parse((await admin.call('GET', `/api/db/${col}/${id}`)).text);
const ticketWith = (text) => until(() => tickets.find((t) => t.includes(text)), 10000, 'a ticket with ' + text);
// A tab with one order, written as another device would.
async function tabWithOrder(num, ident, items) {
  await admin.put('comandas', String(num), { id: String(num), num, ident, open: true, waiter: 'gerente', at: Date.now() });
  await admin.put('pedidos', String(900 + num), { id: String(900 + num), num: 900 + num, cmd: num, items, status: 'preparo', t: Date.now(), by: 'gerente' });
}
async function openBill(page, num) {
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  await openTab(page, num);
  await page.getByRole('button', { name: 'Fechar conta' }).click();
  await page.getByRole('heading', { name: new RegExp('^Conta · Comanda ' + num) }).waitFor();
}
async function pay(page, part, method, amount) {
  await page.getByLabel('Forma de pagamento da parte ' + part).selectOption({ label: method });
  await page.getByLabel('Valor pago na parte ' + part).fill(amount);
  await page.getByRole('region', { name: 'Parte ' + part }).getByRole('button', { name: 'Adicionar pagamento' }).click();
}
const says = (page, text) => until(async () => (await page.locator('#aviso').textContent()) === text, 5000, 'the notice ' + text);

test('a bill with service and an approved discount, split in two parts paid by two methods', async () => {
  const waiter = await guardedPage(b, { width: 390, height: 844 });
  const manager = await guardedPage(b);
  await loginUi(waiter, WAITER.name, WAITER.pin);
  await loginUi(manager, MANAGER.name, MANAGER.pin);

  // The waiter opens a tab and orders two burgers and a juice.
  await waiter.getByRole('button', { name: 'Comandas', exact: true }).click();
  await waiter.getByLabel('Identificação da comanda').fill('Mesa 7');
  await waiter.getByRole('button', { name: 'Nova comanda' }).click();
  const card = waiter.getByRole('article', { name: /^Comanda \d+$/ });
  const num = Number((await card.getAttribute('aria-label')).split(' ')[1]);
  await card.getByRole('button', { name: 'Novo pedido' }).click();
  await waiter.getByRole('tab', { name: 'Lanches' }).click();
  await waiter.getByRole('button', { name: /^X-Burger/ }).click();
  await waiter.getByRole('button', { name: /^X-Burger/ }).click();
  await waiter.getByRole('tab', { name: 'Bebidas' }).click();
  await waiter.getByRole('button', { name: /^Suco/ }).click();
  await waiter.getByRole('button', { name: 'Enviar', exact: true }).click();
  await waiter.getByRole('heading', { name: 'Pedidos' }).waitFor();

  // 60,80 of items, 10 % service (6,08), 4,88 off: 62,00.
  await openBill(waiter, num);
  await waiter.getByText('total R$ 66,88').waitFor();
  await waiter.getByLabel('Desconto (R$)').fill('4,88');
  await waiter.getByText('o desconto precisa da aprovação do gerente').waitFor();
  await waiter.getByRole('button', { name: 'Pedir aprovação' }).click();
  await waiter.getByText('Aguardando o gerente').waitFor();
  assert.deepEqual((await stored('comandas', num)).disc, { v: 488, by: 'garcom', ok: null });

  // The manager approves it on the tab's bill; the waiter's screen follows.
  await openBill(manager, num);
  await manager.getByText('Desconto pedido por garcom').waitFor();
  assert.equal(await manager.getByLabel('Desconto (R$)').inputValue(), '4,88');
  await manager.getByRole('button', { name: 'Aprovar desconto' }).click();
  await manager.getByText('Desconto aprovado').waitFor();
  await waiter.getByText('Desconto aprovado').waitFor({ timeout: 8000 });
  await waiter.getByText('total R$ 62,00').waitFor();

  // The bill printed with its service and discount.
  await waiter.getByRole('button', { name: 'Imprimir conta' }).click();
  const bill = await ticketWith('TOTAL R$ 62,00');
  assert.match(bill, /Desconto -R\$ 4,88/);
  assert.match(bill, /Servi.o 10% R\$ 6,08/);

  // Two equal parts: Pix for the first, cash and credit for the second.
  await waiter.getByLabel('Partes', { exact: true }).fill('2');
  await waiter.getByRole('heading', { name: 'Parte 2 · R$ 31,00' }).waitFor();
  await waiter.getByRole('button', { name: 'Fechar conta' }).click();
  await says(waiter, 'parte 1: falta pagar R$ 31,00');
  await pay(waiter, 1, 'Pix', '');
  await pay(waiter, 2, 'Dinheiro', '20');
  await pay(waiter, 2, 'Dinheiro', '20');
  await says(waiter, 'o pagamento passa do que falta (R$ 11,00)');
  await pay(waiter, 2, 'Crédito', '');
  assert.equal(await waiter.getByRole('region', { name: 'Parte 2' }).getByText('Paga', { exact: true }).count(), 1);
  await shots(waiter, 'conta');

  // Nothing is written before the confirmation.
  await waiter.getByRole('button', { name: 'Fechar conta' }).click();
  await waiter.getByText('Fechar a comanda ' + num + ' com total R$ 62,00?').waitFor();
  assert.equal((await stored('comandas', num)).open, true);
  await waiter.getByRole('button', { name: 'Confirmar fechamento' }).click();
  await waiter.getByRole('heading', { name: 'Comandas' }).waitFor();
  const tab = await stored('comandas', num);
  const orders = Object.entries(await admin.list('pedidos')).filter(([, o]) => o.cmd === num).map(([id]) => id);
  assert.equal(orders.length, 1);
  assert.ok(tab.paid.at > 0);
  delete tab.paid.at;
  assert.deepEqual({ open: tab.open, serv: tab.serv, disc: tab.disc, parts: tab.parts, pay: tab.pay, paid: tab.paid, ident: tab.ident }, {
    open: false, ident: 'Mesa 7', serv: { pct: 10, v: 608 }, disc: { v: 488, by: 'garcom', ok: 'gerente' },
    parts: [{ v: 3100 }, { v: 3100 }],
    pay: [{ m: 'pix', v: 3100, parte: 1 }, { m: 'dinheiro', v: 2000, parte: 2 }, { m: 'credito', v: 1100, parte: 2 }],
    paid: { by: 'garcom', total: 6200, pedidos: orders },
  });
  assert.equal(await waiter.getByRole('article', { name: 'Comanda ' + num }).count(), 0, 'the closed tab leaves the list');
  noProblems(waiter);
  noProblems(manager);
  await waiter.context().close();
  await manager.context().close();
});

test('a waiter whose right to close bills is taken away while the bill is open sees the server refuse it', async () => {
  await tabWithOrder(70, 'Mesa 70', [{ p: 'p2', q: 1, v: 900 }]);
  await admin.put('usuarios', HELPER.id, { id: HELPER.id, name: HELPER.name, roles: ['Garçom'], perms: ['pay'], active: true, pin: HELPER.pin });
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, HELPER.name, HELPER.pin);
  await openBill(page, 70);
  // The right goes while the bill is open; the record keeps its PIN as stored, so the session stays.
  await admin.put('usuarios', HELPER.id, { ...(await admin.list('usuarios'))[HELPER.id], perms: [] });
  // Split by amount: the last part takes what the others leave (9,00 and 10 % service).
  await page.getByLabel('Partes', { exact: true }).fill('2');
  await page.getByLabel('Divisão').selectOption({ label: 'Por valor' });
  await page.getByLabel('Valor da parte 1').fill('4,00');
  await page.getByRole('heading', { name: 'Parte 2 · R$ 5,90' }).waitFor();
  await page.getByLabel('Valor da parte 1').fill('10');
  await page.getByText('as partes passam do total').waitFor();
  // One part paid in full; then the service goes: paid too much until the payment is taken back.
  await page.getByLabel('Partes', { exact: true }).fill('1');
  await pay(page, 1, 'Dinheiro', '');
  await page.getByLabel('Serviço (%)').fill('0');
  await page.getByText('Pago a mais: R$ 0,90').waitFor();
  await page.getByText('os pagamentos passam em R$ 0,90').waitFor();
  await page.getByRole('button', { name: 'Tirar Dinheiro R$ 9,90' }).click();
  await pay(page, 1, 'Dinheiro', '');
  await page.getByText('Paga', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Fechar conta' }).click();
  await page.getByRole('button', { name: 'Confirmar fechamento' }).click();
  await says(page, 'sem permissao para fechar conta');
  const tab = await stored('comandas', 70);
  assert.equal(tab.open, true);
  assert.equal(tab.paid, undefined);
  noProblems(page);
  await page.context().close();
});

test('a cash-register day: float, a withdrawal, a paid tab, the counted close and its printed report', async () => {
  const page = await guardedPage(b);
  await loginUi(page, MANAGER.name, MANAGER.pin);
  await page.getByRole('button', { name: 'Administração' }).click();
  await page.getByRole('button', { name: 'Caixa', exact: true }).click();
  // Double taps on a slow network open one register and record one movement.
  await slowNetwork(page);
  await page.getByLabel('Fundo de troco (R$)').fill('100,00');
  await doubleTap(page, page.getByRole('button', { name: 'Abrir caixa' }));
  const heading = page.getByRole('heading', { name: /^Caixa \d+ aberto em/ });
  await heading.waitFor();
  const id = (await heading.textContent()).split(' ')[1];
  assert.deepEqual((({ fundo, movs, by }) => ({ fundo, movs, by }))(await stored('caixas', id)), { fundo: 10000, movs: [], by: 'gerente' });

  await page.getByLabel('Tipo de movimento').selectOption({ label: 'Retirada' });
  await page.getByLabel('Valor do movimento').fill('30');
  await page.getByLabel('Observação do movimento').fill('depósito no banco');
  await doubleTap(page, page.getByRole('button', { name: 'Registrar' }));
  await page.getByText('Retirada −R$ 30,00 · depósito no banco').waitFor();
  await page.waitForTimeout(1000);
  assert.deepEqual(Object.keys(await admin.list('caixas')), [id], 'one register');
  const movs = (await stored('caixas', id)).movs;
  assert.equal(movs.length, 1);
  assert.deepEqual((({ tipo, v, obs, by }) => ({ tipo, v, obs, by }))(movs[0]), { tipo: 'retirada', v: 3000, obs: 'depósito no banco', by: 'gerente' });

  // A tab paid while the register is open: 20,00 cash and 5,90 Pix.
  await tabWithOrder(71, 'Mesa 71', [{ p: 'p1', q: 1, v: 2590 }]);
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  await page.getByRole('article', { name: 'Comanda 71' }).waitFor({ timeout: 8000 });
  await openBill(page, 71);
  await page.getByLabel('Serviço (%)').fill('0');
  await pay(page, 1, 'Dinheiro', '20');
  await pay(page, 1, 'Pix', '');
  await page.getByRole('button', { name: 'Fechar conta' }).click();
  await page.getByRole('button', { name: 'Confirmar fechamento' }).click();
  await page.getByRole('heading', { name: 'Comandas' }).waitFor();
  assert.equal((await stored('comandas', 71)).paid.cx, id, 'the tab names its register');

  // Expected: 100 - 30 + 20 in cash, 5,90 by Pix; 1,50 short in the drawer.
  await page.getByRole('button', { name: 'Administração' }).click();
  await page.getByRole('button', { name: 'Caixa', exact: true }).click();
  await page.getByText('Total (1 comandas)').waitFor();
  await page.getByLabel('Contado em Dinheiro').fill('88,50');
  await page.getByLabel('Contado em Pix').fill('5,90');
  await page.getByLabel('Observação do fechamento').fill('troco errado');
  await shots(page, 'caixa');
  await page.getByRole('button', { name: 'Fechar caixa' }).click();
  await page.getByText('Esperado R$ 95,90, contado R$ 94,40: falta R$ 1,50').waitFor();
  await page.getByLabel('Impressora do fechamento').selectOption('cx');
  await page.getByRole('button', { name: 'Confirmar fechamento' }).click();
  await page.getByRole('heading', { name: 'Abrir caixa' }).waitFor();
  const k = await stored('caixas', id);
  assert.ok(k.fechadoEm >= k.abertoEm);
  assert.deepEqual((({ fechadoPor, comandas, esperado, contado, dif, obsFecha }) => ({ fechadoPor, comandas, esperado, contado, dif, obsFecha }))(k), {
    fechadoPor: 'gerente', comandas: 1, esperado: { dinheiro: 9000, pix: 590 }, contado: { dinheiro: 8850, pix: 590 }, dif: -150, obsFecha: 'troco errado',
  });
  const report = await ticketWith('FECHAMENTO DE CAIXA');
  for (const line of ['Caixa ' + id, 'Fundo R$ 100,00', 'Retirada -R$ 30,00', 'Comandas pagas: 1',
    'esperado R$ 90,00 contado R$ 88,50', 'esperado R$ 5,90 contado R$ 5,90', 'R$ -1,50', 'Obs: troco errado'])
    assert.ok(report.includes(line), 'report line ' + line);
  await page.getByText('Último fechamento: caixa ' + id).waitFor();

  // A register another device opened a moment ago, before this page's next
  // poll: a bill closed now still names it.
  await tabWithOrder(72, 'Mesa 72', [{ p: 'p1', q: 1, v: 1000 }]);
  await openBill(page, 72);
  await page.getByLabel('Serviço (%)').fill('0');
  await pay(page, 1, 'Dinheiro', '');
  const outro = String(Number(id) + 1);
  await admin.put('caixas', outro, { id: outro, num: Number(outro), abertoEm: Date.now(), by: 'gerente', fundo: 0, movs: [] });
  await page.getByRole('button', { name: 'Fechar conta' }).click();
  await page.getByRole('button', { name: 'Confirmar fechamento' }).click();
  await page.getByRole('heading', { name: 'Comandas' }).waitFor();
  assert.equal((await stored('comandas', 72)).paid.cx, outro, 'the tab names the register opened elsewhere');
  noProblems(page);
  await page.context().close();
});
