// Shared by the browser tests: the real server binary started in this
// process's network namespace (the CTest command enters a private one), a
// small API client, and Debian's chromium with the page's guards.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium, request } from 'playwright-core';

export const SOURCE = process.env.TULKO_SOURCE_DIR;
export const SERVER = process.env.TULKO_SERVER;
export const ARTIFACTS = process.env.TULKO_ARTIFACTS || join(tmpdir(), 'tulko-app-artifacts');
export const BASE = 'https://127.0.0.1';
export const INSTALL_PIN = '4321';
export const LISTENING = 'INFO  [https] servidor em https://tulko.local (porta 443)';
mkdirSync(ARTIFACTS, { recursive: true });

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
export { sleep };

// Polls `fn` until it gives a truthy value; fails after `ms`.
export async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail('timed out: ' + what);
    await sleep(50);
  }
}

// A data folder with the self-signed certificate and loopback cloud settings
// of tests/app/prepare-data.
export function dataFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'tulko-app-'));
  execFileSync(join(SOURCE, 'tests/app/prepare-data'), [dir]);
  return dir;
}

export function sql(dir, query) {
  return execFileSync('sqlite3', [join(dir, 'tulko.db'), query], { encoding: 'utf8' }).trim();
}

export class Server {
  constructor(dir, env = {}) {
    this.dir = dir;
    this.env = env;
    this.log = '';
  }
  async start() {
    this.log = '';
    this.proc = spawn(SERVER, [], { env: { ...process.env, TULKO_DATA: this.dir, TULKO_INSTALL_PIN: INSTALL_PIN, ...this.env },
      stdio: ['ignore', 'ignore', 'pipe'] });
    this.proc.stderr.on('data', (b) => { this.log += b.toString(); });
    this.exited = new Promise((ok) => this.proc.on('exit', (code, signal) => ok({ code, signal })));
    await until(() => this.log.includes(LISTENING), 20000, 'server listening');
  }
  // Ctrl+C: the server's orderly stop.
  async stop() {
    if (!this.proc) return;
    this.proc.kill('SIGINT');
    const end = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!end) { this.proc.kill('SIGKILL'); await this.exited; }
    this.proc = null;
    return end;
  }
}

// The API as an app would use it, with an optional session.
export class Api {
  static async open() {
    const a = new Api();
    a.ctx = await request.newContext({ baseURL: BASE, ignoreHTTPSErrors: true });
    return a;
  }
  async login(usuario, pin) {
    const r = await this.ctx.post('/api/sessao', { data: { usuario, pin } });
    assert.equal(r.status(), 200, 'log-in of ' + usuario + ': ' + (await r.text()));
    this.token = (await r.json()).sessao;
    return this;
  }
  headers() { return this.token ? { Authorization: 'Bearer ' + this.token } : {}; }
  async call(method, path, body) {
    const r = await this.ctx.fetch(path, { method, headers: { ...this.headers(), 'Content-Type': 'application/json' },
      data: body === undefined ? undefined : JSON.stringify(body) });
    return { status: r.status(), text: await r.text() };
  }
  async put(col, id, rec) {
    const r = await this.call('PUT', `/api/db/${col}/${encodeURIComponent(id)}`, rec);
    assert.equal(r.status, 204, `PUT ${col}/${id}: ${r.status} ${r.text}`);
  }
  async list(col) {
    const r = await this.call('GET', '/api/db/' + col);
    assert.equal(r.status, 200, r.text);
    return JSON.parse(r.text);
  }
  async close() { await this.ctx.dispose(); }
}

// Installs a started server through the API with one manager and gives
// that manager's session.
export async function installThroughApi(manager) {
  const inst = await (await Api.open()).login('instalacao', INSTALL_PIN);
  await inst.put('usuarios', manager.id, { id: manager.id, name: manager.name, roles: ['Gerente'], active: true, pin: manager.pin });
  await inst.put('config', 'init', { at: Date.now() });
  await inst.close();
  return (await Api.open()).login(manager.id, manager.pin);
}

// Debian's chromium with an empty profile of its own and no background
// traffic (plus `extra` switches); stopped by its process id with `closeBrowser`.
// What most page tests start from: a server on its own data folder, a
// browser, and the API of the manager who installed the server.
export async function startInstalled(manager, browserArgs = []) {
  const dir = dataFolder();
  const server = new Server(dir);
  await server.start();
  const b = await browser(browserArgs);
  const admin = await installThroughApi(manager);
  return { dir, server, b, admin };
}
export async function browser(extra = []) {
  const server = await chromium.launchServer({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--no-first-run', '--disable-domain-reliability',
      '--disable-features=Translate,OptimizationHints,MediaRouter', ...extra],
  });
  const b = await chromium.connect(server.wsEndpoint());
  b.server = server;
  b.pid = server.process().pid;
  return b;
}
export async function closeBrowser(b) {
  await b.close().catch(() => {});
  await b.server.close().catch(() => {});
  try { process.kill(b.pid, 'SIGKILL'); } catch { /* already ended */ }
}

// A page with the guards every test keeps: an uncaught exception, a CSP
// violation, a request to another origin, a dialog, or a console error other
// than the browser's note on an /api/ answer fails the test at its end.
export async function guardedPage(b, viewport = { width: 1366, height: 768 }) {
  const context = await b.newContext({ ignoreHTTPSErrors: true, viewport, locale: 'pt-BR' });
  const page = await context.newPage();
  page.problems = [];
  page.requests = [];
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.on('pageerror', (e) => page.problems.push('uncaught: ' + e.message));
  page.on('dialog', (d) => { page.problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const loc = m.location() && m.location().url ? new URL(m.location().url) : null;
    const apiNote = /^Failed to load resource: (the server responded with a status of \d+|net::ERR_)/.test(m.text()) && loc &&
      loc.origin === BASE && loc.pathname.startsWith('/api/');
    if (!apiNote) page.problems.push('console: ' + m.text());
  });
  page.on('request', (r) => {
    page.requests.push(r.url());
    const u = r.url();
    if (u.startsWith('data:') || u.startsWith('blob:')) return;
    if (new URL(u).origin !== BASE) page.problems.push('request to another origin: ' + u);
  });
  return page;
}
export function noProblems(page) {
  assert.deepEqual(page.problems, [], 'page problems');
}

// Screenshots at both sizes, with the small screen's layout rules checked.
export async function shots(page, name) {
  const before = page.viewportSize();
  for (const [w, h] of [[390, 844], [1366, 768]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(50);
    await page.screenshot({ path: join(ARTIFACTS, `${name}-${w}x${h}.png`), fullPage: true });
    if (w === 390) {
      const layout = await page.evaluate(() => {
        const small = [];
        for (const b of document.querySelectorAll('button')) {
          const r = b.getBoundingClientRect();
          if (r.width && r.height && (r.height < 44 || r.width < 44)) small.push(b.textContent + ' ' + r.width + 'x' + r.height);
        }
        return { scroll: document.documentElement.scrollWidth, small };
      });
      assert.ok(layout.scroll <= 390, `${name}: horizontal scroll at 390 px (${layout.scroll})`);
      assert.deepEqual(layout.small, [], `${name}: touch targets under 44 px`);
    }
  }
  await page.setViewportSize(before);
}

// Logs in through the pad.
export async function padType(page, pin) {
  for (const d of pin) await page.getByRole('button', { name: d, exact: true }).click();
}
export async function loginUi(page, name, pin) {
  await page.goto(BASE + '/');
  await page.getByRole('button', { name, exact: true }).click();
  await padType(page, pin);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
}

// Processes whose environment names this data folder (the server of a run).
export function processesOf(dir) {
  const found = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (readFileSync(`/proc/${p}/environ`, 'latin1').split('\0').includes('TULKO_DATA=' + dir)) found.push(Number(p));
    } catch { /* gone or not ours to read */ }
  }
  return found;
}

export function removeFolder(dir) { rmSync(dir, { recursive: true, force: true }); }

// Two taps 250 ms apart on a network with 150 ms of latency each way.
export async function doubleTap(page, loc) {
  const box = await loc.boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.click(x, y);
  await sleep(250);
  await page.mouse.click(x, y);
}
export async function slowNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: -1, uploadThroughput: -1 });
}

// A tab's detail, opened from its line on the "Comandas" screen shown.
export async function openTab(page, num) {
  await page.getByRole('article', { name: 'Comanda ' + num, exact: true }).getByRole('button', { name: /^Detalhes/ }).click();
  await page.getByRole('heading', { name: new RegExp('^Comanda ' + num + '\\b') }).waitFor();
}
// Cancels an order from its card on the board: asked first, with a reason.
export async function cancelOrder(card, reason) {
  await card.getByRole('button', { name: 'Cancelar pedido' }).click();
  await card.getByLabel(/^Motivo do cancelamento/).fill(reason);
  await card.getByRole('button', { name: 'Confirmar cancelamento' }).click();
}
