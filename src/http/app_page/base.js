const TAG = document.querySelector('meta[name="tulko-versao"]').content;
const COLS = ['usuarios', 'produtos', 'categorias', 'setores', 'comandas', 'pedidos', 'chamados', 'impressoras',
  'impressao', 'campainhas', 'config'];
const PERMS = [['admin', 'Administração'], ['pay', 'Fechar conta'], ['clients', 'Clientes'],
  ['transfer', 'Transferir pedidos'], ['approve', 'Aprovar']];
const ESTADOS = [['imprimindo', 'Imprimindo'], ['preparo', 'Em preparo'], ['pronto', 'Pronto'], ['entregue', 'Entregue']];
const AVANCO = { imprimindo: 'preparo', preparo: 'pronto', pronto: 'entregue' };
const S = { token: null, user: null, inst: false, gerente: false, admin: false, perms: [], db: {}, boot: null,
  seq: null, view: 'pedidos', gen: 0, fails: 0, timer: 0, logNext: null, logText: '', specs: null, backup: null,
  tab: null, cart: [], edit: null, radio: null };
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
  for (const c of kids.flat(9)) if (c != null && c !== false) e.append(c instanceof Node ? c : String(c));
  return e;
}
function aviso(text) { $('aviso').textContent = text || ''; }
function resposta(el, text, ok) { el.textContent = text; el.className = 'resposta ' + (ok ? 'ok' : 'ruim'); }
const reais = (c) => 'R$ ' + (Number(c || 0) / 100).toFixed(2).replace('.', ',');
const formatoHora = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit' });
const hora = (t) => typeof t === 'number' ? formatoHora.format(t) : '';

// ---- the API: one reply per call, 10 s at most ----
class Falha extends Error {
  constructor(status, text) { super(text || (status ? 'erro ' + status : 'sem conexão')); this.status = status; }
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
  if (r.status >= 300) throw new Falha(r.status, text);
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
async function proximo(nome) { return (await api('POST', '/api/seq/' + nome)).json().n; }
// Runs an action; a refusal shows the server's text.
async function acao(fn) {
  aviso('');
  try { await fn(); } catch (e) { if (!(e instanceof Falha) || e.status !== 401) aviso(e.message); }
}
