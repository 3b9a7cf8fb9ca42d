// ---- printing: tickets into `impressao` ----
const enc = new TextEncoder();
function corta(t) { return Array.from(String(t).replace(/\u00a0/g, ' ')).slice(0, 64).join(''); }
// Cuts a ticket into jobs: each piece's lines within 2672 bytes (a line
// counts as its JSON text plus 1) and 100 lines; piece numbers from 0 that
// no listed job uses yet.
function trabalhos(prefixo, linhas, extra) {
  const pecas = [];
  let atual = [], bytes = 0;
  for (const l of linhas) {
    const o = { t: corta(l.t) };
    if (l.b) o.b = true;
    if (l.g) o.g = true;
    if (l.a) o.a = l.a;
    const n = enc.encode(JSON.stringify(o)).length + 1;
    if (atual.length && (atual.length >= 100 || bytes + n > 2672)) { pecas.push(atual); atual = []; bytes = 0; }
    atual.push(o); bytes += n;
  }
  pecas.push(atual);
  const usados = new Set(S.db.impressao.keys());
  const t = Date.now();
  return pecas.map((p, i) => {
    let k = 0;
    while (usados.has(prefixo + '.' + k)) k++;
    const id = prefixo + '.' + k;
    usados.add(id);
    const job = Object.assign({ lines: p }, extra, { t });
    if (pecas.length > 1) { job.partes = pecas.length; if (i < pecas.length - 1) job.cont = true; }
    return [id, job];
  });
}
function setoresAtendidos() {
  const s = new Set();
  for (const [, p] of impressorasAtivas()) if (Array.isArray(p.setores)) for (const x of p.setores) if (typeof x === 'string') s.add(x);
  const est = S.db.config.get('estacao');
  if (est && est.setores && typeof est.setores === 'object') for (const x of Object.keys(est.setores)) s.add(x);
  return s;
}
function ticketPedido(num, c, itens, obs, setor) {
  const st = S.db.setores.get(setor);
  const linhas = [{ t: 'PEDIDO ' + num, b: true, g: true, a: 'c' },
    { t: (st && typeof st.label === 'string' ? st.label : setor), a: 'c' },
    { t: 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : '') }, { t: new Date().toLocaleString('pt-BR') + ' · ' + (S.user || '') }];
  for (const it of itens) {
    linhas.push({ t: it.q + 'x ' + nomeProduto(it), b: true });
    if (it.obs) linhas.push({ t: '  ' + it.obs });
  }
  if (obs) linhas.push({ t: 'Obs: ' + obs });
  return linhas;
}
async function enviaPedido(obs) {
  const c = S.db.comandas.get(S.tab);
  if (!c) throw new Error('comanda não encontrada');
  if (!S.cart.length) throw new Error('escolha ao menos um produto');
  const num = await proximo('pedido');
  const items = S.cart.map((l) => { const it = { p: l.p, q: l.q, v: l.v }; if (l.obs) it.obs = l.obs; return it; });
  const servidos = setoresAtendidos();
  const porSetor = new Map();
  for (const it of items) {
    const p = produto(it.p), setor = p && typeof p.sector === 'string' ? p.sector : '';
    if (!setor || !servidos.has(setor)) continue;
    if (!porSetor.has(setor)) porSetor.set(setor, []);
    porSetor.get(setor).push(it);
  }
  const jobs = [];
  for (const [setor, its] of porSetor) {
    for (const j of trabalhos(String(num), ticketPedido(num, c, its, obs, setor), { pedido: num, setor })) {
      jobs.push(j); S.db.impressao.set(j[0], j[1]);
    }
  }
  const by = S.user || 'instalacao', t = Date.now();
  const status = jobs.length ? 'imprimindo' : 'preparo';
  const rec = { id: String(num), num, cmd: c.num, items, status, t, by, hist: [{ s: status, t, by }] };
  if (obs) rec.obs = obs;
  await grava('pedidos', String(num), rec);
  for (const [id, job] of jobs) await grava('impressao', id, job);
  S.cart = [];
  vai('pedidos');
}
async function imprimeConta(id, impressora) {
  const c = S.db.comandas.get(id);
  const linhas = [{ t: 'CONTA', b: true, g: true, a: 'c' }, { t: 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : ''), a: 'c' },
    { t: new Date().toLocaleString('pt-BR') }];
  for (const [, o] of S.db.pedidos) if (o.cmd === c.num && o.status !== 'cancelado' && Array.isArray(o.items))
    for (const it of o.items) linhas.push({ t: it.q + 'x ' + nomeProduto(it) + '  ' + reais((Number(it.v) || 0) * (Number(it.q) || 1)) });
  linhas.push({ t: 'TOTAL ' + reais(totalComanda(c)), b: true, a: 'r' });
  for (const [jid, job] of trabalhos('c' + c.num, linhas, { pedido: 0, impressora })) await grava('impressao', jid, job);
  aviso('');
  desenha();
}
