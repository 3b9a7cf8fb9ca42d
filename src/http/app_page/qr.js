// ---- QR code (byte mode, level M, versions 1 to 10) drawn on a canvas ----
// [total codewords, EC per block, blocks in group 1, data per block 1, blocks in group 2]
const QR_VERSOES = [null, [26, 10, 1, 16, 0], [44, 16, 1, 28, 0], [70, 26, 1, 44, 0], [100, 18, 2, 32, 0], [134, 24, 2, 43, 0],
  [172, 16, 4, 27, 0], [196, 18, 4, 31, 0], [242, 22, 2, 38, 2], [292, 22, 3, 36, 2], [346, 26, 4, 43, 1]];
// The smallest version that holds `n` bytes; 0 when none does.
function qrVersao(n) {
  for (let v = 1; v <= 10; v++) {
    const [, , b1, d1, b2] = QR_VERSOES[v];
    const cap = b1 * d1 + b2 * (d1 + 1);
    if (4 + (v < 10 ? 8 : 16) + 8 * n <= cap * 8) return v;
  }
  return 0;
}
// The codewords in the order they are placed: the data with its padding in
// blocks, then each block's Reed-Solomon words, interleaved.
function qrPalavras(dados, ver) {
  const [, ecn, b1, d1, b2] = QR_VERSOES[ver];
  const cap = b1 * d1 + b2 * (d1 + 1);
  const bits = [];
  const poe = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push((v >>> i) & 1); };
  poe(4, 4); poe(dados.length, ver < 10 ? 8 : 16); dados.forEach((b) => poe(b, 8));
  poe(0, Math.min(4, cap * 8 - bits.length));
  while (bits.length % 8) bits.push(0);
  const cw = [];
  for (let i = 0; i < bits.length; i += 8) cw.push(bits.slice(i, i + 8).reduce((a, b) => a * 2 + b, 0));
  for (let p = 0; cw.length < cap; p++) cw.push(p % 2 ? 0x11 : 0xec);
  // Reed-Solomon over GF(256), polynomial 0x11d.
  const EXP = new Array(512), LOG = new Array(256);
  for (let i = 0, x = 1; i < 255; i++) { EXP[i] = x; LOG[x] = i; x <<= 1; if (x & 256) x ^= 0x11d; }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
  const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);
  let gen = [1];
  for (let i = 0; i < ecn; i++) {
    const g = new Array(gen.length + 1).fill(0);
    gen.forEach((c, j) => { g[j] ^= c; g[j + 1] ^= mul(c, EXP[i]); });
    gen = g;
  }
  const blocos = [], ecs = [];
  let pos = 0;
  for (let b = 0; b < b1 + b2; b++) {
    const n = d1 + (b < b1 ? 0 : 1);
    const bl = cw.slice(pos, pos + n); pos += n;
    const r = bl.concat(new Array(ecn).fill(0));
    for (let i = 0; i < n; i++) { const f = r[i]; if (f) gen.forEach((c, j) => { r[i + j] ^= mul(c, f); }); }
    blocos.push(bl); ecs.push(r.slice(n));
  }
  const seq = [];
  for (let i = 0; i <= d1; i++) blocos.forEach((bl) => { if (i < bl.length) seq.push(bl[i]); });
  for (let i = 0; i < ecn; i++) ecs.forEach((e) => seq.push(e[i]));
  return seq;
}
// The fixed patterns: finders, timing, alignment, the dark module, the
// format (mask 0) and, from version 7, the version.
function qrPadroes(ver, n, set) {
  const finder = (r, c) => { for (let i = -1; i <= 7; i++) for (let j = -1; j <= 7; j++) {
    const dentro = i >= 0 && i <= 6 && j >= 0 && j <= 6;
    set(r + i, c + j, dentro && (i === 0 || i === 6 || j === 0 || j === 6 || (i >= 2 && i <= 4 && j >= 2 && j <= 4)));
  } };
  finder(0, 0); finder(0, n - 7); finder(n - 7, 0);
  for (let i = 8; i < n - 8; i++) { set(6, i, i % 2 === 0); set(i, 6, i % 2 === 0); }
  if (ver > 1) {
    const quantos = Math.floor(ver / 7) + 2;
    const passo = Math.ceil((ver * 4 + 4) / (quantos * 2 - 2)) * 2;
    const pos2 = [6];
    for (let p = n - 7; pos2.length < quantos; p -= passo) pos2.splice(1, 0, p);
    const ult = pos2.length - 1;
    pos2.forEach((r, a) => pos2.forEach((c, b) => {
      if ((a === 0 && b === 0) || (a === 0 && b === ult) || (a === ult && b === 0)) return;
      for (let i = -2; i <= 2; i++) for (let j = -2; j <= 2; j++) set(r + i, c + j, Math.max(Math.abs(i), Math.abs(j)) !== 1);
    }));
  }
  set(n - 8, 8, 1);  // the dark module
  const formato = (mask) => {
    const d = mask;  // level M is 00
    let r = d;
    for (let i = 0; i < 10; i++) r = (r << 1) ^ ((r >>> 9) * 0x537);
    return ((d << 10) | r) ^ 0x5412;
  };
  const poeFormato = (mask) => {
    const f = formato(mask);
    const b = (i) => (f >>> i) & 1;
    for (let i = 0; i <= 5; i++) set(i, 8, b(i));
    set(7, 8, b(6)); set(8, 8, b(7)); set(8, 7, b(8));
    for (let i = 9; i < 15; i++) set(8, 14 - i, b(i));
    for (let i = 0; i < 8; i++) set(8, n - 1 - i, b(i));
    for (let i = 8; i < 15; i++) set(n - 15 + i, 8, b(i));
  };
  poeFormato(0);
  if (ver >= 7) {
    let r = ver;
    for (let i = 0; i < 12; i++) r = (r << 1) ^ ((r >>> 11) * 0x1f25);
    const vb = (ver << 12) | r;
    for (let i = 0; i < 18; i++) { const b = (vb >>> i) & 1; set(Math.floor(i / 3), n - 11 + (i % 3), b); set(n - 11 + (i % 3), Math.floor(i / 3), b); }
  }
}
// The data bits along the zigzag around the fixed patterns, then mask 0.
function qrDados(seq, n, m, fixo) {
  const todos = [];
  for (const c of seq) for (let i = 7; i >= 0; i--) todos.push((c >>> i) & 1);
  let k = 0;
  for (let c = n - 1; c > 0; c -= 2) {
    if (c === 6) c--;
    for (let t = 0; t < n; t++) {
      const r = ((c + 1) & 2) === 0 ? n - 1 - t : t;
      for (let j = 0; j < 2; j++) if (!fixo[r][c - j]) { m[r][c - j] = k < todos.length ? todos[k] : 0; k++; }
    }
  }
  // Mask 0: (r + c) % 2 === 0.
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (!fixo[r][c] && (r + c) % 2 === 0) m[r][c] ^= 1;
}
// The module matrix (1 dark) of version `ver` holding `seq`.
function qrMatriz(ver, seq) {
  const n = 17 + 4 * ver;
  const m = [], fixo = [];
  for (let i = 0; i < n; i++) { m.push(new Array(n).fill(0)); fixo.push(new Array(n).fill(false)); }
  const set = (r, c, v) => { if (r >= 0 && c >= 0 && r < n && c < n) { m[r][c] = v ? 1 : 0; fixo[r][c] = true; } };
  qrPadroes(ver, n, set);
  qrDados(seq, n, m, fixo);
  return m;
}
function qr(texto) {
  const dados = Array.from(enc.encode(texto));
  const ver = qrVersao(dados.length);
  const canvas = h('canvas', { class: 'qr', width: 41, height: 41, role: 'img', 'aria-label': 'QR code' });
  if (!ver) return h('p', { class: 'fraco' }, 'Link longo demais para o QR.');
  const m = qrMatriz(ver, qrPalavras(dados, ver));
  const n = m.length;
  const lado = n + 8;
  canvas.width = lado; canvas.height = lado;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, lado, lado); ctx.fillStyle = '#000';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (m[r][c]) ctx.fillRect(c + 4, r + 4, 1, 1);
  return canvas;
}
