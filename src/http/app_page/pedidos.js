const produto = (id) => S.db.produtos.get(id);
const nomeProduto = (it) => { const p = produto(it.p); return p && typeof p.name === 'string' ? p.name : (typeof it.name === 'string' ? it.name : String(it.p)); };
function comandaPorNum(num) { for (const [, c] of S.db.comandas) if (c.num === num) return c; return null; }

// Orders, by status. The view stays in the document between polls: a card
// is rebuilt only when its record changed, and only cards that changed
// place are moved, so a poll with a few changes redraws little.
const cartoes = new Map();
let vistaPedidos = null;
function poeEmOrdem(pai, els) {
  const quer = new Set(els);
  for (const c of [...pai.children]) if (!quer.has(c)) c.remove();
  let cur = pai.firstElementChild;
  for (const el of els) {
    if (cur === el) { cur = cur.nextElementSibling; continue; }
    pai.insertBefore(el, cur);
  }
}
function telaPedidos() {
  if (!vistaPedidos) {
    const colunas = ESTADOS.map(([s, titulo]) => {
      const conta = h('span', { class: 'estado' });
      const lista = h('div');
      return { s, conta, lista, el: h('section', { 'aria-label': titulo }, h('h2', null, titulo, ' ', conta), lista) };
    });
    vistaPedidos = { colunas, el: h('div', null, h('h1', null, 'Pedidos'), h('div', { class: 'colunas' }, colunas.map((c) => c.el))) };
  }
  const grupos = new Map(ESTADOS.map(([s]) => [s, []]));
  for (const [id, o] of S.db.pedidos) {
    const g = grupos.get(o.status);
    if (!g) continue;
    if (o.status === 'entregue') { const c = comandaPorNum(o.cmd); if (!c || c.open === false) continue; }
    g.push([id, o]);
  }
  const vivos = new Set();
  for (const col of vistaPedidos.colunas) {
    const lista = grupos.get(col.s).sort((a, b) => (a[1].num || 0) - (b[1].num || 0));
    if (col.conta.textContent !== String(lista.length)) col.conta.textContent = String(lista.length);
    const els = lista.map(([id, o]) => { vivos.add(id); return cartaoPedido(id, o); });
    if (!col.els || col.els.length !== els.length || els.some((e, i) => e !== col.els[i])) poeEmOrdem(col.lista, els);
    col.els = els;
  }
  for (const id of cartoes.keys()) if (!vivos.has(id)) cartoes.delete(id);
  return vistaPedidos.el;
}
function cartaoPedido(id, o) {
  const c = cartoes.get(id);
  const chave = S.gerente ? 'g' : 'u';
  if (c && c.o === o && c.chave === chave) return c.el;
  const cmd = comandaPorNum(o.cmd);
  const itens = Array.isArray(o.items) ? o.items : [];
  const prox = AVANCO[o.status];
  const el = h('article', { class: 'cartao', 'aria-label': 'Pedido ' + (o.num ?? id) },
    h('h3', null, 'Pedido ', String(o.num ?? id), h('span', { class: 'estado' }, String(o.status))),
    h('div', { class: 'fraco' }, 'Comanda ', String(o.cmd ?? '?'), cmd && cmd.ident ? ' · ' + cmd.ident : '', ' · ', hora(o.t)),
    h('ul', null, itens.map((it) => h('li', null, String(it.q ?? 1), '× ', nomeProduto(it),
      typeof it.obs === 'string' && it.obs ? h('span', { class: 'obs' }, ' — ', it.obs) : null))),
    typeof o.obs === 'string' && o.obs ? h('p', { class: 'obs' }, 'Obs: ', o.obs) : null,
    h('div', { class: 'acoes' },
      prox ? h('button', { onclick: () => acao(() => muda(id, prox)) }, 'Marcar ' + prox) : null,
      S.gerente ? h('button', { class: 'perigo', onclick: () => acao(() => muda(id, 'cancelado')) }, 'Cancelar') : null));
  // A changed card takes the old one's place at once; the view then rarely
  // has to move anything.
  if (c && c.el.isConnected) c.el.replaceWith(el);
  cartoes.set(id, { o, chave, el });
  return el;
}
async function muda(id, status) {
  const o = S.db.pedidos.get(id);
  if (!o) return;
  const hist = Array.isArray(o.hist) ? o.hist.slice() : [];
  hist.push({ s: status, t: Date.now(), by: S.user || 'instalacao' });
  await grava('pedidos', id, Object.assign({}, o, { status, hist }));
  desenha();
}
