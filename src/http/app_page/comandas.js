// ---- tabs: the list of open tabs and one tab's detail ----
// Draws the screens Comandas (one line per open tab, the tabs closed
// lately) and Comanda (a tab's orders, moves, reopening, the bill printed,
// a discount asked). Gives totalComanda, comandaAberta, abreComanda,
// descontoPedido, impressorasAtivas and impressoraConta. Uses TELAS, VIVAS,
// vai and desenha (vivo.js), pode (entrada.js), campoReais, valorDe,
// seletorImpressora and marcaDesconto (conta.js), imprimeConta
// (impressao.js), nomeChamado and desde (chamados.js), nomeProduto
// (pedidos.js), textoOpcoes (opcoes.js), and base.js's S, h, linhas, le,
// grava, comandaPara, aviso, buttons and money.
function totalComanda(c) {
  let t = 0;
  for (const [, o] of S.db.pedidos) if (o.cmd === c.num && o.status !== 'cancelado' && Array.isArray(o.items))
    for (const it of o.items) t += (Number(it.v) || 0) * (Number(it.q) || 1);
  return t;
}
function impressorasAtivas() {
  const l = [];
  for (const [id, p] of S.db.impressoras) if (p && p.deleted !== true && p.ativa !== false) l.push([id, p]);
  return l;
}
// A bill or a report goes, unless chosen otherwise, to a printer that serves no sector (the cashier's).
const impressoraConta = (imps) => (imps.find(([, p]) => !(Array.isArray(p.setores) && p.setores.length)) || imps[0] || [''])[0];
function comandaAberta(ident) {
  const chave = ident.trim().toLocaleLowerCase('pt-BR');
  for (const [id, c] of S.db.comandas) if (c.open !== false && typeof c.ident === 'string' && c.ident.trim().toLocaleLowerCase('pt-BR') === chave) return [id, c];
  return null;
}
function abreComanda(id, tela = 'novo') {
  if (S.tab !== id) { S.tab = id; S.cart = []; S.envio = null; S.obsPedido = ''; }
  vai(tela);
}
function telaComandas() {
  const ident = h('input', { maxlength: 40, placeholder: 'Mesa 4, balcão…', 'aria-label': 'Identificação da comanda', autocomplete: 'off' });
  const oferta = h('div', { class: 'acoes', role: 'status' });
  const botao = h('button', { class: 'principal', type: 'submit' }, 'Nova comanda');
  // The tab's number is taken once and kept until its write succeeds: a
  // retry or a second tap writes the same record.
  const nova = () => emVoo(botao, async () => {
    oferta.replaceChildren();
    const nome = ident.value.trim();
    if (!nome) throw new Error('informe a mesa ou o nome do cliente');
    const reserva = S.novaComanda ??= {};
    const aberta = comandaAberta(nome);
    if (aberta && aberta[1].num !== reserva.num) {
      const [id, c] = aberta;
      oferta.replaceChildren(h('span', null, String(c.ident), ' já tem a comanda ', String(c.num), '.'),
        h('button', { type: 'button', class: 'principal', onclick: () => abreComanda(id) }, 'Abrir comanda ' + c.num));
      return;
    }
    const [id, criada] = await comandaPara(nome, reserva);
    if (ident.value.trim() === nome) ident.value = '';
    if (criada) { desenha(); return; }
    // Another device opened this table's tab a moment ago: its orders go there.
    abreComanda(id);
    aviso(nome + ' já tinha a comanda ' + (S.db.comandas.get(id)?.num ?? id) + ', aberta há pouco em outro aparelho: os pedidos vão para ela.');
  });
  const grade = h('div', { class: 'lista-comandas' });
  const poe = linhas(grade, linhaComanda);
  const fechadas = h('div', { class: 'grade' });
  const secao = h('section', { 'aria-label': 'Fechadas há pouco' }, h('h2', null, 'Fechadas há pouco'), fechadas);
  const poeFechadas = linhas(fechadas, cartaoFechada);
  const atualiza = () => {
    const chamaram = mesasQueChamaram();
    poe([...S.db.comandas].filter(([, c]) => c.open !== false).sort((a, b) => (a[1].num || 0) - (b[1].num || 0))
      .map(([id, c]) => [id, c, totalComanda(c), tempoAberta(c.at), S.mudou.usuarios,
        typeof c.ident === 'string' && chamaram.has(chaveMesa(c.ident)), descontoPedido(c)]));
    // A tab closed by mistake in the last 12 hours (past midnight too) can be reopened by a manager.
    const desde12h = Date.now() - 12 * 3600000;
    const l = S.gerente ? [...S.db.comandas].filter(([, c]) => c.open === false && fechadaEm(c) >= desde12h)
      .sort((a, b) => fechadaEm(b[1]) - fechadaEm(a[1])).slice(0, 20) : [];
    secao.hidden = !l.length;
    poeFechadas(l.map(([id, c]) => [id, c, totalComanda(c)]));
  };
  return { el: h('div', null, h('h1', null, 'Comandas'),
    h('form', { class: 'linha', novalidate: true, onsubmit: (ev) => { ev.preventDefault(); nova(); } }, ident, botao), oferta, grade, secao), atualiza };
}
// The list moves with the clock: a tab's time open.
setInterval(() => { if (S.token && (S.view === 'comandas' || S.view === 'comanda')) desenha(); }, 30000);
const fechadaEm = (c) => Number(c.paid && c.paid.at) || 0;
const infoComanda = (c) => [typeof c.at === 'number' && 'Aberta ' + desde(c.at), c.waiter && nomeUsuario(c.waiter)].filter(Boolean).join(' · ');
const botaoDetalhe = (id) => h('button', { onclick: () => { S.detalhe = id; vai('comanda'); } }, 'Detalhes');
function cartaoFechada(id) {
  const titulo = h('h3'), info = h('div', { class: 'fraco' });
  const el = h('article', { class: 'cartao' }, titulo, info, h('div', { class: 'acoes' }, botaoDetalhe(id),
    botaoGrava(null, 'Reabrir', () => reabre(id))));
  return { el, poe: (c, soma) => {
    el.setAttribute('aria-label', 'Comanda fechada ' + c.num);
    titulo.textContent = 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : '');
    info.textContent = 'Fechada às ' + hora(fechadaEm(c)) + ' · ' + reais(soma);
  } };
}
// One line per open tab, as a waiter scans the room: the whole line opens
// the tab's detail, where its actions are; "+" starts an order on it.
function linhaComanda(id) {
  const num = h('span', { class: 'num' }), nome = h('span', { class: 'nome' }), marcas = h('span', { class: 'marcas' });
  const tempo = h('span', { class: 'tempo' }), total = h('span', { class: 'total' }), quem = h('span', { class: 'quem' });
  const abre = h('button', { type: 'button', class: 'abre', onclick: () => { S.detalhe = id; vai('comanda'); } },
    h('span', { class: 'sr' }, 'Detalhes da '), h('span', { class: 'topo' }, nome, marcas, total),
    h('span', { class: 'sub' }, num, tempo, quem));
  const novo = h('button', { type: 'button', class: 'principal mais', onclick: () => abreComanda(id) }, '+');
  const el = h('article', { class: 'linha-comanda' }, abre, novo);
  return { el, poe: (c, soma, aberta, _u, chamou, desconto) => {
    el.setAttribute('aria-label', 'Comanda ' + c.num);
    el.classList.toggle('pede', !!(chamou || desconto));
    num.textContent = 'Comanda ' + c.num;
    nome.textContent = c.ident ? String(c.ident) : '';
    poeFilhos(marcas, chamou ? h('span', { class: 'marca chamou' }, 'Chamou') : null,
      desconto ? h('span', { class: 'marca desconto' }, 'Desconto') : null);
    tempo.textContent = aberta;
    total.textContent = reais(soma);
    quem.textContent = c.waiter ? nomeUsuario(c.waiter) : '';
    novo.setAttribute('aria-label', 'Novo pedido na comanda ' + c.num);
  } };
}
// A tab's time open, short enough for its line.
function tempoAberta(t) {
  if (typeof t !== 'number') return '';
  const min = Math.max(0, Math.floor((Date.now() - t) / 60000));
  return min < 60 ? min + ' min' : Math.floor(min / 60) + 'h' + String(min % 60).padStart(2, '0');
}
// Calls are matched to tabs by the table's name, as staff write both.
const chaveMesa = (t) => t.trim().toLocaleLowerCase('pt-BR');
function mesasQueChamaram() {
  const l = new Set();
  for (const [id, c] of S.db.chamados) l.add(chaveMesa(nomeChamado(id, c)));
  return l;
}
// A discount asked for and not yet approved: its amount, else 0.
const descontoPedido = (c) => c.open !== false && c.disc && typeof c.disc === 'object' && c.disc.ok == null && Number(c.disc.v) > 0 ? Number(c.disc.v) : 0;
TELAS.comanda = telaComanda;
VIVAS.add('comanda');
// A tab in full: its orders with their items, status and history; an order
// moves to another open tab; a closed tab is reopened by a manager.
const rotuloEstado = (s) => (ESTADOS.find((e) => e[0] === s) || [s, String(s).charAt(0).toUpperCase() + String(s).slice(1)])[1];
function telaComanda() {
  const id = S.detalhe, titulo = h('h1'), info = h('p', { class: 'fraco' });
  // Each action shows only to those the server lets take it.
  const novo = h('button', { class: 'principal', onclick: () => abreComanda(id) }, 'Novo pedido');
  const fechar = h('button', { onclick: () => abreComanda(id, 'conta') }, 'Fechar conta');
  const reabrir = botaoGrava({ class: 'principal' }, 'Reabrir', () => reabre(id));
  const imp = seletorImpressora('Impressora da conta');
  const imprime = h('div', null, h('div', { class: 'pagar' }, imp.sel, botaoGrava(null, 'Imprimir conta', () => imprimeConta(id, imp.sel.value))));
  const acoes = h('div', { class: 'acoes' }, novo, fechar, reabrir);
  // Anyone may ask for a discount; a waiter who does not close bills asks
  // here, and the manager approves it from the banner or the bill.
  const desc = campoReais('Desconto a pedir (R$)', { placeholder: 'Desconto (R$)' }), infoDesc = h('div', { class: 'fraco', role: 'status' });
  const pede = botaoGrava(null, 'Pedir desconto', async () => {
    const v = valorDe(desc, 'Desconto', 0);
    if (!v) throw new Error('informe o desconto');
    await marcaDesconto(id, v);
    desc.value = '';
    desenha();
  });
  const desconto = h('div', null, h('div', { class: 'pagar' }, desc, pede), infoDesc);
  const lista = h('div', { class: 'grade' });
  const poe = linhas(lista, cartaoDoPedido);
  const atualiza = () => {
    const c = S.db.comandas.get(id);
    if (!c) { vai('comandas'); return; }
    titulo.textContent = 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : '');
    info.textContent = infoComanda(c) + ' · Total ' + reais(totalComanda(c)) + (c.open === false ? ' · fechada' : '');
    const aberta = c.open !== false;
    novo.hidden = !aberta;
    fechar.hidden = !aberta || !pode('pay');
    reabrir.hidden = aberta || !S.gerente;
    imprime.hidden = !aberta;
    desconto.hidden = !aberta || S.gerente;
    const d = c.disc && typeof c.disc === 'object' && Number(c.disc.v) > 0 ? Number(c.disc.v) : 0;
    const texto = !d ? '' : c.disc.ok != null ? 'Desconto aprovado: ' + reais(d) : 'Desconto de ' + reais(d) + ' aguardando o gerente';
    if (infoDesc.textContent !== texto) infoDesc.textContent = texto;
    imp.atualiza();
    const outras = [...S.db.comandas].filter(([, o]) => o.open !== false && o.num !== c.num).sort((a, b) => a[1].num - b[1].num)
      .map(([, o]) => [o.num, o.num + (o.ident ? ' · ' + o.ident : '')]);
    const destinos = JSON.stringify(outras);
    poe([...S.db.pedidos].filter(([, o]) => o.cmd === c.num).sort((a, b) => (a[1].num || 0) - (b[1].num || 0))
      .map(([pid, o]) => [pid, o, destinos, c.open !== false && (pode('transfer') || pode('approve')), S.mudou.usuarios]));
  };
  return { el: h('div', null, h('div', { class: 'linha' }, titulo, h('button', { onclick: () => vai('comandas') }, 'Voltar')),
    info, acoes, imprime, desconto, lista), atualiza };
}
function cartaoDoPedido(id) {
  const titulo = h('h2'), itens = h('ul'), hist = h('ul', { class: 'fraco' });
  const sel = h('select');
  const mover = h('div', { class: 'linha' }, sel, botaoGrava(null, 'Transferir', () => transfere(id, Number(sel.value))));
  const el = h('article', { class: 'cartao' }, titulo, itens, hist, mover);
  let vistos = null;
  return { el, poe: (o, destinos, move) => {
    mover.hidden = !move;
    const num = String(o.num ?? id);
    el.setAttribute('aria-label', 'Pedido ' + num);
    el.className = 'cartao' + (o.status === 'cancelado' ? ' cancelado' : '');
    poeFilhos(titulo, 'Pedido ', num, h('span', { class: 'estado' }, rotuloEstado(o.status)));
    poeFilhos(itens, (Array.isArray(o.items) ? o.items : []).map((it) => h('li', null, String(it.q ?? 1), '× ', nomeProduto(it), textoOpcoes(it),
      ' · ', reais((Number(it.v) || 0) * (Number(it.q) || 1)), typeof it.obs === 'string' && it.obs ? h('span', { class: 'obs' }, ' — ', it.obs) : null)));
    poeFilhos(hist, (Array.isArray(o.hist) ? o.hist : []).map((x) => h('li', null, rotuloEstado(x.s), ' ', hora(x.t), ' · ', nomeUsuario(x.by),
      x.de != null ? ' · veio da comanda ' + x.de : '', typeof x.motivo === 'string' && x.motivo ? ' · ' + x.motivo : '')));
    if (destinos !== vistos) {
      // The chosen tab stays chosen while it is still open.
      vistos = destinos;
      const antes = sel.value;
      sel.replaceChildren(h('option', { value: '' }, 'Transferir para…'),
        ...JSON.parse(destinos).map(([n, rotulo]) => h('option', { value: n, selected: String(n) === antes }, 'Comanda ' + rotulo)));
      sel.setAttribute('aria-label', 'Comanda de destino do pedido ' + num);
    }
  } };
}
// Moving an order changes its "cmd" and notes the tab it came from in "hist";
// the order is read first, so a move already made is not made twice.
async function transfere(id, para) {
  if (!para) throw new Error('escolha a comanda de destino');
  const o = await le('pedidos', id), de = S.db.comandas.get(S.detalhe);
  if (o.cmd !== para) {
    if (!de || o.cmd !== de.num) { desenha(); throw new Error('o pedido ' + (o.num ?? id) + ' já está na comanda ' + o.cmd); }
    const hist = (Array.isArray(o.hist) ? o.hist : []).concat([{ s: o.status, t: Date.now(), by: S.user || 'instalacao', de: o.cmd }]);
    await grava('pedidos', id, Object.assign({}, o, { cmd: para, hist }));
  }
  desenha();
}
// Reopening drops the payment; a table that has opened another tab since
// keeps that one.
async function reabre(id) {
  const c = await le('comandas', id);
  if (c.open !== false) { desenha(); return; }
  const outra = typeof c.ident === 'string' && comandaAberta(c.ident);
  if (outra) throw new Error(c.ident + ' já tem a comanda ' + outra[1].num + ' aberta');
  const rec = Object.assign({}, c, { open: true });
  delete rec.paid; delete rec.pay;
  await grava('comandas', id, rec);
  desenha();
}
