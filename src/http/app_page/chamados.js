function telaChamados() {
  const lista = [...S.db.chamados].sort((a, b) => (a[1].at || 0) - (b[1].at || 0));
  return h('div', null, h('h1', null, 'Chamados'), lista.length ? h('div', { class: 'grade' }, lista.map(([id, c]) => {
    const nome = [c.label, c.nome, id].find((x) => typeof x === 'string' && x);
    return h('article', { class: 'cartao', 'aria-label': 'Chamado ' + nome }, h('h3', null, nome),
      typeof c.obs === 'string' && c.obs ? h('p', { class: 'obs' }, c.obs) : null,
      h('div', { class: 'fraco' }, hora(c.at)),
      h('div', { class: 'acoes' }, h('button', { class: 'principal', onclick: () => acao(async () => { await apaga('chamados', id); desenha(); }) }, 'Atender')));
  })) : h('p', { class: 'fraco' }, 'Nenhum chamado.'));
}
