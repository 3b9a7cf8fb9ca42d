// Stock: each product's count is its "stock". A count is written as the
// product read afresh with only "stock" changed, which is all the server
// takes from someone without "admin"; each change is noted in `estoque`.
function telaEstoque() {
  const busca = h('input', { type: 'search', placeholder: 'Buscar produto', 'aria-label': 'Buscar produto', autocomplete: 'off', oninput: () => desenha() });
  const grade = h('div', { class: 'grade', style: 'margin-top:10px' }), movs = h('ul');
  const poe = linhas(grade, (id) => {
    const nome = h('h2'), atual = h('div', { class: 'fraco' });
    const q = h('input', { inputmode: 'numeric', autocomplete: 'off', placeholder: 'Nova contagem' });
    const el = h('article', { class: 'cartao' }, nome, atual, h('div', { class: 'linha' }, q,
      botaoGrava(null, 'Salvar', async () => { await contaEstoque(id, q.value); q.value = ''; })));
    return { el, poe: (p) => {
      const n = String(p.name || id);
      el.setAttribute('aria-label', 'Estoque de ' + n);
      q.setAttribute('aria-label', 'Contagem de ' + n);
      nome.textContent = n;
      atual.textContent = 'Estoque: ' + (typeof p.stock === 'number' ? p.stock : '—');
    } };
  });
  const poeMovs = linhas(movs, () => { const el = h('li'); return { el, poe: (m) => {
    el.textContent = hora(m.t) + ' · ' + nomeProduto(m) + ': ' + (m.de ?? '—') + ' → ' + m.q + ' · ' + nomeUsuario(m.by);
  } }; });
  const atualiza = () => {
    const t = semAcento(busca.value.trim());
    poe([...S.db.produtos].filter(([, p]) => p && p.deleted !== true && p.active !== false && semAcento(p.name || '').includes(t))
      .sort((a, b) => String(a[1].name).localeCompare(String(b[1].name), 'pt-BR')));
    poeMovs([...S.db.estoque].filter(([, m]) => m && typeof m.t === 'number').sort((a, b) => b[1].t - a[1].t).slice(0, 10)
      .map(([id, m]) => [id, m, S.mudou.produtos]));
  };
  return { el: h('div', null, h('h1', null, 'Estoque'), busca, grade, h('h2', null, 'Últimas mudanças'), movs), atualiza };
}
// The change keeps its number in `estoque` until it is written, so a retry
// notes it once.
async function contaEstoque(id, texto) {
  const t = texto.trim();
  if (!/^\d{1,6}$/.test(t)) throw new Error('contagem inválida: digite um número inteiro, por exemplo 12');
  const q = Number(t), p = await le('produtos', id);
  let m = S.mov;
  if (!m || m.p !== id || m.q !== q) {
    if (p.stock === q) { desenha(); return; }
    m = S.mov = { p: id, de: typeof p.stock === 'number' ? p.stock : null, q, n: 'e' + await proximo('estoque', 'estoque', 'e') };
  }
  if (p.stock !== q) await grava('produtos', id, Object.assign({}, p, { stock: q }));
  await grava('estoque', m.n, { p: id, de: m.de, q, t: Date.now(), by: S.user || 'instalacao' });
  S.mov = null;
  desenha();
}
