function telaNovoPedido() {
  const c = S.db.comandas.get(S.tab);
  if (!c) { S.view = 'comandas'; return telaComandas(); }
  const obs = h('textarea', { maxlength: 200, rows: 2 });
  const porCat = new Map();
  for (const [id, p] of S.db.produtos) {
    if (!p || p.deleted === true || p.active === false) continue;
    const cat = typeof p.cat === 'string' && p.cat ? p.cat : 'Outros';
    if (!porCat.has(cat)) porCat.set(cat, []);
    porCat.get(cat).push([id, p]);
  }
  const carrinho = h('div');
  const redesenha = () => carrinho.replaceChildren(S.cart.length ? h('ul', null, S.cart.map((l, i) => h('li', null,
    h('div', { class: 'linha' }, h('span', null, l.q + '× ', nomeProduto(l)),
      h('button', { 'aria-label': 'Menos ' + nomeProduto(l), onclick: () => { l.q--; if (!l.q) S.cart.splice(i, 1); redesenha(); } }, '−'),
      h('button', { 'aria-label': 'Mais ' + nomeProduto(l), onclick: () => { l.q++; redesenha(); } }, '+')),
    h('input', { 'aria-label': 'Obs de ' + nomeProduto(l), maxlength: 140, value: l.obs || '', oninput: (ev) => { l.obs = ev.target.value; } })))) :
    h('p', { class: 'fraco' }, 'Nenhum produto escolhido.'));
  redesenha();
  const add = (id, p) => { S.cart.push({ p: id, q: 1, v: Number(p.price) || 0, obs: '' }); redesenha(); };
  const envia = botaoGrava({ class: 'principal' }, 'Enviar pedido', () => enviaPedido(obs.value.trim()));
  return { el: h('div', null, h('h1', null, 'Novo pedido · Comanda ', String(c.num), c.ident ? ' · ' + c.ident : ''),
    porCat.size ? [...porCat].map(([cat, ps]) => h('section', null, h('h2', null, cat), h('div', { class: 'produtos' },
      ps.map(([id, p]) => h('button', { onclick: () => add(id, p) }, typeof p.name === 'string' ? p.name : id, ' · ', reais(p.price))))))
      : h('p', null, 'Nenhum produto cadastrado.'),
    h('h2', null, 'Pedido'), carrinho, h('label', null, 'Observação do pedido', obs),
    h('div', { class: 'acoes' }, envia, h('button', { onclick: () => vai('comandas') }, 'Voltar'))) };
}
