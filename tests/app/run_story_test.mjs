// The part of scripts/run after the build (scripts/serve) on empty data
// folders, in this process's private network namespace: local-server-test
// beside the stand-in cloud (tools/nuvem) on 127.0.0.1:9443. It prints where
// to go, the installation PIN and the fingerprint of the certificate the
// stand-in issued; a person installs through the page; Ctrl+C ends everything
// with 0; a deleted data folder comes back from the stand-in's last backup;
// each mode refuses the other's data folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import {
  Api, BASE, SERVER, SOURCE, browser, closeBrowser, guardedPage, noProblems, padType, processesOf, removeFolder,
  shots, sleep, sql, until,
} from './harness.mjs';

const BUILD = dirname(dirname(dirname(SERVER)));
const TEST_SERVER = join(BUILD, 'src/main/local-server-test');

// scripts/serve started with `args`; its output gathered in `out`.
function serve(args, env) {
  const child = spawn(join(SOURCE, 'scripts/serve'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '' };
  child.stdout.on('data', (b) => { run.out += b.toString(); });
  child.stderr.on('data', (b) => { run.out += b.toString(); });
  run.exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  return run;
}

async function interruptAndCheck(run, dir) {
  const server = processesOf(dir).filter((p) => readFileSync(`/proc/${p}/cmdline`, 'latin1').startsWith(TEST_SERVER + '\0'));
  assert.equal(server.length, 1, 'one server process');
  run.child.kill('SIGINT');
  const end = await Promise.race([run.exited, sleep(10000).then(() => null)]);
  assert.deepEqual(end, { code: 0, signal: null }, run.out);
  assert.match(run.out, /\[boot\] parando o serviço/);
  await until(() => processesOf(dir).length === 0, 3000, 'no process left (server and stand-in cloud)');
}

test('scripts/serve: local stack installs through the page, backs up, comes back after the data is deleted', async () => {
  const root = mkdtempSync(join(tmpdir(), 'tulko-run-'));
  const dir = join(root, 'data');
  const nuvem = join(root, 'data-nuvem');
  const env = { ...process.env, TULKO_DATA: dir, TULKO_NUVEM: nuvem };
  delete env.TULKO_INSTALL_PIN;
  delete env.TULKO_ENV;
  // A default route, as on a machine on a network (the server waits for one):
  // a veth pair whose addresses exist only in this namespace.
  execFileSync('sh', ['-c', 'ip link show v0 >/dev/null 2>&1 || { ip link add v0 type veth peer name v1 && '
    + 'ip addr add 192.0.2.2/24 dev v0 && ip link set v1 up && ip link set v0 up && '
    + 'ip route add default via 192.0.2.1 dev v0; }']);
  const runs = [];
  const b = await browser();
  try {
    const first = serve([BUILD], env);
    runs.push(first);
    const pin = (await until(() => /== PIN de instalação: (\d{4})\n/.exec(first.out), 30000, 'PIN line'))[1];
    assert.match(first.out, /== Tulko: abra https:\/\/tulko\.local ou https:\/\/127\.0\.0\.1\n/);
    assert.match(first.out, /==        ou https:\/\/192\.0\.2\.2\n/);
    assert.match(first.out, /== nuvem local em https:\/\/127\.0\.0\.1:9443/);
    await until(() => first.out.includes('INFO  [https] servidor em https://tulko.local (porta 443)'), 30000, 'listening');
    assert.ok(!/confi(e|ar) n[ao] CA|ca\.pem/i.test(first.out), 'nobody is asked to trust the test CA');
    // The certificate is the stand-in's, from the build's test CA, and its printed fingerprint is the stored one's.
    const der = Buffer.from(sql(dir, "SELECT json_extract(CAST(json AS TEXT), '$.cert') FROM registros WHERE col = 12 AND id = 'tls'"), 'hex');
    const cert = new X509Certificate(der);
    const ca = new X509Certificate(readFileSync(join(BUILD, 'test-ca/ca.pem')));
    assert.ok(cert.checkIssued(ca) && cert.verify(ca.publicKey), 'issued by the test CA');
    assert.match(cert.subjectAltName, /DNS:tulko\.local/);
    assert.match(cert.subjectAltName, /IP Address:127\.0\.0\.1/);
    assert.match(cert.subjectAltName, /IP Address:192\.0\.2\.2/);
    const fp = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
    assert.ok(first.out.includes('SHA-256 ' + fp), 'fingerprint printed\n' + first.out);
    assert.equal(sql(dir, "SELECT json_extract(CAST(json AS TEXT), '$.url') FROM registros WHERE col = 12 AND id = 'nuvem'"),
      'https://127.0.0.1:9443');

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

    // A backup now reaches the stand-in and is kept in its folder.
    const admin = await (await Api.open()).login('donalucia', '2468');
    assert.equal((await admin.call('POST', '/api/backup/agora')).status < 300, true);
    await admin.close();
    const backedUp = () => readdirSync(nuvem).filter((n) => /^backup-\d+\.json$/.test(n))
      .some((n) => readFileSync(join(nuvem, n), 'utf8').includes('"donalucia"'));
    await until(backedUp, 20000, 'backup with the manager in ' + nuvem);
    // Sync rounds get the time and the table-links key.
    await until(() => existsSync(join(nuvem, 'mesas.key')), 1000, 'table-links key kept');
    await interruptAndCheck(first, dir);
    // Only the last backup is kept, and no request log grows in its folder.
    assert.equal(readdirSync(nuvem).filter((n) => n.startsWith('backup-')).length, 1, readdirSync(nuvem).join(' '));
    assert.ok(!existsSync(join(nuvem, 'requests.jsonl')));

    // The data folder deleted: the next start restores it from the stand-in.
    removeFolder(dir);
    const second = serve([BUILD], env);
    runs.push(second);
    await until(() => second.out.includes('== instalação já concluída'), 30000, 'restored installation\n' + second.out);
    await until(() => second.out.includes('INFO  [https] servidor em https://tulko.local (porta 443)'), 30000, 'listening');
    const again = await (await Api.open()).login('donalucia', '2468');
    await again.close();
    await interruptAndCheck(second, dir);

    // Each mode refuses the other's data folder, before starting anything.
    const refused = serve(['--production', BUILD], env);
    runs.push(refused);
    assert.deepEqual(await refused.exited, { code: 1, signal: null });
    assert.match(refused.out, /servidor local de teste/);
    const other = join(root, 'producao');
    mkdirSync(other);
    execFileSync('sqlite3', [join(other, 'tulko.db'), `CREATE TABLE registros (col INTEGER NOT NULL, id TEXT NOT NULL,
      json BLOB NOT NULL, UNIQUE (col, id)); INSERT INTO registros VALUES (12, 'nuvem', '{"url":"https://nuvem.exemplo"}');`]);
    const local = serve([BUILD], { ...env, TULKO_DATA: other });
    runs.push(local);
    assert.deepEqual(await local.exited, { code: 1, signal: null });
    assert.match(local.out, /de outra nuvem \(https:\/\/nuvem\.exemplo\)/);
    assert.equal(processesOf(other).length, 0);
  } finally {
    await closeBrowser(b);
    for (const r of runs) if (r.child.exitCode === null && r.child.signalCode === null) r.child.kill('SIGKILL');
    for (const p of processesOf(dir)) { try { process.kill(p, 'SIGKILL'); } catch { /* ended */ } }
    removeFolder(root);
  }
});
