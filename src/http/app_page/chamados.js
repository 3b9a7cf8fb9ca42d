// ---- calls from the tables' bells and from the cloud ----
// Draws the screen Chamados (a card per call, accepted into an order) and the
// banner of waiting calls on every screen (faixaChamados); gives nomeChamado
// and desde. Uses comandaAberta and comandaPara for the call's tab,
// enviaPedido (impressao.js), produto and nomeProduto (pedidos.js), somAtivo,
// tocaAtivarSom, vai and desenha (vivo.js), and base.js's S, h, linhas,
// botaoGrava, apaga, hora and reais.
function telaChamados() {
  const grade = h('div', { class: 'grade' });
  const vazio = h('p', { class: 'fraco' }, 'Nenhum chamado.');
  const poe = linhas(grade, cartaoChamado);
  const atualiza = () => {
    const lista = [...S.db.chamados].sort((a, b) => (a[1].at || 0) - (b[1].at || 0));
    vazio.hidden = lista.length > 0;
    poe(lista);
  };
  return { el: h('div', null, h('h1', null, 'Chamados'), vazio, grade), atualiza };
}
function cartaoChamado(id) {
  const el = h('article', { class: 'cartao' });
  const poe = (c) => {
    const nome = nomeChamado(id, c), its = itensChamado(c);
    el.setAttribute('aria-label', 'Chamado ' + nome);
    poeFilhos(el, h('h2', null, nome), typeof c.obs === 'string' && c.obs ? h('p', { class: 'obs' }, c.obs) : null,
      h('div', { class: 'fraco' }, hora(c.at), ' · ', desde(c.at)),
      [['tel', ''], ['endereco', ''], ['pagamento', 'Pagamento: ']].map(([k, r]) => typeof c[k] === 'string' && c[k] ? h('div', null, r, c[k]) : null),
      its.length ? [h('ul', null, its.map((it) => h('li', null, it.q + '× ', nomeProduto(it), ' · ', reais(it.q * it.v),
        it.obs ? h('span', { class: 'obs' }, ' — ', it.obs) : null))), h('div', null, 'Total ', reais(its.reduce((t, it) => t + it.q * it.v, 0)))] : null,
      h('div', { class: 'acoes' }, its.length ? botaoGrava({ class: 'principal' }, 'Aceitar em comanda', () => aceitaChamado(id)) : null,
        botaoGrava(its.length ? { class: 'perigo' } : { class: 'principal' }, its.length ? 'Dispensar' : 'Atender', async () => { await apaga('chamados', id); desenha(); })));
  };
  return { el, poe };
}
// A delivery or online call's items as order lines (the product's price
// when the call names none).
function itensChamado(c) {
  return (Array.isArray(c.items) ? c.items : []).filter((it) => it && typeof it === 'object' && it.p != null).map((it) => {
    const p = String(it.p);
    return { p, q: Math.max(1, Math.floor(Number(it.q)) || 1), v: Number.isInteger(it.v) ? it.v : Number(produto(p)?.price) || 0,
      obs: typeof it.obs === 'string' ? it.obs : '' };
  });
}
// Accepting writes the tab (the open one of that name, or a new one with the
// delivery's data), then the order with its tickets, then drops the call;
// each step keeps its numbers until it is written, so a retry repeats nothing.
async function aceitaChamado(id) {
  const c = S.db.chamados.get(id);
  if (!c) return;
  let a = S.aceite;
  if (!a || a.id !== id) {
    const ident = Array.from(nomeChamado(id, c)).slice(0, 40).join(''), aberta = comandaAberta(ident);
    a = S.aceite = { id, ident, tab: aberta && aberta[0] };
  }
  if (!a.tab) {
    const extra = {};
    for (const k of ['nome', 'tel', 'endereco', 'pagamento']) if (typeof c[k] === 'string' && c[k]) (extra.entrega ??= {})[k] = c[k];
    a.tab = (await comandaPara(a.ident, a, extra))[0];
  }
  if (!a.pedido) {
    if (!a.carrinho) { S.tab = a.tab; S.envio = null; a.carrinho = true; }
    S.cart = itensChamado(c);
    try {
      await enviaPedido(typeof c.obs === 'string' ? c.obs : '');
    } catch (x) {
      // The tab was closed meanwhile: the next tap takes another one.
      if (x.status !== 409) throw x;
      a.tab = null; a.carrinho = false;
      throw new Error('a comanda ' + (S.db.comandas.get(S.tab)?.num ?? S.tab) + ' foi fechada: toque de novo para abrir outra');
    }
    a.pedido = true;
  }
  await apaga('chamados', id);
  S.aceite = null;
  desenha();
}
// Every other screen names the tables that called, and since when, in a
// banner under the header; it is redrawn only when a call or a minute changed.
const nomeChamado = (id, c) => [c.label, c.nome, id].find((x) => typeof x === 'string' && x);
function desde(t) {
  const min = Math.max(0, Math.floor((Date.now() - (Number(t) || Date.now())) / 60000));
  return min < 1 ? 'agora' : min < 60 ? 'há ' + min + ' min' : 'há ' + Math.floor(min / 60) + ' h ' + (min % 60) + ' min';
}
function faixaChamados() {
  const faixa = $('faixa');
  const lista = S.token && S.view !== 'chamados' ? [...S.db.chamados].sort((a, b) => (a[1].at || 0) - (b[1].at || 0)) : [];
  const pede = !!lista.length && !!window.AudioContext && !somAtivo();
  const chave = lista.map(([id, c]) => id + ' ' + nomeChamado(id, c) + ' ' + desde(c.at)).join('\n') + pede;
  if (faixa.dataset.chave === chave) return;
  faixa.dataset.chave = chave;
  poeFilhos(faixa, lista.slice(0, 3).map(([id, c]) => h('div', { class: 'chamada' },
    h('span', null, h('strong', null, nomeChamado(id, c)), ' chamou ', desde(c.at)),
    // A call with items is not dropped from here: it is accepted on its screen.
    itensChamado(c).length ? h('button', { onclick: () => vai('chamados'), 'aria-label': 'Ver ' + nomeChamado(id, c) }, 'Ver')
      : botaoGrava({ 'aria-label': 'Atender ' + nomeChamado(id, c) }, 'Atender', async () => { await apaga('chamados', id); desenha(); }))),
  lista.length > 3 ? h('button', { onclick: () => vai('chamados') }, 'Ver os ' + lista.length + ' chamados') : null,
  // The tap turns the sound on and lets it be heard once.
  pede ? h('button', { onpointerdown: tocaAtivarSom, onclick: (e) => { if (!e.detail) tocaAtivarSom(); } }, 'Ativar som') : null);
}
