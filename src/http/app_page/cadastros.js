// ---- registers under Administração: radio and bells, tables, users, products, sectors ----
// Draws the screens Rádio, Mesas, Usuários, Produtos and Setores (and their
// editors); gives rotuloSetor to the order screens. Uses from admin.js
// menuAdmin, telaCadastro, editor, abreEditor, campo, marca, botaoResposta,
// tabela and carrega; papeis, iniciais and idDoNome (entrada.js);
// camposGrupos (gerencia.js), qr (qr.js), desenha (vivo.js); and base.js's
// S, PERMS, h, api, grava, apaga, proximo, linhas, money and buttons.
function rotuloSetor(s) { const r = S.db.setores.get(s); return r && typeof r.label === 'string' ? r.label : s; }
function telaRadio() {
  const hz = h('input', { inputmode: 'numeric', autocomplete: 'off', placeholder: '433920000', 'aria-label': 'Frequência em Hz' });
  const [teste, resTeste] = botaoResposta('Autoteste', 'POST', '/api/radio/teste', (r) => tabela(r.json()));
  const [varre, resVarre] = botaoResposta('Varredura', 'POST', '/api/radio/varredura', (r) => tabela(r.json()));
  const resFreq = h('div', { class: 'resposta' });
  const freq = botaoGrava(null, 'Salvar frequência', async () => {
    const v = hz.value.trim();
    if (!/^[0-9]{6,10}$/.test(v)) { resposta(resFreq, 'frequência em Hz, só dígitos (por exemplo 433920000)', false); return; }
    resFreq.textContent = '';
    try { await api('POST', '/api/radio/frequencia?hz=' + v); resposta(resFreq, 'Frequência salva.', true); } catch (e) {
      if (e.status !== 401) resposta(resFreq, e.message, false);
    }
  });
  const lista = h('ul');
  const poe = linhas(lista, (id) => {
    const nome = h('span');
    const el = h('li', null, id, ' — ', nome, ' ', botaoGrava({ class: 'perigo' }, 'Remover', async () => { await apaga('campainhas', id); desenha(); }));
    return { el, poe: (c) => { nome.textContent = String(c.ident || ''); } };
  });
  return { el: h('div', null, menuAdmin(), h('h1', null, 'Rádio'), carrega('/api/radio', (r) => tabela(r.json())),
    h('div', { class: 'linha' }, hz, freq), resFreq, h('div', { class: 'acoes' }, teste, varre), resTeste, resVarre,
    h('h2', null, 'Campainhas'), registraCampainha(), lista), atualiza: () => poe([...S.db.campainhas]) };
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
  const salva = botaoGrava(null, 'Salvar campainha', async () => {
    if (!codigo) throw new Error('aperte a campainha primeiro');
    await grava('campainhas', codigo, { ident: ident.value.trim() || codigo });
    desenha();
  });
  return h('div', null, h('div', { class: 'acoes' }, h('button', { onclick: espera }, 'Registrar campainha')), saida,
    h('div', { class: 'linha' }, ident, salva));
}
function telaMesas() {
  const mesas = h('input', { 'aria-label': 'Mesas', placeholder: '1, 2, 3, varanda' });
  const saida = h('div');
  const botao = h('button', { class: 'principal', type: 'submit' }, 'Gerar links');
  const gera = () => emVoo(botao, async () => {
    const ids = mesas.value.split(',').map((s) => s.trim()).filter(Boolean);
    const doc = (await api('POST', '/api/mesas/links', ids)).json();
    saida.replaceChildren(h('div', { class: 'grade' }, (doc.chaves || []).map((k, i) => {
      const link = doc.base + k;
      return h('article', { class: 'cartao', 'aria-label': 'Mesa ' + ids[i] }, h('h2', null, 'Mesa ', ids[i]), qr(link), h('div', { class: 'fraco' }, link));
    })));
  });
  return h('div', null, menuAdmin(), h('h1', null, 'Links das mesas'),
    h('form', { class: 'linha', novalidate: true, onsubmit: (ev) => { ev.preventDefault(); gera(); } }, mesas, botao), saida);
}
function telaUsuarios() {
  return telaCadastro('Usuários', 'usuarios', { editor: editorUsuario, lista: () => [...S.db.usuarios],
    topo: h('button', { class: 'principal', onclick: () => abreEditor('usuarios', null) }, 'Novo usuário'),
    linha: (id) => {
      const nome = h('h2'), papel = h('div', { class: 'fraco' }), perms = h('div');
      const el = h('article', { class: 'cartao' }, nome, papel, perms, h('button', { onclick: () => abreEditor('usuarios', id) }, 'Editar'));
      return { el, poe: (u) => {
        el.setAttribute('aria-label', 'Usuário ' + (u.name || id));
        nome.textContent = String(u.name || id);
        papel.textContent = id + ' · ' + (papeis(u).join(', ') || 'sem papel') + (u.active === false ? ' · inativo' : '');
        perms.textContent = Array.isArray(u.perms) ? u.perms.join(', ') : '';
      } };
    } });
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
  const corpo = h('tbody');
  return telaCadastro('Produtos', 'produtos', { editor: editorProduto, corpo, fora: h('table', null, corpo),
    lista: () => [...S.db.produtos].filter(([, p]) => p && p.deleted !== true),
    topo: h('button', { class: 'principal', onclick: () => abreEditor('produtos', null) }, 'Novo produto'),
    linha: (id) => {
      const tds = [h('td'), h('td'), h('td'), h('td')];
      const el = h('tr', null, tds, h('td', null, h('button', { onclick: () => abreEditor('produtos', id) }, 'Editar')));
      return { el, poe: (p) => {
        tds[0].textContent = String(p.name || id) + (p.active === false ? ' (inativo)' : ''); tds[1].textContent = reais(p.price);
        tds[2].textContent = String(p.cat || ''); tds[3].textContent = p.sector ? rotuloSetor(p.sector) : '';
      } };
    } });
}
function editorProduto(id) {
  const p = id ? S.db.produtos.get(id) || {} : {};
  const nome = h('input', { maxlength: 60, value: p.name || '' });
  const preco = h('input', { inputmode: 'decimal', autocomplete: 'off', placeholder: '12,50', value: typeof p.price === 'number' ? emReais(p.price) : '' });
  const cats = S.db.categorias.get('lista');
  const cat = h('input', { maxlength: 40, value: p.cat || '', list: 'categorias' });
  const setor = h('select', null, h('option', { value: '' }, '—'),
    [...S.db.setores.keys()].map((s) => h('option', { value: s, selected: p.sector === s }, rotuloSetor(s))));
  const grupos = camposGrupos(p), ativo = h('input', { type: 'checkbox', checked: p.active !== false });
  let novo = null;  // a new product's id, taken once
  return editor(id ? 'Editar produto' : 'Novo produto', [campo('Nome', nome), campo('Preço (R$)', preco),
    campo('Categoria', cat), h('datalist', { id: 'categorias' }, (Array.isArray(cats) ? cats : []).map((c) => h('option', { value: String(c) }))),
    campo('Setor', setor), grupos.el, marca('Ativo (inativo sai do cardápio e fica nos pedidos antigos)', ativo)], async () => {
    const name = nome.value.trim();
    if (!name) throw new Error('informe o nome');
    const price = centavos(preco.value);
    if (price == null) throw new Error('preço inválido: digite em reais, por exemplo 12,50');
    const pid = id || (novo ??= 'p' + await proximo('produto', 'produtos', 'p'));
    const rec = Object.assign({}, p, { name, price, cat: cat.value.trim(), sector: setor.value, g: grupos.valor(), active: ativo.checked });
    await grava('produtos', pid, rec);
    const c = rec.cat, lista = Array.isArray(cats) ? cats : [];
    if (c && !lista.includes(c)) await grava('categorias', 'lista', lista.concat([c]));
  });
}
function telaSetores() {
  return telaCadastro('Setores', 'setores', { editor: editorSetor, lista: () => [...S.db.setores], corpo: h('ul'),
    topo: h('button', { class: 'principal', onclick: () => abreEditor('setores', null) }, 'Novo setor'),
    linha: (id) => {
      const nome = h('span');
      const el = h('li', null, nome, ' ', h('button', { onclick: () => abreEditor('setores', id) }, 'Editar'));
      return { el, poe: (s) => { nome.textContent = String(s.label || id) + ' (' + id + ')'; } };
    } });
}
function editorSetor(id) {
  const s = id ? S.db.setores.get(id) || {} : {};
  const ident = h('input', { maxlength: 20, value: id || '', disabled: !!id, autocomplete: 'off' });
  const nome = h('input', { maxlength: 30, value: s.label || '' });
  return editor(id ? 'Editar setor' : 'Novo setor', [campo('Identificação', ident), campo('Nome do setor', nome)], async () => {
    const sid = id || ident.value.trim();
    if (!/^[A-Za-z0-9_-]{1,15}$/.test(sid)) throw new Error('identificação: letras, dígitos, - e _');
    await grava('setores', sid, Object.assign({}, s, { label: nome.value.trim() || sid }));
  });
}
