// Playback: the clock that steps rounds at the chosen speed, and the
// buttons that play, pause and step.
(function() {
'use strict';

const page = self.VelimPage;
const {$, SPEEDS, ui} = page;

// A frame later than this (a frozen background tab) counts as this long.
const MAX_FRAME_MS = 250;

function speed() {
  return Number($('speed').value) || 10;
}

function play() {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  if (ui.round >= m.round_count - 1) page.seek(0);
  ui.playing = true;
  ui.last_frame = performance.now();
  ui.carry = 0;
  playState(true);
  requestAnimationFrame(frame);
}

// The play button says what it does and whether playback is on.
function playState(on) {
  const b = $('play');
  b.classList.toggle('playing', on);
  b.setAttribute('aria-pressed', on ? 'true' : 'false');
  b.setAttribute('aria-label', on ? 'Pause' : 'Play');
  b.title = on ? 'Pause (Space)' : 'Play (Space)';
}

function stop() {
  const was = ui.playing;
  ui.playing = false;
  playState(false);
  if (was) {
    page.render();
    page.writeHash(false);
  }
}

function frame(now) {
  if (!ui.playing) return;
  // A tab in the background gets no frames; coming back, playback goes
  // on from where it was instead of leaping by the time it was away.
  const dt = Math.max(0, Math.min(MAX_FRAME_MS, now - ui.last_frame));
  ui.carry += (dt / 1000) * speed();
  ui.last_frame = now;
  const steps = Math.floor(ui.carry);
  page.api.frames++;
  if (steps > 0) {
    ui.carry -= steps;
    const last = ui.model.round_count - 1;
    page.seek(Math.min(last, ui.round + steps));
    if (ui.round >= last) {
      stop();
      return;
    }
  }
  requestAnimationFrame(frame);
}

document.addEventListener('visibilitychange', () => {
  if (!document.hidden) ui.last_frame = performance.now();
});

function changeSpeed(dir) {
  const i = SPEEDS.indexOf(speed());
  const j = Math.max(0, Math.min(SPEEDS.length - 1, (i < 0 ? 3 : i) + dir));
  $('speed').value = String(SPEEDS[j]);
}
$('play').addEventListener('click', () => (ui.playing ? stop() : play()));
$('back').addEventListener('click', () => {
  stop();
  page.seek(ui.round - 1);
  page.writeHash(false);
});
$('forward').addEventListener('click', () => {
  stop();
  page.seek(ui.round + 1);
  page.writeHash(false);
});
$('first').addEventListener('click', () => page.jump(0));
$('last').addEventListener('click', () => {
  if (ui.model) page.jump(ui.model.round_count - 1);
});
// After a choice in the menu the keys are the viewer's again.
$('speed').addEventListener('change', () => $('speed').blur());

Object.assign(page, {changeSpeed, play, speed, stop});
})();
