// ---- closing a bill: service, discount, parts and their payments ----
const METODOS = [['dinheiro', 'Dinheiro'], ['debito', 'Débito'], ['credito', 'Crédito'], ['pix', 'Pix'],
  ['vale', 'Vale-refeição'], ['outro', 'Outro']];
const nomeMetodo = (m) => (METODOS.find((x) => x[0] === m) || [m, String(m)])[1];
TELAS.conta = telaConta;
VIVAS.add('conta');
const campoReais = (rotulo, props) => h('input', Object.assign({ 'aria-label': rotulo, inputmode: 'decimal',
  autocomplete: 'off', placeholder: '0,00' }, props));
// An amount typed in reais; an empty field gives `vazio` when there is one.
function valorDe(input, rotulo, vazio) {
  const t = input.value.trim();
  if (!t && vazio != null) return vazio;
  const c = centavos(t);
  if (c == null) throw new Error(rotulo + ': valor inválido (ex.: 12,50)');
  return c;
}
// A printer choice that stays while the printer list changes; hidden
// (with its row) when there is no active printer.
function seletorImpressora(rotulo) {
  const sel = h('select', { 'aria-label': rotulo });
  let visto = null;
  return { sel, atualiza: () => {
    const imps = impressorasAtivas(), chave = JSON.stringify(imps.map(([id, p]) => [id, p.nome]));
    if (chave === visto) return;
    visto = chave;
    const antes = sel.value || impressoraConta(imps);
    sel.replaceChildren(...imps.map(([id, p]) => h('option', { value: id, selected: id === antes }, typeof p.nome === 'string' ? p.nome : id)));
    if (sel.parentNode) sel.parentNode.hidden = !imps.length;
  } };
}
// A confirmation in place of a browser dialog; a refusal shows beside its button too.
function confirmacao(box, texto, fn) {
  const erro = h('p', { class: 'ruim', role: 'alert' });
  poeFilhos(box, texto, erro, h('div', { class: 'acoes' }, botaoGrava({ class: 'principal' }, 'Confirmar fechamento', async () => {
    erro.textContent = '';
    try { await fn(); } catch (x) { erro.textContent = x.message; throw x; }
  }), h('button', { type: 'button', onclick: () => { box.hidden = true; } }, 'Voltar')));
  box.hidden = false;
  box.scrollIntoView({ block: 'nearest' });
}
function caixaAberto() {
  for (const [id, k] of S.db.caixas) if (k && typeof k.fechadoEm !== 'number') return id;
  return null;
}
// The registers as the server has them now: one opened on another device
// seconds ago is not in the last poll yet, and its sales belong to it.
async function caixaAbertoAgora() {
  try {
    const todos = (await api('GET', '/api/db/caixas')).json();
    for (const k of Object.keys(todos)) S.db.caixas.set(k, todos[k]);
  } catch (e) { /* the last poll's view */ }
  return caixaAberto();
}
// Equal parts carry the odd centavos on the first; by amount, the last
// part is what the others leave.
function partesDe(total, n, valores) {
  if (!valores) {
    const base = Math.floor(total / n);
    return Array.from({ length: n }, (_, i) => i ? base : total - base * (n - 1));
  }
  const l = valores.slice(0, n - 1);
  l.push(total - l.reduce((a, b) => a + b, 0));
  return l;
}
// Asks for a discount, or approves it as a manager: the tab is read first
// and only "disc" changes; whoever asked stays named. An approval answers
// the request the manager saw (`pedido`, 0 for none), named in "pedido" when
// it is not the amount approved; the server refuses it when the request
// stored is another by then, and the page shows that one, to approve again.
async function marcaDesconto(id, v, pedido) {
  const c = await le('comandas', id);
  if (c.open === false) { desenha(); throw new Error('a comanda ' + c.num + ' já foi fechada'); }
  const by = c.disc && c.disc.v === v && c.disc.by ? c.disc.by : S.user;
  const disc = { v, by, ok: S.gerente ? S.user : null };
  if (S.gerente && pedido && pedido !== v) disc.pedido = pedido;
  try {
    await grava('comandas', id, Object.assign({}, c, { disc }));
  } catch (x) {
    if (x.status !== 409) throw x;
    throw new Error(await descontoMudou(id) || x.message);
  }
}
// After a refused approval: the tab as it is now, and what changed in it.
async function descontoMudou(id) {
  const c = await le('comandas', id);
  desenha();
  if (c.open === false) return 'A comanda ' + c.num + ' já foi fechada.';
  const agora = descontoPedido(c);
  return agora ? 'O pedido de desconto da comanda ' + c.num + ' mudou: agora é ' + reais(agora) + '. Confira e aprove de novo.'
    : 'A comanda ' + c.num + ' não tem mais pedido de desconto.';
}
// The manager sees every discount waiting on every screen, with the tab and
// the amount: one tap approves it, or opens the bill to look first.
function faixaDescontos() {
  const faixa = $('descontos');
  const lista = S.token && S.gerente ? [...S.db.comandas].filter(([id, c]) => descontoPedido(c) &&
    !(S.view === 'conta' && S.tab === id)).sort((a, b) => (a[1].num || 0) - (b[1].num || 0)) : [];
  const chave = lista.map(([id, c]) => id + ' ' + c.num + ' ' + c.ident + ' ' + descontoPedido(c) + ' ' + c.disc.by).join('\n');
  if (faixa.dataset.chave === chave) return;
  faixa.dataset.chave = chave;
  poeFilhos(faixa, lista.map(([id, c]) => {
    const v = descontoPedido(c), nome = 'comanda ' + c.num;
    return h('div', { class: 'chamada' },
      h('span', null, h('strong', null, 'Comanda ' + c.num + (c.ident ? ' · ' + c.ident : '')), ' pede desconto de ',
        h('strong', null, reais(v)), typeof c.disc.by === 'string' ? ' (' + nomeUsuario(c.disc.by) + ')' : ''),
      botaoGrava({ class: 'principal', 'aria-label': 'Aprovar desconto de ' + reais(v) + ' na ' + nome }, 'Aprovar',
        async () => { await marcaDesconto(id, v, v); desenha(); }),
      h('button', { type: 'button', 'aria-label': 'Ver a conta da ' + nome, onclick: () => abreComanda(id, 'conta') }, 'Ver'));
  }));
}
// The bill screen's fields, and the payments it keeps until the close is written.
function camposConta(id, c0) {
  return {
    id, c0,
    pays: [],  // {m, v, parte}: kept in the page until the close is written
    pct: h('input', { 'aria-label': 'Serviço (%)', inputmode: 'numeric', maxlength: 3, value: '10', autocomplete: 'off' }),
    desc: campoReais('Desconto (R$)', { value: c0.disc && c0.disc.v > 0 ? emReais(c0.disc.v) : '' }),
    nPartes: h('input', { 'aria-label': 'Partes', inputmode: 'numeric', maxlength: 2, value: '1', autocomplete: 'off' }),
    modo: h('select', { 'aria-label': 'Divisão' }, h('option', { value: 'i' }, 'Partes iguais'), h('option', { value: 'v' }, 'Por valor')),
    valores: [],  // the amount fields of the parts, by index
    titulo: h('h1'), itens: h('ul'), contas: h('div'), infoDesc: h('div', { class: 'fraco', role: 'status' }),
    msg: h('div', { class: 'resposta', role: 'status' }), confirma: h('div', { class: 'cartao', hidden: true }),
    imp: seletorImpressora('Impressora da conta'),
  };
}
// The bill as the fields and the stored tab give it; `erro` says what keeps it from closing.
function estadoConta(t) {
  const { id, c0, pays, pct, desc, nPartes, modo, valores } = t;
  const c = S.db.comandas.get(id) || c0, e = { c, sub: totalComanda(c), d: 0, erro: '' };
  // The orders this bill counts: the close names them, and the server
  // refuses it when the tab's live orders are others by then.
  e.pedidos = [...S.db.pedidos].filter(([, o]) => o.cmd === c.num && o.status !== 'cancelado').map(([pid]) => pid);
  const tp = pct.value.trim() || '0';
  e.pct = /^\d{1,3}$/.test(tp) && Number(tp) <= 100 ? Number(tp) : NaN;
  if (isNaN(e.pct)) { e.erro = 'serviço: de 0 a 100%'; e.pct = 0; }
  e.serv = Math.round(e.sub * e.pct / 100);
  const dc = c.disc && typeof c.disc === 'object' ? c.disc : null;
  let quer = 0;
  try { quer = valorDe(desc, 'Desconto', 0); } catch (x) { e.erro = x.message; }
  e.aprovado = !!dc && dc.ok != null && dc.v === quer;
  e.pedido = !!dc && dc.ok == null && dc.v === quer;
  if (S.gerente || e.aprovado) e.d = quer;
  else if (quer && !e.erro) e.erro = 'o desconto precisa da aprovação do gerente';
  e.total = e.sub + e.serv - e.d;
  if (e.total < 0 && !e.erro) e.erro = 'o desconto passa do total';
  const n = Number(nPartes.value.trim() || 1);
  e.n = /^\d{1,2}$/.test(nPartes.value.trim() || '1') && n >= 1 && n <= 20 ? n : 1;
  if (e.n !== n && !e.erro) e.erro = 'partes: de 1 a 20';
  let vs = null;
  if (modo.value === 'v') vs = Array.from({ length: e.n - 1 }, (_, i) => { try { return valores[i] ? valorDe(valores[i], 'Parte ' + (i + 1), 0) : 0; } catch (x) { e.erro = e.erro || x.message; return 0; } });
  e.partes = partesDe(Math.max(0, e.total), e.n, vs);
  if (e.partes.some((v) => v < 0) && !e.erro) e.erro = 'as partes passam do total';
  e.pagos = e.partes.map((_, i) => pays.filter((p) => p.parte === i).reduce((a, p) => a + p.v, 0));
  const falta = e.partes.findIndex((v, i) => e.pagos[i] !== v);
  const resta = e.partes[falta] - e.pagos[falta];
  if (falta >= 0 && !e.erro) e.erro = (e.n > 1 ? 'parte ' + (falta + 1) + ': ' : '') + (resta > 0 ? 'falta pagar ' + reais(resta) : 'os pagamentos passam em ' + reais(-resta));
  return e;
}
// The printed bill's closing lines.
const fimConta = (e) => [{ t: 'Subtotal ' + reais(e.sub), a: 'r' }, { t: 'Serviço ' + e.pct + '% ' + reais(e.serv), a: 'r' },
  e.d ? { t: 'Desconto -' + reais(e.d), a: 'r' } : null, { t: 'TOTAL ' + reais(e.total), b: true, a: 'r' },
  e.n > 1 ? e.partes.map((v, i) => ({ t: 'Parte ' + (i + 1) + ' ' + reais(v), a: 'r' })) : null].flat().filter(Boolean);
// One part of the bill with its payments.
function parteConta(t, i) {
  const { pays, valores } = t;
  const nome = h('h2'), info = h('div', { class: 'fraco' }), lista = h('div', { class: 'acoes' });
  const campo = valores[i] = campoReais('Valor da parte ' + (i + 1), { oninput: () => t.atualiza() });
  const rotulo = h('label', null, 'Valor desta parte', campo);
  const met = h('select', { 'aria-label': 'Forma de pagamento da parte ' + (i + 1) }, METODOS.map(([m, l]) => h('option', { value: m }, l)));
  const quanto = campoReais('Valor pago na parte ' + (i + 1), { placeholder: 'o que falta' });
  const add = h('button', { type: 'button', onclick: () => acao(async () => {
    const e = estadoConta(t), resta = e.partes[i] - e.pagos[i], v = valorDe(quanto, 'Pagamento', resta);
    if (v <= 0) throw new Error(resta > 0 ? 'informe o valor pago' : 'esta parte já está paga');
    if (v > resta) throw new Error('o pagamento passa do que falta (' + reais(resta) + ')');
    pays.push({ m: met.value, v, parte: i });
    quanto.value = '';
    t.atualiza();
  }) }, 'Adicionar pagamento');
  // A part paid in full keeps only its payments (each can be taken back).
  const pagar = h('div', { class: 'pagar' }, met, quanto, add);
  const el = h('section', { class: 'cartao', 'aria-label': 'Parte ' + (i + 1) }, nome, rotulo, info, lista, pagar);
  return { el, poe: (n, v, pago, porValor) => {
    nome.textContent = n > 1 ? 'Parte ' + (i + 1) + ' · ' + reais(v) : 'Pagamento · ' + reais(v);
    rotulo.hidden = !porValor || i === n - 1;
    info.textContent = pago === v ? 'Paga' : pago > v ? 'Pago a mais: ' + reais(pago - v) : 'Falta ' + reais(v - pago);
    info.className = pago === v ? 'ok' : 'fraco';
    pagar.hidden = pago >= v;
    poeFilhos(lista, pays.map((p, k) => p.parte === i && h('button', { type: 'button', 'aria-label': 'Tirar ' + nomeMetodo(p.m) + ' ' + reais(p.v),
      onclick: () => { pays.splice(k, 1); t.atualiza(); } }, nomeMetodo(p.m) + ' ' + reais(p.v) + ' ✕')));
  } };
}
function atualizaConta(t) {
  const { id, pays, desc, modo, titulo, itens, infoDesc, msg, imp } = t;
  const c = S.db.comandas.get(id);
  if (!c || c.open === false) { poeFilhos(msg, 'A comanda foi fechada.'); return; }
  // A discount asked or approved elsewhere fills the field, unless it is being typed in.
  const dj = JSON.stringify(c.disc);
  if (dj !== t.discVisto) {
    t.discVisto = dj;
    if (c.disc && c.disc.v > 0 && document.activeElement !== desc) desc.value = emReais(c.disc.v);
  }
  const e = estadoConta(t);
  titulo.textContent = 'Conta · Comanda ' + c.num + (c.ident ? ' · ' + c.ident : '');
  const linhasItens = [];
  for (const [, o] of S.db.pedidos) if (o.cmd === c.num && o.status !== 'cancelado' && Array.isArray(o.items))
    for (const it of o.items) linhasItens.push(it.q + '× ' + nomeProduto(it) + textoOpcoes(it) + ' · ' + reais((Number(it.v) || 0) * (Number(it.q) || 1)));
  if (itens.dataset.chave !== linhasItens.join('\n')) {
    itens.dataset.chave = linhasItens.join('\n');
    poeFilhos(itens, linhasItens.map((l) => h('li', null, l)));
  }
  const info = e.aprovado ? 'Desconto aprovado' : e.pedido ? (S.gerente ? 'Desconto pedido por ' + (c.disc.by || '?') : 'Aguardando o gerente') : '';
  if (infoDesc.textContent !== info) infoDesc.textContent = info;
  t.aprova.hidden = !desc.value.trim() || e.aprovado || (e.pedido && !S.gerente);
  for (const p of pays.splice(0)) if (p.parte < e.n) pays.push(p);
  t.poePartes(e.partes.map((v, i) => [i, e.n, v, e.pagos[i], modo.value === 'v', JSON.stringify(pays)]));
  // Redrawn only when it reads otherwise: a poll is not announced again.
  const resumo = 'Subtotal ' + reais(e.sub) + ' · serviço ' + reais(e.serv) + (e.d ? ' · desconto ' + reais(e.d) : '') + ' · total ';
  if (msg.dataset.chave !== resumo + e.total + e.erro) {
    msg.dataset.chave = resumo + e.total + e.erro;
    poeFilhos(msg, resumo, h('strong', null, reais(e.total)), e.erro ? h('div', { class: 'ruim' }, e.erro) : null);
  }
  imp.atualiza();
}
// Asks to close the bill; `nota` says why the question is asked again.
function pedeFechamento(t, nota) {
  const e = estadoConta(t);
  if (e.erro) { t.confirma.hidden = true; throw new Error((nota ? nota + ' ' : '') + e.erro); }
  confirmacao(t.confirma, h('p', null, nota ? h('strong', null, nota, ' ') : null, 'Fechar a comanda ' + e.c.num + ' com total ' + reais(e.total) + '? ',
    METODOS.map(([m, l]) => { const v = t.pays.filter((p) => p.m === m).reduce((a, p) => a + p.v, 0); return v ? l + ' ' + reais(v) + '. ' : ''; })),
  () => fechaConta(t, e.total));
}
// The close reads the tab first and changes only its own fields; a tab
// whose total moved since the confirmation is not closed.
async function fechaConta(t, visto) {
  const { id, pays } = t;
  const pedido = descontoPedido(S.db.comandas.get(id));  // the request on screen
  const c = await le('comandas', id);
  if (c.open === false) { vai('comandas'); throw new Error('a comanda ' + c.num + ' já está fechada'); }
  const e = estadoConta(t);
  if (e.erro) throw new Error(e.erro);
  if (e.total !== visto) { t.confirma.hidden = true; t.atualiza(); throw new Error('a conta mudou: confira os valores'); }
  const by = S.user || 'instalacao', paid = { at: Date.now(), by, total: e.total }, cx = await caixaAbertoAgora();
  if (cx) paid.cx = cx;
  paid.pedidos = e.pedidos;
  const rec = Object.assign({}, c, { open: false, serv: { pct: e.pct, v: e.serv },
    pay: pays.map((p) => e.n > 1 ? { m: p.m, v: p.v, parte: p.parte + 1 } : { m: p.m, v: p.v }), paid });
  if (e.n > 1) rec.parts = e.partes.map((v) => ({ v })); else delete rec.parts;
  if (!e.d) delete rec.disc;
  else if (S.gerente && !e.aprovado) {
    rec.disc = { v: e.d, by: c.disc && c.disc.v === e.d && c.disc.by ? c.disc.by : by, ok: by };
    if (pedido && pedido !== e.d) rec.disc.pedido = pedido;
  }
  // A tab too big for its list of orders (over 100, or a record over 3072
  // bytes) closes without it, unchecked.
  if (e.pedidos.length > 100 || enc.encode(JSON.stringify(rec)).length > 3072) delete rec.paid.pedidos;
  try {
    await grava('comandas', id, rec);
  } catch (x) {
    if (x.status !== 409) throw x;
    // An order came in (or left), or the discount asked changed, after
    // this bill was read: the tab as it is now, the new total, and the
    // question again.
    await Promise.all([releia('pedidos'), le('comandas', id)]);
    t.atualiza();
    const agora = descontoPedido(S.db.comandas.get(id));
    pedeFechamento(t, (agora !== pedido && agora ? 'O pedido de desconto agora é ' + reais(agora) + '. ' : '') +
      'A conta mudou: o total agora é ' + reais(estadoConta(t).total) + '.');
    return;
  }
  vai('comandas');
}
function telaConta() {
  const id = S.tab, c0 = S.db.comandas.get(id);
  if (!c0 || c0.open === false) return h('div', null, h('p', null, 'Comanda fechada ou não encontrada.'),
    h('button', { onclick: () => vai('comandas') }, 'Voltar às comandas'));
  const t = camposConta(id, c0);
  const { pct, desc, nPartes, modo, imp } = t;
  t.poePartes = linhas(t.contas, (i) => parteConta(t, i));
  t.aprova = botaoGrava(null, S.gerente ? 'Aprovar desconto' : 'Pedir aprovação', async () => {
    const v = valorDe(desc, 'Desconto', 0);
    if (!v) throw new Error('informe o desconto');
    await marcaDesconto(id, v, descontoPedido(S.db.comandas.get(id)));
    t.atualiza();
  });
  t.discVisto = JSON.stringify(c0.disc);
  t.atualiza = () => atualizaConta(t);
  const fechar = h('button', { type: 'button', class: 'principal', onclick: () => acao(async () => pedeFechamento(t)) }, 'Fechar conta');
  for (const f of [pct, desc, nPartes]) f.addEventListener('input', () => t.atualiza());
  modo.addEventListener('change', () => t.atualiza());
  const el = h('div', { class: 'conta' }, t.titulo, t.itens,
    h('div', { class: 'colunas' }, h('label', null, 'Serviço (%)', pct),
      h('div', null, h('label', null, 'Desconto (R$)', desc), t.infoDesc, t.aprova)),
    h('div', { class: 'pagar' }, imp.sel, botaoGrava(null, 'Imprimir conta', () => {
      const e = estadoConta(t);
      return imprimeConta(id, imp.sel.value, fimConta(e));
    })),
    h('div', { class: 'colunas' }, h('label', null, 'Dividir em', nPartes), h('label', null, 'Como', modo)),
    t.contas, t.msg, h('div', { class: 'acoes' }, fechar, h('button', { type: 'button', onclick: () => vai('comandas') }, 'Voltar')), t.confirma);
  return { el, atualiza: t.atualiza };
}
