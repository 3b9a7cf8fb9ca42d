const produto = (id) => S.db.produtos.get(id);
const nomeProduto = (it) => { const p = produto(it.p); return p && typeof p.name === 'string' ? p.name : (typeof it.name === 'string' ? it.name : String(it.p)); };
function comandaPorNum(num) { for (const [, c] of S.db.comandas) if (c.num === num) return c; return null; }

// Orders, by status: one keyed list per column; a card is redrawn only when
// its record (or its tab) changed.
function telaPedidos() {
  const colunas = ESTADOS.map(([s, titulo]) => {
    const conta = h('span', { class: 'estado' });
    const lista = h('div');
    return { s, conta, poe: linhas(lista, cartaoPedido), el: h('section', { 'aria-label': titulo }, h('h2', null, titulo, ' ', conta), lista) };
  });
  const atualiza = () => {
    const grupos = new Map(ESTADOS.map(([s]) => [s, []]));
    for (const [id, o] of S.db.pedidos) {
      const g = grupos.get(o.status);
      if (!g) continue;
      const cmd = comandaPorNum(o.cmd);
      if (o.status === 'entregue' && (!cmd || cmd.open === false)) continue;
      g.push([id, o, cmd, S.gerente]);
    }
    for (const col of colunas) {
      const lista = grupos.get(col.s).sort((a, b) => (a[1].num || 0) - (b[1].num || 0));
      if (col.conta.textContent !== String(lista.length)) col.conta.textContent = String(lista.length);
      col.poe(lista);
    }
  };
  return { el: h('div', null, h('h1', null, 'Pedidos'), h('div', { class: 'colunas' }, colunas.map((c) => c.el))), atualiza };
}
function cartaoPedido(id) {
  const el = h('article', { class: 'cartao' });
  const poe = (o, cmd, gerente) => {
    const itens = Array.isArray(o.items) ? o.items : [];
    const prox = AVANCO[o.status];
    el.setAttribute('aria-label', 'Pedido ' + (o.num ?? id));
    el.replaceChildren(h('h3', null, 'Pedido ', String(o.num ?? id), h('span', { class: 'estado' }, String(o.status))),
      h('div', { class: 'fraco' }, 'Comanda ', String(o.cmd ?? '?'), cmd && cmd.ident ? ' · ' + cmd.ident : '', ' · ', hora(o.t)),
      h('ul', null, itens.map((it) => h('li', null, String(it.q ?? 1), '× ', nomeProduto(it),
        typeof it.obs === 'string' && it.obs ? h('span', { class: 'obs' }, ' — ', it.obs) : null))),
      typeof o.obs === 'string' && o.obs ? h('p', { class: 'obs' }, 'Obs: ', o.obs) : null,
      h('div', { class: 'acoes' },
        prox ? botaoGrava(null, 'Marcar ' + prox, () => muda(id, o.status, prox)) : null,
        gerente ? botaoGrava({ class: 'perigo' }, 'Cancelar', () => muda(id, o.status, 'cancelado')) : null));
  };
  return { el, poe };
}
// A status change reads the order first and changes only "status" and
// "hist": a write built from a copy read seconds ago would undo whatever
// another device wrote since (a cancel above all).
async function muda(id, visto, status) {
  const atual = (await api('GET', '/api/db/pedidos/' + encodeURIComponent(id))).json();
  S.db.pedidos.set(id, atual);
  const num = atual.num ?? id;
  if (atual.status !== visto) {
    desenha();
    throw new Error(atual.status === 'cancelado' ? 'o pedido ' + num + ' foi cancelado' : 'o pedido ' + num + ' já está em ' + atual.status);
  }
  const hist = Array.isArray(atual.hist) ? atual.hist.slice() : [];
  hist.push({ s: status, t: Date.now(), by: S.user || 'instalacao' });
  await grava('pedidos', id, Object.assign({}, atual, { status, hist }));
  desenha();
}
