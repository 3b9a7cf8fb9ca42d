// ---- session ----
function guardaSessao() {
  sessionStorage.setItem('tulko-sessao', JSON.stringify({ token: S.token, user: S.user, inst: S.inst }));
}
// The screen, the tab and the order being written (with its reserved number)
// outlive a reload and a server restart in this tab; never the PIN.
function guardaTela() {
  if (!S.user) return;
  sessionStorage.setItem('tulko-tela', JSON.stringify({ user: S.user, view: S.view, tab: S.tab, cart: S.cart,
    obs: S.obsPedido || '', envio: S.envio || null, setor: S.setor || '' }));
}
function restauraTela() {
  S.view = 'pedidos'; S.tab = null; S.cart = []; S.obsPedido = ''; S.envio = null; S.setor = '';
  let t = null;
  try { t = JSON.parse(sessionStorage.getItem('tulko-tela')); } catch (e) { /* none kept */ }
  if (!t || t.user !== S.user || !Object.hasOwn(TELAS, t.view)) return;
  S.view = t.view; S.tab = t.tab;
  S.cart = Array.isArray(t.cart) ? t.cart : [];
  S.obsPedido = typeof t.obs === 'string' ? t.obs : '';
  S.envio = t.envio && typeof t.envio === 'object' ? t.envio : null;
  S.setor = typeof t.setor === 'string' ? t.setor : '';
}
function sessaoPerdida(text) {
  if (!S.token) return;
  S.token = null; S.gen++; clearTimeout(S.timer);
  sessionStorage.removeItem('tulko-sessao');
  telaEntrada(text);
}
async function sair() {
  const gen = S.gen;
  try { await api('POST', '/api/sair'); } catch (e) { /* leaves anyway */ }
  if (gen !== S.gen) return;
  S.token = null; S.gen++; clearTimeout(S.timer);
  sessionStorage.removeItem('tulko-sessao');
  sessionStorage.removeItem('tulko-tela');
  telaEntrada('');
}
function papeis(u) {
  const roles = Array.isArray(u && u.roles) ? u.roles : (u && typeof u.role === 'string' ? [u.role] : []);
  return roles.filter((r) => typeof r === 'string');
}
function direitos() {
  const u = S.db.usuarios.get(S.user);
  S.perms = u && Array.isArray(u.perms) ? u.perms : [];
  S.gerente = S.inst || papeis(u).includes('Gerente');
  S.admin = S.gerente || S.perms.includes('admin');
}
const pode = (p) => S.gerente || S.perms.includes(p);

// ---- log-in and first installation ----
async function telaEntrada(text) {
  const gen = S.gen;
  faixaChamados(); faixaDescontos(); telaAcesa();
  $('topo').hidden = true;
  aviso(text);
  let users;
  try { users = (await api('GET', '/api/db/usuarios', undefined, true)).json(); } catch (e) {
    if (gen !== S.gen) return;
    $('tela').replaceChildren(h('div', { class: 'entrada' }, h('h1', null, 'Tulko'),
      h('p', null, 'Servidor indisponível: ', e.message), h('button', { onclick: () => telaEntrada('') }, 'Tentar de novo')));
    return;
  }
  if (gen !== S.gen) return;
  const ativos = Object.keys(users).filter((id) => users[id] && users[id].active !== false)
    .map((id) => ({ id, name: typeof users[id].name === 'string' && users[id].name ? users[id].name : id }));
  const cozinha = ativos.find((u) => u.id === cozinhaDe());
  if (!ativos.length) instalacao(); else if (cozinha) { pedePin(cozinha, ativos); aviso(text); } else escolheUsuario(ativos);
  performance.mark('tulko-entrada');
}
function escolheUsuario(ativos) {
  const tela = h('div', { class: 'entrada' }, h('h1', null, 'Entrar'), h('p', { class: 'fraco' }, 'Toque no seu nome.'),
    h('div', { class: 'usuarios' }, ativos.map((u) => h('button', { onclick: () => pedePin(u, ativos) }, u.name))));
  $('tela').replaceChildren(tela);
}
function pedePin(u, ativos) {
  aviso('');
  $('tela').replaceChildren(h('div', { class: 'entrada' },
    h('div', { class: 'linha' }, h('h1', null, u.name), h('button', { onclick: () => escolheUsuario(ativos) }, 'Trocar')),
    pad((pin) => entrar(u.id, pin))));
}
// A PIN pad; the PIN lives only here and is cleared after every try.
function pad(enviar) {
  let pin = '';
  const mostra = h('output', { class: 'pin', 'aria-label': 'PIN digitado' });
  const atualiza = () => { mostra.textContent = '•'.repeat(pin.length); };
  const tecla = (d) => { if (pin.length < 8) { pin += d; atualiza(); } };
  const envia = async () => {
    if (pin.length < 4) { aviso('o PIN tem de 4 a 8 dígitos'); return; }
    const p = pin; pin = ''; atualiza();
    await enviar(p);
  };
  const botoes = ['1', '2', '3', '4', '5', '6', '7', '8', '9'].map((d) => h('button', { onclick: () => tecla(d) }, d));
  botoes.push(h('button', { onclick: () => { pin = pin.slice(0, -1); atualiza(); } }, 'Apagar'),
    h('button', { onclick: () => tecla('0') }, '0'), h('button', { class: 'principal', onclick: envia }, 'Entrar'));
  const el = h('div', null, mostra, h('div', { class: 'pad' }, botoes));
  el.addEventListener('keydown', (ev) => {
    if (/^[0-9]$/.test(ev.key)) tecla(ev.key);
    else if (ev.key === 'Backspace') { pin = pin.slice(0, -1); atualiza(); } else if (ev.key === 'Enter') { ev.preventDefault(); envia(); }
  });
  return el;
}
// A locked log-in counts down the time the server names in Retry-After.
function trava(segundos) {
  const fim = Date.now() + segundos * 1000;
  clearTimeout(S.trava);
  const mostra = () => {
    const s = Math.ceil((fim - Date.now()) / 1000);
    if (S.token) return;
    if (s <= 0) { aviso(''); return; }
    aviso('muitas tentativas: tente de novo em ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0'));
    S.trava = setTimeout(mostra, 1000);
  };
  mostra();
}
async function entrar(usuario, pin) {
  aviso('');
  let r;
  try {
    r = await api('POST', '/api/sessao', { usuario, pin }, true);
  } catch (e) {
    if (e.status === 401) aviso('PIN incorreto');
    else if (e.status === 429 && e.espera > 0) trava(e.espera);
    else aviso(e.message);
    return;
  }
  const doc = r.json();
  S.token = doc.sessao; S.user = usuario; S.inst = doc.instalacao === true;
  if (S.inst) { instalacaoDados(); return; }
  guardaSessao();
  await comeca();
}
function instalacao() {
  $('tela').replaceChildren(h('div', { class: 'entrada' }, h('h1', null, 'Primeira instalação'),
    h('p', null, 'Digite o PIN de instalação deste servidor (arquivo instalacao na pasta de dados).'),
    pad((pin) => entrar('instalacao', pin))));
}
function idDoNome(nome) {
  const id = nome.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]/g, '').slice(0, 15);
  return id || 'gerente';
}
function iniciais(nome) {
  return nome.trim().split(/\s+/).map((p) => Array.from(p)[0] || '').join('').slice(0, 2).toUpperCase();
}
function instalacaoDados() {
  const nome = h('input', { autocomplete: 'off', maxlength: 60 });
  const pin1 = h('input', { type: 'password', inputmode: 'numeric', maxlength: 8, autocomplete: 'new-password' });
  const pin2 = h('input', { type: 'password', inputmode: 'numeric', maxlength: 8, autocomplete: 'new-password' });
  const conclui = () => acao(async () => {
    const name = nome.value.trim();
    if (!name) throw new Error('informe o nome do gerente');
    if (!/^[0-9]{4,8}$/.test(pin1.value)) throw new Error('o PIN deve ter de 4 a 8 digitos');
    if (pin1.value !== pin2.value) throw new Error('os PINs não conferem');
    const id = idDoNome(name), pin = pin1.value;
    pin1.value = pin2.value = '';
    await api('PUT', '/api/db/usuarios/' + id, { id, name, ini: iniciais(name), roles: ['Gerente'], active: true, pin });
    await api('PUT', '/api/db/config/init', { at: Date.now(), by: id });
    S.token = null; S.inst = false;
    await entrar(id, pin);
  });
  $('tela').replaceChildren(h('form', { class: 'entrada', onsubmit: (ev) => { ev.preventDefault(); conclui(); } },
    h('h1', null, 'Primeira instalação'), h('p', null, 'Cadastre o primeiro gerente.'),
    h('label', null, 'Nome do gerente', nome), h('label', null, 'PIN', pin1), h('label', null, 'Repita o PIN', pin2),
    h('button', { class: 'principal', type: 'submit' }, 'Concluir instalação')));
  nome.focus();
}
