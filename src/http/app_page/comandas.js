function totalComanda(c) {
  let t = 0;
  for (const [, o] of S.db.pedidos) if (o.cmd === c.num && o.status !== 'cancelado' && Array.isArray(o.items))
    for (const it of o.items) t += (Number(it.v) || 0) * (Number(it.q) || 1);
  return t;
}
function impressorasAtivas() {
  const l = [];
  for (const [id, p] of S.db.impressoras) if (p && p.deleted !== true && p.ativa !== false) l.push([id, p]);
  return l;
}
function telaComandas() {
  const ident = h('input', { maxlength: 40, placeholder: 'Mesa 4, balcão…', 'aria-label': 'Identificação da comanda' });
  const nova = () => acao(async () => {
    const n = await proximo('comanda');
    const rec = { id: String(n), num: n, ident: ident.value.trim(), open: true, waiter: S.user || 'instalacao', at: Date.now() };
    await grava('comandas', String(n), rec);
    desenha();
  });
  const abertas = [...S.db.comandas].filter(([, c]) => c.open !== false).sort((a, b) => (a[1].num || 0) - (b[1].num || 0));
  const impressoras = impressorasAtivas();
  return h('div', null, h('h1', null, 'Comandas'),
    h('form', { class: 'linha', onsubmit: (ev) => { ev.preventDefault(); nova(); } }, ident, h('button', { class: 'principal', type: 'submit' }, 'Nova comanda')),
    h('div', { class: 'grade', style: 'margin-top:10px' }, abertas.map(([id, c]) => {
      const sel = impressoras.length ? h('select', { 'aria-label': 'Impressora da conta ' + c.num },
        impressoras.map(([pid, p]) => h('option', { value: pid }, typeof p.nome === 'string' ? p.nome : pid))) : null;
      return h('article', { class: 'cartao', 'aria-label': 'Comanda ' + c.num },
        h('h3', null, 'Comanda ', String(c.num)), c.ident ? h('div', null, String(c.ident)) : null,
        h('div', { class: 'fraco' }, 'Total ', reais(totalComanda(c))),
        h('div', { class: 'acoes' },
          h('button', { class: 'principal', onclick: () => { S.tab = id; S.cart = []; vai('novo'); } }, 'Novo pedido'),
          h('button', { onclick: () => acao(() => fecha(id)) }, 'Fechar conta')),
        sel ? h('div', { class: 'acoes' }, sel, h('button', { onclick: () => acao(() => imprimeConta(id, sel.value)) }, 'Imprimir conta')) : null);
    })));
}
async function fecha(id) {
  const c = S.db.comandas.get(id);
  const paid = { at: Date.now(), by: S.user || 'instalacao', total: totalComanda(c) };
  await grava('comandas', id, Object.assign({}, c, { open: false, paid }));
  desenha();
}
