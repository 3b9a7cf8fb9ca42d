// ---- kitchen display ----
// A device marked on its orders board as the kitchen display remembers the
// user it serves (the user id only: never the PIN, and the session token
// stays in the tab's sessionStorage as for everyone). While that user is
// signed in and the board is shown, the type is larger and the screen stays
// awake; when the session ends (server restart, 12 h idle) the log-in opens
// on that user's PIN pad.
const cozinhaDe = () => { try { return JSON.parse(localStorage.getItem('tulko-cozinha')).u; } catch (e) { return null; } };
function botaoCozinha() {
  const b = h('button', { type: 'button', 'aria-pressed': String(cozinhaDe() === S.user) }, 'Tela da cozinha');
  b.addEventListener('click', () => {
    const liga = cozinhaDe() !== S.user;
    if (liga) localStorage.setItem('tulko-cozinha', JSON.stringify({ u: S.user })); else localStorage.removeItem('tulko-cozinha');
    b.setAttribute('aria-pressed', String(liga));
    telaAcesa();
  });
  return b;
}
let acesa = null;  // the wake lock held, or 1 while one is asked for
async function telaAcesa() {
  const mostra = !!S.token && S.view === 'pedidos' && cozinhaDe() === S.user;
  document.body.classList.toggle('cozinha', mostra);
  if (!mostra || document.visibilityState !== 'visible') {
    if (acesa && acesa !== 1) { const l = acesa; acesa = null; l.release().catch(() => {}); }
    return;
  }
  if (acesa || !navigator.wakeLock) return;
  acesa = 1;
  let l = null;
  try { l = await navigator.wakeLock.request('screen'); } catch (e) { /* refused (battery saver): asked again at the next redraw */ }
  acesa = l;
  if (!l) return;
  // A hidden page loses its lock; it is asked again when the page shows.
  l.addEventListener('release', () => { if (acesa === l) acesa = null; });
  telaAcesa();
}
document.addEventListener('visibilitychange', telaAcesa);

// The installable app's manifest, made here: the page is one document with
// no file of its own to point at, and the start address is this server's.
{
  const o = location.origin + '/';
  const icone = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96">' +
    '<rect width="96" height="96" rx="18" fill="#b4441c"/><path d="M22 24h52v13H55v37H41V37H22z" fill="#fff"/></svg>');
  document.head.append(h('link', { rel: 'manifest', href: 'data:application/manifest+json,' + encodeURIComponent(JSON.stringify({
    id: o, name: 'Tulko', short_name: 'Tulko', lang: 'pt-BR', start_url: o, scope: o, display: 'standalone',
    background_color: '#f4f1ec', theme_color: '#2b2622', icons: [{ src: icone, sizes: 'any', type: 'image/svg+xml' }] })) }));
}
