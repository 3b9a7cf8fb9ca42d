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
    const nome = [c.label, c.nome, id].find((x) => typeof x === 'string' && x);
    el.setAttribute('aria-label', 'Chamado ' + nome);
    el.replaceChildren(h('h3', null, nome), typeof c.obs === 'string' && c.obs ? h('p', { class: 'obs' }, c.obs) : null,
      h('div', { class: 'fraco' }, hora(c.at)),
      h('div', { class: 'acoes' }, botaoGrava({ class: 'principal' }, 'Atender', async () => { await apaga('chamados', id); desenha(); })));
  };
  return { el, poe };
}
