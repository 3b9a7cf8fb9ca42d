// Order entry, laid out for a phone: the categories as tabs, a search box, a
// two-column product grid and a bar that stays at the bottom with the count,
// the total and "Enviar". Tapping a product again adds one more of it.
const semAcento = (t) => String(t).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
function cardapio() {
  const porCat = new Map();
  for (const [id, p] of S.db.produtos) {
    if (!p || p.deleted === true || p.active === false) continue;
    const cat = typeof p.cat === 'string' && p.cat ? p.cat : 'Outros';
    if (!porCat.has(cat)) porCat.set(cat, []);
    porCat.get(cat).push([id, p]);
  }
  const lista = S.db.categorias.get('lista');
  const ordem = Array.isArray(lista) ? lista.map(String) : [];
  const pos = (c) => { const i = ordem.indexOf(c); return c === 'Outros' ? 1e9 : i < 0 ? 1e6 : i; };
  return new Map([...porCat].sort((a, b) => pos(a[0]) - pos(b[0]) || a[0].localeCompare(b[0], 'pt-BR')));
}
function noCarrinho(id) { return S.cart.reduce((s, x) => s + (x.p === id ? x.q : 0), 0); }
// The menu side of the order screen: the category tabs, the search box and
// one grid per category (and one for a search), made when first shown and
// kept: a tab switch hides one and shows another with its layout kept, and a
// tap on a product redraws that product's button only. `toca(id)` is a tap.
function menuNovo(toca) {
  const busca = h('input', { type: 'search', placeholder: 'Buscar produto', 'aria-label': 'Buscar produto', autocomplete: 'off' });
  const abas = h('div', { class: 'abas', role: 'tablist', 'aria-label': 'Categorias' });
  const grade = h('div');
  const grades = new Map();
  let vista;  // the key of the grid shown
  const nada = h('p', { class: 'fraco' });
  let cat = null, cats = new Map(), menu = null;  // menu: the version of the products drawn
  const botao = (id) => {
    const nome = h('span', { class: 'nome' }), preco = h('span', { class: 'fraco' }), qtd = h('span', { class: 'qtd' });
    const el = h('button', { type: 'button', onclick: () => toca(id) }, nome, preco, qtd);
    let visto;  // the product drawn: a tap changes only the count
    return { el, poe: (p, q) => {
      qtd.textContent = q ? String(q) : '';
      if (p === visto) return;
      visto = p;
      nome.textContent = typeof p.name === 'string' ? p.name : id;
      poeFilhos(preco, h('span', { class: 'sr' }, ' · '), reais(p.price));
    } };
  };
  const gradeDe = (k) => {
    let g = grades.get(k);
    if (!g) {
      const el = h('div', { class: 'cardapio' });
      g = { el, poe: linhas(el, botao) };
      grades.set(k, g);
      grade.append(el);
    }
    return g;
  };
  const mostraGrade = () => {
    const termo = semAcento(busca.value.trim());
    const lista = termo ? [...cats.values()].flat().filter(([, p]) => semAcento(p.name || '').includes(termo)) : cats.get(cat) || [];
    nada.textContent = !cats.size ? 'Nenhum produto cadastrado.' : lista.length ? '' : 'Nenhum produto com esse nome.';
    const chave = termo ? null : cat;
    gradeDe(chave).poe(lista.map(([id, p]) => [id, p, noCarrinho(id)]));
    if (vista !== chave) {
      vista = chave;
      for (const [k, g] of grades) g.el.classList.toggle('fora', k !== chave);
    }
    for (const b of abas.children) {
      const sel = String(!termo && b.dataset.cat === cat);
      if (b.getAttribute('aria-selected') !== sel) b.setAttribute('aria-selected', sel);
    }
  };
  busca.addEventListener('input', mostraGrade);
  // The menu is redrawn only when the products or the category list changed.
  const atualiza = () => {
    const versao = [S.db.produtos, S.mudou.produtos, S.mudou.categorias].join();
    if (menu === versao) return;
    const novo = cardapio();
    const chave = [...novo.keys()].join('\n');
    if (chave !== [...cats.keys()].join('\n')) {
      abas.replaceChildren(...[...novo.keys()].map((k) => h('button', { type: 'button', role: 'tab', 'data-cat': k,
        onclick: () => { cat = k; busca.value = ''; mostraGrade(); } }, k)));
    }
    cats = novo;
    menu = versao;
    if (!cats.has(cat)) cat = cats.keys().next().value ?? null;
    mostraGrade();
  };
  return { busca, abas, nada, grade, mostraGrade, atualiza };
}
// A line of the cart, keyed by the line itself: a tap redraws only its own
// line; `carrinho` redraws the cart after a change.
function linhaCarrinho(l, carrinho) {
  const texto = h('span');
  const menos = h('button', { onclick: () => { if (!--l.q) S.cart.splice(S.cart.indexOf(l), 1); carrinho(); } }, '−');
  const mais = h('button', { onclick: () => { l.q++; carrinho(); } }, '+');
  const nota = h('input', { placeholder: 'Observação (sem cebola…)', maxlength: 140, value: l.obs || '',
    oninput: () => { l.obs = nota.value; guardaTela(); } });
  let nomeVisto;
  return { el: h('li', null, h('div', { class: 'linha' }, texto, menos, mais), nota), poe: (q, nome) => {
    texto.textContent = q + '× ' + nome + textoOpcoes(l);
    if (nome === nomeVisto) return;
    nomeVisto = nome;
    menos.setAttribute('aria-label', 'Menos ' + nome); mais.setAttribute('aria-label', 'Mais ' + nome);
    nota.setAttribute('aria-label', 'Obs de ' + nome);
  } };
}
function telaNovoPedido() {
  const c = S.db.comandas.get(S.tab);
  if (!c) { S.view = 'comandas'; return telaComandas(); }
  const cardapioNovo = menuNovo((id) => poe(id));
  const lista = h('ul'), vazio = h('p', { class: 'fraco' }, 'Nenhum produto escolhido.');
  const itens = h('div', null, lista, vazio);
  const linhasCarrinho = linhas(lista, (l) => linhaCarrinho(l, carrinho));
  const obs = h('textarea', { maxlength: 200, rows: 2, value: S.obsPedido || '',
    oninput: () => { S.obsPedido = obs.value; guardaTela(); } });
  const resumo = h('button', { type: 'button', class: 'resumo', onclick: () => detalhe.scrollIntoView({ block: 'start' }) });
  // A tab closed on another device refuses the order: the cart stays, and
  // one tap opens the table's next tab (or the one it has now) and sends it there.
  const fechada = h('div', { class: 'cartao', role: 'alert', hidden: true });
  const reserva = {};
  const ofereceNova = () => {
    const ident = typeof c.ident === 'string' && c.ident.trim() ? c.ident.trim() : 'Comanda ' + c.num;
    poeFilhos(fechada, h('p', null, 'A comanda ', String(c.num), c.ident ? ' · ' + c.ident : '', ' foi fechada: o pedido não foi enviado.'),
      h('div', { class: 'acoes' }, botaoGrava({ class: 'principal' }, 'Abrir nova comanda e enviar', async () => {
        const texto = obs.value.trim();
        S.tab = (await comandaPara(ident, reserva))[0];
        vai('novo');
        await enviaPedido(texto);
      })));
    fechada.hidden = false;
    fechada.scrollIntoView({ block: 'nearest' });
  };
  const envia = botaoGrava({ class: 'principal' }, 'Enviar', async () => {
    const l = S.cart.find(faltaEscolha);
    if (l) throw new Error('escolha ' + faltaEscolha(l) + ' de ' + nomeProduto(l) + ': tire-o e toque nele de novo');
    try {
      await enviaPedido(obs.value.trim());
    } catch (x) {
      if (x.status !== 409) throw x;
      ofereceNova();
    }
  });
  const detalhe = h('section', { 'aria-label': 'Pedido' }, h('h2', null, 'Pedido'), itens, h('label', null, 'Observação do pedido', obs));
  const poe = (id) => {
    const p = produto(id);
    if (!p) return;
    if (gruposDe(p).length) return pedeOpcoes(id, p, carrinho);
    const l = S.cart.find((x) => x.p === id && !opcoesDo(x).length);
    if (l) l.q++; else S.cart.push({ p: id, q: 1, v: Number(p.price) || 0, obs: '' });
    carrinho();
  };
  const carrinho = () => {
    const n = S.cart.reduce((s, l) => s + l.q, 0);
    const total = S.cart.reduce((s, l) => s + l.q * l.v, 0);
    resumo.textContent = (n === 1 ? '1 item' : n + ' itens') + ' · ' + reais(total);
    if (lista.hidden !== !S.cart.length) { lista.hidden = !S.cart.length; vazio.hidden = !!S.cart.length; }
    linhasCarrinho(S.cart.map((l) => [l, l.q, nomeProduto(l)]));
    cardapioNovo.mostraGrade();
    guardaTela();
  };
  carrinho();
  return { el: h('div', { class: 'novo' },
    h('div', { class: 'linha' }, h('h1', null, 'Comanda ', String(c.num), c.ident ? ' · ' + c.ident : ''),
      h('button', { onclick: () => vai('comandas') }, 'Voltar')),
    fechada, cardapioNovo.busca, cardapioNovo.abas, cardapioNovo.nada, cardapioNovo.grade, detalhe,
    h('div', { class: 'barra' }, resumo, envia)), atualiza: cardapioNovo.atualiza };
}
