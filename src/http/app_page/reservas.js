// Today's reservations (they come from the cloud and are read only), by time.
function telaReservas() {
  const lista = h('div', { class: 'grade' }), vazio = h('p', { class: 'fraco' }, 'Nenhuma reserva para hoje.');
  const poe = linhas(lista, (id) => {
    const el = h('article', { class: 'cartao' });
    return { el, poe: (r) => {
      el.setAttribute('aria-label', 'Reserva ' + (r.nome || id));
      poeFilhos(el, h('h2', null, hora(r.at), ' · ', String(r.nome || id)),
        h('div', { class: 'fraco' }, [r.pessoas > 0 && r.pessoas + (r.pessoas > 1 ? ' pessoas' : ' pessoa'), r.lugar, r.tel].filter(Boolean).join(' · ')),
        typeof r.obs === 'string' && r.obs ? h('p', { class: 'obs' }, r.obs) : null);
    } };
  });
  const atualiza = () => {
    const d = new Date();
    d.setHours(0, 0, 0, 0);
    const de = d.getTime(), ate = d.setDate(d.getDate() + 1);
    const l = [...S.db.reservas].filter(([, r]) => r && typeof r.at === 'number' && r.at >= de && r.at < ate).sort((a, b) => a[1].at - b[1].at);
    vazio.hidden = l.length > 0;
    poe(l);
  };
  return { el: h('div', null, h('h1', null, 'Reservas de hoje'), vazio, lista), atualiza };
}
