// ---- printing: tickets into `impressao` ----
const enc = new TextEncoder();
function corta(t) { return Array.from(String(t).replace(/\u00a0/g, ' ')).slice(0, 64).join(''); }
// Cuts a ticket into jobs: each piece's lines within 2672 bytes (a line
// counts as its JSON text plus 1) and 100 lines; piece numbers from 0 that
// no listed job uses yet.
function trabalhos(prefixo, texto, extra, usados = new Set(S.db.impressao.keys())) {
  const pecas = [];
  let atual = [], bytes = 0;
  for (const l of texto) {
    const o = { t: corta(l.t) };
    if (l.b) o.b = true;
    if (l.g) o.g = true;
    if (l.a) o.a = l.a;
    const n = enc.encode(JSON.stringify(o)).length + 1;
    if (atual.length && (atual.length >= 100 || bytes + n > 2672)) { pecas.push(atual); atual = []; bytes = 0; }
    atual.push(o); bytes += n;
  }
  pecas.push(atual);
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
// An order's items by the sectors that a printer (or the print station) serves.
function porSetor(items) {
  const servidos = setoresAtendidos(), m = new Map();
  for (const it of items) {
    const setor = setorDoItem(it);
    if (!setor || !servidos.has(setor)) continue;
    if (!m.has(setor)) m.set(setor, []);
    m.get(setor).push(it);
  }
  return m;
}
function ticketPedido(num, c, itens, obs, setor) {
  const st = S.db.setores.get(setor);
  const texto = [{ t: 'PEDIDO ' + num, b: true, g: true, a: 'c' },
    { t: (st && typeof st.label === 'string' ? st.label : setor), a: 'c' },
    { t: 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : '') }, { t: new Date().toLocaleString('pt-BR') + ' · ' + (S.user || '') }];
  for (const it of itens) {
    texto.push({ t: it.q + 'x ' + nomeProduto(it), b: true });
    for (const o of opcoesDo(it)) texto.push({ t: '  + ' + o.n });
    if (it.obs) texto.push({ t: '  ' + it.obs });
  }
  if (obs) texto.push({ t: 'Obs: ' + obs });
  return texto;
}
// The order takes its number and its tickets once, before the first
// attempt, and keeps them until every write succeeded: a retry or a second
// tap writes the same records. A changed cart keeps the number and rewrites
// the tickets under the same ids.
async function enviaPedido(obs) {
  const c = S.db.comandas.get(S.tab);
  if (!c) throw new Error('comanda não encontrada');
  if (!S.cart.length) throw new Error('escolha ao menos um produto');
  const items = S.cart.map((l) => { const it = { p: l.p, q: l.q, v: l.v }; if (l.obs) it.obs = l.obs; const op = opcoesDo(l); if (op.length) it.op = op; return it; });
  const chave = JSON.stringify([S.tab, items, obs]);
  const antes = S.envio;
  if (!antes || antes.chave !== chave) {
    const num = antes ? antes.num : await proximo('pedido', 'pedidos');
    const usados = new Set(S.db.impressao.keys());
    if (antes) for (const [id] of antes.jobs) usados.delete(id);
    const jobs = [];
    for (const [setor, its] of porSetor(items)) jobs.push(...trabalhos(String(num), ticketPedido(num, c, its, obs, setor), { pedido: num, setor }, usados));
    const by = S.user || 'instalacao', t = Date.now();
    const status = jobs.length ? 'imprimindo' : 'preparo';
    const rec = { id: String(num), num, cmd: c.num, items, status, t, by, hist: [{ s: status, t, by }] };
    if (obs) rec.obs = obs;
    const sobras = antes ? antes.jobs.filter(([id]) => !jobs.some(([j]) => j === id)) : [];
    S.envio = { num, chave, rec, jobs, sobras };
    guardaTela();
  }
  const e = S.envio;
  for (const [id] of e.sobras) await apaga('impressao', id);
  e.sobras = [];
  try {
    await grava('pedidos', String(e.num), e.rec);
  } catch (x) {
    // Refused for a tab closed meanwhile: the page learns it now, not at the next poll.
    if (x.status === 409) await le('comandas', S.tab).catch(() => {});
    throw x;
  }
  for (const [id, job] of e.jobs) await grava('impressao', id, job);
  S.envio = null;
  S.cart = [];
  S.obsPedido = '';
  vai('pedidos');
}
async function imprimeConta(id, impressora, fim) {
  const c = S.db.comandas.get(id);
  const texto = [...cabecalhoPerfil(), { t: 'CONTA', b: true, g: true, a: 'c' }, { t: 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : ''), a: 'c' },
    { t: new Date().toLocaleString('pt-BR') }];
  for (const [, o] of S.db.pedidos) if (o.cmd === c.num && o.status !== 'cancelado' && Array.isArray(o.items))
    for (const it of o.items) texto.push({ t: it.q + 'x ' + nomeProduto(it) + textoOpcoes(it) + '  ' + reais((Number(it.v) || 0) * (Number(it.q) || 1)) });
  texto.push(...(fim || [{ t: 'TOTAL ' + reais(totalComanda(c)), b: true, a: 'r' }]));
  for (const [jid, job] of trabalhos('c' + c.num, texto, { pedido: 0, impressora })) await grava('impressao', jid, job);
  aviso('');
  desenha();
}
// A cancelled order prints "CANCELADO" above its ticket for each of its
// sectors a printer serves, under ids of their own (x<order>.<piece>). The jobs are made
// before the cancel is written and kept until they are, so a retry prints
// them once.
const cancelas = new Map();
function preparaCancela(id, o) {
  if (cancelas.has(id)) return;
  const num = o.num ?? id, c = comandaPorNum(o.cmd) || { num: o.cmd }, usados = new Set(S.db.impressao.keys()), jobs = [];
  for (const [setor, its] of porSetor(Array.isArray(o.items) ? o.items : []))
    jobs.push(...trabalhos('x' + num, [{ t: 'CANCELADO', b: true, g: true, a: 'c' }].concat(ticketPedido(num, c, its, o.obs, setor)), { pedido: Number(num) || 0, setor }, usados));
  cancelas.set(id, jobs);
}
async function imprimeCancela(id) {
  for (const [j, job] of cancelas.get(id) || []) await grava('impressao', j, job);
  cancelas.delete(id);
}
