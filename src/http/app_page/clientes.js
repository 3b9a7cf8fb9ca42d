// Customers: a search by name, phone or e-mail, and an editor for those
// with the permission "clients" (the server refuses the others).
const CLIENTE = [['name', 'Nome', 80], ['phone', 'Telefone', 20, 'tel'], ['email', 'E-mail', 80, 'email'],
  ['birth', 'Nascimento (dd/mm/aaaa)', 10], ['address', 'Endereço', 120], ['car', 'Carro', 40], ['plate', 'Placa', 10]];
function telaClientes() {
  const busca = h('input', { type: 'search', placeholder: 'Nome, telefone ou e-mail', 'aria-label': 'Buscar cliente', autocomplete: 'off', style: 'margin-top:8px',
    oninput: () => desenha() });
  const acha = (k) => {
    const t = semAcento(busca.value.trim()), d = t.replace(/\D/g, '');
    return !t || semAcento([k.name, k.email].join(' ')).includes(t) || (d && String(k.phone || '').replace(/\D/g, '').includes(d));
  };
  return telaCadastro('Clientes', 'clientes', { semMenu: true, editor: editorCliente, extra: busca,
    lista: () => [...S.db.clientes].filter(([, k]) => k && acha(k)).sort((a, b) => String(a[1].name).localeCompare(String(b[1].name), 'pt-BR')),
    topo: pode('clients') ? h('button', { class: 'principal', onclick: () => abreEditor('clientes', null) }, 'Novo cliente') : h('div'),
    linha: (id) => {
      const nome = h('h2'), contato = h('div', { class: 'fraco' }), onde = h('div');
      const el = h('article', { class: 'cartao' }, nome, contato, onde, h('button', { onclick: () => abreEditor('clientes', id) }, 'Editar'));
      return { el, poe: (k) => {
        el.setAttribute('aria-label', 'Cliente ' + (k.name || id));
        nome.textContent = String(k.name || id);
        contato.textContent = [k.phone, k.email].filter(Boolean).join(' · ');
        onde.textContent = [k.address, k.car, k.plate].filter(Boolean).join(' · ');
      } };
    } });
}
function editorCliente(id) {
  const k = id ? S.db.clientes.get(id) || {} : {};
  const campos = CLIENTE.map(([f, rotulo, max, type]) => [f, h('input', { type, maxlength: max, autocomplete: 'off', value: k[f] || '' }), rotulo]);
  let novo = null;  // a new customer's id, taken once
  return editor(id ? 'Editar cliente' : 'Novo cliente', campos.map(([, el, rotulo]) => campo(rotulo, el)), async () => {
    const rec = Object.assign({}, k);
    for (const [f, el] of campos) { const v = el.value.trim(); if (v) rec[f] = v; else delete rec[f]; }
    if (!rec.name) throw new Error('informe o nome do cliente');
    const cid = id || (novo ??= 'c' + await proximo('cliente', 'clientes', 'c'));
    await grava('clientes', cid, Object.assign(rec, { id: cid }));
  });
}
