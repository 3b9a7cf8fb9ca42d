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
    const nome = nomeChamado(id, c);
    el.setAttribute('aria-label', 'Chamado ' + nome);
    poeFilhos(el, h('h3', null, nome), typeof c.obs === 'string' && c.obs ? h('p', { class: 'obs' }, c.obs) : null,
      h('div', { class: 'fraco' }, hora(c.at), ' · ', desde(c.at)),
      h('div', { class: 'acoes' }, botaoGrava({ class: 'principal' }, 'Atender', async () => { await apaga('chamados', id); desenha(); })));
  };
  return { el, poe };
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
  const chave = lista.map(([id, c]) => id + ' ' + nomeChamado(id, c) + ' ' + desde(c.at)).join('\n');
  if (faixa.dataset.chave === chave) return;
  faixa.dataset.chave = chave;
  poeFilhos(faixa, lista.slice(0, 3).map(([id, c]) => h('div', { class: 'chamada' },
    h('span', null, h('strong', null, nomeChamado(id, c)), ' chamou ', desde(c.at)),
    botaoGrava({ 'aria-label': 'Atender ' + nomeChamado(id, c) }, 'Atender', async () => { await apaga('chamados', id); desenha(); }))),
  lista.length > 3 ? h('button', { onclick: () => vai('chamados') }, 'Ver os ' + lista.length + ' chamados') : null);
}
