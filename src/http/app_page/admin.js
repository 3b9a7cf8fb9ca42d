// ---- administration ----
const ADMIN = [['status', 'Status'], ['log', 'Log'], ['backup', 'Backup'], ['impressoras', 'Impressoras'], ['radio', 'Rádio'],
  ['mesas', 'Mesas'], ['usuarios', 'Usuários'], ['produtos', 'Produtos'], ['setores', 'Setores']];
function menuAdmin() {
  return h('nav', { class: 'acoes', 'aria-label': 'Administração' }, ADMIN.map(([v, l]) =>
    h('button', { onclick: () => vai(v), 'aria-current': S.view === v ? 'page' : null }, l)));
}
function telaAdmin() { return h('div', null, h('h1', null, 'Administração'), menuAdmin()); }
function tabela(obj) {
  const linhas = [];
  const anda = (v, chave) => {
    if (v && typeof v === 'object' && !Array.isArray(v)) { for (const k of Object.keys(v)) anda(v[k], chave ? chave + '.' + k : k); }
    else if (Array.isArray(v) && v.some((x) => x && typeof x === 'object')) v.forEach((x, i) => anda(x, chave + '[' + i + ']'));
    else linhas.push(h('tr', null, h('th', null, chave), h('td', null, v === null ? '—' : Array.isArray(v) ? v.join(', ') : String(v))));
  };
  anda(obj, '');
  return h('table', null, h('tbody', null, linhas));
}
// A screen part filled by one GET: the document as a table, or the answer.
function carrega(path, monta) {
  const caixa = h('div', null, h('p', { class: 'fraco' }, 'Carregando…'));
  api('GET', path).then((r) => caixa.replaceChildren(monta(r))).catch((e) => {
    if (e.status !== 401) caixa.replaceChildren(h('p', { class: 'resposta ruim' }, e.message));
  });
  return caixa;
}
// A server document shown as a table: read once when the screen opens, then
// redrawn when a poll brings a new one.
function documento(path, atual, guarda) {
  const caixa = h('div');
  let visto = null;
  const poe = (doc) => { visto = doc; caixa.replaceChildren(tabela(doc)); };
  if (atual()) poe(atual());
  else caixa.append(carrega(path, (r) => { guarda(r.json()); visto = atual(); return tabela(visto); }));
  return { el: caixa, atualiza: () => { if (atual() && atual() !== visto) poe(atual()); } };
}
function maisLog(doc) {
  if (typeof doc.text === 'string') S.logText = (S.logText + doc.text).slice(-200000);
  S.logNext = doc.next;
  const pre = $('log');
  if (pre) { pre.textContent = S.logText; pre.scrollTop = pre.scrollHeight; }
}
function telaLog() {
  // A region of its own that takes the focus, so the keyboard scrolls it.
  const pre = h('pre', { class: 'log', id: 'log', role: 'region', tabindex: 0, 'aria-label': 'Log do servidor' }, S.logText);
  if (S.logNext == null) api('GET', '/api/logs?desde=0').then((r) => { S.logText = ''; maisLog(r.json()); }).catch((e) => { if (e.status !== 401) aviso(e.message); });
  return h('div', null, menuAdmin(), h('h1', null, 'Log do servidor'), pre);
}
function telaBackup() {
  const msg = h('p', { class: 'resposta', role: 'status' });
  const doc = documento('/api/backup', () => S.backup, (d) => { S.backup = d; });
  const agora = botaoGrava({ class: 'principal' }, 'Fazer backup agora', async () => {
    await api('POST', '/api/backup/agora'); resposta(msg, 'Backup pedido: o servidor envia à nuvem em instantes.', true);
  });
  return { el: h('div', null, menuAdmin(), h('h1', null, 'Backup'), doc.el, h('div', { class: 'acoes' }, agora), msg), atualiza: doc.atualiza };
}
// A button whose answer (document or refusal) shows beside it.
function botaoResposta(rotulo, metodo, path, monta) {
  const saida = h('div', { class: 'resposta' });
  const b = h('button', { onclick: () => { saida.textContent = '…'; saida.className = 'resposta';
    api(metodo, typeof path === 'function' ? path() : path).then((r) => { saida.className = 'resposta ok'; saida.replaceChildren(monta(r)); })
      .catch((e) => { if (e.status !== 401) resposta(saida, e.message, false); }); } }, rotulo);
  return [b, saida];
}
function campo(rotulo, el) { return h('label', null, rotulo, el); }
function marca(rotulo, el) { return h('label', { class: 'marca' }, el, rotulo); }
// An editor saves once at a time (its button is disabled in flight); the
// browser's own field messages are off: the page says what is wrong.
function editor(titulo, campos, salvar) {
  const salva = h('button', { class: 'principal', type: 'submit' }, 'Salvar');
  return h('form', { class: 'cartao', novalidate: true, onsubmit: (ev) => { ev.preventDefault(); emVoo(salva, async () => { await salvar(); S.edit = null; desenha(); }); } },
    h('h2', null, titulo), campos, h('div', { class: 'acoes' }, salva,
      h('button', { type: 'button', onclick: () => { S.edit = null; desenha(); } }, 'Cancelar')));
}
const abreEditor = (col, id) => { S.edit = { col, id }; desenha(); };
// An admin screen's editor place and list: the editor is built when a record
// is opened and kept while it stays open, so a poll never clears it; the
// rows are keyed by record id.
function telaCadastro(titulo, col, o) {
  const lugar = h('div');
  const corpo = o.corpo || h('div', { class: 'grade', style: 'margin-top:10px' });
  const poe = linhas(corpo, o.linha);
  let aberto;
  const atualiza = () => {
    const k = S.edit && S.edit.col === col ? 'e' + (S.edit.id ?? '') : null;
    if (k !== aberto) { aberto = k; lugar.replaceChildren(k ? o.editor(S.edit.id) : o.topo); }
    poe(o.lista());
  };
  return { el: h('div', null, o.semMenu ? null : menuAdmin(), h('h1', null, titulo), lugar, o.extra || null, o.fora || corpo), atualiza };
}
function telaImpressoras() {
  const [procura, achadas] = botaoResposta('Procurar impressoras', 'GET', '/api/impressoras/procurar', (r) => {
    const l = r.json();
    return Array.isArray(l) && l.length ? h('ul', null, l.map((x) => h('li', null, String(x.nome), ' — ', String(x.conexao), ' ', String(x.endereco)))) : 'Nenhuma impressora encontrada.';
  });
  const topo = h('div', { class: 'acoes' }, h('button', { class: 'principal', onclick: () => abreEditor('impressoras', null) }, 'Nova impressora'), procura);
  const t = telaCadastro('Impressoras', 'impressoras', { topo, editor: editorImpressora, linha: cartaoImpressora, extra: achadas,
    lista: () => [...S.db.impressoras].filter(([, p]) => p && p.deleted !== true) });
  t.el.append(h('h2', null, 'Estado'), carrega('/api/impressoras/estado', (r) => estadoImpressoras(r.json())));
  return t;
}
function cartaoImpressora(id) {
  const [teste, res] = botaoResposta('Página de teste', 'POST', '/api/impressoras/teste?id=' + encodeURIComponent(id), () => 'Página enviada.');
  const titulo = h('h2'), via = h('div', { class: 'fraco' }), setores = h('div');
  const el = h('article', { class: 'cartao' }, titulo, via, setores,
    h('div', { class: 'acoes' }, h('button', { onclick: () => abreEditor('impressoras', id) }, 'Editar'), teste), res);
  const poe = (p) => {
    el.setAttribute('aria-label', 'Impressora ' + (p.nome || id));
    titulo.textContent = String(p.nome || id);
    via.textContent = String(p.conexao || 'rede') + ' ' + String(p.endereco || '') + ' · ' + String(p.modelo || 'escpos-80');
    setores.textContent = 'Setores: ' + (Array.isArray(p.setores) ? p.setores.join(', ') : '—') + (p.ativa === false ? ' · inativa' : '');
  };
  return { el, poe };
}
function editorImpressora(id) {
  const p = id ? S.db.impressoras.get(id) || {} : {};
  const nome = h('input', { maxlength: 40, value: p.nome || '' });
  const conexao = h('select', null, [['rede', 'Rede (IP)'], ['usb', 'USB (instalada no computador)'], ['serial', 'Serial'], ['bluetooth', 'Bluetooth'],
    ['ble', 'Bluetooth LE']].map(([c, l]) => h('option', { value: c, selected: (p.conexao || 'rede') === c }, l)));
  const endereco = h('input', { maxlength: 120, value: p.endereco || '' });
  const modelo = h('select', null, h('option', { value: p.modelo || 'escpos-80' }, p.modelo || 'escpos-80'));
  api('GET', '/api/impressoras/modelos').then((r) => {
    const l = r.json();
    if (Array.isArray(l)) modelo.replaceChildren(...l.map((m) => h('option', { value: m.id, selected: m.id === (p.modelo || 'escpos-80') }, String(m.nome))));
  }).catch(() => { /* the stored model stays the only choice */ });
  const setores = [...S.db.setores.keys()].map((s) => [s, h('input', { type: 'checkbox', checked: Array.isArray(p.setores) && p.setores.includes(s) })]);
  const ativa = h('input', { type: 'checkbox', checked: p.ativa !== false });
  let novo = null;  // a new printer's id, taken once
  return editor(id ? 'Editar impressora' : 'Nova impressora', [campo('Nome', nome), campo('Conexão', conexao),
    campo('Endereço', endereco), ajudaEndereco(conexao, endereco), campo('Modelo', modelo),
    h('fieldset', null, h('legend', null, 'Setores'), setores.length ? setores.map(([s, cb]) => marca(rotuloSetor(s), cb)) : 'Cadastre setores primeiro.'),
    marca('Ativa', ativa)], async () => {
    const pid = id || (novo ??= 'i' + await proximo('impressora', 'impressoras', 'i'));
    const rec = Object.assign({}, p, { nome: nome.value.trim() || pid, conexao: conexao.value, endereco: endereco.value.trim(),
      modelo: modelo.value, setores: setores.filter(([, cb]) => cb.checked).map(([s]) => s), ativa: ativa.checked });
    await grava('impressoras', pid, rec);
  });
}
