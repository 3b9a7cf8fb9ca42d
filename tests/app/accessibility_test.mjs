// axe-core on every screen of the page (screens.mjs), for a manager and a
// waiter, on a phone and on a laptop: no violation of impact serious or
// critical, and no heading out of order. axe's source goes into the page
// through the DevTools protocol, so the page keeps its own
// Content-Security-Policy. The same walk makes the README's screenshots
// (phone size, reduced to a palette): into the artifacts, and into docs/
// when TULKO_UPDATE_DOCS=1.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import {
  ARTIFACTS, Api, BASE, SOURCE, Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems,
  removeFolder, until,
} from './harness.mjs';
import { ENTRY_SCREENS, INSTALL_SCREENS, SCREENS, SEED_USERS, seed } from './screens.mjs';
import { smallPng } from './png.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const SIZES = [{ width: 390, height: 844 }, { width: 1366, height: 768 }];
const FAILING = new Set(['serious', 'critical']);
// Of the moderate rules, headings out of order fail too: a screen reader
// user moves through a screen by its headings.
const fails = (v) => FAILING.has(v.impact) || v.id === 'heading-order';
const SHOTS = [join(ARTIFACTS, 'docs')].concat(process.env.TULKO_UPDATE_DOCS === '1' ? [join(SOURCE, 'docs')] : []);
let b, server, dir, admin;
const summary = { runs: 0, byImpact: {}, byRule: {}, failing: [] };

before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  b = await browser();
  for (const d of SHOTS) mkdirSync(d, { recursive: true });
});
after(async () => {
  writeFileSync(join(dirname(ARTIFACTS), 'axe-summary.json'), JSON.stringify(summary, null, 1) + '\n');
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

// Runs axe on the page as it is now; keeps every violation in the summary.
async function check(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
    .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) })));
  summary.runs++;
  for (const v of found) {
    summary.byImpact[v.impact] = (summary.byImpact[v.impact] || 0) + 1;
    summary.byRule[v.id] = (summary.byRule[v.id] || 0) + 1;
    if (fails(v)) summary.failing.push(`${where}: ${v.id} (${v.impact}) ${v.help} — ${v.nodes.join(', ')}`);
  }
}
async function walk(page, screen, who) {
  await page.setViewportSize(SIZES[0]);
  await screen.go(page);
  await screen.ready(page).first().waitFor();
  await page.waitForTimeout(100);
  if (screen.shot && who !== 'garcom') {
    // The screen as seen on the phone, without the empty space below a short one.
    const height = Math.min(SIZES[0].height, Math.ceil(await page.evaluate(() => document.body.getBoundingClientRect().height)));
    const png = smallPng(await page.screenshot({ clip: { x: 0, y: 0, width: SIZES[0].width, height } }));
    for (const d of SHOTS) writeFileSync(join(d, `app-${screen.shot}.png`), png);
  }
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForTimeout(50);
    if (screen.overflows) {
      const region = page.locator(screen.overflows);
      await until(() => region.evaluate((e) => e.scrollHeight > e.clientHeight), 5000, `${screen.name}: its region overflows`);
    }
    await check(page, `${who} ${size.width}x${size.height} ${screen.name}`);
  }
}

test('no serious or critical axe violation nor heading out of order on the first installation\'s screens, at both sizes', async () => {
  const page = await guardedPage(b);
  for (const screen of INSTALL_SCREENS) await walk(page, screen, 'instalacao');
  assert.deepEqual(summary.failing, [], 'serious or critical violations, headings out of order');
  noProblems(page);
  await page.context().close();
});

test('no serious or critical axe violation nor heading out of order on any screen, for a manager and a waiter, at both sizes', async () => {
  admin = await installThroughApi(SEED_USERS.gerente);
  await seed(admin);
  // Forty log-ins: a server log longer than its screen shows.
  for (let i = 0; i < 40; i++) await (await Api.open()).login(SEED_USERS.garcom.id, SEED_USERS.garcom.pin).then((a) => a.close());
  const before = summary.failing.length;
  const page = await guardedPage(b);
  for (const screen of ENTRY_SCREENS) await walk(page, screen, 'anonimo');
  for (const who of ['gerente', 'garcom']) {
    const u = SEED_USERS[who];
    await loginUi(page, u.name, u.pin);
    const mine = SCREENS.filter((s) => s.who.includes(who));
    assert.ok(mine.length >= 5);
    for (const screen of mine) await walk(page, screen, who);
    await page.getByRole('button', { name: 'Sair' }).click();
    await page.getByRole('heading', { name: 'Entrar' }).waitFor();
  }
  console.log(`axe: ${summary.runs} runs; violations by impact ${JSON.stringify(summary.byImpact)}, by rule ${JSON.stringify(summary.byRule)}`);
  assert.deepEqual(summary.failing.slice(before), [], 'serious or critical violations, headings out of order');
  noProblems(page);
  await page.context().close();
});

test('the page describes itself to a search engine or a link preview', async () => {
  const page = await guardedPage(b);
  await page.goto(BASE + '/');
  assert.match(await page.locator('meta[name="description"]').getAttribute('content'), /^Tulko: .{20,}/);
  noProblems(page);
  await page.context().close();
});

test('the screenshots for the README are small', () => {
  for (const s of ENTRY_SCREENS.concat(SCREENS).filter((x) => x.shot)) {
    const bytes = readFileSync(join(SHOTS[0], `app-${s.shot}.png`)).length;
    assert.ok(bytes < 40000, `${s.shot}: ${bytes} bytes`);
  }
});
