// The page's figures against the real server in this process's private
// network namespace: its transfer size, the log-in screen's draw time, the
// time a poll with 5 changed orders takes to apply and draw among 200 open
// orders, and the interaction to next paint of taps on the order screen. Timings fail only at twice their target (shared machines);
// the figures go to figures.json beside the artifacts for scripts/bench.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  ARTIFACTS, BASE, closeBrowser, guardedPage, loginUi, noProblems, removeFolder, startInstalled, until,
} from './harness.mjs';

const TARGETS = { pageBytes: 61440, loginDrawMs: 300, pollApplyMs: 16, inpMs: 100, tapMs: 100 };
const figures = {};
let b, server, dir, admin;

before(async () => {
  ({ dir, server, b, admin } = await startInstalled({ id: 'gerente', name: 'Gerente', pin: '1234' }));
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

// Taps on the order screen of a phone with the CPU 4 times slower (the
// DevTools protocol's throttling), measured in the page: every `event`
// entry of 16 ms or more that belongs to an interaction, an interaction
// counting as its longest event; the figure leaves out the longest one in
// every 50, as browsers count it.
test('interaction to next paint of taps on the order screen, CPU 4x slower', async () => {
  const cats = ['Entradas', 'Pratos', 'Bebidas', 'Sobremesas'];
  await admin.put('categorias', 'lista', cats);
  for (let i = 0; i < 40; i++) {
    await admin.put('produtos', 'm' + i, { name: `${cats[i % 4].slice(0, -1)} ${i}`, price: 1000 + i * 10, cat: cats[i % 4], sector: 'bar' });
  }
  await admin.put('comandas', '2', { id: '2', num: 2, ident: 'Mesa 2', open: true, at: Date.now() });
  const page = await guardedPage(b, { width: 390, height: 844 });
  await loginUi(page, 'Gerente', '1234');
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  await page.getByRole('article', { name: 'Comanda 2' }).getByRole('button', { name: 'Novo pedido' }).click();
  await page.getByRole('tab', { name: 'Entradas' }).waitFor();
  const cdp = await page.context().newCDPSession(page);
  const throttle = (rate) => cdp.send('Emulation.setCPUThrottlingRate', { rate });
  await page.evaluate(() => {
    window.interacoes = new Map();
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (!e.interactionId) continue;
        // An interaction's figure is its longest event; its parts add up over its events.
        const x = window.interacoes.get(e.interactionId) || { duration: 0, start: e.startTime, end: 0, handlers: 0 };
        x.duration = Math.max(x.duration, e.duration);
        x.start = Math.min(x.start, e.startTime);
        x.end = Math.max(x.end, e.startTime + e.duration);
        x.first = Math.min(x.first ?? Infinity, e.processingStart);
        x.last = Math.max(x.last ?? 0, e.processingEnd);
        x.handlers += e.processingEnd - e.processingStart;
        window.interacoes.set(e.interactionId, x);
      }
    }).observe({ type: 'event', durationThreshold: 16 });
  });
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const m0 = await metrics();
  let taps = 0;
  // Only the tap and its paint run throttled: finding the next button
  // (the test's own queries in the page) does not stand in the figure.
  const tap = async (loc) => {
    await loc.scrollIntoViewIfNeeded();
    const box = await loc.boundingBox();
    await throttle(4);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    taps++;
    await page.waitForTimeout(400);
    await throttle(1);
  };
  for (let round = 0; round < 3; round++) {
    for (const [k, cat] of cats.entries()) {
      await tap(page.getByRole('tab', { name: cat }));
      for (const n of [k, k + 4, k + 8, k]) await tap(page.getByRole('button', { name: new RegExp(`^${cat.slice(0, -1)} ${n} · `) }));
    }
  }
  await tap(page.getByRole('button', { name: 'Mais Entrada 0' }));
  await tap(page.getByRole('button', { name: 'Menos Prato 5' }));
  await page.getByRole('button', { name: /^48 itens · / }).waitFor();
  await page.waitForTimeout(500);  // the last entries come after their paint
  const m1 = await metrics();
  const perTap = (k) => Math.round((m1[k] - m0[k]) * 1000 / taps * 10) / 10;
  console.log(`main thread per tap (ms; the test's own queries included): script ${perTap('ScriptDuration')}, ` +
    `style ${perTap('RecalcStyleDuration')}, layout ${perTap('LayoutDuration')}`);
  const seen = await page.evaluate(() => [...window.interacoes.values()].sort((x, y) => y.duration - x.duration)
    .map((x) => ({ duration: x.duration, input: Math.round(x.first - x.start), handlers: Math.round(x.handlers), paint: Math.round(x.end - x.last) })));
  // As browsers count it: the longest interaction, one in every 50 left out.
  const inp = seen.length ? seen[Math.min(Math.floor(taps / 50), seen.length - 1)].duration : 0;
  console.log(`INP ${inp} ms: ${taps} taps, ${seen.length} interactions of 16 ms or more; longest (ms: input delay, handlers, to paint): ` +
    seen.slice(0, 5).map((x) => `${x.duration} (${x.input}, ${x.handlers}, ${x.paint})`).join('; '));
  figures.inpMs = inp;
  // Every tap, the ones under 16 ms (not reported) as 0: the p75 and the slowest.
  const all = seen.map((x) => x.duration).concat(Array(Math.max(0, taps - seen.length)).fill(0)).sort((x, y) => x - y);
  figures.tapP75Ms = all[Math.ceil(all.length * 0.75) - 1];
  figures.tapWorstMs = all[all.length - 1];
  console.log(`taps: p75 ${figures.tapP75Ms} ms, slowest ${figures.tapWorstMs} ms`);
  assert.ok(inp < 2 * TARGETS.inpMs, `interaction to next paint ${inp} ms`);
  assert.ok(figures.tapWorstMs < 2 * TARGETS.tapMs, `slowest tap ${figures.tapWorstMs} ms`);
  noProblems(page);
  await page.context().close();
});
