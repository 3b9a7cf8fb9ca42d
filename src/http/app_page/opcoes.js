// ---- product options: groups of choices (`grupos`) named by a product's `g` ----
if (!COLS.includes('grupos')) { COLS.push('grupos'); S.db.grupos = new Map(); }
const minimo = (g) => Math.max(0, Math.floor(Number(g.min) || 0));
const maximo = (g) => Math.max(1, minimo(g), Math.floor(Number(g.max) || 1));
const escolhas = (g) => (Array.isArray(g.options) ? g.options : []).filter((o) => o && typeof o.name === 'string' && o.name);
// The groups of a product that exist, in the product's order.
function gruposDe(p) {
  return (Array.isArray(p && p.g) ? p.g : []).filter((g) => typeof g === 'string' && S.db.grupos.has(g))
    .map((g) => [g, S.db.grupos.get(g)]);
}
const opcoesDo = (it) => Array.isArray(it && it.op) ? it.op.filter((o) => o && typeof o.n === 'string') : [];
function textoOpcoes(it) { const o = opcoesDo(it); return o.length ? ' (' + o.map((x) => x.n).join(', ') + ')' : ''; }
// The first required group a cart line lacks, by name.
function faltaEscolha(l) {
  for (const [gid, g] of gruposDe(produto(l.p))) {
    if (opcoesDo(l).filter((o) => o.g === gid).length < minimo(g)) return String(g.name || gid);
  }
  return null;
}
// The choices of a product with options, asked in a sheet over the menu; the
// line goes into the cart only once every required group has its choice.
function pedeOpcoes(id, p, feito) {
  const msg = h('p', { class: 'resposta', role: 'alert' });
  const obs = h('input', { maxlength: 140, 'aria-label': 'Observação', placeholder: 'Observação (sem cebola…)', autocomplete: 'off' });
  const grupos = gruposDe(p).map(([gid, g]) => {
    const min = minimo(g), max = maximo(g);
    const caixas = escolhas(g).map((o) => [o, h('input', { type: min && max === 1 ? 'radio' : 'checkbox', name: 'op-' + gid })]);
    return { gid, g, min, max, caixas, el: h('fieldset', null,
      h('legend', null, String(g.name || gid), min ? ' · obrigatório' : ' · opcional', max > 1 ? ' · até ' + max : ''),
      caixas.map(([o, cb]) => marca(o.name + (Number(o.price) > 0 ? ' + ' + reais(o.price) : ''), cb))) };
  });
  const fecha = () => { dlg.close(); dlg.remove(); };
  const adiciona = (ev) => {
    ev.preventDefault();
    const op = [];
    for (const x of grupos) {
      const marcadas = x.caixas.filter(([, cb]) => cb.checked);
      const nome = String(x.g.name || x.gid);
      if (marcadas.length < x.min) { resposta(msg, 'escolha ' + nome, false); return; }
      if (marcadas.length > x.max) { resposta(msg, 'no máximo ' + x.max + ' em ' + nome, false); return; }
      for (const [o] of marcadas) op.push({ g: x.gid, n: o.name, v: Math.max(0, Math.round(Number(o.price) || 0)) });
    }
    const o = obs.value.trim(), chave = JSON.stringify(op);
    const igual = S.cart.find((l) => l.p === id && JSON.stringify(l.op || []) === chave && (l.obs || '') === o);
    if (igual) igual.q++;
    else S.cart.push({ p: id, q: 1, v: (Number(p.price) || 0) + op.reduce((s, x) => s + x.v, 0), obs: o, op });
    fecha();
    feito();
  };
  const dlg = h('dialog', { class: 'folha', 'aria-label': 'Opções de ' + (p.name || id), oncancel: fecha },
    h('form', { novalidate: true, onsubmit: adiciona, onchange: () => { msg.textContent = ''; } }, h('h2', null, String(p.name || id)), grupos.map((x) => x.el), obs, msg,
      h('div', { class: 'acoes' }, h('button', { class: 'principal', type: 'submit' }, 'Adicionar'),
        h('button', { type: 'button', onclick: fecha }, 'Cancelar'))));
  document.body.append(dlg);
  dlg.showModal();
}
