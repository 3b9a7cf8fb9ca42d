// ---- push-to-talk ----
// The talk screen keeps a WebSocket to /api/voz (version 2: each audio piece
// comes with its speaker's id in front). Holding the button sends the
// microphone as 16-bit PCM mono at 16 kHz, made in an audio worklet; what
// the others say plays through a jitter buffer of 80 ms.
const VOZ_TAXA = 16000;
// A worklet loads only by URL: a Blob of this text (the page allows blob:
// scripts for it). Each 16 kHz sample is the mean of the input over its own
// span (edges weighted), which also keeps what lies above 8 kHz from
// folding back into the voice.
const VOZ_WORKLET = `registerProcessor('tulko-mic', class extends AudioWorkletProcessor {
constructor() { super(); this.on = false; this.buf = new Int16Array(640); this.n = 0;
  this.port.onmessage = (e) => { this.on = e.data; this.soma = 0; this.peso = 0; this.falta = sampleRate / ${VOZ_TAXA};
    if (!this.on) { this.envia(); this.port.postMessage(null); } }; }
envia() { if (this.n) this.port.postMessage(this.buf.slice(0, this.n).buffer); this.n = 0; }
process(ins) {
  const x = ins[0] && ins[0][0];
  if (!this.on || !x) return true;
  for (const v of x) {
    if (this.falta > 1) { this.soma += v; this.peso++; this.falta--; continue; }
    const m = (this.soma + v * this.falta) / (this.peso + this.falta), resto = 1 - this.falta;
    this.buf[this.n++] = Math.max(-32768, Math.min(32767, Math.round(m * 32768)));
    if (this.n === this.buf.length) this.envia();
    this.soma = v * resto; this.peso = resto; this.falta = sampleRate / ${VOZ_TAXA} - resto;
  }
  return true;
} });`;

// Plays a piece of the others' voice through the jitter buffer.
function tocaVoz(st, buf) {
  const b = new Uint8Array(buf), ini = 1 + b[0];
  const ctx = st.ctx, n = (b.length - ini) >> 1;
  if (!ctx || ctx.state !== 'running' || n <= 0) return;
  const pcm = new Int16Array(buf.slice(ini, ini + 2 * n));
  const ab = ctx.createBuffer(1, n, VOZ_TAXA), d = ab.getChannelData(0);
  for (let i = 0; i < n; i++) d[i] = pcm[i] / 32768;
  const agora = ctx.currentTime;
  // After a gap the voice starts 80 ms ahead; a backlog past 400 ms is dropped.
  if (st.toca < agora + 0.02) st.toca = agora + 0.08;
  if (st.toca > agora + 0.4) return;
  const src = ctx.createBufferSource();
  src.buffer = ab; src.connect(ctx.destination); src.start(st.toca);
  st.toca += ab.duration;
}
// An event of the relay: who is speaking now.
function eventoVoz(st, texto, mostra) {
  let m;
  try { m = JSON.parse(texto); } catch (e) { return; }
  if (m.ev === 'ola') st.falando = new Set(Array.isArray(m.falando) ? m.falando : []);
  else if (m.ev === 'fala') st.falando.add(m.de);
  else if (m.ev === 'fim') st.falando.delete(m.de);
  mostra();
}
// The microphone through the worklet, asked for once (again after a failure).
function preparaMicrofone(st, envia) {
  return st.pronto || (st.pronto = (async () => {
    const mic = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true,
      noiseSuppression: false, autoGainControl: false } });
    st.mic = mic;
    const url = URL.createObjectURL(new Blob([VOZ_WORKLET], { type: 'text/javascript' }));
    try { await st.ctx.audioWorklet.addModule(url); } finally { URL.revokeObjectURL(url); }
    const no = new AudioWorkletNode(st.ctx, 'tulko-mic', { numberOfInputs: 1, numberOfOutputs: 0 });
    // The worklet hands over the rest of a turn, then null: the turn ends after its last piece.
    no.port.onmessage = (e) => envia(e.data === null ? '{"fala":false}' : e.data);
    st.ctx.createMediaStreamSource(mic).connect(no);
    st.no = no;
  })().catch((e) => { st.pronto = null; throw e; }));
}
function telaVoz() {
  // Everything lives with this screen: leaving it closes the socket, the
  // microphone and the audio.
  const st = { ws: null, espera: 1000, prox: 0, t: 0, falando: new Set(), quer: false, fala: false, no: null, pronto: null, toca: 0 };
  const estado = h('p', { role: 'status' });
  const quem = h('p', { class: 'falando', 'aria-live': 'polite' });
  const botao = h('button', { type: 'button', class: 'principal falar', 'aria-pressed': 'false' }, 'Segure para falar');
  const som = h('button', { type: 'button', hidden: true }, 'Ativar som');
  const el = h('div', { class: 'voz' }, h('h1', null, 'Falar'), estado, quem, botao, som,
    h('p', { class: 'fraco' }, 'Segure o botão (ou a barra de espaço) enquanto fala; solte para ouvir.'));
  st.ctx = window.AudioContext ? new AudioContext() : null;
  const mostra = () => {
    const aberto = st.ws && st.ws.readyState === 1;
    estado.textContent = aberto ? (st.fala ? 'Você está falando' : 'Conectado') : st.ws ? 'Conectando…' : 'Sem conexão: tentando de novo…';
    const nomes = [...st.falando].filter((u) => !(st.fala && u === S.user)).map((u) => u === 'instalacao' ? 'instalação' : nomeUsuario(u));
    quem.textContent = nomes.length ? nomes.join(', ') + (nomes.length > 1 ? ' falam' : ' fala') : 'Ninguém falando';
    botao.setAttribute('aria-pressed', String(st.fala));
    som.hidden = !st.ctx || st.ctx.state === 'running';
  };
  const ativa = () => { if (st.ctx && st.ctx.state !== 'running') st.ctx.resume().then(mostra, () => {}); };
  if (st.ctx) st.ctx.onstatechange = mostra;
  const liga = () => {
    const ws = new WebSocket('wss://' + location.host + '/api/voz?v=2&sessao=' + encodeURIComponent(S.token));
    ws.binaryType = 'arraybuffer';
    st.ws = ws; st.t = Date.now();
    ws.onopen = () => { st.espera = 1000; mostra(); };
    ws.onmessage = (e) => { if (typeof e.data === 'string') eventoVoz(st, e.data, mostra); else tocaVoz(st, e.data); };
    ws.onclose = () => {
      if (st.ws !== ws) return;
      st.ws = null; st.falando.clear(); solta();
      st.prox = Date.now() + st.espera; st.espera = Math.min(10000, st.espera * 2);
      mostra();
    };
    mostra();
  };
  const envia = (dados) => { if (st.ws && st.ws.readyState === 1) { st.ws.send(dados); st.t = Date.now(); } };
  const prepara = () => preparaMicrofone(st, envia);
  const fala = async () => {
    if (st.quer) return;
    st.quer = true; ativa();
    try {
      if (!st.ctx) throw new Error('sem áudio neste navegador');
      await prepara();
    } catch (e) { st.quer = false; aviso('microfone indisponível: ' + e.message); return; }
    if (!st.quer || !st.ws || st.ws.readyState !== 1) { st.quer = false; return; }
    aviso('');
    envia('{"fala":true}');
    st.fala = true; st.no.port.postMessage(true); mostra();
  };
  function solta() {
    st.quer = false;
    if (st.fala) { st.fala = false; st.no.port.postMessage(false); }
    mostra();
  }
  botao.addEventListener('pointerdown', (e) => { e.preventDefault(); botao.setPointerCapture(e.pointerId); fala(); });
  for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture', 'blur']) botao.addEventListener(ev, solta);
  botao.addEventListener('contextmenu', (e) => e.preventDefault());
  const tecla = (e) => e.key === ' ' || e.key === 'Enter';
  botao.addEventListener('keydown', (e) => { if (tecla(e)) { e.preventDefault(); if (!e.repeat) fala(); } });
  botao.addEventListener('keyup', (e) => { if (tecla(e)) { e.preventDefault(); solta(); } });
  som.addEventListener('click', ativa);
  el.addEventListener('pointerdown', ativa);
  // Once a second: gone from the page or signed out ends it all; a lost
  // socket comes back (1 s, doubling up to 10 s); 10 s without a frame sends
  // a keep-alive (the server drops a device silent for 30 s).
  const vigia = setInterval(() => {
    if (!el.isConnected || !S.token) {
      clearInterval(vigia);
      const ws = st.ws;
      st.ws = null; solta();
      if (ws) ws.close();
      if (st.mic) for (const t of st.mic.getTracks()) t.stop();
      if (st.ctx) st.ctx.close().catch(() => {});
      return;
    }
    if (!st.ws && Date.now() >= st.prox) liga();
    else if (Date.now() - st.t >= 10000) envia('{}');
  }, 1000);
  liga();
  return { el, atualiza: mostra };
}
