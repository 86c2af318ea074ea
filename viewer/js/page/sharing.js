// Clips, full screen and links: recording a range of rounds as a WebM video,
// the page in full screen, and copying a link to the moment on show.
(function() {
'use strict';

const page = self.VelimPage;
const {$, SPEEDS, board, setContent, ui} = page;

// Video frames must have even sides.
const even = (n) => Math.max(2, n + (n & 1));

// The line over the board in a clip: the teams' names and the round.
function drawClipHeader(g, w, h, round, last) {
  const light = page.lightScheme && page.lightScheme.matches;
  g.fillStyle = light ? '#ffffff' : '#1c2028';
  g.fillRect(0, 0, w, h);
  const size = Math.round(h * 0.42);
  g.font = `bold ${size}px "DejaVu Sans", sans-serif`;
  g.textBaseline = 'middle';
  const colours = light ? ['#2463d6', '#cc2f2f'] : ['#4f8cff', '#ff5d5d'];
  const pad = Math.round(h * 0.3);
  const roundText = page.spoilerFree() ? `Round ${round}` : `Round ${round} / ${last}`;
  g.textAlign = 'right';
  g.fillStyle = light ? '#1d2128' : '#e4e7ec';
  g.fillText(roundText, w - pad, h / 2);
  const room = (w - 3 * pad - g.measureText(roundText).width) / 2;
  g.textAlign = 'left';
  let x = pad;
  for (let t = 0; t < 2; t++) {
    let text = `${t === 0 ? 'A' : 'B'} ${page.teamName(t)}`;
    // a long name is cut to its half of the line
    while (text.length > 2 && g.measureText(text).width > room - size) text = text.slice(0, -2) + '…';
    g.fillStyle = colours[t];
    g.fillText(text, x, h / 2);
    x += room;
  }
}

// Records rounds from..to at rps rounds a second as a WebM video: each
// round is shown on the board and copied, under its header line, into a
// canvas that the browser's recorder films. Resolves with the video and
// its frame size.
async function recordClip(from, to, rps, onProgress) {
  const m = ui.model;
  if (!m || m.round_count === 0) throw new Error('no replay is open');
  if (typeof MediaRecorder === 'undefined') throw new Error('this browser cannot record video');
  const type =
      ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'].find((t) => MediaRecorder.isTypeSupported(t));
  if (!type) throw new Error('this browser cannot record WebM video');
  const last = m.round_count - 1;
  from = Math.max(0, Math.min(last, from | 0));
  to = Math.max(from, Math.min(last, to | 0));
  page.stop();
  const src = board.canvas;
  const w = even(src.width);
  const head = even(Math.round(Math.max(28, w / 28)));
  const h = even(src.height + head);
  const clip = document.createElement('canvas');
  clip.width = w;
  clip.height = h;
  const g = clip.getContext('2d');
  const stream = clip.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const recorder = new MediaRecorder(stream, {mimeType: type, videoBitsPerSecond: Math.min(8e6, w * h * 6)});
  const chunks = [];
  recorder.ondataavailable = (ev) => {
    if (ev.data && ev.data.size) chunks.push(ev.data);
  };
  const stopped = new Promise((resolve) => (recorder.onstop = resolve));
  const frame = (r) => {
    page.seek(r);
    g.fillStyle = '#000';
    g.fillRect(0, 0, w, h);
    g.drawImage(src, 0, head);
    drawClipHeader(g, w, head, r, last);
    track.requestFrame();
  };
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));
  recorder.start();
  // each round stays on for 1/rps seconds, by the clock: the video lasts
  // (rounds) / rps
  const t0 = performance.now();
  const n = to - from + 1;
  for (let i = 0; i < n; i++) {
    frame(from + i);
    if (onProgress) onProgress(i / n);
    await wait(t0 + ((i + 1) * 1000) / rps - performance.now());
  }
  // the last round once more, so that it keeps its share of the time
  track.requestFrame();
  await wait(60);
  recorder.stop();
  await stopped;
  track.stop();
  page.writeHash(false);
  const blob = new Blob(chunks, {type: 'video/webm'});
  return {blob, width: w, height: h, rounds: n, seconds: n / rps, from, to};
}

function openClipDialog() {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const last = m.round_count - 1;
  $('clip-from').max = $('clip-to').max = String(last);
  $('clip-from').value = String(ui.round);
  $('clip-to').value = String(Math.min(last, ui.round + 49));
  $('clip-speed').value = String(SPEEDS.includes(page.speed()) && page.speed() <= 50 ? page.speed() : 10);
  $('clip-dialog').hidden = false;
  $('clip-from').focus();
}
function closeClipDialog() {
  const inside = $('clip-dialog').contains(document.activeElement);
  $('clip-dialog').hidden = true;
  if (inside) $('clip-button').focus();
}
let clipUrl = null;
$('clip-button').addEventListener('click', () => ($('clip-dialog').hidden ? openClipDialog() : closeClipDialog()));
$('clip-close').addEventListener('click', closeClipDialog);
$('clip-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const from = Number($('clip-from').value), to = Number($('clip-to').value), rps = Number($('clip-speed').value);
  const button = $('clip-record');
  button.disabled = true;
  $('clip-save').hidden = true;
  const bar = $('clip-progress');
  bar.hidden = false;
  setContent($('clip-status'), 'Recording…');
  try {
    const clip = await recordClip(from, to, rps, (f) => (bar.value = f));
    if (clipUrl) URL.revokeObjectURL(clipUrl);
    clipUrl = URL.createObjectURL(clip.blob);
    const base = (ui.name || 'replay').replace(/\.replay26$/, '').replace(/[^\w.-]+/g, '_');
    const save = $('clip-save');
    save.href = clipUrl;
    save.download = `${base}-rounds-${clip.from}-${clip.to}.webm`;
    save.hidden = false;
    setContent(
        $('clip-status'),
        `Recorded rounds ${clip.from} to ${clip.to}: ${clip.seconds.toFixed(1)} s, ${clip.width}×${clip.height}, ${
            (clip.blob.size / 1048576).toFixed(2)} MB.`);
    page.api.clip = clip;
    save.click();
  } catch (err) {
    setContent($('clip-status'), `Could not record: ${err.message}.`);
  } finally {
    button.disabled = false;
    bar.hidden = true;
  }
});

// Full screen: the whole page, controls and panels with it.
$('fullscreen').addEventListener('click', () => {
  if (document.fullscreenElement)
    document.exitFullscreen().catch(() => {});
  else if (document.documentElement.requestFullscreen)
    document.documentElement.requestFullscreen().catch(
        (err) => setContent($('copy-said'), `No full screen: ${err.message}`));
});
document.addEventListener('fullscreenchange', () => {
  $('fullscreen').setAttribute('aria-pressed', document.fullscreenElement ? 'true' : 'false');
  page.resizeAll();
  page.render();
});

// The address of the moment on show (the round and the selection), as
// the page keeps it.
function momentLink() {
  const sel = ui.selection;
  const hash = `#round=${ui.round}` + (sel && sel.id !== undefined ? `&unit=${sel.id}` : '');
  return location.href.split('#')[0] + hash;
}
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // without the clipboard API (or its permission): the older way
    const area = Object.assign(document.createElement('textarea'), {value: text});
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
$('copy-link').addEventListener('click', async () => {
  const link = momentLink();
  const ok = await copyText(link);
  page.api.copied = ok ? link : null;
  setContent($('copy-said'), ok ? 'link copied' : 'could not copy the link');
  setTimeout(() => setContent($('copy-said'), ''), 2500);
});

Object.assign(page, {closeClipDialog, recordClip});
})();
