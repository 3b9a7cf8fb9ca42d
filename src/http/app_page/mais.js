// The screens a shift needs less often: customers, today's reservations and
// stock, behind "Mais" in the header.
for (const c of ['clientes', 'reservas', 'estoque']) if (!COLS.includes(c)) { COLS.push(c); S.db[c] = new Map(); }
const MAIS = [['clientes', 'Clientes', 'clients'], ['reservas', 'Reservas'], ['estoque', 'Estoque']];
function telaMais() {
  return h('div', null, h('h1', null, 'Mais'), h('p', { class: 'fraco' }, 'Na sessão: ', S.inst ? 'instalação' : nomeUsuario(S.user)), h('nav', { class: 'acoes', 'aria-label': 'Mais' },
    MAIS.filter(([, , p]) => !p || pode(p)).map(([v, l]) => h('button', { onclick: () => vai(v) }, l))));
}
Object.assign(TELAS, { mais: telaMais, clientes: telaClientes, reservas: telaReservas, estoque: telaEstoque });
for (const v of ['mais', 'clientes', 'reservas', 'estoque']) VIVAS.add(v);
