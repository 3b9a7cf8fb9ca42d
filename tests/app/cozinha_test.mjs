// The kitchen display: the page's web-app manifest, the screen kept awake
// on the orders board (asked again when the page shows again), and the
// display's own user kept signed in across reloads (also one made while the
// server is out of reach) without the PIN stored, straight back to its PIN
// pad when the session ends. Real server and Debian's chromium in this
// process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, closeBrowser, guardedPage, loginUi, noProblems, padType, removeFolder, shots, startInstalled, until,
} from './harness.mjs';

const MANAGER = { name: 'Gerente', id: 'gerente', pin: '1234' };
const COOK = { name: 'Cozinha', id: 'cozinha', pin: '3333' };

let b, server, dir, admin;
before(async () => {
  ({ dir, server, b, admin } = await startInstalled(MANAGER));
  await admin.put('usuarios', COOK.id, { id: COOK.id, name: COOK.name, roles: [], active: true, pin: COOK.pin });
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
});

test('the page names its web-app manifest: same origin start, no errors', async () => {
  const page = await guardedPage(b);
  await page.goto(BASE + '/');
  const cdp = await page.context().newCDPSession(page);
  const m = await cdp.send('Page.getAppManifest');
  assert.deepEqual(m.errors, [], 'manifest errors');
  assert.match(m.url, /^data:application\/manifest\+json,/);
  const doc = JSON.parse(m.data);
  assert.equal(doc.name, 'Tulko');
  assert.equal(doc.start_url, BASE + '/');
  assert.equal(doc.display, 'standalone');
  noProblems(page);
  await page.context().close();
});

// Every wake lock the page gets, to see which are held.
async function display() {
  const page = await guardedPage(b);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Browser.setPermission', { permission: { name: 'screen-wake-lock' }, setting: 'granted', origin: BASE });
  await page.context().addInitScript(() => {
    window.travas = [];
    if (!navigator.wakeLock) return;
    const ask = navigator.wakeLock.request.bind(navigator.wakeLock);
    navigator.wakeLock.request = async (type) => { const l = await ask(type); window.travas.push(l); return l; };
  });
  return page;
}
const held = (page) => page.evaluate(() => window.travas.filter((l) => !l.released).length);

test('kitchen display: awake on the board, signed in across reloads and a server gap, its PIN pad after a restart', async () => {
  const page = await display();
  await loginUi(page, COOK.name, COOK.pin);
  const toggle = page.getByRole('button', { name: 'Tela da cozinha' });
  assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
  assert.equal(await held(page), 0, 'an ordinary board does not keep the screen on');
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
  await until(async () => (await held(page)) === 1, 3000, 'wake lock held');
  assert.ok(await page.evaluate(() => document.body.classList.contains('cozinha')));
  await shots(page, 'cozinha');

  // The page hidden loses its lock; shown again, it asks again.
  await page.evaluate(async () => {
    await window.travas.at(-1).release();
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await until(async () => (await held(page)) === 1, 3000, 'wake lock asked again');
  assert.equal(await page.evaluate(() => window.travas.length), 2);

  // Another screen lets the screen sleep; back on the board it stays awake.
  await page.getByRole('button', { name: 'Comandas', exact: true }).click();
  await until(async () => (await held(page)) === 0, 3000, 'lock released off the board');
  await page.getByRole('button', { name: 'Pedidos', exact: true }).click();
  await until(async () => (await held(page)) === 1, 3000, 'lock again on the board');

  // A reload keeps the display signed in; what the device keeps is the user id, never the PIN.
  await page.reload();
  await page.getByRole('button', { name: 'Sair' }).waitFor();
  await until(async () => (await held(page)) === 1, 3000, 'lock after the reload');
  const kept = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
  assert.equal(await page.evaluate(() => localStorage.getItem('tulko-cozinha')), '{"u":"cozinha"}');
  assert.ok(!kept.includes(COOK.pin), 'no PIN kept');

  // A reload while the server is out of reach: the display waits and carries on, signed in.
  let cut = 0;
  await page.route('**/api/db?colecoes=*', (route) => (cut++ < 2 ? route.abort('connectionrefused') : route.fallback()));
  await page.reload();
  await page.getByRole('alert').filter({ hasText: 'tentando de novo' }).waitFor();
  await page.getByRole('button', { name: 'Sair' }).waitFor({ timeout: 10000 });
  assert.equal(cut, 3, 'two failed starts, then the board');
  assert.equal(await page.getByRole('button', { name: 'Cozinha', exact: true }).count(), 0, 'not the log-in');
  await page.unroute('**/api/db?colecoes=*');

  // A server restart ends every session: the display comes back on its own PIN pad, then to its board.
  await server.stop();
  await server.start();
  await page.getByRole('heading', { name: COOK.name, exact: true }).waitFor({ timeout: 15000 });
  await until(async () => (await held(page)) === 0, 3000, 'no lock on the log-in');
  await padType(page, COOK.pin);
  await page.getByRole('button', { name: 'Entrar', exact: true }).click();
  await page.getByRole('heading', { name: 'Pedidos', exact: true }).waitFor();
  await until(async () => (await held(page)) === 1, 3000, 'lock after signing in again');

  // Turned off: the device forgets it and lets the screen sleep.
  await toggle.click();
  await until(async () => (await held(page)) === 0, 3000, 'lock released when turned off');
  assert.equal(await page.evaluate(() => localStorage.getItem('tulko-cozinha')), null);
  noProblems(page);
  await page.context().close();
});
