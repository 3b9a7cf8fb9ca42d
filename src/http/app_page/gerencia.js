// ---- manager screens: categories, option groups, the restaurant's profile, the server's status ----
ADMIN.push(['categorias', 'Categorias'], ['grupos', 'Opções'], ['perfil', 'Perfil']);
Object.assign(TELAS, { categorias: telaCategorias, grupos: telaGrupos, perfil: telaPerfil });
const vivos = () => [...S.db.produtos].filter(([, p]) => p && p.deleted !== true);
const nProdutos = (c) => vivos().filter(([, p]) => p.cat === c).length;
// The categories in the order order entry shows them: the list first, then
// the products' other categories by name.
function ordemCategorias(lista) {
  const l = [...new Set((Array.isArray(lista) ? lista : []).filter((c) => typeof c === 'string' && c))];
  const fora = new Set();
  for (const [, p] of vivos()) if (typeof p.cat === 'string' && p.cat && !l.includes(p.cat)) fora.add(p.cat);
  return l.concat([...fora].sort((a, b) => a.localeCompare(b, 'pt-BR')));
}
// Changes the list as stored now (read first), never as this screen last saw it.
async function mudaLista(fn) {
  let l = null;
  try { l = (await api('GET', '/api/db/categorias/lista')).json(); } catch (e) { if (e.status !== 404) throw e; }
  await grava('categorias', 'lista', fn(ordemCategorias(l)));
}
function telaCategorias() {
  return telaCadastro('Categorias', 'categorias', { editor: editorCategoria, corpo: h('ol'),
    lista: () => {
      const l = ordemCategorias(S.db.categorias.get('lista'));
      return l.map((c, i) => [c, i, l.length, nProdutos(c)]);
    },
    topo: h('button', { class: 'principal', onclick: () => abreEditor('categorias', null) }, 'Nova categoria'),
    linha: (c) => {
      const pos = h('span', { class: 'fraco' });
      const move = async (d) => {
        await mudaLista((l) => { const i = l.indexOf(c), j = i + d; if (i >= 0 && j >= 0 && j < l.length) [l[i], l[j]] = [l[j], l[i]]; return l; });
        desenha();
      };
      const sobe = botaoGrava({ 'aria-label': 'Subir ' + c }, '↑', () => move(-1));
      const desce = botaoGrava({ 'aria-label': 'Descer ' + c }, '↓', () => move(1));
      const el = h('li', { class: 'linha' }, h('span', null, c, ' ', pos), sobe, desce,
        h('button', { onclick: () => abreEditor('categorias', c) }, 'Renomear'),
        botaoGrava({ class: 'perigo', 'aria-label': 'Remover ' + c }, 'Remover', async () => {
          const n = nProdutos(c);
          if (n) throw new Error('"' + c + '" tem ' + n + ' produto(s): mude-os de categoria antes de remover');
          await mudaLista((l) => l.filter((x) => x !== c));
          desenha();
        }));
      return { el, poe: (i, n, k) => {
        pos.textContent = '· ' + (k === 1 ? '1 produto' : k + ' produtos');
        // Hidden, not disabled: a write's button is enabled again when it ends.
        sobe.style.visibility = i ? '' : 'hidden'; desce.style.visibility = i < n - 1 ? '' : 'hidden';
      } };
    } });
}
function editorCategoria(velho) {
  const nome = h('input', { maxlength: 40, value: velho || '', autocomplete: 'off' });
  return editor(velho ? 'Renomear ' + velho : 'Nova categoria', [campo('Nome da categoria', nome)], async () => {
    const c = nome.value.trim();
    if (!c) throw new Error('informe o nome da categoria');
    if (c !== velho && ordemCategorias(S.db.categorias.get('lista')).includes(c)) throw new Error('a categoria ' + c + ' já existe');
    if (!velho) { await mudaLista((l) => l.includes(c) ? l : l.concat([c])); return; }
    // Products first, each read as stored: a retry finds the ones left.
    for (const [id, p] of vivos()) if (p.cat === velho) {
      const atual = (await api('GET', '/api/db/produtos/' + encodeURIComponent(id))).json();
      if (atual.cat === velho) await grava('produtos', id, Object.assign({}, atual, { cat: c }));
    }
    await mudaLista((l) => l.map((x) => x === velho ? c : x));
  });
}
// Option groups: {"name","min","max","options":[{"name","price"}]}; min 0
// is optional, 1 required; max is how many choices one item takes.
function telaGrupos() {
  return telaCadastro('Opções dos produtos', 'grupos', { editor: editorGrupo, lista: () => [...S.db.grupos],
    topo: h('button', { class: 'principal', onclick: () => abreEditor('grupos', null) }, 'Novo grupo de opções'),
    linha: (id) => {
      const nome = h('h2'), info = h('div', { class: 'fraco' }), ops = h('div');
      const tira = botaoGrava({ class: 'perigo' }, 'Remover', () => removeGrupo(id));
      const el = h('article', { class: 'cartao' }, nome, info, ops,
        h('div', { class: 'acoes' }, h('button', { onclick: () => abreEditor('grupos', id) }, 'Editar'), tira));
      return { el, poe: (g) => {
        el.setAttribute('aria-label', 'Grupo ' + (g.name || id));
        tira.setAttribute('aria-label', 'Remover ' + (g.name || id));
        nome.textContent = String(g.name || id);
        info.textContent = (minimo(g) ? 'obrigatório' : 'opcional') + ' · até ' + maximo(g) + ' escolha(s)';
        ops.textContent = escolhas(g).map((o) => o.name + (Number(o.price) > 0 ? ' + ' + reais(o.price) : '')).join(', ');
      } };
    } });
}
// A group a product still names stays: the products are read as stored now
// (inactive ones too), and the manager takes the group out of them first.
async function removeGrupo(id) {
  const todos = (await api('GET', '/api/db/produtos')).json(), g = S.db.grupos.get(id) || {};
  const usam = Object.keys(todos).filter((k) => Array.isArray(todos[k] && todos[k].g) && todos[k].g.includes(id))
    .map((k) => String(todos[k].name || k)).sort((a, b) => a.localeCompare(b, 'pt-BR'));
  if (usam.length) throw new Error('o grupo ' + (g.name || id) + ' está em ' + usam.join(', ') + ': tire-o ' +
    (usam.length > 1 ? 'desses produtos' : 'desse produto') + ' antes de remover');
  await apaga('grupos', id);
  desenha();
}
function editorGrupo(id) {
  const g = id ? S.db.grupos.get(id) || {} : {};
  const nome = h('input', { maxlength: 40, value: g.name || '', placeholder: 'Ponto da carne' });
  const obrig = h('input', { type: 'checkbox', checked: minimo(g) > 0 });
  const max = h('input', { inputmode: 'numeric', autocomplete: 'off', maxlength: 2, value: String(maximo(g)) });
  const ops = h('textarea', { rows: 5, placeholder: 'Mal passado\nBacon = 4,00',
    value: escolhas(g).map((o) => o.name + (Number(o.price) > 0 ? ' = ' + emReais(o.price) : '')).join('\n') });
  let novo = null;  // a new group's id, taken once
  return editor(id ? 'Editar grupo' : 'Novo grupo de opções', [campo('Nome do grupo', nome), marca('Obrigatório', obrig),
    campo('Escolhas por item, no máximo', max), campo('Opções: uma por linha; preço a mais depois de =', ops)], async () => {
    const name = nome.value.trim();
    if (!name) throw new Error('informe o nome do grupo');
    const m = /^\s*([0-9]{1,2})\s*$/.exec(max.value);
    if (!m || Number(m[1]) < 1) throw new Error('escolhas no máximo: um número de 1 a 40');
    const options = [];
    for (const linha of ops.value.split('\n')) {
      if (!linha.trim()) continue;
      const k = linha.lastIndexOf('='), n = (k < 0 ? linha : linha.slice(0, k)).trim();
      const price = k < 0 ? 0 : centavos(linha.slice(k + 1));
      if (!n || Array.from(n).length > 40) throw new Error('opção "' + n + '": nome de 1 a 40 caracteres');
      if (price == null) throw new Error('opção ' + n + ': preço inválido, digite em reais (4,00)');
      options.push(price ? { name: n, price } : { name: n });
    }
    if (!options.length) throw new Error('informe ao menos uma opção');
    if (options.length > 40) throw new Error('no máximo 40 opções');
    const gid = id || (novo ??= 'g' + await proximo('grupo', 'grupos', 'g'));
    await grava('grupos', gid, Object.assign({}, g, { name, min: obrig.checked ? 1 : 0, max: Number(m[1]), options }));
  });
}
// The product editor's groups: one box per group, the product's own first.
function camposGrupos(p) {
  const meus = Array.isArray(p.g) ? p.g : [];
  const todos = [...new Set(meus.filter((g) => S.db.grupos.has(g)).concat([...S.db.grupos.keys()]))];
  const caixas = todos.map((g) => [g, h('input', { type: 'checkbox', checked: meus.includes(g) })]);
  return { valor: () => caixas.filter(([, cb]) => cb.checked).map(([g]) => g),
    el: h('fieldset', null, h('legend', null, 'Opções'), caixas.length ? caixas.map(([g, cb]) => {
      const r = S.db.grupos.get(g);
      return marca(String(r.name || g) + (minimo(r) ? ' (obrigatório)' : ''), cb);
    }) : h('span', { class: 'fraco' }, 'Nenhum grupo de opções: crie em Opções.')) };
}
// The restaurant's profile (config `perfil`): printed at the top of the bill.
const PERFIL = [['nome', 'Nome do restaurante', 60], ['endereco', 'Endereço', 200], ['telefone', 'Telefone', 30, 'tel'],
  ['whatsapp', 'WhatsApp', 30, 'tel'], ['email', 'E-mail', 100, 'email'], ['instagram', 'Instagram', 60],
  ['facebook', 'Facebook', 100], ['youtube', 'YouTube', 100]];
function telaPerfil() {
  const msg = h('p', { class: 'resposta', role: 'status' });
  // A field the manager has not touched follows the record; a save writes only the touched ones.
  const mexidos = new Set();
  const campos = PERFIL.map(([k, rotulo, max, modo]) => [k, h('input', { maxlength: max, inputmode: modo, autocomplete: 'off',
    oninput: () => mexidos.add(k) }), rotulo]);
  const salva = h('button', { class: 'principal', type: 'submit' }, 'Salvar');
  const form = h('form', { class: 'cartao', novalidate: true, onsubmit: (ev) => { ev.preventDefault(); msg.textContent = '';
    emVoo(salva, async () => {
      let rec = {};
      try { rec = (await api('GET', '/api/db/config/perfil')).json(); } catch (e) { if (e.status !== 404) throw e; }
      for (const [k, el] of campos) if (mexidos.has(k)) { const v = el.value.trim(); if (v) rec[k] = v; else delete rec[k]; }
      await grava('config', 'perfil', rec);
      mexidos.clear();
      resposta(msg, 'Perfil salvo.', true);
      atualiza();
    }); } }, campos.map(([, el, rotulo]) => campo(rotulo, el)), h('div', { class: 'acoes' }, salva), msg);
  let visto;
  const atualiza = () => {
    const p = S.db.config.get('perfil') || {};
    if (p === visto) return;
    visto = p;
    for (const [k, el] of campos) if (!mexidos.has(k)) el.value = typeof p[k] === 'string' ? p[k] : '';
  };
  return { el: h('div', null, menuAdmin(), h('h1', null, 'Perfil do restaurante'),
    h('p', { class: 'fraco' }, 'O nome, o endereço e o telefone saem no alto da conta impressa.'), form), atualiza };
}
function cabecalhoPerfil() {
  const p = S.db.config.get('perfil') || {}, s = (k) => typeof p[k] === 'string' ? p[k].trim() : '';
  return [s('nome') && { t: s('nome'), b: true, a: 'c' }, s('endereco') && { t: s('endereco'), a: 'c' },
    s('telefone') && { t: 'Tel. ' + s('telefone'), a: 'c' }].filter(Boolean);
}
// The printer address as each connection takes it.
const ENDERECOS = {
  rede: ['192.168.0.50:9100', 'IP ou nome na rede, com :porta ou sem (porta 9100).'],
  usb: ['EPSON TM-T20', 'Nome da impressora instalada no computador do servidor (Windows; no Linux, a fila do CUPS).'],
  serial: ['COM3@9600', 'Porta serial (COM1 a COM32; no Linux também ttyUSB0), com @velocidade ou sem (115200).'],
  bluetooth: ['00:11:22:33:44:55#1', 'Endereço AA:BB:CC:DD:EE:FF, com #canal ou sem (canal 1); pareie antes.'],
  ble: ['', 'Bluetooth LE: o servidor não imprime direto; só pelo app Android ou pelo ESP de impressão.'],
};
function ajudaEndereco(conexao, endereco) {
  const el = h('p', { class: 'fraco', id: 'ajuda-endereco' });
  const poe = () => { const [ex, t] = ENDERECOS[conexao.value] || ['', '']; el.textContent = t + (ex ? ' Exemplo: ' + ex : ''); endereco.placeholder = ex; };
  conexao.addEventListener('change', poe);
  endereco.setAttribute('aria-describedby', el.id);
  poe();
  return el;
}
// The server's status in words and units.
function bytes(n) {
  if (typeof n !== 'number' || !isFinite(n)) return '—';
  const u = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < 4) { n /= 1024; i++; }
  return new Intl.NumberFormat('pt-BR', { maximumFractionDigits: i && n < 10 ? 1 : 0 }).format(n) + ' ' + u[i];
}
const de = (o) => o && typeof o === 'object' ? bytes(o.used) + ' de ' + bytes(o.size) : '—';
function duracao(s) {
  s = Math.floor(Number(s) || 0);
  const d = Math.floor(s / 86400), hr = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return d ? d + ' d ' + hr + ' h' : hr ? hr + ' h ' + m + ' min' : m + ' min';
}
function estadoLegivel(d) {
  const b = d.board || {}, mem = d.memory || {}, f = d.flash || {}, db = d.database || {}, n = d.network || {};
  const heap = mem.heap || {}, ram = mem.mainSram || {};
  const l = [['Sistema', b.revision || b.module || '—'],
    ['Processador', (b.chip || '—') + (b.cpuMhz ? ' · ' + b.cpuMhz + ' MHz' : '')],
    ['Versão do servidor', b.firmware || '—'], ['Ligado há', duracao(b.uptimeSecs)],
    ['Memória', bytes(heap.used) + ' de ' + bytes(heap.size) + ' em uso'],
    ['Memória do servidor', bytes(ram.data) + ' reservados; pico ' + bytes(heap.peak)]];
  for (const r of Array.isArray(heap.regions) ? heap.regions : []) if (r && typeof r.name === 'string') l.push([r.name, r.size ? de(r) : 'nenhum']);
  l.push(['Log na memória', de(mem.logHistory)], ['Disco', bytes(f.chipSize) + ', ' + bytes(db.recordsSize) + ' livres'],
    ['Programa', f.firmware ? bytes(f.firmware.used) : '—']);
  for (const p of Array.isArray(f.partitions) ? f.partitions : []) if (p) l.push(['Unidade ' + p.label, bytes(p.size) + (p.running ? ' · a do programa' : '')]);
  l.push(['Histórico guardado', de(db.history)], ['Nome na rede', n.hostname || '—'], ['Endereço IP', n.ip || 'sem rede'],
    ['Roteador', n.gateway || 'sem rota padrão'], ['Rádio', d.radio433 ? 'receptor conectado' : 'nenhum receptor ativo']);
  return l;
}
function telaStatus() {
  const corpo = h('tbody');
  const poe = linhas(corpo, () => {
    const th = h('th', { scope: 'row' }), td = h('td');
    return { el: h('tr', null, th, td), poe: (r, v) => { th.textContent = r; td.textContent = v; } };
  });
  let visto = null;
  const atualiza = () => { if (S.specs && S.specs !== visto) { visto = S.specs; poe(estadoLegivel(visto).map(([r, v]) => [r, r, v])); } };
  if (!S.specs) api('GET', '/api/specs').then((r) => { S.specs = r.json(); atualiza(); }).catch((e) => { if (e.status !== 401) aviso(e.message); });
  return { el: h('div', null, menuAdmin(), h('h1', null, 'Status do servidor'), h('table', null, corpo)), atualiza };
}
// The printers' last outcomes in words.
const haTempo = (s) => 'há ' + (Number(s) < 60 ? Math.max(0, Math.floor(Number(s) || 0)) + ' s' : duracao(s));
function estadoImpressoras(d) {
  const imps = d && d.impressoras && typeof d.impressoras === 'object' ? d.impressoras : {};
  const l = Object.keys(imps).map((id) => {
    const e = imps[id] || {}, p = S.db.impressoras.get(id);
    return [String(p && p.nome || id), (e.ok ? 'imprimiu ' : 'falhou ') + haTempo(e.haSegundos) + (e.ok || !e.erro ? '' : ': ' + e.erro)];
  });
  l.push(['Na fila', (Number(d && d.spool) || 0) + ' trabalho(s)'], ['Nova tentativa', 'a cada ' + (Number(d && d.tentarACada) || 0) + ' s']);
  return h('table', null, h('tbody', null, l.map(([r, v]) => h('tr', null, h('th', { scope: 'row' }, r), h('td', null, v)))));
}
