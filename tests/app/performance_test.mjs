// The page's figures against the real server in this process's private
// network namespace: its transfer size, the log-in screen's draw time and
// the time a poll with 5 changed orders takes to apply and draw among 200
// open orders. Timings fail only at twice their target (shared machines);
// the figures go to figures.json beside the artifacts for scripts/bench.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  ARTIFACTS, BASE, Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems,
  removeFolder, until,
} from './harness.mjs';

const TARGETS = { pageBytes: 61440, loginDrawMs: 300, pollApplyMs: 16 };
const figures = {};
let b, server, dir, admin;

before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
  admin = await installThroughApi({ id: 'gerente', name: 'Gerente', pin: '1234' });
});
after(async () => {
  writeFileSync(join(dirname(ARTIFACTS), 'figures.json'), JSON.stringify({ figures, targets: TARGETS }, null, 1) + '\n');
  console.log('figures: ' + JSON.stringify(figures));
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

test('the page as sent (brotli) is under 60 KiB', async () => {
  const bytes = await new Promise((ok, fail) => {
    https.get({ host: '127.0.0.1', port: 443, path: '/', rejectUnauthorized: false, headers: { 'Accept-Encoding': 'br' } }, (r) => {
      let n = 0;
      assert.equal(r.headers['content-encoding'], 'br');
      r.on('data', (c) => { n += c.length; });
      r.on('end', () => ok(n));
    }).on('error', fail);
  });
  figures.pageBytes = bytes;
  assert.ok(bytes > 1000 && bytes < TARGETS.pageBytes, `page: ${bytes} bytes`);
});

test('log-in screen with its users drawn: median of 5 new contexts', async () => {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const page = await guardedPage(b);
    await page.goto(BASE + '/');
    const t = await until(() => page.evaluate(() => {
      const m = performance.getEntriesByName('tulko-entrada')[0];
      return m && m.startTime;
    }), 10000, 'log-in mark');
    await page.getByRole('button', { name: 'Gerente', exact: true }).waitFor();
    times.push(t);
    noProblems(page);
    await page.context().close();
  }
  times.sort((x, y) => x - y);
  figures.loginDrawMs = Math.round(times[2] * 10) / 10;
  assert.ok(times[2] < 2 * TARGETS.loginDrawMs, `median ${times[2]} ms`);
});

test('200 open orders: a poll with 5 changed orders applied and drawn', async () => {
  await admin.put('comandas', '1', { id: '1', num: 1, ident: 'Mesa 1', open: true, at: Date.now() });
  await admin.put('produtos', 'a', { name: 'Prato do dia', price: 3000, sector: 'cozinha' });
  await admin.put('produtos', 'b', { name: 'Refrigerante', price: 700, sector: 'bar' });
  const order = (n, obs) => ({ id: String(n), num: n, cmd: 1, items: [{ p: 'a', q: 1, v: 3000 }, { p: 'b', q: 2, v: 700, obs: 'gelo' }],
    obs, status: n % 2 ? 'preparo' : 'pronto', t: Date.now(), hist: [{ s: 'preparo', t: Date.now(), by: 'gerente' }] });
  for (let n = 1; n <= 200; n++) await admin.put('pedidos', String(n), order(n, 'pedido ' + n));
  const page = await guardedPage(b);
  await loginUi(page, 'Gerente', '1234');
  await until(async () => (await page.getByRole('article', { name: /^Pedido \d+$/ }).count()) === 200, 10000, '200 orders drawn');
  const slowest = [];
  for (let round = 1; round <= 20; round++) {
    const before = await page.evaluate(() => performance.getEntriesByName('tulko-aplicar').length);
    const changed = [1, 2, 3, 4, 5].map((k) => ((round * 7 + k * 31) % 200) + 1);
    for (const n of changed) await admin.put('pedidos', String(n), order(n, `rodada ${round}`));
    for (const n of changed) await page.getByRole('article', { name: 'Pedido ' + n, exact: true }).getByText(`Obs: rodada ${round}`).waitFor({ timeout: 8000 });
    const m = await page.evaluate((from) => performance.getEntriesByName('tulko-aplicar').slice(from).map((e) => e.duration), before);
    assert.ok(m.length >= 1, 'the poll was measured');
    slowest.push(Math.max(...m));
  }
  const worst = Math.max(...slowest);
  figures.pollApplyMs = Math.round(worst * 10) / 10;
  assert.ok(worst < 2 * TARGETS.pollApplyMs, `slowest of 20: ${worst} ms`);
  noProblems(page);
  await page.context().close();
});
