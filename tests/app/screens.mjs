// Every screen of the page, reached as a person would from any other
// screen after log-in. The accessibility check walks this list for each
// user and size, and the README's screenshots come from the entries with a
// `shot`. A new screen is one more entry.
//   who:   the users that see it (the seed's `gerente` and `garcom`)
//   go:    gets there; `ready` is shown once it is drawn
//   shot:  the name of its screenshot in docs/ (phone size)
import { BASE, INSTALL_PIN } from './harness.mjs';

const tap = (page, name) => page.getByRole('button', { name, exact: true }).first().click();
const admin = (item) => async (page) => { await tap(page, 'Administração'); await tap(page, item); };
const heading = (name) => (page) => page.getByRole('heading', { name, exact: true });
const ALL = ['gerente', 'garcom'];

export const SCREENS = [
  { name: 'pedidos', who: ALL, go: (p) => tap(p, 'Pedidos'), ready: heading('Pedidos') },
  { name: 'cancelar-pedido', who: ['gerente'], ready: (p) => p.getByLabel(/^Motivo do cancelamento/),
    go: async (p) => { await tap(p, 'Pedidos'); await tap(p, 'Cancelar pedido'); } },
  { name: 'cozinha', who: ALL, shot: 'cozinha', ready: heading('Pedidos'),
    go: async (p) => { await tap(p, 'Pedidos'); await p.getByRole('group', { name: 'Setor' }).getByRole('button', { name: 'Cozinha' }).click(); } },
  { name: 'comandas', who: ALL, shot: 'comandas', go: (p) => tap(p, 'Comandas'), ready: heading('Comandas') },
  { name: 'novo-pedido', who: ALL, shot: 'pedido', ready: (p) => p.getByRole('button', { name: /^2 itens · / }),
    go: async (p) => {
      await tap(p, 'Comandas');
      await p.getByRole('article', { name: 'Comanda 1' }).getByRole('button', { name: 'Novo pedido' }).click();
      await p.getByRole('tab', { name: 'Lanches' }).click();
      await p.getByRole('button', { name: /^X-Burger/ }).click();
      await p.getByRole('tab', { name: 'Bebidas' }).click();
      await p.getByRole('button', { name: /^Suco de laranja/ }).click();
    } },
  { name: 'chamados', who: ALL, go: (p) => p.getByRole('button', { name: /^Chamados( \d+)?$/ }).click(), ready: heading('Chamados') },
  { name: 'administracao', who: ['gerente'], go: (p) => tap(p, 'Administração'), ready: heading('Administração') },
  { name: 'status', who: ['gerente'], go: admin('Status'), ready: (p) => p.getByRole('table') },
  // `overflows`: the screen's scrolling region is checked with more than it shows.
  { name: 'log', who: ['gerente'], go: admin('Log'), ready: heading('Log do servidor'), overflows: '#log' },
  { name: 'backup', who: ['gerente'], go: admin('Backup'), ready: (p) => p.getByRole('table') },
  { name: 'impressoras', who: ['gerente'], go: admin('Impressoras'), ready: heading('Estado') },
  { name: 'impressora-editor', who: ['gerente'], ready: heading('Nova impressora'),
    go: async (p) => { await admin('Impressoras')(p); await tap(p, 'Nova impressora'); } },
  { name: 'radio', who: ['gerente'], go: admin('Rádio'), ready: heading('Campainhas') },
  // Without the cloud link the server refuses the links: its text shows instead.
  { name: 'mesas', who: ['gerente'], ready: (p) => p.getByRole('article', { name: 'Mesa 2' }).or(p.getByRole('alert').filter({ hasText: /./ })),
    go: async (p) => { await admin('Mesas')(p); await p.getByLabel('Mesas').fill('1, 2'); await tap(p, 'Gerar links'); } },
  { name: 'usuarios', who: ['gerente'], go: admin('Usuários'), ready: heading('Usuários') },
  { name: 'usuario-editor', who: ['gerente'], ready: heading('Novo usuário'),
    go: async (p) => { await admin('Usuários')(p); await tap(p, 'Novo usuário'); } },
  { name: 'produtos', who: ['gerente'], shot: 'administracao', go: admin('Produtos'), ready: (p) => p.getByRole('cell', { name: 'X-Burger' }) },
  { name: 'produto-editor', who: ['gerente'], ready: heading('Novo produto'),
    go: async (p) => { await admin('Produtos')(p); await tap(p, 'Novo produto'); } },
  { name: 'setores', who: ['gerente'], go: admin('Setores'), ready: heading('Setores') },
  { name: 'setor-editor', who: ['gerente'], ready: heading('Novo setor'),
    go: async (p) => { await admin('Setores')(p); await tap(p, 'Novo setor'); } },
  { name: 'categorias', who: ['gerente'], go: admin('Categorias'), ready: heading('Categorias') },
  { name: 'opcoes', who: ['gerente'], go: admin('Opções'), ready: heading('Opções dos produtos') },
  { name: 'perfil', who: ['gerente'], go: admin('Perfil'), ready: heading('Perfil do restaurante') },
  { name: 'caixa', who: ['gerente'], go: admin('Caixa'), ready: heading('Caixa') },
  { name: 'comanda', who: ALL, ready: (p) => p.getByRole('heading', { name: /^Comanda 1\b/ }),
    go: async (p) => { await tap(p, 'Comandas'); await p.getByRole('article', { name: 'Comanda 1' }).getByRole('button', { name: 'Detalhes' }).click(); } },
  { name: 'conta', who: ['gerente'], ready: (p) => p.getByRole('heading', { name: /^Conta · Comanda 1\b/ }),
    go: async (p) => {
      await tap(p, 'Comandas');
      await p.getByRole('article', { name: 'Comanda 1' }).getByRole('button', { name: 'Detalhes' }).click();
      await tap(p, 'Fechar conta');
    } },
  { name: 'mais', who: ALL, go: (p) => tap(p, 'Mais'), ready: heading('Mais') },
  { name: 'clientes', who: ['gerente'], go: async (p) => { await tap(p, 'Mais'); await tap(p, 'Clientes'); }, ready: heading('Clientes') },
  { name: 'reservas', who: ALL, go: async (p) => { await tap(p, 'Mais'); await tap(p, 'Reservas'); }, ready: heading('Reservas de hoje') },
  { name: 'estoque', who: ALL, go: async (p) => { await tap(p, 'Mais'); await tap(p, 'Estoque'); }, ready: heading('Estoque') },
  { name: 'voz', who: ALL, go: (p) => tap(p, 'Falar'), ready: heading('Falar') },
];

// Screens shown before log-in: `go` starts from a new page.
export const ENTRY_SCREENS = [
  { name: 'entrada', ready: heading('Entrar'), go: (p) => p.goto(BASE + '/') },
  { name: 'pin', shot: 'entrada', ready: (p) => p.getByLabel('PIN digitado'),
    go: async (p) => { await p.goto(BASE + '/'); await tap(p, 'Garçom'); await tap(p, '1'); } },
];

// Screens of a server nobody installed yet: `go` starts from a new page.
export const INSTALL_SCREENS = [
  { name: 'instalacao', ready: heading('Primeira instalação'), go: (p) => p.goto(BASE + '/') },
  { name: 'instalacao-gerente', ready: (p) => p.getByLabel('Nome do gerente'),
    go: async (p) => { await p.goto(BASE + '/'); for (const d of INSTALL_PIN) await tap(p, d); await tap(p, 'Entrar'); } },
];

// What the screens above need: staff, a menu, a tab with orders in every
// state, a discount asked for, printers and a call.
export const SEED_USERS = {
  gerente: { id: 'gerente', name: 'Gerente', pin: '1234' },
  garcom: { id: 'garcom', name: 'Garçom', pin: '2222' },
};
export async function seed(api) {
  const now = Date.now();
  await api.put('usuarios', 'garcom', { id: 'garcom', name: 'Garçom', roles: ['Garçom'], active: true, pin: '2222' });
  await api.put('setores', 'cozinha', { label: 'Cozinha' });
  await api.put('setores', 'bar', { label: 'Bar' });
  await api.put('categorias', 'lista', ['Lanches', 'Pratos', 'Bebidas', 'Sobremesas']);
  const menu = [['X-Burger', 2590, 'Lanches', 'cozinha'], ['Misto quente', 1400, 'Lanches', 'cozinha'],
    ['Feijoada', 4990, 'Pratos', 'cozinha'], ['Moqueca', 6200, 'Pratos', 'cozinha'], ['Suco de laranja', 900, 'Bebidas', 'bar'],
    ['Caipirinha', 1800, 'Bebidas', 'bar'], ['Pudim', 1200, 'Sobremesas', 'cozinha']];
  for (const [i, [name, price, cat, sector]] of menu.entries()) await api.put('produtos', 'p' + (i + 1), { name, price, cat, sector });
  // Printers where nothing listens: the screens only show them.
  await api.put('impressoras', 'i1', { nome: 'Cozinha', conexao: 'rede', endereco: '127.0.0.1:9', setores: ['cozinha'], ativa: false });
  await api.put('impressoras', 'i2', { nome: 'Caixa', conexao: 'rede', endereco: '127.0.0.1:9', setores: [], ativa: false });
  await api.put('comandas', '1', { id: '1', num: 1, ident: 'Mesa 4', open: true, waiter: 'garcom', at: now - 40 * 60000 });
  // A discount waiting for the manager: its banner is on every screen the manager sees.
  await api.put('comandas', '2', { id: '2', num: 2, ident: 'Balcão', open: true, waiter: 'gerente', at: now - 15 * 60000,
    disc: { v: 500, by: 'garcom', ok: null } });
  const order = (n, cmd, status, ago, items, obs) => api.put('pedidos', String(n), { id: String(n), num: n, cmd, items, status,
    t: now - ago * 60000, by: 'garcom', hist: [{ s: status, t: now - ago * 60000, by: 'garcom' }], ...(obs ? { obs } : {}) });
  await order(1, 1, 'preparo', 25, [{ p: 'p3', q: 2, v: 4990 }, { p: 'p5', q: 2, v: 900 }], 'sem pimenta');
  await order(2, 1, 'pronto', 12, [{ p: 'p1', q: 1, v: 2590, obs: 'sem cebola' }]);
  await order(3, 2, 'preparo', 2, [{ p: 'p2', q: 1, v: 1400 }, { p: 'p6', q: 1, v: 1800 }]);
  await order(4, 2, 'entregue', 30, [{ p: 'p7', q: 1, v: 1200 }]);
  await order(5, 2, 'cancelado', 5, [{ p: 'p4', q: 1, v: 6200 }]);
  await api.put('chamados', 'm7', { id: 'm7', label: 'Mesa 7', at: now - 3 * 60000 });
}
