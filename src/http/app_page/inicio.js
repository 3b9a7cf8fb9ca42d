// ---- start ----
const salvo = sessionStorage.getItem('tulko-sessao');
if (salvo) {
  try { const s = JSON.parse(salvo); S.token = s.token; S.user = s.user; S.inst = s.inst === true; } catch (e) { S.token = null; }
}
if (S.token && !S.inst) comeca(); else { S.token = null; telaEntrada(''); }
