// The part of scripts/run after the build (scripts/serve) on an empty data
// folder, in this process's private network namespace: it prints where to
// go, the installation PIN and the certificate's fingerprint; a person
// installs through the page; Ctrl+C ends everything with 0.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  BASE, SERVER, SOURCE, browser, closeBrowser, guardedPage, noProblems, padType, processesOf, removeFolder, shots,
  sleep, sql, until,
} from './harness.mjs';

test('scripts/serve: printed PIN installs through the page; SIGINT ends all with 0', async () => {
  const dir = join(mkdtempSync(join(tmpdir(), 'tulko-run-')), 'data');
  const env = { ...process.env, TULKO_DATA: dir };
  delete env.TULKO_INSTALL_PIN;
  const serve = spawn(join(SOURCE, 'scripts/serve'), [SERVER], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  serve.stdout.on('data', (b) => { out += b.toString(); });
  serve.stderr.on('data', (b) => { out += b.toString(); });
  const exited = new Promise((ok) => serve.on('exit', (code, signal) => ok({ code, signal })));
  const b = await browser();
  try {
    const pin = (await until(() => /== PIN de instalação: (\d{4})\n/.exec(out), 20000, 'PIN line\n' + out))[1];
    assert.match(out, /== Tulko: abra https:\/\/tulko\.local ou https:\/\/127\.0\.0\.1\n/);
    await until(() => out.includes('INFO  [https] servidor em https://tulko.local (porta 443)'), 20000, 'listening');
    // The fingerprint printed is the stored certificate's.
    const cert = Buffer.from(sql(dir, "SELECT json_extract(CAST(json AS TEXT), '$.cert') FROM registros WHERE col = 12 AND id = 'tls'"), 'hex');
    const fp = createHash('sha256').update(cert).digest('hex').toUpperCase().match(/../g).join(':');
    assert.ok(out.includes('SHA-256 ' + fp), 'fingerprint printed');

    const page = await guardedPage(b, { width: 390, height: 844 });
    await page.goto(BASE + '/');
    await page.getByRole('heading', { name: 'Primeira instalação' }).waitFor();
    await padType(page, pin);
    await page.getByRole('button', { name: 'Entrar', exact: true }).click();
    await page.getByLabel('Nome do gerente').fill('Dona Lúcia');
    await page.getByLabel('PIN', { exact: true }).fill('2468');
    await page.getByLabel('Repita o PIN').fill('2468');
    await page.getByRole('button', { name: 'Concluir instalação' }).click();
    await page.getByRole('button', { name: 'Sair' }).waitFor();
    await shots(page, 'primeiro-uso');
    noProblems(page);
    await page.context().close();
    assert.equal(sql(dir, "SELECT count(*) FROM registros WHERE col = 0 AND id = 'donalucia'"), '1');

    const server = processesOf(dir).filter((p) => readFileSync(`/proc/${p}/cmdline`, 'latin1').startsWith(SERVER + '\0'));
    assert.equal(server.length, 1, 'one server process');
    serve.kill('SIGINT');
    const end = await Promise.race([exited, sleep(10000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, out);
    assert.match(out, /\[boot\] parando o serviço/);
    await until(() => processesOf(dir).length === 0, 3000, 'no process left');
  } finally {
    await closeBrowser(b);
    if (serve.exitCode === null) serve.kill('SIGKILL');
    for (const p of processesOf(dir)) { try { process.kill(p, 'SIGKILL'); } catch { /* ended */ } }
    removeFolder(join(dir, '..'));
  }
});
