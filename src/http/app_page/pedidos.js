// ---- orders by status: the board of the kitchen and the floor ----
// Draws the screen Pedidos (a column per status, a card per order, moved on
// or cancelled with a reason). Gives produto, nomeProduto, comandaPorNum,
// setorDoItem and relogios. Uses rotuloSetor (cadastros.js), textoOpcoes
// (opcoes.js), preparaCancela, imprimeCancela and cancelas (impressao.js),
// botaoCozinha (cozinha.js), guardaTela (entrada.js), desenha (vivo.js), and
// base.js's S, ESTADOS, AVANCO, h, linhas, le, grava, emVoo and botaoGrava.
const produto = (id) => S.db.produtos.get(id);
const nomeProduto = (it) => { const p = produto(it.p); return p && typeof p.name === 'string' ? p.name : (typeof it.name === 'string' ? it.name : String(it.p)); };
function comandaPorNum(num) { for (const [, c] of S.db.comandas) if (c.num === num) return c; return null; }

// Orders, by status: one keyed list per column; a card is redrawn only when
// its record (or its tab, or the sector shown) changed. Orders of a paid tab
// leave the board; a cancelled one shows as cancelled while its tab is open.
// A sector filter shows only that sector's orders and items, as a kitchen
// or bar screen.
const COLUNAS = ESTADOS.concat([['cancelado', 'Cancelados']]);
const setorDoItem = (it) => { const p = produto(it.p); return p && typeof p.sector === 'string' ? p.sector : ''; };
function telaPedidos() {
  const colunas = COLUNAS.map(([s, titulo]) => {
    const conta = h('span', { class: 'estado' });
    const lista = h('div');
    return { s, conta, poe: linhas(lista, cartaoPedido), el: h('section', { 'aria-label': titulo }, h('h2', null, titulo, ' ', conta), lista) };
  });
  const filtro = h('div', { class: 'abas', role: 'group', 'aria-label': 'Setor' });
  let setores = null;
  const atualiza = () => {
    const chave = [...S.db.setores.keys()].join('\n');
    if (chave !== setores) {
      setores = chave;
      if (S.setor && !S.db.setores.has(S.setor)) S.setor = '';
      filtro.replaceChildren(...[['', 'Todos']].concat([...S.db.setores.keys()].map((k) => [k, rotuloSetor(k)]))
        .map(([k, rotulo]) => h('button', { type: 'button', 'data-setor': k, onclick: () => { S.setor = k; guardaTela(); atualiza(); } }, rotulo)));
    }
    for (const b of filtro.children) b.setAttribute('aria-pressed', String(b.dataset.setor === (S.setor || '')));
    filtro.hidden = S.db.setores.size === 0;
    const grupos = new Map(COLUNAS.map(([s]) => [s, []]));
    for (const [id, o] of S.db.pedidos) {
      const g = grupos.get(o.status);
      if (!g) continue;
      const cmd = comandaPorNum(o.cmd);
      const paga = cmd && (cmd.open === false || cmd.paid != null);
      if (paga || (!cmd && (o.status === 'entregue' || o.status === 'cancelado'))) continue;
      if (S.setor && !(Array.isArray(o.items) && o.items.some((it) => setorDoItem(it) === S.setor))) continue;
      g.push([id, o, cmd, S.gerente, S.setor || '']);
    }
    for (const col of colunas) {
      const lista = grupos.get(col.s).sort((a, b) => (a[1].num || 0) - (b[1].num || 0));
      if (col.conta.textContent !== String(lista.length)) col.conta.textContent = String(lista.length);
      col.el.hidden = col.s === 'cancelado' && !lista.length;
      col.poe(lista);
    }
    relogios();
  };
  return { el: h('div', null, h('div', { class: 'linha' }, h('h1', null, 'Pedidos'), botaoCozinha()), filtro, h('div', { class: 'colunas' }, colunas.map((c) => c.el))), atualiza };
}
// The minutes an order has waited, coloured from 10 and from 20 minutes.
function relogios() {
  for (const r of document.querySelectorAll('.relogio')) {
    const min = Math.max(0, Math.floor((Date.now() - Number(r.dataset.t)) / 60000));
    const texto = min + ' min';
    const cls = 'relogio' + (min >= 20 ? ' atraso' : min >= 10 ? ' atencao' : '');
    if (r.textContent !== texto) r.textContent = texto;
    if (r.className !== cls) r.className = cls;
  }
}
function cartaoPedido(id) {
  const el = h('article', { class: 'cartao' });
  // Kept across redraws, so a reason being typed stays; closed again when the order moves on.
  const cancela = h('div', { class: 'cancela' });
  let estadoVisto = null;
  const poe = (o, cmd, gerente, setor) => {
    const itens = (Array.isArray(o.items) ? o.items : []).filter((it) => !setor || setorDoItem(it) === setor);
    const prox = AVANCO[o.status];
    const espera = o.status === 'imprimindo' || o.status === 'preparo' || o.status === 'pronto';
    el.setAttribute('aria-label', 'Pedido ' + (o.num ?? id));
    el.className = 'cartao' + (o.status === 'cancelado' ? ' cancelado' : '');
    poeFilhos(el, h('h3', null, espera && typeof o.t === 'number' ? h('span', { class: 'relogio', 'data-t': o.t }) : null,
      'Pedido ', String(o.num ?? id), h('span', { class: 'estado' }, String(o.status))),
      h('div', { class: 'fraco' }, 'Comanda ', String(o.cmd ?? '?'), cmd && cmd.ident ? ' · ' + cmd.ident : '', ' · ', hora(o.t)),
      h('ul', null, itens.map((it) => h('li', null, String(it.q ?? 1), '× ', nomeProduto(it), textoOpcoes(it),
        typeof it.obs === 'string' && it.obs ? h('span', { class: 'obs' }, ' — ', it.obs) : null))),
      typeof o.obs === 'string' && o.obs ? h('p', { class: 'obs' }, 'Obs: ', o.obs) : null,
      prox ? h('div', { class: 'acoes' }, botaoGrava(null, 'Marcar ' + prox, () => muda(id, o.status, prox))) : null,
      gerente && o.status !== 'cancelado' ? cancela : null);
    if (estadoVisto !== o.status) { estadoVisto = o.status; perguntaCancela(cancela, id, o.status, o.num ?? id); }
  };
  return { el, poe };
}
// Cancelling asks first, with a short reason that goes into the order's history.
function perguntaCancela(box, id, status, num) {
  const abre = h('button', { type: 'button', class: 'perigo', onclick: () => {
    const motivo = h('input', { maxlength: 80, autocomplete: 'off', placeholder: 'cliente desistiu, pedido errado…' });
    const erro = h('p', { class: 'ruim', role: 'alert' });
    const confirma = h('button', { type: 'submit', class: 'perigo' }, 'Confirmar cancelamento');
    poeFilhos(box, h('form', { novalidate: true, 'aria-label': 'Cancelar o pedido ' + num, onsubmit: (ev) => {
      ev.preventDefault();
      emVoo(confirma, async () => {
        erro.textContent = '';
        try {
          const m = motivo.value.trim();
          if (!m) throw new Error('diga o motivo do cancelamento');
          await muda(id, status, 'cancelado', m);
        } catch (x) { erro.textContent = x.message; throw x; }
      });
    } }, h('label', null, 'Motivo do cancelamento do pedido ' + num, motivo), erro,
    h('div', { class: 'acoes' }, confirma, h('button', { type: 'button', onclick: () => perguntaCancela(box, id, status, num) }, 'Voltar'))));
    box.scrollIntoView({ block: 'nearest' });
    motivo.focus();
  } }, 'Cancelar pedido');
  poeFilhos(box, abre);
}
// A status change reads the order first and changes only "status" and
// "hist": a write built from a copy read seconds ago would undo whatever
// another device wrote since (a cancel above all).
async function muda(id, visto, status, motivo) {
  const atual = await le('pedidos', id);
  const num = atual.num ?? id;
  if (atual.status === status && cancelas.has(id)) { await imprimeCancela(id); desenha(); return; }
  if (atual.status !== visto) {
    desenha();
    throw new Error(atual.status === 'cancelado' ? 'o pedido ' + num + ' foi cancelado' : 'o pedido ' + num + ' já está em ' + atual.status);
  }
  const hist = Array.isArray(atual.hist) ? atual.hist.slice() : [];
  hist.push(Object.assign({ s: status, t: Date.now(), by: S.user || 'instalacao' }, motivo ? { motivo } : null));
  if (status === 'cancelado') preparaCancela(id, atual);
  await grava('pedidos', id, Object.assign({}, atual, { status, hist }));
  await imprimeCancela(id);
  desenha();
}
