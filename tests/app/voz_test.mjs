// Push-to-talk between two pages: chromium's fake microphone plays a WAV
// file of a known chirp; what reaches the other page (every buffer it
// schedules for playback) must be that chirp at 16 kHz, at its level, with
// the speaker's name shown. Real server and Debian's chromium in this
// process's private network namespace.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  BASE, Server, browser, closeBrowser, dataFolder, guardedPage, installThroughApi, loginUi, noProblems, removeFolder,
  shots, sleep, until,
} from './harness.mjs';

const ANA = { name: 'Ana', id: 'ana', pin: '1234' };
const BETO = { name: 'Beto', id: 'beto', pin: '2222' };
// The file: a 2 s loop of a chirp 200 Hz -> 3 kHz -> 200 Hz at half scale,
// written at 48 kHz; the reference is the same chirp sampled at 16 kHz.
const LOOP = 2, AMP = 0.5, F0 = 200, F1 = 3000;
function chirp(rate) {
  const n = LOOP * rate, out = new Float64Array(n), half = n / 2;
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const f = F0 + (F1 - F0) * (i < half ? i / half : (n - i) / half);
    out[i] = AMP * Math.sin(phase);
    phase += 2 * Math.PI * f / rate;
  }
  return out;
}
function wav(samples, rate) {
  const buf = Buffer.alloc(44 + samples.length * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + samples.length * 2, 4); buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22); buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((v, i) => buf.writeInt16LE(Math.round(v * 32767), 44 + 2 * i));
  return buf;
}
const REF = chirp(16000);
// Each 100 ms stretch of what arrived is matched against the loop at every
// shift: its best correlation, its level against the reference there, and
// how far the best shift moved since the stretch before (it must move with
// the samples: a wrong rate would make the chirp run slow or fast). Medians,
// so that a glitch of the fake device on a busy machine does not decide.
const W = 1600;
function match(got) {
  const n = REF.length, out = [];
  for (let s = W; s + W <= got.length && out.length < 24; s += W) {
    const seg = got.slice(s, s + W);
    const norm = Math.sqrt(seg.reduce((t, v) => t + v * v, 0)) || 1;
    let best = { ncc: -1 };
    for (let lag = 0; lag < n; lag++) {
      let dot = 0, e = 0;
      for (let i = 0; i < W; i++) { const r = REF[(lag + i) % n]; dot += seg[i] * r; e += r * r; }
      const ncc = dot / (norm * Math.sqrt(e));
      if (ncc > best.ncc) best = { ncc, level: norm / Math.sqrt(e), lag };
    }
    out.push(best);
  }
  const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
  const steps = out.slice(1).map((m, i) => (m.lag - out[i].lag + n) % n);
  return { windows: out.length, ncc: median(out.map((m) => m.ncc)), level: median(out.map((m) => m.level)), step: median(steps) };
}
function assertChirp(got, what) {
  const m = match(got);
  console.log('# ' + what + ': ' + JSON.stringify(m));
  assert.ok(m.windows >= 5, what + ': too little audio (' + got.length + ' samples)');
  assert.ok(m.ncc > 0.9, what + ': the chirp of the file, correlation ' + m.ncc.toFixed(3));
  assert.ok(m.level > 0.8 && m.level < 1.25, what + ': at the file\'s level, ' + m.level.toFixed(3));
  assert.ok(Math.abs(m.step - W) <= 40, what + ': at 16 kHz, ' + m.step + ' samples per ' + W);
}

let b, server, dir, admin, wavDir;
before(async () => {
  dir = dataFolder();
  server = new Server(dir);
  await server.start();
  wavDir = mkdtempSync(join(tmpdir(), 'tulko-voz-'));
  writeFileSync(join(wavDir, 'chirp.wav'), wav(chirp(48000), 48000));
  b = await browser(['--use-fake-device-for-media-stream', '--use-file-for-fake-audio-capture=' + join(wavDir, 'chirp.wav')]);
  admin = await installThroughApi(ANA);
  await admin.put('usuarios', BETO.id, { id: BETO.id, name: BETO.name, roles: ['Garçom'], active: true, pin: BETO.pin });
});
after(async () => {
  if (admin) await admin.close();
  if (b) await closeBrowser(b);
  if (server) await server.stop();
  removeFolder(dir);
  if (wavDir) removeFolder(wavDir);
});

// A talk screen whose page keeps what it schedules for playback and the
// sockets it opens.
async function talker(user, viewport) {
  const page = await guardedPage(b, viewport);
  await page.context().grantPermissions(['microphone'], { origin: BASE });
  await page.context().addInitScript(() => {
    window.ouvido = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      if (this.buffer) window.ouvido.push({ rate: this.buffer.sampleRate, pcm: Array.from(this.buffer.getChannelData(0)) });
      return start.apply(this, args);
    };
    const Ws = window.WebSocket;
    window.sockets = [];
    window.WebSocket = class extends Ws { constructor(...args) { super(...args); window.sockets.push(this); } };
  });
  await loginUi(page, user.name, user.pin);
  await page.getByRole('button', { name: 'Falar', exact: true }).click();
  await page.getByRole('status').filter({ hasText: 'Conectado' }).waitFor();
  return page;
}
const heard = async (page) => {
  const pieces = await page.evaluate(() => window.ouvido.splice(0));
  assert.ok(pieces.every((p) => p.rate === 16000), 'pieces play at 16 kHz');
  return pieces.flatMap((p) => p.pcm);
};
const speaking = (page, text) => page.locator('.falando').filter({ hasText: text }).waitFor();

test('held button: the microphone reaches the other page as 16 kHz PCM with the speaker\'s name; keyboard; reconnect', async () => {
  const a = await talker(ANA, { width: 390, height: 844 });
  const o = await talker(BETO, { width: 1366, height: 768 });
  await speaking(o, 'Ninguém falando');
  const button = (p) => p.getByRole('button', { name: 'Segure para falar' });

  // Pointer: Ana holds for 1.5 s.
  await button(a).hover();
  await a.mouse.down();
  await speaking(o, 'Ana fala');
  assert.equal(await button(a).getAttribute('aria-pressed'), 'true');
  await shots(o, 'voz-ouvindo');
  await sleep(1500);
  await a.mouse.up();
  await speaking(o, 'Ninguém falando');
  await sleep(300);
  const got = await heard(o);
  assert.ok(got.length >= 16000, 'at least 1 s of the 1.5 s held reached the other page: ' + got.length);
  assertChirp(got, 'pointer');
  assert.deepEqual(await heard(a), [], 'the speaker does not hear itself');

  // Keyboard: Beto holds the space bar; Ana hears him.
  await button(o).focus();
  await o.keyboard.down(' ');
  await speaking(a, 'Beto fala');
  await sleep(1000);
  await o.keyboard.up(' ');
  await speaking(a, 'Ninguém falando');
  await sleep(300);
  const back = await heard(a);
  assert.ok(back.length >= 8000, 'the space bar talks: ' + back.length);
  assertChirp(back, 'keyboard');

  // The socket drops: the page connects again and hears again.
  await o.evaluate(() => window.sockets.at(-1).close());
  await o.getByRole('status').filter({ hasText: 'Sem conexão' }).waitFor();
  await o.getByRole('status').filter({ hasText: 'Conectado' }).waitFor({ timeout: 5000 });
  assert.equal(await o.evaluate(() => window.sockets.length), 2);
  await button(a).hover();
  await a.mouse.down();
  await speaking(o, 'Ana fala');
  await sleep(800);
  await a.mouse.up();
  await speaking(o, 'Ninguém falando');
  await sleep(300);
  assert.ok((await heard(o)).length >= 4000, 'heard after reconnecting');
  await shots(a, 'voz');

  // Leaving the screen ends the connection.
  await a.getByRole('button', { name: 'Pedidos', exact: true }).click();
  await until(() => server.log.includes('[voz] ana saiu'), 5000, 'ana leaves the radio');
  noProblems(a);
  noProblems(o);
  await a.context().close();
  await o.context().close();
});
