// ---- shared ground: state, DOM, money, the API and record writes ----
// Draws no screen. Gives every other part: the state S (session, records by
// collection in S.db, screen), COLS, PERMS, ESTADOS and AVANCO; h and
// poeFilhos (records enter as text only), aviso and resposta; money as
// centavos, emReais and reais; hora; api and Falha; grava, apaga, le,
// releia, proximo and comandaPara; acao, emVoo and botaoGrava; linhas (keyed
// rows) and nomeUsuario. Uses comandaAberta (comandas.js) and sessaoPerdida
// (entrada.js).
const TAG = document.querySelector('meta[name="tulko-versao"]').content;
const COLS = ['usuarios', 'produtos', 'categorias', 'setores', 'comandas', 'pedidos', 'chamados', 'impressoras',
  'impressao', 'campainhas', 'config'];
const PERMS = [['admin', 'Administração'], ['pay', 'Fechar conta'], ['clients', 'Clientes'],
  ['transfer', 'Transferir pedidos'], ['approve', 'Aprovar']];
const ESTADOS = [['imprimindo', 'Imprimindo'], ['preparo', 'Em preparo'], ['pronto', 'Pronto'], ['entregue', 'Entregue']];
const AVANCO = { imprimindo: 'preparo', preparo: 'pronto', pronto: 'entregue' };
const S = { token: null, user: null, inst: false, gerente: false, admin: false, perms: [], db: {}, boot: null,
  seq: null, view: 'pedidos', gen: 0, fails: 0, timer: 0, logNext: null, logText: '', specs: null, backup: null,
  tab: null, cart: [], edit: null, radio: null, mudou: {} };
for (const c of COLS) S.db[c] = new Map();
const $ = (id) => document.getElementById(id);

// ---- DOM: record texts always enter as text nodes or attribute values ----
function h(tag, props, ...kids) {
  const e = document.createElement(tag);
  if (props) for (const k of Object.keys(props)) {
    const v = props[k];
    if (v == null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'value' || k === 'checked' || k === 'selected' || k === 'disabled') e[k] = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  return poeFilhos(e, kids);
}
// Replaces an element's children; null and false stand for nothing.
function poeFilhos(e, ...kids) {
  e.replaceChildren();
  for (const c of kids.flat(9)) if (c != null && c !== false) e.append(c instanceof Node ? c : String(c));
  return e;
}
let avisos = 0;  // notices shown so far: an action clears only the one it found
function aviso(text) { avisos++; $('aviso').textContent = text || ''; }
function resposta(el, text, ok) { el.textContent = text; el.className = 'resposta ' + (ok ? 'ok' : 'ruim'); }
// Money is typed and shown in reais with a comma; records keep whole centavos.
const emReais = (c) => (Number(c || 0) / 100).toFixed(2).replace('.', ',');
const reais = (c) => 'R$ ' + emReais(c);
function centavos(texto) {
  let t = String(texto).replace(/^\s*R\$/i, '').replace(/\s/g, '');
  if (t.includes(',')) t = t.replace(/\./g, '').replace(',', '.');
  else if (/^\d{1,3}(\.\d{3})+$/.test(t)) t = t.replace(/\./g, '');
  const m = /^(\d{1,7})(?:\.(\d{1,2}))?$/.exec(t);
  return m ? Number(m[1]) * 100 + Number((m[2] || '0').padEnd(2, '0')) : null;
}
const formatoHora = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit' });
const hora = (t) => typeof t === 'number' ? formatoHora.format(t) : '';

// ---- the API: one reply per call, 10 s at most ----
class Falha extends Error {
  constructor(status, text, espera) {
    super(text || (status ? 'erro ' + status : 'sem conexão'));
    this.status = status;
    this.espera = Number(espera) || 0;  // Retry-After, in seconds
  }
}
function versao(v) {
  if (!v || v === TAG) return;
  // The page is cached for a year: a server with another build reloads it once.
  if (sessionStorage.getItem('tulko-recarga') === v) return;
  sessionStorage.setItem('tulko-recarga', v);
  location.reload();
}
async function api(method, path, body, anon) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 10000);
  const headers = {};
  const auth = !anon && S.token;
  if (auth) headers.Authorization = 'Bearer ' + S.token;
  const init = { method, headers, signal: ctl.signal, cache: 'no-store' };
  if (body !== undefined) { headers['Content-Type'] = 'application/json'; init.body = typeof body === 'string' ? body : JSON.stringify(body); }
  let r, text;
  try {
    r = await fetch(path, init);
    versao(r.headers.get('X-Versao'));
    text = await r.text();
  } catch (e) {
    throw new Falha(0, 'sem conexão');
  } finally { clearTimeout(timer); }
  if (r.status === 401 && auth) { sessaoPerdida(text); throw new Falha(401, text); }
  if (r.status >= 300) throw new Falha(r.status, text, r.headers.get('Retry-After'));
  return { status: r.status, text, json: () => JSON.parse(text) };
}
const getJson = async (path) => (await api('GET', path)).json();
async function grava(col, id, rec) {
  await api('PUT', '/api/db/' + col + '/' + encodeURIComponent(id), rec);
  S.db[col].set(id, rec);
}
async function apaga(col, id) {
  await api('DELETE', '/api/db/' + col + '/' + encodeURIComponent(id));
  S.db[col].delete(id);
}
// Reads one record afresh (a write that changes a few fields starts from it).
async function le(col, id) {
  const rec = (await api('GET', '/api/db/' + col + '/' + encodeURIComponent(id))).json();
  S.db[col].set(id, rec);
  return rec;
}
// The next number of a sequence, past every id of the form <prefix><number>
// already in the collection (records other apps or imports wrote).
async function proximo(nome, col, prefixo = '') {
  let maior = 0;
  if (col) for (const id of S.db[col].keys()) {
    const m = id.startsWith(prefixo) && /^[0-9]{1,9}$/.exec(id.slice(prefixo.length));
    if (m) maior = Math.max(maior, Number(m[0]));
  }
  return (await api('POST', '/api/seq/' + nome + '?inicio=' + (maior + 1))).json().n;
}
// A whole collection afresh, when the server refused a write for what
// another device wrote since the last poll.
async function releia(col) {
  const todos = (await api('GET', '/api/db/' + col)).json();
  S.db[col] = new Map(Object.entries(todos));
  S.mudou[col] = (S.mudou[col] || 0) + 1;
}
// The open tab of a table: a new one, or the one it has. The server keeps
// one open tab per name (case aside) and refuses a second one another device
// opened a moment before; the page then takes that one. The new tab's number
// is kept in `reserva.num` until its write is answered, so a retry writes
// the same record. Gives [id, whether it is new].
async function comandaPara(nome, reserva, extra) {
  const aberta = comandaAberta(nome);
  if (aberta && aberta[1].num !== reserva.num) return [aberta[0], false];
  reserva.num ??= await proximo('comanda', 'comandas');
  const n = reserva.num;
  const rec = Object.assign({ id: String(n), num: n, ident: nome, open: true, waiter: S.user || 'instalacao', at: Date.now() }, extra);
  try {
    await grava('comandas', rec.id, rec);
  } catch (x) {
    if (x.status !== 409) throw x;
    await releia('comandas');
    const outra = comandaAberta(nome);
    if (!outra) throw x;
    reserva.num = null;
    return [outra[0], false];
  }
  reserva.num = null;
  return [rec.id, true];
}
// Runs an action; a refusal shows the server's text. The last notice stays
// until the action ends: cleared at the tap, it would move the screen under
// a second tap of the same finger. A notice the action gave itself stays.
async function acao(fn) {
  const visto = avisos;
  try {
    await fn();
    if (avisos === visto) aviso('');
  } catch (e) { if (!(e instanceof Falha) || e.status !== 401) aviso(e.message); }
}
// A button's write runs once at a time: the button stays disabled while the
// write is in flight, so a second tap does nothing.
async function emVoo(botao, fn) {
  if (botao.disabled) return;
  botao.disabled = true;
  try { await acao(fn); } finally { botao.disabled = false; }
}
function botaoGrava(props, rotulo, fn) {
  const b = h('button', Object.assign({ type: 'button' }, props), rotulo);
  b.addEventListener('click', () => emVoo(b, fn));
  return b;
}

// ---- keyed rows: a row is made once and refreshed only when its values change ----
// `monta(key)` gives {el, poe}; `poe(...values)` runs when one of the values
// differs (===) from the last call. Rows keep their place unless the order
// changed, so a focused field inside a row is never moved.
function linhas(pai, monta) {
  const m = new Map();
  return (itens) => {
    const els = [], vivos = new Set();
    for (const [k, ...vals] of itens) {
      let r = m.get(k);
      if (!r) { r = monta(k); m.set(k, r); }
      if (!r.vals || vals.some((v, i) => v !== r.vals[i])) { r.vals = vals; r.poe(...vals); }
      vivos.add(k); els.push(r.el);
    }
    for (const k of m.keys()) if (!vivos.has(k)) m.delete(k);
    poeEmOrdem(pai, els);
  };
}
function poeEmOrdem(pai, els) {
  if (pai.children.length === els.length && els.every((e, i) => pai.children[i] === e)) return;
  const quer = new Set(els);
  for (const c of [...pai.children]) if (!quer.has(c)) c.remove();
  let cur = pai.firstElementChild;
  for (const el of els) {
    if (cur === el) { cur = cur.nextElementSibling; continue; }
    pai.insertBefore(el, cur);
  }
}
// A user's name as staff know it, else the id.
const nomeUsuario = (id) => { const u = S.db.usuarios.get(id); return u && typeof u.name === 'string' && u.name ? u.name : String(id ?? ''); };
