function rotuloSetor(s) { const r = S.db.setores.get(s); return r && typeof r.label === 'string' ? r.label : s; }
function telaRadio() {
  const hz = h('input', { type: 'number', inputmode: 'numeric', placeholder: '433920000', 'aria-label': 'Frequência em Hz' });
  const [teste, resTeste] = botaoResposta('Autoteste', 'POST', '/api/radio/teste', (r) => tabela(r.json()));
  const [varre, resVarre] = botaoResposta('Varredura', 'POST', '/api/radio/varredura', (r) => tabela(r.json()));
  const [freq, resFreq] = botaoResposta('Salvar frequência', 'POST', () => '/api/radio/frequencia?hz=' + encodeURIComponent(hz.value), () => 'Frequência salva.');
  return h('div', null, menuAdmin(), h('h1', null, 'Rádio'), carrega('/api/radio', (r) => tabela(r.json())),
    h('div', { class: 'linha' }, hz, freq), resFreq, h('div', { class: 'acoes' }, teste, varre), resTeste, resVarre,
    h('h2', null, 'Campainhas'), registraCampainha(),
    h('ul', null, [...S.db.campainhas].map(([id, c]) => h('li', null, id, ' — ', String(c.ident || ''), ' ',
      h('button', { class: 'perigo', onclick: () => acao(async () => { await apaga('campainhas', id); desenha(); }) }, 'Remover')))));
}
function registraCampainha() {
  const saida = h('div', { class: 'resposta', role: 'status' });
  const ident = h('input', { maxlength: 40, 'aria-label': 'Identificação da campainha', placeholder: 'Mesa 4' });
  let codigo = null;
  const espera = async () => {
    codigo = null;
    resposta(saida, 'Aperte a campainha…', true);
    for (let i = 0; i < 30 && !codigo; i++) {
      try {
        const r = await api('GET', '/api/campainhas/sinal');
        if (r.status === 200) codigo = r.json().id;
      } catch (e) { if (e.status !== 401) resposta(saida, e.message, false); return; }
      if (!codigo) await new Promise((ok) => setTimeout(ok, 1000));
    }
    resposta(saida, codigo ? 'Campainha ' + codigo + ': dê um nome e salve.' : 'Nenhum sinal ouvido.', !!codigo);
  };
  const salva = () => acao(async () => {
    if (!codigo) throw new Error('aperte a campainha primeiro');
    await grava('campainhas', codigo, { ident: ident.value.trim() || codigo });
    desenha();
  });
  return h('div', null, h('div', { class: 'acoes' }, h('button', { onclick: espera }, 'Registrar campainha')), saida,
    h('div', { class: 'linha' }, ident, h('button', { onclick: salva }, 'Salvar campainha')));
}
function telaMesas() {
  const mesas = h('input', { 'aria-label': 'Mesas', placeholder: '1, 2, 3, varanda' });
  const saida = h('div');
  const gera = () => acao(async () => {
    const ids = mesas.value.split(',').map((s) => s.trim()).filter(Boolean);
    const doc = (await api('POST', '/api/mesas/links', ids)).json();
    saida.replaceChildren(h('div', { class: 'grade' }, (doc.chaves || []).map((k, i) => {
      const link = doc.base + k;
      return h('article', { class: 'cartao', 'aria-label': 'Mesa ' + ids[i] }, h('h3', null, 'Mesa ', ids[i]), qr(link), h('div', { class: 'fraco' }, link));
    })));
  });
  return h('div', null, menuAdmin(), h('h1', null, 'Links das mesas'),
    h('form', { class: 'linha', onsubmit: (ev) => { ev.preventDefault(); gera(); } }, mesas, h('button', { class: 'principal', type: 'submit' }, 'Gerar links')), saida);
}
function telaUsuarios() {
  const lista = [...S.db.usuarios];
  return h('div', null, menuAdmin(), h('h1', null, 'Usuários'),
    S.edit && S.edit.col === 'usuarios' ? editorUsuario(S.edit.id) :
      h('button', { class: 'principal', onclick: () => { S.edit = { col: 'usuarios', id: null }; desenha(); } }, 'Novo usuário'),
    h('div', { class: 'grade', style: 'margin-top:10px' }, lista.map(([id, u]) => h('article', { class: 'cartao', 'aria-label': 'Usuário ' + (u.name || id) },
      h('h3', null, String(u.name || id)), h('div', { class: 'fraco' }, id, ' · ', papeis(u).join(', ') || 'sem papel', u.active === false ? ' · inativo' : ''),
      h('div', null, Array.isArray(u.perms) ? u.perms.join(', ') : ''),
      h('button', { onclick: () => { S.edit = { col: 'usuarios', id }; desenha(); } }, 'Editar')))));
}
function editorUsuario(id) {
  const u = id ? S.db.usuarios.get(id) || {} : {};
  const nome = h('input', { maxlength: 60, value: u.name || '' });
  const ini = h('input', { maxlength: 4, value: u.ini || '' });
  const pin = h('input', { type: 'password', inputmode: 'numeric', maxlength: 8, autocomplete: 'new-password' });
  const gerente = h('input', { type: 'checkbox', checked: papeis(u).includes('Gerente') });
  const ativo = h('input', { type: 'checkbox', checked: u.active !== false });
  const perms = PERMS.map(([p, l]) => [p, l, h('input', { type: 'checkbox', checked: Array.isArray(u.perms) && u.perms.includes(p) })]);
  return editor(id ? 'Editar usuário' : 'Novo usuário', [campo('Nome', nome), campo('Iniciais', ini),
    campo(id ? 'PIN (vazio mantém o atual)' : 'PIN', pin), marca('Gerente', gerente),
    h('fieldset', null, h('legend', null, 'Permissões'), perms.map(([, l, cb]) => marca(l, cb))), marca('Ativo', ativo)], async () => {
    const name = nome.value.trim();
    if (!name) throw new Error('informe o nome');
    const uid = id || idDoNome(name);
    if (!id && S.db.usuarios.has(uid)) throw new Error('já existe o usuário ' + uid);
    if (!id && !pin.value) throw new Error('o PIN deve ter de 4 a 8 digitos');
    const roles = papeis(u).filter((r) => r !== 'Gerente');
    if (gerente.checked) roles.push('Gerente');
    const rec = Object.assign({}, u, { id: uid, name, ini: ini.value.trim() || iniciais(name), roles,
      perms: perms.filter(([, , cb]) => cb.checked).map(([p]) => p), active: ativo.checked });
    delete rec.role;
    if (pin.value) rec.pin = pin.value;
    pin.value = '';
    await api('PUT', '/api/db/usuarios/' + uid, rec);
    delete rec.pin;
    S.db.usuarios.set(uid, rec);
  });
}
function telaProdutos() {
  const lista = [...S.db.produtos].filter(([, p]) => p && p.deleted !== true);
  return h('div', null, menuAdmin(), h('h1', null, 'Produtos'),
    S.edit && S.edit.col === 'produtos' ? editorProduto(S.edit.id) :
      h('button', { class: 'principal', onclick: () => { S.edit = { col: 'produtos', id: null }; desenha(); } }, 'Novo produto'),
    h('table', null, h('tbody', null, lista.map(([id, p]) => h('tr', null, h('td', null, String(p.name || id)),
      h('td', null, reais(p.price)), h('td', null, String(p.cat || '')), h('td', null, p.sector ? rotuloSetor(p.sector) : ''),
      h('td', null, h('button', { onclick: () => { S.edit = { col: 'produtos', id }; desenha(); } }, 'Editar')))))));
}
function editorProduto(id) {
  const p = id ? S.db.produtos.get(id) || {} : {};
  const nome = h('input', { maxlength: 60, value: p.name || '' });
  const preco = h('input', { type: 'number', min: 0, step: 1, inputmode: 'numeric', value: p.price ?? '' });
  const cats = S.db.categorias.get('lista');
  const cat = h('input', { maxlength: 40, value: p.cat || '', list: 'categorias' });
  const setor = h('select', null, h('option', { value: '' }, '—'),
    [...S.db.setores.keys()].map((s) => h('option', { value: s, selected: p.sector === s }, rotuloSetor(s))));
  return editor(id ? 'Editar produto' : 'Novo produto', [campo('Nome', nome), campo('Preço em centavos', preco),
    campo('Categoria', cat), h('datalist', { id: 'categorias' }, (Array.isArray(cats) ? cats : []).map((c) => h('option', { value: String(c) }))),
    campo('Setor', setor)], async () => {
    const name = nome.value.trim();
    if (!name) throw new Error('informe o nome');
    const price = Math.round(Number(preco.value));
    if (!Number.isFinite(price) || price < 0) throw new Error('preço inválido');
    const pid = id || 'p' + await proximo('produto');
    const rec = Object.assign({}, p, { name, price, cat: cat.value.trim(), sector: setor.value });
    await grava('produtos', pid, rec);
    const c = rec.cat, lista = Array.isArray(cats) ? cats : [];
    if (c && !lista.includes(c)) await grava('categorias', 'lista', lista.concat([c]));
  });
}
function telaSetores() {
  return h('div', null, menuAdmin(), h('h1', null, 'Setores'),
    S.edit && S.edit.col === 'setores' ? editorSetor(S.edit.id) :
      h('button', { class: 'principal', onclick: () => { S.edit = { col: 'setores', id: null }; desenha(); } }, 'Novo setor'),
    h('ul', null, [...S.db.setores].map(([id, s]) => h('li', null, String(s.label || id), ' (', id, ') ',
      h('button', { onclick: () => { S.edit = { col: 'setores', id }; desenha(); } }, 'Editar')))));
}
function editorSetor(id) {
  const s = id ? S.db.setores.get(id) || {} : {};
  const ident = h('input', { maxlength: 20, value: id || '', disabled: !!id, pattern: '[A-Za-z0-9_\\-]{1,20}' });
  const nome = h('input', { maxlength: 30, value: s.label || '' });
  return editor(id ? 'Editar setor' : 'Novo setor', [campo('Identificação', ident), campo('Nome do setor', nome)], async () => {
    const sid = id || ident.value.trim();
    if (!/^[A-Za-z0-9_-]{1,15}$/.test(sid)) throw new Error('identificação: letras, dígitos, - e _');
    await grava('setores', sid, Object.assign({}, s, { label: nome.value.trim() || sid }));
  });
}
