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
function comandaAberta(ident) {
  const chave = ident.trim().toLocaleLowerCase('pt-BR');
  for (const [id, c] of S.db.comandas) if (c.open !== false && typeof c.ident === 'string' && c.ident.trim().toLocaleLowerCase('pt-BR') === chave) return [id, c];
  return null;
}
function abreComanda(id, tela = 'novo') {
  if (S.tab !== id) { S.tab = id; S.cart = []; S.envio = null; S.obsPedido = ''; }
  vai(tela);
}
function telaComandas() {
  const ident = h('input', { maxlength: 40, placeholder: 'Mesa 4, balcão…', 'aria-label': 'Identificação da comanda', autocomplete: 'off' });
  const oferta = h('div', { class: 'acoes', role: 'status' });
  const botao = h('button', { class: 'principal', type: 'submit' }, 'Nova comanda');
  // The tab's number is taken once and kept until its write succeeds: a
  // retry or a second tap writes the same record.
  const nova = () => emVoo(botao, async () => {
    oferta.replaceChildren();
    const nome = ident.value.trim();
    if (!nome) throw new Error('informe a mesa ou o nome do cliente');
    const aberta = comandaAberta(nome);
    if (aberta && aberta[1].num !== S.numComanda) {
      const [id, c] = aberta;
      oferta.replaceChildren(h('span', null, String(c.ident), ' já tem a comanda ', String(c.num), '.'),
        h('button', { type: 'button', class: 'principal', onclick: () => abreComanda(id) }, 'Abrir comanda ' + c.num));
      return;
    }
    if (S.numComanda == null) S.numComanda = await proximo('comanda', 'comandas');
    const n = S.numComanda;
    const rec = { id: String(n), num: n, ident: nome, open: true, waiter: S.user || 'instalacao', at: Date.now() };
    await grava('comandas', String(n), rec);
    S.numComanda = null;
    if (ident.value.trim() === nome) ident.value = '';
    desenha();
  });
  const grade = h('div', { class: 'grade', style: 'margin-top:10px' });
  const poe = linhas(grade, cartaoComanda);
  const atualiza = () => {
    const imps = impressorasAtivas();
    const assinatura = JSON.stringify(imps.map(([pid, p]) => [pid, p.nome]));
    poe([...S.db.comandas].filter(([, c]) => c.open !== false).sort((a, b) => (a[1].num || 0) - (b[1].num || 0))
      .map(([id, c]) => [id, c, totalComanda(c), assinatura]));
  };
  return { el: h('div', null, h('h1', null, 'Comandas'),
    h('form', { class: 'linha', novalidate: true, onsubmit: (ev) => { ev.preventDefault(); nova(); } }, ident, botao), oferta, grade), atualiza };
}
function cartaoComanda(id) {
  const titulo = h('h3'), nome = h('div'), total = h('div', { class: 'fraco' });
  const sel = h('select');
  const conta = h('div', { class: 'acoes' }, sel, botaoGrava(null, 'Imprimir conta', () => imprimeConta(id, sel.value)));
  const el = h('article', { class: 'cartao' }, titulo, nome, total,
    h('div', { class: 'acoes' },
      h('button', { class: 'principal', onclick: () => abreComanda(id) }, 'Novo pedido'),
      h('button', { onclick: () => abreComanda(id, 'conta') }, 'Fechar conta')), conta);
  let assinaturaVista = null;
  const poe = (c, soma, assinatura) => {
    el.setAttribute('aria-label', 'Comanda ' + c.num);
    titulo.textContent = 'Comanda ' + c.num;
    nome.textContent = c.ident ? String(c.ident) : '';
    total.textContent = 'Total ' + reais(soma);
    sel.setAttribute('aria-label', 'Impressora da conta ' + c.num);
    if (assinatura !== assinaturaVista) {
      // The printer list changed: the choice made stays when that printer is still there.
      assinaturaVista = assinatura;
      const antes = sel.value;
      const imps = impressorasAtivas();
      sel.replaceChildren(...imps.map(([pid, p]) => h('option', { value: pid, selected: pid === antes }, typeof p.nome === 'string' ? p.nome : pid)));
      conta.hidden = !imps.length;
    }
  };
  return { el, poe };
}
