// ---- live data ----
async function comeca() {
  S.gen++;
  const gen = S.gen;
  restauraTela(); S.fails = 0;
  // A server out of reach does not end the session (a 401 does, in api):
  // a reload during a restart or a network gap tries again.
  for (let falhas = 0; ; falhas++) {
    try { await retrato(); if (falhas) aviso(''); break; } catch (e) {
      if (gen !== S.gen || e.status === 401) return;
      aviso(e.message + ': tentando de novo');
      await new Promise((ok) => setTimeout(ok, Math.min(10000, 1000 * 2 ** falhas)));
      if (gen !== S.gen) return;
    }
  }
  S.timer = setTimeout(() => consulta(gen), 2000);
}
async function retrato() {
  const doc = (await api('GET', '/api/db?colecoes=' + COLS.join(','))).json();
  S.boot = doc.eventos.boot; S.seq = doc.eventos.seq;
  for (const c of COLS) {
    const m = new Map(), o = doc.colecoes[c] || {};
    for (const id of Object.keys(o)) m.set(id, o[id]);
    S.db[c] = m;
  }
  direitos();
  desenha();
}
// One poll at a time: the next is scheduled only when this one ended.
async function consulta(gen) {
  if (gen !== S.gen || !S.token) return;
  let ok = false;
  try {
    let q = '/api/atualizacoes?boot=' + S.boot + '&desde=' + S.seq + '&agora=' + Date.now();
    if (S.admin && S.view === 'log' && S.logNext != null) q += '&logs=' + S.logNext;
    if (S.admin && (S.view === 'status' || S.view === 'backup')) q += '&servidor=1';
    const doc = (await api('GET', q)).json();
    if (gen !== S.gen) return;
    if (doc.eventos.reload) await retrato(); else aplica(doc);
    ok = true;
  } catch (e) {
    if (gen !== S.gen || e.status === 401) return;
  }
  if (gen !== S.gen) return;
  S.fails = ok ? 0 : S.fails + 1;
  $('rede') && ($('rede').textContent = ok ? '' : 'sem conexão');
  S.timer = setTimeout(() => consulta(gen), ok ? 2000 : Math.min(10000, 1000 * 2 ** S.fails));
}
function aplica(doc) {
  const t0 = performance.now();
  let chamou = false;
  for (const e of doc.registros) {
    const m = S.db[e.col];
    if (!m) continue;
    S.mudou[e.col] = (S.mudou[e.col] || 0) + 1;
    if (e.rec === null) m.delete(e.id);
    else { if (e.col === 'chamados' && !m.has(e.id)) chamou = true; m.set(e.id, e.rec); }
  }
  S.seq = doc.eventos.seq;
  if (doc.specs) S.specs = doc.specs;
  if (doc.backup) S.backup = doc.backup;
  if (doc.logs) maisLog(doc.logs);
  if (doc.registros.length) {
    direitos();
    desenha();
    void document.body.offsetHeight;  // layout included in the figure
    performance.measure('tulko-aplicar', { start: t0, end: performance.now() });
  } else if (doc.specs && (S.view === 'status' || S.view === 'backup')) desenha();
  if (chamou) bipe();
}
// The browser lets a page sound only after a tap on it (a reload may keep
// the tap, opening the page anew does not); until then the calls banner
// asks for one ("Ativar som").
let audio = null;
let bipeAoLigar = false;  // the banner's tap: one sound once the page may sound
const somAtivo = () => !!audio && audio.state === 'running';
function ativaSom() {
  if (!window.AudioContext || somAtivo()) return;
  if (audio) audio.resume().catch(() => {});
  else { audio = new AudioContext(); audio.onstatechange = somMudou; }
  faixaChamados();
}
function somMudou() {
  if (somAtivo() && bipeAoLigar) { bipeAoLigar = false; bipe(); }
  faixaChamados();
}
// The sound starts while the finger is still down, and the banner then drops
// the button before the click would land on it: the tap is taken as it
// begins (a keyboard's click has no pointer before it).
function tocaAtivarSom() {
  bipeAoLigar = true;
  ativaSom();
  if (somAtivo()) { bipeAoLigar = false; bipe(); }
}
document.addEventListener('pointerdown', ativaSom);
function bipe() {
  // The browser refuses a vibration before the first tap on the page.
  if (navigator.vibrate && navigator.userActivation && navigator.userActivation.hasBeenActive) navigator.vibrate([200, 100, 200]);
  if (!audio) ativaSom();
  if (!somAtivo()) return;
  try {
    const o = audio.createOscillator(), g = audio.createGain();
    o.frequency.value = 880; g.gain.value = 0.15;
    o.connect(g); g.connect(audio.destination);
    o.start(); o.stop(audio.currentTime + 0.3);
  } catch (e) { /* no sound */ }
}

// ---- screens ----
// A screen is built once when it is shown ({el, atualiza}); `atualiza` then
// brings it up to the records after every poll and write, touching only the
// rows whose record changed, so what is typed, chosen, focused and scrolled
// stays as it is.
const VIVAS = new Set(['pedidos', 'comandas', 'chamados', 'novo', 'voz']);
const TELAS = { pedidos: telaPedidos, comandas: telaComandas, chamados: telaChamados, novo: telaNovoPedido,
  admin: telaAdmin, status: telaStatus, log: telaLog, backup: telaBackup, impressoras: telaImpressoras,
  radio: telaRadio, mesas: telaMesas, usuarios: telaUsuarios, produtos: telaProdutos, setores: telaSetores, voz: telaVoz };
function vai(view) { aviso(''); S.view = view; S.edit = null; S.tela = null; guardaTela(); desenha(); }
function desenhaTopo() {
  // The count is part of the button's name ("Chamados 2"), as it is seen.
  const nav = (view, label, extra) => h('button', { onclick: () => vai(view), 'aria-current': S.view === view ? 'page' : null }, label, extra && ' ', extra);
  const u = S.db.usuarios.get(S.user);
  const chamados = S.db.chamados.size;
  const topo = $('topo');
  const chave = [S.view, S.admin, S.inst, u && u.name, chamados].join('|');
  if (!topo.hidden && topo.dataset.chave === chave) return;
  topo.dataset.chave = chave;
  topo.replaceChildren(...[h('span', { class: 'nome' }, 'Tulko · ', S.inst ? 'instalação' : (u && u.name) || S.user),
    h('span', { id: 'rede', role: 'status' }, S.fails ? 'sem conexão' : ''),
    nav('pedidos', 'Pedidos'), nav('comandas', 'Comandas'),
    nav('chamados', 'Chamados', chamados ? h('span', { class: 'estado' }, chamados) : null), nav('voz', 'Falar'),
    nav('mais', 'Mais'),
    S.admin ? nav('admin', 'Administração') : null,
    h('button', { onclick: sair }, 'Sair')].filter(Boolean));
  topo.hidden = false;
}
function desenha() {
  if (!S.token) return;
  if (!S.admin && !VIVAS.has(S.view)) S.view = 'pedidos';
  desenhaTopo();
  if (!S.tela || S.tela.view !== S.view || !S.tela.el.isConnected) {
    const t = TELAS[S.view]();
    S.tela = t instanceof Node ? { el: t } : t;
    S.tela.view = S.view;
    $('tela').replaceChildren(S.tela.el);
  }
  if (S.tela.atualiza) S.tela.atualiza();
  faixaChamados();
  faixaDescontos();
  telaAcesa();
}
// Waiting times move with the clock, not with the records.
setInterval(() => { if (S.token) { faixaChamados(); relogios(); } }, 15000);
