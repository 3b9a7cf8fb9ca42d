// ---- the cash register: float, movements, counted close (manager only) ----
COLS.push('caixas');
S.db.caixas = new Map();
TELAS.caixa = telaCaixa;
ADMIN.push(['caixa', 'Caixa']);
const MOVS = [['retirada', 'Retirada'], ['reforco', 'Reforço']];
const soma = (o) => Object.values(o).reduce((a, v) => a + v, 0);
// What the drawer should hold, by payment method: the payments of the tabs
// paid into this register (or, written without one, paid while it was
// open), plus the float and the movements in cash.
function esperado(id, k) {
  const fim = typeof k.fechadoEm === 'number' ? k.fechadoEm : Infinity, r = {};
  let n = 0;
  const mais = (m, v) => { r[m] = (r[m] || 0) + (Number(v) || 0); };
  for (const [, c] of S.db.comandas) {
    const p = c.paid;
    if (!p || typeof p !== 'object' || (p.cx != null ? p.cx !== id : !(p.at >= k.abertoEm && p.at <= fim))) continue;
    n++;
    if (Array.isArray(c.pay)) for (const x of c.pay) mais(x && typeof x.m === 'string' ? x.m : 'outro', x && x.v);
    else mais('outro', p.total);
  }
  mais('dinheiro', k.fundo);
  for (const mv of Array.isArray(k.movs) ? k.movs : []) mais('dinheiro', (mv.tipo === 'retirada' ? -1 : 1) * (Number(mv.v) || 0));
  return { r, n };
}
const quando = (t, by) => (typeof t === 'number' ? new Date(t).toLocaleString('pt-BR') : '') + ' · ' + nomeUsuario(by);
function relatorioCaixa(k) {
  const texto = [{ t: 'FECHAMENTO DE CAIXA', b: true, g: true, a: 'c' }, { t: 'Caixa ' + k.num, a: 'c' },
    { t: 'Aberto ' + quando(k.abertoEm, k.by) }, { t: 'Fechado ' + quando(k.fechadoEm, k.fechadoPor) },
    { t: 'Fundo ' + reais(k.fundo) }];
  for (const mv of Array.isArray(k.movs) ? k.movs : []) texto.push({ t: (mv.tipo === 'retirada' ? 'Retirada -' : 'Reforço +') + reais(mv.v) + (mv.obs ? ' ' + mv.obs : '') });
  texto.push({ t: 'Comandas pagas: ' + (k.comandas || 0) });
  const e = k.esperado || {}, c = k.contado || {};
  for (const [m, l] of METODOS) if (e[m] || c[m]) {
    texto.push({ t: l, b: true }, { t: '  esperado ' + reais(e[m]) + ' contado ' + reais(c[m]) },
      { t: '  diferença ' + reais((c[m] || 0) - (e[m] || 0)) });
  }
  texto.push({ t: 'DIFERENÇA ' + reais(k.dif), b: true, a: 'r' });
  if (k.obsFecha) texto.push({ t: 'Obs: ' + k.obsFecha });
  return texto;
}
async function imprimeCaixa(id, k, impressora) {
  for (const [jid, job] of trabalhos('z' + k.num, relatorioCaixa(k), { pedido: 0, impressora })) await grava('impressao', jid, job);
}
async function abreCaixa(fundo, obs) {
  if (caixaAberto()) throw new Error('já há um caixa aberto');
  const f = valorDe(fundo, 'Fundo', 0);
  if (S.numCaixa == null) S.numCaixa = await proximo('caixa', 'caixas');
  const n = S.numCaixa, rec = { id: String(n), num: n, abertoEm: Date.now(), by: S.user, fundo: f, movs: [] };
  if (obs.value.trim()) rec.obs = obs.value.trim();
  await grava('caixas', String(n), rec);
  S.numCaixa = null; fundo.value = obs.value = '';
}
// A movement keeps its time (its key) until written: a retry adds it once.
async function registraMovimento(tipo, valor, mobs) {
  const id = caixaAberto(), v = valorDe(valor, 'Valor');
  if (!id) throw new Error('nenhum caixa aberto');
  if (!v) throw new Error('informe o valor');
  const chave = JSON.stringify([id, tipo.value, v, mobs.value.trim()]);
  if (!S.mov || S.mov.chave !== chave) {
    S.mov = { chave, m: { t: Date.now(), tipo: tipo.value, v, by: S.user } };
    if (mobs.value.trim()) S.mov.m.obs = mobs.value.trim();
  }
  const k = await le('caixas', id), l = Array.isArray(k.movs) ? k.movs : [];
  if (typeof k.fechadoEm === 'number') throw new Error('o caixa ' + k.num + ' já foi fechado');
  if (!l.some((x) => x && x.t === S.mov.m.t && x.by === S.user)) await grava('caixas', id, Object.assign({}, k, { movs: l.concat([S.mov.m]) }));
  S.mov = null; valor.value = mobs.value = '';
}
// The counted amounts by payment method (the empty fields left out).
function contadoCaixa(contados) {
  const c = {};
  for (const [m, f] of contados) { const v = valorDe(f, 'Contado em ' + nomeMetodo(m), 0); if (v) c[m] = v; }
  return c;
}
// The last closed register, with its print button.
function mostraUltimoFechamento(ultimo, imprime) {
  let u = null;
  for (const [i, x] of S.db.caixas) if (typeof x.fechadoEm === 'number' && (!u || x.fechadoEm > u[1].fechadoEm)) u = [i, x];
  ultimo.hidden = !u;
  if (u && ultimo.dataset.chave !== JSON.stringify(u)) {
    ultimo.dataset.chave = JSON.stringify(u);
    ultimo.dataset.id = u[0];
    poeFilhos(ultimo, h('h2', null, 'Último fechamento: caixa ' + u[1].num), h('p', null, 'Fechado em ' + quando(u[1].fechadoEm, u[1].fechadoPor) +
      ' · contado ' + reais(soma(u[1].contado || {})) + ' · diferença ' + reais(u[1].dif)), imprime);
  }
}
function telaCaixa() {
  const topo = [menuAdmin(), h('h1', null, 'Caixa')];
  if (!S.gerente) return h('div', null, topo, h('p', null, 'Só o gerente abre e fecha o caixa.'));
  const imp = seletorImpressora('Impressora do fechamento');
  const fundo = campoReais('Fundo de troco (R$)'), obs = h('input', { maxlength: 200, autocomplete: 'off' });
  const abre = h('section', { class: 'cartao' }, h('h2', null, 'Abrir caixa'), h('label', null, 'Fundo de troco (R$)', fundo),
    h('label', null, 'Observação', obs), botaoGrava({ class: 'principal' }, 'Abrir caixa', async () => {
      await abreCaixa(fundo, obs);
      atualiza();
    }));
  const titulo = h('h2'), resumo = h('tbody'), movs = h('ul');
  const tipo = h('select', { 'aria-label': 'Tipo de movimento' }, MOVS.map(([v, l]) => h('option', { value: v }, l)));
  const valor = campoReais('Valor do movimento', { placeholder: 'Valor (R$)' });
  const mobs = h('input', { 'aria-label': 'Observação do movimento', placeholder: 'Observação', maxlength: 120, autocomplete: 'off' });
  const movimenta = botaoGrava(null, 'Registrar', async () => {
    await registraMovimento(tipo, valor, mobs);
    atualiza();
  });
  const contados = METODOS.map(([m, l]) => [m, campoReais('Contado em ' + l)]);
  const obsF = h('input', { 'aria-label': 'Observação do fechamento', maxlength: 200, autocomplete: 'off' });
  const confirma = h('div', { class: 'cartao', hidden: true });
  const conta = () => contadoCaixa(contados);
  const fecha = async (visto) => {
    const id = caixaAberto();
    const k = id && await le('caixas', id);
    if (!k || typeof k.fechadoEm === 'number') throw new Error('nenhum caixa aberto');
    const { r, n } = esperado(id, k), c = conta(), dif = soma(c) - soma(r);
    if (dif !== visto) { confirma.hidden = true; throw new Error('os valores mudaram: confira o fechamento'); }
    const rec = Object.assign({}, k, { fechadoEm: Date.now(), fechadoPor: S.user, comandas: n, esperado: r, contado: c, dif });
    if (obsF.value.trim()) rec.obsFecha = obsF.value.trim();
    await grava('caixas', id, rec);
    for (const [, f] of contados) f.value = '';
    obsF.value = '';
    confirma.hidden = true;
    atualiza();
    if (imp.sel.value) await imprimeCaixa(id, rec, imp.sel.value);
  };
  const fechar = h('button', { type: 'button', class: 'principal', onclick: () => acao(async () => {
    const id = caixaAberto();
    if (!id) throw new Error('nenhum caixa aberto');
    const { r } = esperado(id, S.db.caixas.get(id)), c = conta(), dif = soma(c) - soma(r);
    confirmacao(confirma, h('p', null, 'Esperado ' + reais(soma(r)) + ', contado ' + reais(soma(c)) + ': ',
      h('strong', null, (dif < 0 ? 'falta ' : dif > 0 ? 'sobra ' : 'diferença ') + reais(Math.abs(dif)))), () => fecha(dif));
  }) }, 'Fechar caixa');
  const aberto = h('section', { class: 'cartao' }, titulo, h('table', null, h('thead', null, h('tr', null, h('th', null, 'Forma'),
    h('th', null, 'Esperado'))), resumo), h('h3', null, 'Movimentos'), movs,
  h('div', { class: 'pagar' }, tipo, valor, mobs, movimenta), h('h3', null, 'Fechamento'),
  h('div', { class: 'colunas' }, contados.map(([m, f]) => h('label', null, 'Contado em ' + nomeMetodo(m), f)), h('label', null, 'Observação', obsF)),
  h('div', { class: 'acoes' }, fechar), confirma);
  const ultimo = h('section', { class: 'cartao' });
  const imprime = botaoGrava(null, 'Imprimir fechamento', () => {
    const id = ultimo.dataset.id;
    return imprimeCaixa(id, S.db.caixas.get(id), imp.sel.value);
  });
  const atualiza = () => {
    const id = caixaAberto(), k = id && S.db.caixas.get(id);
    abre.hidden = !!k; aberto.hidden = !k;
    if (k) {
      titulo.textContent = 'Caixa ' + k.num + ' aberto em ' + quando(k.abertoEm, k.by);
      const { r, n } = esperado(id, k), chave = JSON.stringify([r, n, k.movs]);
      if (aberto.dataset.chave !== chave) {
        aberto.dataset.chave = chave;
        poeFilhos(resumo, METODOS.filter(([m]) => r[m]).map(([m, l]) => h('tr', null, h('td', null, l), h('td', null, reais(r[m])))),
          h('tr', null, h('th', null, 'Total (' + n + ' comandas)'), h('th', null, reais(soma(r)))));
        poeFilhos(movs, (Array.isArray(k.movs) ? k.movs : []).map((mv) => h('li', null, hora(mv.t) + ' ' + (mv.tipo === 'retirada' ? 'Retirada −' : 'Reforço +') +
          reais(mv.v) + (mv.obs ? ' · ' + mv.obs : ''))));
      }
    }
    mostraUltimoFechamento(ultimo, imprime);
    imp.atualiza();
  };
  return { el: h('div', null, topo, h('label', null, 'Impressora do fechamento', imp.sel), abre, aberto, ultimo), atualiza };
}
