// The simulator's dashboard: follows the server's event stream (pin trace, serial peer,
// agent log, MQTT) and plays the app through POST /api/publish.
import { axisValue, stepPose, servoAngle, decode0105, decode0502, decodeFrame, replayAdvance } from './vehicle.js';

const $ = (id) => document.getElementById(id);
const svgNS = 'http://www.w3.org/2000/svg';

function freshSerial() { return { fwd: 0, back: 0, left: 0, right: 0, joints: {}, chassis: 'stop' }; }

const st = {
  desc: null, device: '', model: '',
  clockBase: 0, clockAt: 0,          // server ms = clockBase + (performance.now() - clockAt)
  outputs: {},                        // "pwm:21" -> value, "soft:27" -> duty, "digital:6" -> level
  live: {},                           // the same, live, while a replay draws `outputs`
  replay: null,                       // the flight record being played
  serial: freshSerial(),               // the serial controller's state as drawn
  liveSerial: freshSerial(),           // the same, live, while a replay draws `serial`
  pose: { x: 0, y: 0, h: 0, dist: 0 }, trail: [],
  lastCmdT: null, moving: false, stopAt: null, stopAfter: null,
  heartbeatT: null, turret: null, tags: {}, tagMoves: 0,
  shotT: null, recoilT: null,
  auto: { on: false, program: null, since: 0 },
  faults: {},
  armed: false, latched: false,      // the page sends nothing until armed; the stop latches
  agent: 'starting',                  // starting, running, stopped, gone (from the server)
  sticks: [], held: new Set(),        // to release on a stop
  hbHistory: [],                      // {t, v, a, c} of the last 10 minutes
  ag: { brokers: {} }, hasEvents: false, // the agent's state from its events
};

function serverNow() { return st.clockBase + (performance.now() - st.clockAt); }

// Readable numbers: a number with `digits` decimals, or the text as it came.
function num(v, digits) {
  const n = Number(v);
  return Number.isFinite(n) ? n.toFixed(digits) : String(v);
}
// An angle in 0..360 degrees.
function deg360(d) { return ((Number(d) % 360) + 360) % 360; }

// ---- publishing as the app ----------------------------------------------------------

// Whether the page may speak as the app now: armed, not stopped, and an agent that
// can drive. The stop's own neutral commands pass with `force`.
function mayDrive() { return st.armed && !st.latched && st.agent === 'running'; }

// Requests not answered yet: the stop's neutral commands go out after them, so that no
// earlier command reaches the broker after the stop (the server answers once it has
// handed a command to the broker).
const inflight = new Set();

function send(type, body, force = false) {
  const doc = { head: { message_type: type }, body };
  const text = JSON.stringify(doc);
  if (!force && !mayDrive()) {
    $('last-sent').textContent = `not sent (${st.latched ? 'stopped: re-arm first' : !st.armed ? 'controls off: arm them first' : 'the agent cannot drive: ' + st.agent}): ${text}`;
    return Promise.resolve();
  }
  const p = post(text);
  inflight.add(p);
  p.finally(() => inflight.delete(p));
  return p;
}

async function post(text) {
  $('last-sent').textContent = text;
  try {
    const r = await fetch('/api/publish', { method: 'POST', body: text, headers: { 'Content-Type': 'application/json' } });
    if (!r.ok) $('last-sent').textContent = text + '  (' + r.status + ' ' + (await r.text()).trim() + ')';
  } catch (e) {
    $('last-sent').textContent = text + '  (not sent: ' + e + ')';
  }
}
const drive = (mode, val, force) => send(3, { pwm_ctrl: { type: st.desc.drive.type || 0, mode, val }, pin_setctrl: {} }, force);
const pin = (p, val, force) => send(4, { pwm_ctrl: {}, pin_setctrl: { pin: p, val } }, force);

// ---- arming and the emergency stop --------------------------------------------------

function renderArm() {
  const arm = $('arm');
  arm.setAttribute('aria-pressed', String(st.armed));
  arm.textContent = st.armed ? 'controls live: disarm' : st.latched ? 're-arm after the stop' : 'arm controls';
  arm.disabled = st.agent !== 'running' && !st.armed;
  document.body.classList.toggle('armed', st.armed);
  document.body.classList.toggle('latched', st.latched);
  document.body.classList.toggle('cannot-drive', st.agent !== 'running');
  $('arm-text').textContent = st.latched ? 'STOPPED: neutral sent, nothing is sent until you re-arm'
    : st.agent !== 'running' ? 'controls off while the agent cannot drive'
    : st.armed ? 'controls live: the stick, keys and buttons drive the vehicle' : 'controls off: arm them to drive';
}

function setArmed(on) {
  if (on && st.agent !== 'running') return;
  st.armed = on;
  if (on) st.latched = false;
  else releaseAll();
  renderArm();
}

// Lets go of everything held, without sending (the agent's watchdog stops the vehicle).
function releaseAll() {
  for (const s of st.sticks) s.release();
  for (const f of st.held) f();
  st.held.clear();
}

// The emergency stop: nothing more is sent from now until re-armed; the model's neutral
// commands go out as soon as the commands already on their way have reached the broker.
async function emergencyStop() {
  st.latched = true;
  st.armed = false;
  releaseAll();
  renderArm();
  await Promise.allSettled([...inflight]);
  const d = st.desc;
  if (d.drive && !d.drive.none) { drive(1, 0, true); drive(3, 0, true); }
  if (d.steering_wheel) {
    for (const mode of [1, 3]) send(6, { pwm_ctrl: { type: 0, mode, val: 0 }, pin_setctrl: {} }, true);
  }
  if (d.pantilt) send(7, { joystick_ctrl: { x: 0, y: 0, r: 0 } }, true);
  for (const b of d.buttons || []) if (b.kind === 'hold') pin(b.pin, 0, true);
  if (st.auto.on) send(2025, { switch_status: 0 }, true);
  st.stopPressedT = serverNow();
  renderArm();
}

// ---- a joystick: pointer, touch and (for the drive stick) arrow keys ----------------

function makeStick(el, onTick, onRelease, period = 50) {
  const knob = el.querySelector('.knob');
  let pos = null, timer = null;
  const keys = new Set();
  const show = () => {
    const p = pos || { x: 0, y: 0 };
    knob.style.transform = `translate(${p.x * 40}%, ${-p.y * 40}%)`;
    el.classList.toggle('held', !!pos);
  };
  const start = () => {
    if (timer) return;
    onTick(pos);
    timer = setInterval(() => pos && onTick(pos), period);
  };
  const stop = () => {
    pos = null;
    clearInterval(timer);
    timer = null;
    show();
    onRelease && onRelease();
  };
  const fromEvent = (e) => {
    const r = el.getBoundingClientRect();
    let x = ((e.clientX - r.left) / r.width) * 2 - 1, y = -(((e.clientY - r.top) / r.height) * 2 - 1);
    const n = Math.hypot(x, y);
    if (n > 1) { x /= n; y /= n; }
    pos = { x, y };
    show();
  };
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (!mayDrive()) return;
    el.setPointerCapture(e.pointerId); fromEvent(e); start();
  });
  el.addEventListener('pointermove', (e) => { if (pos) fromEvent(e); });
  el.addEventListener('pointerup', stop);
  el.addEventListener('pointercancel', stop);
  el.style.touchAction = 'none';
  const stick = {
    // Let go without a word (the stop, disarming): no release command either.
    release() {
      keys.clear();
      pos = null;
      clearInterval(timer);
      timer = null;
      show();
    },
    key(code, down) {
      if (down) keys.add(code); else keys.delete(code);
      if (down && !mayDrive()) { keys.clear(); return; }
      if (keys.size === 0) { if (pos) stop(); return; }
      pos = { x: (keys.has('ArrowRight') ? 1 : 0) - (keys.has('ArrowLeft') ? 1 : 0),
              y: (keys.has('ArrowUp') ? 1 : 0) - (keys.has('ArrowDown') ? 1 : 0) };
      show();
      start();
    },
    pos: () => pos,
  };
  st.sticks.push(stick);
  return stick;
}

// The drive stick's dead zone (the page's) and the model's thresholds: a push smaller
// than the threshold sends a value the driver treats as released.
const DEAD = 0.15;

function drawStickZones() {
  const d = st.desc.drive, svg = document.querySelector('#joystick .zones');
  if (!svg || d.none) return;
  const tmin = d.throttle_min ? d.throttle_min / d.throttle_max : 0, smin = d.turn_min ? d.turn_min / d.turn_max : 0;
  const y = Math.max(DEAD, tmin), x = Math.max(DEAD, smin);
  svg.innerHTML = `<rect class="dead" x="-1" y="${-y}" width="2" height="${2 * y}"/>` +
    `<rect class="dead" x="${-x}" y="-1" width="${2 * x}" height="2"/>` +
    `<line x1="-1" y1="0" x2="1" y2="0"/><line x1="0" y1="-1" x2="0" y2="1"/>`;
  const parts = [];
  if (d.throttle_min) parts.push(`throttle below ${d.throttle_min} of ${d.throttle_max} does nothing on this model`);
  if (d.turn_min) parts.push(`turn below ${d.turn_min} of ${d.turn_max} does nothing`);
  $('joystick').title = 'shaded: no command or below the model\'s threshold' + (parts.length ? ` (${parts.join('; ')})` : '');
  if (parts.length) $('stick-hint').textContent += `; shaded: ${parts.join('; ')}`;
}

function stickReadout(p, thr, turn) {
  const d = st.desc.drive;
  if (!p) { $('stick-read').textContent = 'let go: nothing sent'; return; }
  const ax = (v, min, pos, neg) => v === 0 ? 'none' : `${v > 0 ? pos : neg} ${Math.abs(v)}${min && Math.abs(v) < min ? ' (below the threshold: no effect)' : ''}`;
  $('stick-read').textContent = `throttle ${ax(thr, d.throttle_min, 'forward', 'back')}, turn ${ax(turn, d.turn_min, 'right', 'left')}`;
}

function setupDrive() {
  const d = st.desc.drive;
  let thrOn = false, turnOn = false;
  // The arm's chassis does one move at a time: a diagonal would alternate between two.
  const oneAxis = st.desc.kinematics?.serial === '0502';
  const stick = makeStick($('joystick'), (p) => {
    if (d.none) return;
    let px = p.x, py = p.y;
    if (oneAxis) { if (Math.abs(px) > Math.abs(py)) py = 0; else px = 0; }
    const thr = Math.abs(py) > DEAD ? Math.sign(py) * Math.round(Math.abs(py) * d.throttle_max) : 0;
    const turn = Math.abs(px) > DEAD ? Math.sign(px) * Math.round(Math.abs(px) * d.turn_max) : 0;
    stickReadout(p, thr, turn);
    if (thr) { drive(thr > 0 ? 1 : 2, Math.abs(thr)); thrOn = true; }
    else if (thrOn) { drive(1, 0); thrOn = false; }              // throttle released, turn still held
    if (turn) { drive(turn < 0 ? 3 : 4, Math.abs(turn)); turnOn = true; }
    else if (turnOn) { drive(3, 0); turnOn = false; }
    // The agent keeps the last turn through stops (the release sends nothing): a recoil
    // (drive back) combines with it.
    if (mayDrive() && (turn || turnOn === false)) st.heldTurn = turn ? { side: turn < 0 ? 'left' : 'right', val: Math.abs(turn) } : null;
  }, () => { thrOn = turnOn = false; stickReadout(null); });     // let go: nothing is sent
  drawStickZones();
  const arrows = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'];
  for (const type of ['keydown', 'keyup']) {
    document.addEventListener(type, (e) => {
      if (!arrows.includes(e.key) || e.target.closest('input,textarea')) return;
      if (e.repeat) { e.preventDefault(); return; }
      stick.key(e.key, type === 'keydown');
      e.preventDefault();
    });
  }
  if (d.none) { $('joystick').classList.add('disabled'); $('drive-box').hidden = true; }

  if (st.desc.steering_wheel) {
    $('wheel-box').hidden = false;
    let timer = null;
    const tick = () => {
      const w = +$('wheel').value, p = +$('pedal').value;
      const body = (mode, val) => ({ pwm_ctrl: { type: 0, mode, val }, pin_setctrl: {} });
      send(6, body(p >= 0 ? 1 : 2, Math.abs(p)));
      send(6, body(w <= 0 ? 3 : 4, Math.round(Math.abs(w) * 0.9)));
    };
    const let_go = () => { clearInterval(timer); timer = null; };
    for (const id of ['wheel', 'pedal']) {
      $(id).addEventListener('pointerdown', () => {
        if (!timer && mayDrive()) { timer = setInterval(tick, 50); st.held.add(let_go); }
      });
      $(id).addEventListener('input', () => mayDrive() && tick());
    }
    document.addEventListener('pointerup', let_go);
  }
  if (st.desc.pantilt) {
    $('ptz-box').hidden = false;
    makeStick($('ptz-stick'), (p) => send(7, { joystick_ctrl: { x: +p.x.toFixed(3), y: +p.y.toFixed(3), r: 1 } }),
              () => send(7, { joystick_ctrl: { x: 0, y: 0, r: 0 } }));
  }
}

// Keys for the buttons, by what they do.
function buttonKey(b, lights) {
  if (/^fire$/.test(b.label)) return 'f';
  if (/^gun motor$/.test(b.label)) return 'g';
  if (/^turret left$/.test(b.label)) return 'q';
  if (/^turret right$/.test(b.label)) return 'e';
  if (/^light/.test(b.label)) return String(lights.indexOf(b) + 1);
  return null;
}

function setupButtons() {
  const box = $('buttons');
  const lights = (st.desc.buttons || []).filter((b) => /^light/.test(b.label));
  const keyed = {};
  for (const b of st.desc.buttons || []) {
    const el = document.createElement('button');
    const key = buttonKey(b, lights);
    el.textContent = b.label;
    if (key) { el.dataset.key = key; el.title = `key ${key}`; }
    el.dataset.pin = b.pin;
    el.dataset.label = b.label;
    el.className = 'pin-button';
    let press, release;
    if (b.kind === 'toggle') {
      press = () => {
        if (!mayDrive()) return;
        const on = el.classList.toggle('on');
        pin(b.pin, on ? 1 : 0);
      };
      el.addEventListener('click', press);
    } else {
      let timer = null;
      release = (quiet) => {
        if (!el.classList.contains('on')) return;
        el.classList.remove('on');
        clearInterval(timer);
        st.held.delete(quietRelease);
        if (!quiet) pin(b.pin, 0);
      };
      const quietRelease = () => release(true);
      press = () => {
        if (!mayDrive() || el.classList.contains('on')) return;
        el.classList.add('on');
        pin(b.pin, 1);
        if (b.label === 'fire') gunPressed();
        if (b.kind === 'hold') timer = setInterval(() => pin(b.pin, 1), 100);
        st.held.add(quietRelease);
      };
      el.addEventListener('pointerdown', (e) => { el.setPointerCapture(e.pointerId); press(); });
      el.addEventListener('pointerup', () => release(false));
      el.addEventListener('pointercancel', () => release(false));
    }
    if (key) {
      keyed[key] = { press, release: release ? () => release(false) : null };
      $('help-keys').insertAdjacentHTML('beforeend', `<tr><th>${key}</th><td>${b.label}${b.kind === 'toggle' ? ' (on / off)' : ' (held)'}</td></tr>`);
    }
    box.appendChild(el);
  }
  for (const type of ['keydown', 'keyup']) {
    document.addEventListener(type, (e) => {
      if (e.target.closest('input,textarea') || e.ctrlKey || e.metaKey || e.altKey) return;
      const k = keyed[e.key.toLowerCase()];
      if (!k || e.repeat) return;
      if (type === 'keydown') k.press(); else if (k.release) k.release();
    });
  }
}

// Space: the emergency stop; a: arm; ?: the shortcuts.
function setupKeys() {
  $('arm').addEventListener('click', () => setArmed(!st.armed));
  $('estop').addEventListener('click', emergencyStop);
  $('help-open').addEventListener('click', () => $('help').showModal());
  $('restart').addEventListener('click', async () => {
    $('restart').disabled = true;
    const r = await fetch('/api/agent/restart', { method: 'POST' });
    $('fault-text').textContent = (await r.text()).trim();
  });
  document.addEventListener('keydown', (e) => {
    if (e.target.closest('input,textarea') || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === ' ') { e.preventDefault(); if (!e.repeat) emergencyStop(); }
    else if (e.key === 'a' && !e.repeat) setArmed(!st.armed);
    else if (e.key === '?') $('help').open ? $('help').close() : $('help').showModal();
  });
  // A focused button would also take the space as a click.
  document.addEventListener('keyup', (e) => { if (e.key === ' ' && !e.target.closest('input,textarea')) e.preventDefault(); });
}

// ---- the agent's state ------------------------------------------------------------------

const AGENT_TEXT = {
  starting: 'agent starting: it cannot drive yet',
  running: 'agent running',
  stopped: 'agent stopped',
  gone: 'agent gone',
};

function onAgent(e) {
  const prev = st.agent;
  st.agent = e.state;
  st.agentSince = e.since ?? e.t;
  st.agentDetail = e.detail || '';
  const b = $('banner');
  b.dataset.state = e.state;
  $('restart').hidden = !(st.canRestart && (e.state === 'stopped' || e.state === 'gone'));
  $('restart').disabled = false;
  if (e.state !== 'running' && st.armed) { st.armed = false; releaseAll(); }
  if (prev !== e.state && e.state === 'starting') st.faults = {};
  renderAgent();
  renderArm();
}

function renderAgent() {
  const age = st.agentSince === undefined ? '' : ` (${ago(serverNow() - st.agentSince)})`;
  $('agent-state').textContent = `${AGENT_TEXT[st.agent] || st.agent}${st.agentDetail ? ': ' + st.agentDetail : ''}${age}`;
}

// "3.2 s ago", "4 min ago".
function ago(ms) {
  if (ms < 0) ms = 0;
  if (ms < 1000) return `${Math.round(ms)} ms ago`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s ago`;
  if (ms < 3600000) return `${Math.round(ms / 60000)} min ago`;
  return `${(ms / 3600000).toFixed(1)} h ago`;
}

function setupForms() {
  const num = (s) => Number(String(s).trim());
  $('auto-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const steps = $('auto-steps').value.split('\n').map((l) => l.trim()).filter(Boolean).map((l) => l.split(':').map(num));
    const action = (id, text) => ({
      action_id: id,
      action: text.split(',').map((c) => c.split(':').map(num)).filter((c) => c.length === 2)
        .map(([combination, speed]) => ({ combination, speed })),
    });
    send(2026, { switch_status: 1, config: [action(1, $('auto-a1').value), action(2, $('auto-a2').value)] });
    const program = {
      switch_status: 1, interval: num($('auto-interval').value),
      id_run: steps.map((s) => s[0]), run_cool: steps.map((s) => s[1] || 0), timed_run: steps.map((s) => s[2] || 0),
    };
    st.auto.program = program;
    setTimeout(() => send(2025, program), 100);
  });
  $('auto-stop').addEventListener('click', () => send(2025, { switch_status: 0 }));
  $('speech-form').addEventListener('submit', (e) => {
    e.preventDefault();
    send(2027, { type: 'tts_audio', date: $('speech-text').value, status: 1, volume: 1 });
  });
  $('prompt-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const v = $('prompt-name').value.trim();
    send(2017, /^\d+$/.test(v) ? { status: 'drivinglevel', level: Number(v) } : { status: 'speed' });
  });
  $('audio-play').addEventListener('click', () =>
    send(2001, { audioLink: $('audio-url').value, key: 'dashboard', status: 0, volume: 1 }));
  for (const b of document.querySelectorAll('#faults button')) {
    b.addEventListener('click', async () => {
      const f = { t: serverNow(), reported: false };
      st.faults[b.dataset.fault] = f;
      st.lastFault = b.dataset.fault;
      const r = await fetch('/api/fault/' + b.dataset.fault, { method: 'POST' });
      const text = (await r.text()).trim();
      if (!r.ok) { f.reported = true; $('fault-text').textContent = text; }
      else if (!f.reported) $('fault-text').textContent = text;
    });
  }
  logPane = makePane('log', { max: 2000, show: 200, kindsOf: 'log-filter' });
  mqttPane = makePane('mqtt', { max: 1000, show: 80, kindsOf: 'mqtt-filter' });
}

// ---- outputs --------------------------------------------------------------------------

function setupOutputs() {
  const box = $('outputs');
  for (const o of st.desc.outputs) {
    const row = document.createElement('div');
    row.className = 'out show-' + o.show;
    row.id = `out-${o.out}-${o.pin}`;
    const name = { pwm: 'PWM', soft: 'soft PWM', digital: 'pin' }[o.out];
    row.innerHTML = `<span class="pin">${name} ${o.pin}</span><span class="role">${o.role}</span><span class="widget"></span><span class="val">-</span>`;
    const w = row.querySelector('.widget');
    if (o.show === 'servo') {
      w.innerHTML = `<svg viewBox="-12 -12 24 14" class="dial"><path d="M-10 0 A10 10 0 0 1 10 0" class="arc"/><line x1="0" y1="0" x2="0" y2="-10" class="needle"/></svg>`;
    } else if (o.show === 'lamp') {
      w.innerHTML = '<span class="lamp"></span>';
    } else {
      w.innerHTML = `<span class="bar-outer"><span class="bar-inner"></span>${o.show === 'esc' ? '<span class="mid"></span>' : ''}</span>`;
    }
    box.appendChild(row);
  }
  if (st.desc.serial) $('serial-panel').hidden = false;
}

function renderOutputs() {
  for (const o of st.desc.outputs) {
    const row = $(`out-${o.out}-${o.pin}`);
    const v = st.outputs[`${o.out}:${o.pin}`];
    if (v === undefined) continue;
    row.dataset.value = v;
    const val = row.querySelector('.val');
    if (o.show === 'servo') {
      const a = servoAngle(v, o.range, o.deg);
      val.textContent = `${v} (${a.toFixed(0)}°)`;
      const r = ((a / o.deg) * 180 - 90) * Math.PI / 180;
      const n = row.querySelector('.needle');
      n.setAttribute('x2', (10 * Math.sin(r)).toFixed(2));
      n.setAttribute('y2', (-10 * Math.cos(r)).toFixed(2));
    } else if (o.show === 'lamp') {
      row.querySelector('.lamp').classList.toggle('on', v > 0);
      val.textContent = v ? 'on' : 'off';
    } else if (o.show === 'esc') {
      const n = (v - o.neutral) / Math.abs(o.full - o.neutral);
      const bar = row.querySelector('.bar-inner');
      const w = Math.min(Math.abs(n), 1) * 50;
      bar.style.left = (n >= 0 ? 50 : 50 - w) + '%';
      bar.style.width = w + '%';
      val.textContent = `${v}${v === o.neutral ? ' (neutral)' : ''}`;
    } else {
      const range = o.range || 100;
      row.querySelector('.bar-inner').style.width = Math.min(100, (v / range) * 100) + '%';
      row.querySelector('.bar-inner').style.left = '0';
      val.textContent = o.show === 'duty' ? `${v}/${range}` : String(v);
    }
    row.classList.toggle('active', o.show === 'esc' ? v !== o.neutral : v > 0);
  }
}

// ---- motion ---------------------------------------------------------------------------

// Drive amounts (-1..1) from the outputs or the serial controller's state.
function driveNow() {
  const k = st.desc.kinematics;
  if (!k) return null;
  if (k.serial === '0105') {
    const s = st.serial;
    return { kind: k.kind, speed: s.fwd - s.back, steer: s.left - s.right };
  }
  if (k.serial === '0502') {
    const c = { QJ: [1, 1], HT: [-1, -1], ZZ: [-0.5, 0.5], YZ: [0.5, -0.5], ZPY: [-1, 1], YPY: [1, -1] }[st.serial.chassis] || [0, 0];
    return { kind: 'diff', left: c[0], right: c[1] };
  }
  if (k.kind === 'bicycle') return { kind: k.kind, speed: axisValue(k.speed, st.outputs), steer: axisValue(k.steer, st.outputs) };
  return { kind: k.kind, left: axisValue(k.left, st.outputs), right: axisValue(k.right, st.outputs) };
}

function isMoving(d) {
  if (!d) return false;
  return d.kind === 'bicycle' ? Math.abs(d.speed) > 0.005 : Math.abs(d.left) > 0.005 || Math.abs(d.right) > 0.005;
}

// Called after every change of an output at server time t: notes when the vehicle
// stopped and how long after the last command.
function afterChange(t) {
  const moving = isMoving(driveNow());
  if (st.moving && !moving) {
    st.stopAt = t;
    st.stopAfter = st.lastCmdT === null ? null : t - st.lastCmdT;
    const el = $('stop-text');
    el.dataset.ms = st.stopAfter === null ? '' : Math.round(st.stopAfter);
    el.dataset.at = Math.round(t);
    const clock = new Date(Date.now() - (serverNow() - t)).toLocaleTimeString([], { hour12: false }) +
      '.' + String(Math.round(Date.now() - (serverNow() - t)) % 1000).padStart(3, '0');
    el.title = `at ${clock}`;
    // A stop while commands still flow has another cause than their silence; the page's
    // guess until the agent's own stop event names it.
    const guess = { kill: 'the agent was told to end (SIGTERM)', silence: 'its motor controller stopped answering',
                    cut: 'they do not reach the agent: its link is cut' }[st.lastFault] || 'they do not reach the agent';
    const recoil = st.recoilT !== null && t - st.recoilT >= 0 && t - st.recoilT < 1500;
    st.stopInfo = {
      t, guess: recoil || st.stopAfter === null || st.stopAfter >= 200 ? null : guess, cause: null, again: null,
      base: recoil ? `stopped at the end of the gun's recoil (at ${clock})`
        : st.stopAfter === null ? `stopped at ${clock}` : st.stopAfter < 200
        ? `stopped while commands still reach the broker (${Math.max(0, Math.round(st.stopAfter))} ms after the last one)`
        : `stopped ${Math.round(st.stopAfter)} ms after the last command (at ${clock})`,
    };
    el.dataset.cause = '';
    matchStop();
    renderStop();
    for (const [name, f] of Object.entries(st.faults)) {
      if (f.reported || t < f.t) continue;
      f.reported = true;
      $('fault-text').textContent = `${name}: the vehicle stopped ${Math.round(t - f.t)} ms after the button ` +
        `(${Math.round(st.stopAfter ?? 0)} ms after the last command that reached the broker)`;
      $('fault-text').dataset.ms = Math.round(t - f.t);
    }
  }
  if (!st.moving && moving && st.stopInfo && st.stopInfo.again === null) {
    st.stopInfo.again = t - st.stopInfo.t;
    renderStop();
  }
  st.moving = moving;
  $('view-panel').classList.toggle('moving', moving);
  renderUnconfirmed();
}

// The agent's stop event and the stop the outputs showed are one stop when they come
// within this of each other (the event and the writes reach the page by other paths; a
// stop sequence sent several times shows as several stops).
const STOP_MATCH_MS = 1500;

function matchStop() {
  const s = st.stopInfo, x = st.ag.stop;
  if (s && x && Math.abs(x.arrived - s.t) <= STOP_MATCH_MS) s.cause = x.cause;
}

function renderStop() {
  const s = st.stopInfo, el = $('stop-text');
  if (!s) return;
  // The agent's silence stop while the broker still had commands: the page's guess says
  // where they went; any other cause of the agent's replaces the guess.
  const guess = s.guess && (!s.cause || s.cause === 'silence') ? `: ${s.guess}` : '';
  const cause = guess + (s.cause ? `${guess ? ';' : ':'} the agent's ${STOP_TEXT[s.cause] || s.cause}` : '');
  const again = s.again === null ? ''
    : `; driving again ${Math.round(s.again)} ms later${s.cause === 'serial_silence' || st.serial.silent
      ? ' (the commands still come and the agent sends them on; the controller does not answer)' : ''}`;
  el.textContent = s.base + cause + again;
  el.dataset.cause = s.cause || '';
  el.dataset.again = s.again === null ? '' : Math.round(s.again);
}

// A serial controller that does not answer: the car is drawn as the agent commands it,
// which nothing confirms.
function renderUnconfirmed() {
  const on = !!(st.serial.silent && st.moving);
  $('view-panel').classList.toggle('unconfirmed', on);
  $('view-note').hidden = !on;
}

function setupView() {
  const svg = $('view');
  svg.innerHTML = '';
  const g = (cls) => { const e = document.createElementNS(svgNS, 'g'); e.setAttribute('class', cls); svg.appendChild(e); return e; };
  st.gridG = g('grid');
  st.trailEl = document.createElementNS(svgNS, 'polyline');
  st.trailEl.setAttribute('class', 'trail');
  svg.appendChild(st.trailEl);
  st.tagsG = g('tags');
  st.vehicleG = g('vehicle');
  const fam = st.desc.family;
  const shapes = {
    car: '<rect x="-0.45" y="-0.22" width="0.9" height="0.44" rx="0.08" class="body"/><rect x="0.2" y="-0.18" width="0.2" height="0.36" class="glass"/>',
    tank: '<rect x="-0.5" y="-0.35" width="1" height="0.7" rx="0.05" class="body"/><rect x="-0.5" y="-0.42" width="1" height="0.12" class="track"/><rect x="-0.5" y="0.3" width="1" height="0.12" class="track"/><g class="turret"><circle r="0.2" class="body2"/><rect x="0" y="-0.04" width="0.55" height="0.08" class="barrel"/></g>',
    boat: '<path d="M-0.5 -0.25 L0.3 -0.25 L0.6 0 L0.3 0.25 L-0.5 0.25 Z" class="body"/>',
    robot: '<rect x="-0.35" y="-0.3" width="0.7" height="0.6" rx="0.1" class="body"/><line x1="0" y1="0" x2="0.6" y2="0" class="arm"/>',
    ptz: '<circle r="0.35" class="body"/><g class="aim"><rect x="0" y="-0.06" width="0.8" height="0.12" class="barrel"/></g>',
  };
  st.vehicleG.innerHTML = shapes[fam] || shapes.car;
  st.vehicleG.insertAdjacentHTML('beforeend', '<path d="M0.5 0 L0.35 -0.1 L0.35 0.1 Z" class="nose"/>');
  if (st.desc.tags) { st.vehicleG.style.display = 'none'; }
}

function renderView() {
  const p = st.pose, svg = $('view');
  let cx = p.x, cy = p.y, span = 6;
  if (st.desc.tags) {
    const ts = Object.values(st.tags);
    if (ts.length) {
      const xs = ts.map((t) => t.x), ys = ts.map((t) => t.y);
      cx = (Math.min(...xs) + Math.max(...xs)) / 2; cy = (Math.min(...ys) + Math.max(...ys)) / 2;
      span = Math.max(2, Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)) * 1.4;
      cx += span * 0.12; // room for the labels right of the tags
    }
  }
  svg.setAttribute('viewBox', `${(cx - span / 2).toFixed(3)} ${(-cy - span / 2).toFixed(3)} ${span} ${span}`);
  // A 1 m grid around the view.
  const step = span > 20 ? 5 : 1;
  let grid = '';
  for (let x = Math.floor((cx - span) / step) * step; x < cx + span; x += step)
    grid += `<line x1="${x}" y1="${-cy - span}" x2="${x}" y2="${-cy + span}"/>`;
  for (let y = Math.floor((cy - span) / step) * step; y < cy + span; y += step)
    grid += `<line x1="${cx - span}" y1="${-y}" x2="${cx + span}" y2="${-y}"/>`;
  st.gridG.innerHTML = grid;
  st.trailEl.setAttribute('points', st.trail.map(([x, y]) => `${x.toFixed(2)},${(-y).toFixed(2)}`).join(' '));
  st.vehicleG.setAttribute('transform', `translate(${p.x.toFixed(3)} ${(-p.y).toFixed(3)}) rotate(${(-p.h * 180 / Math.PI).toFixed(1)})`);
  const turret = st.vehicleG.querySelector('.turret');
  if (turret && st.turret !== null) turret.setAttribute('transform', `rotate(${(-(st.turret - 90)).toFixed(1)})`);
  const aim = st.vehicleG.querySelector('.aim');
  if (aim && st.desc.pantilt) {
    const pan = st.outputs[`pwm:${st.desc.pantilt.pan_pin}`];
    if (pan !== undefined) aim.setAttribute('transform', `rotate(${(-(servoAngle(pan, 1024, 270) - 135)).toFixed(1)})`);
  }
  if (st.desc.tags) {
    // Labels placed one line apart by tag, so tags close together stay readable.
    const ids = Object.keys(st.tags).sort();
    st.tagsG.innerHTML = Object.entries(st.tags).map(([id, t]) => {
      const dy = (ids.indexOf(id) - (ids.length - 1) / 2) * (span / 20);
      return `<g class="tag" data-id="${id}" data-x="${t.x}" data-y="${t.y}"><circle cx="${t.x}" cy="${-t.y}" r="${span / 60}"/>` +
        `<line x1="${t.x}" y1="${-t.y}" x2="${t.x + span / 30}" y2="${-t.y + dy}" stroke-width="${span / 400}"/>` +
        `<text x="${t.x + span / 28}" y="${-t.y + dy}" font-size="${span / 28}" dominant-baseline="middle">tag ${id} (${t.x.toFixed(2)}, ${t.y.toFixed(2)} m)</text></g>`;
    }).join('');
  }
  const pose = $('pose');
  pose.dataset.dist = p.dist.toFixed(3);
  pose.dataset.x = p.x.toFixed(3);
  pose.dataset.y = p.y.toFixed(3);
  pose.textContent = st.desc.tags
    ? `${Object.keys(st.tags).length} tags, ${st.tagMoves} position reports (mm → m)`
    : `x ${p.x.toFixed(2)} m  y ${p.y.toFixed(2)} m  heading ${deg360(p.h * 180 / Math.PI).toFixed(0)}°  driven ${p.dist.toFixed(2)} m`;
  // The drive outputs beside the drawing, so a phone shows them with the stick.
  const k = st.desc.kinematics;
  const srcs = [...new Set([...(k?.speed || []), ...(k?.steer || []), ...(k?.left || []), ...(k?.right || [])].map((t) => t.src))];
  const name = { pwm: 'PWM', soft: 'soft PWM', digital: 'pin' };
  $('pose-outputs').textContent = srcs.map((src) => {
    const [kind, pin] = src.split(':');
    return `${name[kind]} ${pin} = ${st.outputs[src] ?? '-'}`;
  }).join(' · ');
}

let lastStep = performance.now();
function physics() {
  const now = performance.now(), dt = Math.min(0.2, (now - lastStep) / 1000);
  lastStep = now;
  if (st.replay?.playing) advanceReplay(st.replay.t + dt * 1000);
  const d = driveNow();
  if (d && isMoving(d)) {
    if (!st.replay) stepPose(st.pose, d, st.desc.kinematics, dt);
    const last = st.trail[st.trail.length - 1];
    if (!last || Math.hypot(last[0] - st.pose.x, last[1] - st.pose.y) > 0.05) {
      st.trail.push([st.pose.x, st.pose.y]);
      if (st.trail.length > 400) st.trail.shift();
    }
  }
  renderView();
  renderFailsafe();
  renderStatus();
  renderGun();
  renderAgent();
}

// ---- failsafe, status -------------------------------------------------------------------

function renderFailsafe() {
  const win = st.desc.failsafe_ms || 500, full = win * 2;
  $('failsafe-mark').style.left = (win / full) * 100 + '%';
  if (st.lastCmdT === null) return;
  const since = serverNow() - st.lastCmdT;
  $('failsafe-fill').style.width = Math.min(100, (since / full) * 100) + '%';
  // Green while commands flow; grey once they ended and the vehicle stands (the normal
  // idle state); red only while it still moves with no command for longer than the window.
  const bar = $('failsafe-bar');
  bar.classList.toggle('idle', since > win && !st.moving);
  bar.classList.toggle('over', since > win && st.moving);
  // Where on the bar the stop came, for the stop after the last command.
  const stop = $('failsafe-stop');
  stop.hidden = !(st.stopAt !== null && st.stopAt >= st.lastCmdT);
  if (!stop.hidden) stop.style.left = Math.min(100, ((st.stopAt - st.lastCmdT) / full) * 100) + '%';
  const age = since < 60000 ? Math.round(since) + ' ms' : Math.round(since / 1000) + ' s';
  $('failsafe-text').textContent = since <= win
    ? `commands flowing: the last ${age} ago (the agent stops the vehicle after ${win} ms without one)`
    : st.moving ? `no command for ${age} and the vehicle still moves (the agent should have stopped it at ${win} ms)`
    : `idle: the last command ${age} ago`;
}

function renderStatus() {
  // One age for the table and the chip, taken once per frame.
  st.hbAge = st.heartbeatT !== null ? serverNow() - st.heartbeatT : undefined;
  if (st.hbAge !== undefined) $('hb-age').textContent = (st.hbAge / 1000).toFixed(1) + ' s ago';
  renderQuality();
  if (st.hasEvents) { renderAgentState(); return; }
  const a = st.auto;
  if (a.on && a.program) {
    // The agent does not report its step: it is estimated from the switch-on time.
    const p = a.program, n = p.id_run.length;
    const cycle = p.run_cool.reduce((s, v) => s + v, 0) + p.timed_run.reduce((s, v) => s + v, 0) + (p.interval || 0);
    let t = cycle > 0 ? (serverNow() - a.since) % cycle : 0, step = -1, phase = 'interval';
    for (let i = 0; i < n; i++) {
      if (t < p.run_cool[i]) { step = i; phase = 'rest'; break; }
      t -= p.run_cool[i];
      if (t < p.timed_run[i]) { step = i; phase = 'run'; break; }
      t -= p.timed_run[i];
    }
    $('auto').textContent = step < 0 ? `on, pause before the next round` : `on, step ${step + 1}/${n} (action ${p.id_run[step]}, ${phase}; by the clock)`;
  } else {
    $('auto').textContent = a.on ? 'on' : 'off';
  }
}

// ---- events -----------------------------------------------------------------------------

// English beside the agent's Chinese log lines the page knows.
const GLOSS = [
  [/MQTT已连接/, 'connected to the broker'],
  [/MQTT 连接状态: (\d+)\/(\d+) 活跃/, (m) => `${m[1]} of ${m[2]} broker links up`],
  [/MQTT初始化结果/, 'broker clients set up'],
  [/连接失败|达到最大重试次数/, 'broker connection failed'],
  [/不使用验证/, 'access check off: commands run unchecked'],
  [/验证不通过/, 'access check: token refused'],
  [/获得验证正确/, 'access check: token accepted'],
  [/首次token|token变化/, 'access check: asking the back end about the token'],
  [/开启验证成功/, 'access check switched on'],
  [/关闭验证成功/, 'access check switched off'],
  [/发送验证开关查询/, 'asking the back end whether the access check is on'],
  [/过期控制命令共丢弃/, 'stale control commands dropped'],
  [/积压的过期控制命令/, 'stale control commands dropped'],
  [/飞行记录已写入/, 'flight record written'],
  [/仍未收到后端2013回复/, 'no answer from the back end: it stops asking'],
  [/收到信号 (\d+)，停车并退出/, (m) => `signal ${m[1]}: stopping the vehicle and ending`],
  [/程序关闭成功/, 'the agent ended cleanly'],
  [/启动被停止请求中断/, 'start-up interrupted by a stop request'],
  [/日志初始化成功/, 'log opened'],
  [/自控配置初始化成功/, 'automatic program set up'],
  [/线程池打开/, 'gun task started'],
  [/串口超时，停止运行/, 'serial controller silent: stopping'],
  [/串口(初始化|启动|连接)成功/, 'serial port ready'],
  [/串口启动失败/, 'serial port failed'],
  [/云端配置已取得: (\d+)/, (m) => `cloud configuration received: ${m[1]} broker(s)`],
  [/网络连接正常/, 'network up: checking the language and the audio files'],
  [/区域语言/, 'region language'],
  [/离线音频语言已切换/, 'prompt language switched'],
  [/音频命令执行初始化成功/, 'audio ready'],
  [/播放失败|所有播放尝试均失败/, 'playing failed'],
  [/设备ID: /, 'device number'],
  [/设备为串口打开设备/, 'this model talks over a serial port'],
  [/开始初始化了/, 'start-up begins'],
  [/WiFi 连接成功/, 'Wi-Fi connected'],
  [/正在尝试连接 WiFi/, 'connecting to Wi-Fi'],
  [/检测到 go_video|启动 go_video/, 'video helper'],
  [/重启成功/, 'reboot requested'],
];
function gloss(line) {
  for (const [re, text] of GLOSS) {
    const m = re.exec(line);
    if (m) return typeof text === 'function' ? text(m) : text;
  }
  return null;
}

const esc = (t) => t.replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]);

// A text pane with pause, search, filter and download.
function makePane(id, { max, show, kindsOf }) {
  const lines = [];
  const pane = { lines, paused: false };
  const search = $(`${id}-search`), pauseB = $(`${id}-pause`);
  const render = () => {
    if (pane.paused) return;
    const kinds = new Set([...document.querySelectorAll(`#${kindsOf} input:checked`)].map((c) => c.value));
    const q = search.value.trim().toLowerCase();
    const shown = lines.filter((l) => kinds.has(l.kind) && (!q || l.text.toLowerCase().includes(q))).slice(-show);
    const el = $(id);
    el.innerHTML = shown.map((l) => esc(l.text) + (l.gloss ? ` <span class="gloss">— ${esc(l.gloss)}</span>` : '')).join('\n');
    el.scrollTop = el.scrollHeight;
  };
  pane.add = (line) => { lines.push(line); if (lines.length > max) lines.shift(); render(); };
  pane.render = render;
  search.addEventListener('input', render);
  document.querySelectorAll(`#${kindsOf} input`).forEach((c) => c.addEventListener('change', render));
  pauseB.addEventListener('click', () => {
    pane.paused = !pane.paused;
    pauseB.setAttribute('aria-pressed', String(pane.paused));
    pauseB.textContent = pane.paused ? 'resume' : 'pause';
    if (!pane.paused) render();
  });
  $(`${id}-download`).addEventListener('click', () => {
    const text = lines.map((l) => l.text + (l.gloss ? `  -- ${l.gloss}` : '')).join('\n') + '\n';
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
    a.download = `${st.device}-${id}-${new Date().toISOString().replace(/[:.]/g, '-')}.txt`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  });
  return pane;
}
let logPane, mqttPane;

function mqttKind(topic, type, doc) {
  if (topic.startsWith('app2dev/') || topic.startsWith('ser2dev/')) return 'command';
  if (topic.startsWith('dev_rtinfo/') || doc?.type === 'tank_angle') return 'telemetry';
  if (type === 1) return 'heartbeat';
  return 'reply';
}

// V, A and °C, each scaled to its own range, over the last 10 minutes.
function renderChart() {
  const h = st.hbHistory, svg = $('hb-chart');
  if (!h.length) return;
  const t1 = h[h.length - 1].t, t0 = t1 - 600000;
  const line = (key) => {
    const vals = h.map((p) => p[key]).filter(Number.isFinite);
    if (!vals.length) return ['', ''];
    let lo = Math.min(...vals), hi = Math.max(...vals);
    if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
    const pts = h.filter((p) => Number.isFinite(p[key]))
      .map((p) => `${(((p.t - t0) / 600000) * 300).toFixed(1)},${(85 - ((p[key] - lo) / (hi - lo)) * 80).toFixed(1)}`).join(' ');
    return [pts, `${lo.toFixed(1)}..${hi.toFixed(1)}`];
  };
  const [v, vr] = line('v'), [a, ar] = line('a'), [c, cr] = line('c');
  svg.innerHTML = `<polyline class="v" points="${v}"/><polyline class="a" points="${a}"/><polyline class="c" points="${c}"/>`;
  $('hb-range').textContent = `${h.length} heartbeats; V ${vr}, A ${ar}, °C ${cr}`;
}

function onQuality(e) {
  st.quality = e;
  renderQuality();
}

// The server's figures, each second; the heartbeat's age from the page's own heartbeat
// time, so the chip and the state table never disagree.
function renderQuality() {
  const e = st.quality;
  if (!e) return;
  const parts = [];
  parts.push(e.p50 !== undefined ? `latency ${Math.round(e.p50)} / ${Math.round(e.p99)} ms (p50/p99, ${e.samples} commands)`
    : st.lastCmdT !== null && serverNow() - st.lastCmdT < 10000 ? 'latency: measuring' : 'latency: no command in the last 10 s');
  parts.push(`${e.msgs_per_s} msg/s`);
  const hb = st.hbAge ?? e.heartbeat_age;
  parts.push(hb === undefined ? 'no heartbeat yet' : `heartbeat ${(hb / 1000).toFixed(1)} s ago`);
  const el = $('linkq');
  el.innerHTML = parts.map((p, i) => `<span${i === 2 && hb !== undefined && hb > 7000 ? ' class="bad"' : ''}>${p}</span>`).join(' · ');
  el.dataset.p50 = e.p50 ?? '';
  el.dataset.p99 = e.p99 ?? '';
}

function setupBattery(info) {
  if (!info.battery) return;
  $('batt-form').hidden = false;
  let timer = null;
  const push = () => {
    const v = +$('batt-v').value, a = +$('batt-a').value;
    $('batt-v-out').textContent = `${v.toFixed(1)} V`;
    $('batt-a-out').textContent = `${a.toFixed(1)} A`;
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const r = await fetch('/api/battery', { method: 'POST', body: JSON.stringify({ volts: v, amps: a }), headers: { 'Content-Type': 'application/json' } });
      $('batt-text').textContent = (await r.text()).trim();
    }, 150);
  };
  $('batt-v').addEventListener('input', push);
  $('batt-a').addEventListener('input', push);
}

// The gauge's scale is what the board's converter can read. Thresholds only where the
// model's data has them: the agent raises no battery alarm of its own.
const BATT_FULL_V = 12.5;

function drawBatteryLimits() {
  const b = st.desc.battery || {}, el = $('batt-limits'), gauge = $('batt-gauge');
  const marks = [['low', b.low_v], ['critical', b.critical_v]].filter(([, v]) => Number.isFinite(v));
  for (const [kind, v] of marks) {
    gauge.insertAdjacentHTML('beforeend', `<span class="mark ${kind}" data-v="${v}" style="left:${Math.min(100, (v / BATT_FULL_V) * 100)}%"></span>`);
  }
  el.textContent = marks.length ? marks.map(([kind, v]) => `${kind} at ${v} V`).join(', ')
    : 'no thresholds: the agent has no low-battery alarm for this model';
  el.dataset.limits = marks.map(([kind, v]) => `${kind}:${v}`).join(',');
}

function batteryLevel(v) {
  const b = st.desc.battery || {};
  if (Number.isFinite(b.critical_v) && v <= b.critical_v) return 'critical';
  if (Number.isFinite(b.low_v) && v <= b.low_v) return 'low';
  return '';
}

function onMqtt(e) {
  const topic = e.topic;
  let doc = null;
  try { doc = JSON.parse(e.payload); } catch { /* shown as text */ }
  const type = doc?.head?.message_type;
  if (topic === `app2dev/${st.device}` || topic === `ser2dev/${st.device}`) {
    // Every envelope feeds the agent's watchdog.
    if (doc && typeof type === 'number') st.lastCmdT = e.t;
  } else if (type === 1 && doc.body && topic === `dev2app/${st.device}` && !e.replay) {
    const b = doc.body;
    $('hb-v').textContent = `${num(b.V, 2)} V`;
    $('hb-i').textContent = `${num(b.I, 2)} A`;
    // The agent sends the temperature with its unit ("45.23°C").
    $('hb-t').textContent = `${num(String(b.Tem).replace(/\s*°?C\s*$/, ''), 1)} °C`;
    $('hb-ip').textContent = `${b.ip || 'no address'}, version ${b.version}`;
    st.heartbeatT = e.t;
    const v = Number(b.V);
    $('batt-fill').style.width = Number.isFinite(v) ? Math.min(100, (v / BATT_FULL_V) * 100) + '%' : '0';
    $('batt-gauge').dataset.level = Number.isFinite(v) ? batteryLevel(v) : '';
    st.hbHistory.push({ t: e.t, v, a: Number(b.I), c: Number(String(b.Tem).replace(/[^0-9.+-]/g, '')) });
    while (st.hbHistory.length && st.hbHistory[0].t < e.t - 600000) st.hbHistory.shift();
    renderChart();
  } else if (topic === `dev_rtinfo/${st.device}` && doc?.type === 'tank_angle') {
    st.turret = doc.angle;
    $('turret').textContent = `${deg360(doc.angle).toFixed(0)}°`;
    $('turret').dataset.deg = doc.angle;
  } else if (topic === `positioning/${st.device}` && doc?.body) {
    const b = doc.body, prev = st.tags[b.id];
    const t = { x: b.resX / 1000, y: b.resY / 1000 };
    if (prev && (prev.x !== t.x || prev.y !== t.y)) st.tagMoves++;
    st.tags[b.id] = t;
  } else if (type === 3018 && doc.body && !st.hasEvents) {
    st.auto.on = doc.body.switch_reply_status === 1;
    st.auto.since = e.t;
  }
  if (topic.startsWith('positioning/')) return; // too many to list
  mqttPane.add({ kind: mqttKind(topic, type, doc), text: `${(e.t / 1000).toFixed(2)} ${topic} ${e.payload}` });
}

function onLog(e) {
  const m = /\[(INFO|NOTICE|WARN|ERROR|FATAL)\]/.exec(e.line);
  const level = m ? m[1] : 'INFO';
  logPane.add({ kind: level, text: e.line, gloss: gloss(e.line) });
  const text = e.line;
  let b;
  // Guesses from the log lines, for an agent without its event stream; the access
  // check's state also while its events have not said it yet.
  if (!st.hasEvents || !st.ag.access) {
    if (text.includes('不使用验证')) $('access').textContent = 'off (commands run unchecked)';
    else if (text.includes('验证不通过')) $('access').textContent = 'on: refused';
    else if (text.includes('获得验证正确')) $('access').textContent = 'on: allowed';
  }
  if (st.hasEvents) return;
  if ((b = /MQTT已连接 (\S+)/.exec(text))) st.brokerNames = { ...(st.brokerNames || {}), [b[1]]: 'connected' };
  else if ((b = /客户端 (\S+) 连接失败/.exec(text))) st.brokerNames = { ...(st.brokerNames || {}), [b[1]]: 'connection failed' };
  else if ((b = /MQTT 连接状态: (\d+)\/(\d+)/.exec(text))) st.brokerCount = `${b[1]}/${b[2]} usable`;
  if (st.brokerNames || st.brokerCount)
    $('brokers').textContent = [st.brokerCount, ...Object.entries(st.brokerNames || {}).map(([k, v]) => `${k} ${v}`)].filter(Boolean).join('; ');
}

// ---- the agent's own events: its state as it tells it, each with its age ----------------

const STOP_TEXT = {
  silence: 'silence stop (no command within the window)', stall: 'stall stop (the agent\'s loop fell behind)',
  signal: 'stop request (signal)', serial_silence: 'controller stop (its motor controller stopped answering)',
  stale: 'stale commands dropped',
  final: 'final stop (the agent ends)',
};

function onAgentEvent(ev, arrived = serverNow()) {
  const ag = st.ag;
  const at = ev.wall_us / 1000;
  switch (ev.type) {
    case 'agent_start':
      Object.assign(ag, { brokers: {}, access: null, verdict: null, program: null, stop: null, start: { at, pid: ev.pid, version: ev.version } });
      break;
    case 'broker_connected': case 'broker_lost': case 'broker_unreachable': case 'broker_refused':
      ag.brokers[ev.slot] = { state: ev.type.slice(7), host: ev.host, port: ev.port, reason: ev.reason, at };
      break;
    case 'access_check': ag.access = { on: ev.on, at }; break;
    case 'access_verdict': ag.verdict = { verdict: ev.verdict, type: ev.message_type, at }; break;
    case 'program': ag.program = { on: ev.on, at, step: null }; break;
    case 'program_step': ag.program = { on: true, at: ag.program?.on ? ag.program.at : at, step: ev.step, stepAt: at }; break;
    case 'stop':
      ag.stop = { cause: ev.cause, since: ev.since_command_ms, signal: ev.signal, at, arrived };
      matchStop();
      renderStop();
      // The agent writes its flight record a moment after a stop.
      if (!st.replay) setTimeout(() => refreshRecords(), 1500);
      break;
    case 'stage': ag.stage = { name: ev.name, at }; break;
    case 'ready': ag.stage = { name: 'ready', at }; break;
    case 'startup_failed':
      if (ev.required) ag.stage = { name: `failed at ${ev.name} (exit code ${ev.exit_code})`, at, failed: true };
      break;
    default: return;
  }
  st.hasEvents = true;
  renderAgentState();
}

// The rows from the agent's events (they replace the guesses from its log lines).
function renderAgentState() {
  if (!st.hasEvents) return;
  const ag = st.ag, now = Date.now(), age = (t) => ago(now - t);
  const b = Object.entries(ag.brokers).sort(([a], [c]) => a - c);
  if (b.length) {
    const up = b.filter(([, x]) => x.state === 'connected').length;
    $('brokers').textContent = `${up}/${b.length} connected; ` + b.map(([slot, x]) =>
      `${x.host || 'broker ' + slot}${x.port ? ':' + x.port : ''} ${x.state}${x.state !== 'connected' && x.reason ? ' (' + x.reason + ')' : ''} ${age(x.at)}`).join('; ');
    $('brokers').dataset.up = up;
    $('brokers').dataset.states = b.map(([, x]) => x.state).join(',');
  } else {
    // A new run: what the last one said no longer holds.
    $('brokers').textContent = 'none reported since the agent started';
    delete $('brokers').dataset.up;
    delete $('brokers').dataset.states;
  }
  if (ag.access) {
    $('access').textContent = (ag.access.on ? 'on' : 'off (commands run unchecked)') + ` since ${age(ag.access.at)}` +
      (ag.verdict && ag.access.on ? `; last token ${ag.verdict.verdict} ${age(ag.verdict.at)}` : '');
  }
  if (ag.program) {
    const p = ag.program;
    $('auto').textContent = p.on ? `on${p.step !== null ? `, step ${p.step + 1} (${age(p.stepAt)})` : ''}, switched on ${age(p.at)}`
      : `off, since ${age(p.at)}`;
    $('auto').dataset.on = p.on ? '1' : '0';
  } else {
    $('auto').textContent = 'off (none run since the agent started)';
    delete $('auto').dataset.on;
  }
  if (ag.stop) {
    const x = ag.stop;
    $('agent-stop').textContent = `${STOP_TEXT[x.cause] || x.cause}${x.since !== undefined ? `, ${x.since} ms after the last ${x.cause === 'serial_silence' ? 'drive ' : ''}command` : ''} ${age(x.at)}`;
    $('agent-stop').dataset.cause = x.cause;
    $('agent-stop').dataset.since = x.since ?? '';
  } else {
    $('agent-stop').textContent = 'none since the agent started';
    delete $('agent-stop').dataset.cause;
    delete $('agent-stop').dataset.since;
  }
  if (ag.stage && st.agent === 'starting') $('agent-state').textContent = `agent starting: ${ag.stage.name} (${age(ag.stage.at)})`;
}

function onSerial(e) {
  const lines = $('serial-lines');
  lines.textContent = (lines.textContent + '\n' + e.line).split('\n').slice(-12).join('\n');
  const code = st.desc.serial;
  for (const s of st.replay ? [st.liveSerial] : [st.liveSerial, st.serial]) {
    if (code === '0105') decode0105(e.line, s);
    else if (code === '0502') decode0502(e.line, s);
  }
  renderSerial();
  afterChange(e.t);
}

function renderSerial() {
  const code = st.desc.serial;
  const dec = $('serial-decoded');
  if (code === '0105') {
    dec.innerHTML = ['fwd', 'back', 'left', 'right'].map((k) =>
      `<span class="chip ${st.serial[k] ? 'on' : ''}" data-k="${k}">${k}</span>`).join('') +
      (st.serial.silent ? ' <span class="chip warn">controller silent</span>' : '');
  } else if (code === '0502') {
    dec.innerHTML = `<div>chassis: <b id="chassis">${st.serial.chassis}</b></div>` + (st.desc.joints || []).map((j) => {
      const p = st.serial.joints[j.servo];
      const a = p === undefined ? null : ((p - 500) / 2000) * 180;
      return `<div class="joint" data-servo="${j.servo}" data-pulse="${p ?? ''}">${j.name} (servo ${j.servo}): ` +
        `<span class="bar-outer"><span class="bar-inner" style="width:${a === null ? 0 : (a / 180) * 100}%"></span></span> ` +
        `${a === null ? '-' : a.toFixed(0) + '°'}</div>`;
    }).join('');
  }
}

function applyOp(op) {
  const [, name, p, v] = op;
  const key = { pwmWrite: 'pwm', softPwmWrite: 'soft', digitalWrite: 'digital' }[name];
  if (!key || v === undefined) return false;
  st.live[`${key}:${p}`] = v;
  if (st.replay) return false; // the drawn vehicle plays the record meanwhile
  st.outputs[`${key}:${p}`] = v;
  return true;
}

// ---- replay of a flight record ----------------------------------------------------------

const OUT_KIND = { pwm: 'pwm', soft_pwm: 'soft', digital: 'digital' };

async function refreshRecords(select) {
  const r = await fetch('/api/records');
  if (!r.ok) return;
  const list = await r.json();
  const sel = $('rec-list'), keep = select ?? sel.value;
  sel.innerHTML = list.length ? list.map((f) => `<option value="${f.name}">${f.name.replace(/^flight_/, '').replace(/\.rcfr$/, '')} (${(f.size / 1024).toFixed(1)} KiB)</option>`).join('')
    : '<option value="">no record yet</option>';
  if (list.some((f) => f.name === keep)) sel.value = keep;
}

async function openRecord(fetcher, label) {
  $('rec-info').textContent = `reading ${label}…`;
  let doc;
  try {
    const r = await fetcher();
    if (!r.ok) { $('rec-info').textContent = `${label}: ${(await r.text()).trim()}`; return; }
    doc = await r.json();
  } catch (e) { $('rec-info').textContent = `${label}: ${e}`; return; }
  startReplay(doc, label);
}

function setupReplay() {
  $('rec-refresh').addEventListener('click', () => refreshRecords());
  $('rec-open').addEventListener('click', () => {
    const name = $('rec-list').value;
    if (name) openRecord(() => fetch('/api/record?name=' + encodeURIComponent(name)), name);
  });
  $('rec-file').addEventListener('change', async () => {
    const f = $('rec-file').files[0];
    if (!f) return;
    const head = await f.slice(0, 1).text();
    // A record already read by `rcagent --events FILE --json`, or the record itself.
    if (head === '{') openRecord(async () => new Response(await f.text()), f.name);
    else openRecord(() => fetch('/api/record', { method: 'POST', body: f }), f.name);
    $('rec-file').value = '';
  });
  $('rec-play').addEventListener('click', () => {
    const r = st.replay;
    if (!r) return;
    if (r.t >= r.t1) seekReplay(r.t0);
    r.playing = !r.playing;
    $('rec-play').textContent = r.playing ? 'pause' : 'play';
  });
  $('rec-pos').addEventListener('input', () => {
    const r = st.replay;
    const pos = +$('rec-pos').value;
    if (r) seekReplay(pos >= 1000 ? r.t1 : r.t0 + (pos / 1000) * (r.t1 - r.t0));
  });
  $('rec-live').addEventListener('click', endReplay);
  refreshRecords();
}

function startReplay(doc, label) {
  const events = (doc.events || []).filter((e) => typeof e.t_ms === 'number').sort((a, b) => a.t_ms - b.t_ms);
  if (!events.length) { $('rec-info').textContent = `${label}: no events`; return; }
  if (!st.replay) st.livePose = { pose: { ...st.pose }, trail: st.trail };
  // From a second before the first command (the quiet start-up before it is long and
  // says little) to the end; the outputs before that still set the start.
  const firstCmd = events.find((e) => e.type === 'command' || e.type === 'drive');
  const stopTimes = events.filter((e) => e.type === 'stop').map((e) => e.t_ms - 200);
  const t0 = Math.min(Math.max(events[0].t_ms, (firstCmd ? firstCmd.t_ms : events[0].t_ms) - 1000), ...stopTimes);
  const t1 = Math.max(events[events.length - 1].t_ms, t0 + 1);
  st.replay = { doc, events, t0, t1, t: t0, playing: false, next: 0 };
  document.body.classList.add('replaying');
  $('rec-controls').hidden = false;
  $('rec-timeline').removeAttribute('hidden'); // an SVG element has no `hidden` property
  const stops = events.filter((e) => e.type === 'stop');
  const inc = doc.incident?.time ? ` at ${doc.incident.time}` : '';
  $('rec-info').textContent = `${label}: ${doc.reason || 'record'}${inc}, device ${doc.device || '?'}, ${events.length} events over ` +
    `${((t1 - t0) / 1000).toFixed(1)} s; ${stops.length ? 'stops: ' + stops.map((e) => `${e.cause} at ${e.t_ms.toFixed(0)} ms` +
    (e.since_command_ms !== undefined ? ` (${e.since_command_ms} ms after the last command)` : '')).join(', ') : 'no stop'}`;
  drawTimeline();
  seekReplay(t0);
  st.replay.playing = true;
  $('rec-play').textContent = 'pause';
}

// Commands in (top), outputs out (one lane per output), the stops marked across.
function drawTimeline() {
  const r = st.replay, svg = $('rec-timeline');
  const W = 600, L = 70, x = (t) => L + ((t - r.t0) / (r.t1 - r.t0)) * (W - L - 10);
  // A lane for each output that changed in the record; those written once (the start-up
  // defaults) are only counted.
  const values = {};
  for (const e of r.events) if (e.type === 'output') (values[`${e.kind} ${e.pin}`] ??= new Set()).add(e.value);
  // The frames written to a serial controller: one lane of their own.
  for (const e of r.events) if (e.type === 'serial_frame') (values['serial frames'] ??= new Set()).add(e.bytes);
  const shown = r.events.filter((e) => e.t_ms >= r.t0);
  const outs = Object.keys(values).filter((k) => k === 'serial frames' || values[k].size > 1).sort();
  const once = Object.keys(values).length - outs.length;
  const lane = (i) => 44 + i * Math.min(18, 90 / Math.max(1, outs.length));
  let g = `<text x="2" y="22">commands in</text><line class="lane" x1="${L}" y1="20" x2="${W}" y2="20"/>`;
  for (const e of shown) {
    if (e.type === 'command' || e.type === 'verdict') {
      const cls = e.type === 'verdict' ? e.verdict : 'in';
      g += `<line class="cmd ${cls}" x1="${x(e.t_ms).toFixed(1)}" y1="${e.type === 'verdict' ? 22 : 12}" x2="${x(e.t_ms).toFixed(1)}" y2="${e.type === 'verdict' ? 30 : 20}"><title>${e.type} ${e.message_type ?? ''} ${e.verdict ?? e.source ?? ''} at ${e.t_ms.toFixed(1)} ms</title></line>`;
    }
  }
  outs.forEach((k, i) => {
    g += `<text x="2" y="${lane(i) + 3}">${k.replace('soft_pwm', 'soft PWM').replace('pwm', 'PWM').replace('digital', 'pin')}</text><line class="lane" x1="${L}" y1="${lane(i)}" x2="${W}" y2="${lane(i)}"/>`;
  });
  for (const e of shown) {
    if (e.type !== 'output' && e.type !== 'serial_frame') continue;
    const frame = e.type === 'serial_frame';
    const i = outs.indexOf(frame ? 'serial frames' : `${e.kind} ${e.pin}`);
    if (frame && i < 0) continue;
    const what = frame ? `frame ${String(e.bytes).replace(/[^0-9a-f]/g, '').replace(/(..)(?!$)/g, '$1 ')}` : `${e.kind} ${e.pin} = ${e.value}`;
    g += `<line class="out${frame ? ' frame' : ''}" x1="${x(e.t_ms).toFixed(1)}" y1="${lane(i) - 5}" x2="${x(e.t_ms).toFixed(1)}" y2="${lane(i) + 5}"><title>${what} at ${e.t_ms.toFixed(1)} ms</title></line>`;
  }
  for (const e of shown) {
    if (e.type !== 'stop') continue;
    g += `<g class="stop" data-t="${e.t_ms}" data-cause="${e.cause}" data-x="${x(e.t_ms).toFixed(2)}"><line x1="${x(e.t_ms).toFixed(1)}" y1="4" x2="${x(e.t_ms).toFixed(1)}" y2="146"/>` +
      (x(e.t_ms) > W - 110 ? `<text x="${(x(e.t_ms) - 3).toFixed(1)}" y="10" text-anchor="end">`
        : `<text x="${(x(e.t_ms) + 3).toFixed(1)}" y="10">`) + `stop: ${e.cause} ${e.t_ms.toFixed(0)} ms</text></g>`;
  }
  if (once) g += `<text x="2" y="146">${once} more output(s) written once</text>`;
  g += `<line class="head" id="rec-head" x1="${L}" y1="4" x2="${L}" y2="146"/>`;
  svg.innerHTML = g;
  svg.dataset.t0 = r.t0;
  svg.dataset.t1 = r.t1;
}

// Outputs as they stood at time t; the vehicle drawn from the start of the record.
function seekReplay(t) {
  const r = st.replay;
  st.outputs = {};
  st.serial = freshSerial();
  st.pose = { x: 0, y: 0, h: 0, dist: 0 };
  st.trail = [];
  r.next = 0;
  r.t = r.t0;
  advanceReplay(t);
}

// To time t of the record (absolute, not a step).
function advanceReplay(t) {
  const r = st.replay;
  // Step through the outputs in order so the vehicle moves as it did between them.
  replayAdvance(r, t, stepReplayPose, (e) => {
    if (e.type === 'output' && OUT_KIND[e.kind]) st.outputs[`${OUT_KIND[e.kind]}:${e.pin}`] = e.value;
    else if (e.type === 'serial_frame' && typeof e.bytes === 'string') decodeFrame(st.desc.serial, e.bytes, st.serial);
  });
  if (st.desc.serial) renderSerial();
  renderOutputs();
  st.moving = isMoving(driveNow());
  $('view-panel').classList.toggle('moving', st.moving);
  renderView(); // the drawn vehicle where the seek left it, not at the next frame
  const W = 600, L = 70, x = L + ((r.t - r.t0) / (r.t1 - r.t0)) * (W - L - 10);
  const head = $('rec-head');
  if (head) { head.setAttribute('x1', x.toFixed(1)); head.setAttribute('x2', x.toFixed(1)); }
  $('rec-pos').value = Math.round(((r.t - r.t0) / (r.t1 - r.t0)) * 1000);
  $('rec-time').textContent = `${r.t.toFixed(0)} ms (0 = the incident)`;
  if (r.t >= r.t1 && r.playing) { r.playing = false; $('rec-play').textContent = 'play again'; }
}

function stepReplayPose(ms) {
  if (ms <= 0) return;
  const d = driveNow();
  if (d && isMoving(d)) stepPose(st.pose, d, st.desc.kinematics, ms / 1000);
}

function endReplay() {
  if (!st.replay) return;
  st.replay = null;
  st.outputs = { ...st.live };
  st.serial = structuredClone(st.liveSerial);
  if (st.livePose) { st.pose = st.livePose.pose; st.trail = st.livePose.trail; }
  document.body.classList.remove('replaying');
  $('rec-controls').hidden = true;
  renderOutputs();
  if (st.desc.serial) renderSerial();
}

function onEvent(e) {
  // Our clock estimate must never fall behind an event we have seen.
  if (e.t > serverNow()) st.clockBase += e.t - serverNow();
  switch (e.k) {
    case 'snapshot':
      if (e.agent) onAgent(e.agent);
      // In the order the agent said them: its start resets what came before.
      for (const a of [...(e.agent_events || [])].sort((x, y) => x.t - y.t)) onAgentEvent(a.e, a.t);
      for (const line of e.outputs) {
        const [name, p, v] = line.split(' ');
        applyOp([0, name, Number(p), Number(v)]);
      }
      st.moving = isMoving(driveNow());
      renderOutputs();
      break;
    case 'trace':
      for (const op of e.ops) {
        if (!applyOp(op)) continue;
        const [t, name, p, v] = op;
        gunTrace(name, p, v, t);
        if (st.desc.recoil && name === 'pwmWrite' && st.shotT !== null && t >= st.shotT && t - st.shotT < 1500) {
          const thr = axisValue([{ src: `pwm:${p}`, zero: 75, full: 95 }], { [`pwm:${p}`]: v });
          if (p === 2 && thr < 0) markRecoil(t);
        }
        afterChange(t);
      }
      renderOutputs();
      break;
    case 'serial': onSerial(e); break;
    case 'log': onLog(e); break;
    case 'mqtt': onMqtt(e); break;
    case 'mech':
      if (e.what === 'shot switch closed') {
        st.shotT = e.t;
        $('gun-state').textContent = 'shot: the shot switch closed';
        $('shot-switch').textContent = 'closed';
      } else if (e.what === 'shot switch released') {
        $('shot-switch').textContent = 'open';
      }
      break;
    case 'link': $('link').textContent = e.up ? 'connected' : `down (${e.rc})`; break;
    case 'agent': onAgent(e); break;
    case 'quality': onQuality(e); break;
    case 'agent_event': onAgentEvent(e.e, e.t); break;
    case 'fault':
      if (e.state === 'off' || !st.faults[e.name]?.reported)
        $('fault-text').textContent = `${e.name} ${e.state}${e.detail ? ' (' + e.detail + ')' : ''}`;
      document.querySelector(`#faults [data-fault="${e.name}"]`)?.classList.toggle('on', e.state === 'on');
      if (e.name === 'silence') { st.serial.silent = st.liveSerial.silent = e.state === 'on'; renderSerial(); renderUnconfirmed(); renderStop(); }
      break;
  }
}

// The gun of a model with a shot switch: it is ready once it has cooled after the last
// shot (the agent's first fire command only starts its gun task, so the first cool-down
// runs from that press); a press before then does nothing.
function gunPressed() {
  const m = st.desc.mechanics?.shot_switch;
  if (!m) return;
  const now = serverNow(), cool = m.cool_ms ?? 5000;
  const press = { t: now, fired: false, first: st.gunReadyAt === undefined };
  st.gunPress = press;
  st.recoilT = null;
  $('recoil')?.classList.remove('on');
  if (st.gunReadyAt === undefined) {
    // First press: it starts the gun's task; the gun is ready once that has cooled.
    st.gunReadyAt = now + cool;
  }
  $('gun-state').textContent = 'fire pressed…';
  setTimeout(() => {
    if (press.fired || st.gunPress !== press) return;
    const left = st.gunReadyAt - serverNow();
    $('gun-state').textContent = left > 0 && press.first
      ? `the press did nothing: a first press only starts the gun (ready in ${(left / 1000).toFixed(1)} s)`
      : left > 0 ? `the press did nothing: the gun is cooling down (ready in ${(left / 1000).toFixed(1)} s)`
      : 'the press did nothing: the gun motor did not start';
    $('gun-state').dataset.why = left > 0 ? 'cooling' : 'other';
  }, 600);
}

function gunTrace(name, p, v, t) {
  const m = st.desc.mechanics?.shot_switch;
  if (!m || name !== 'softPwmWrite' || p !== m.motor_pin) return;
  if (v > 0 && st.gunPress && !st.gunPress.fired) {
    st.gunPress.fired = true;
    st.gunReadyAt = t + (m.cool_ms ?? 5000);
    $('gun-state').textContent = 'gun motor running: waiting for the shot';
    $('gun-state').dataset.why = '';
  }
}

function renderGun() {
  const m = st.desc.mechanics?.shot_switch;
  if (!m) return;
  const cool = m.cool_ms ?? 5000;
  const left = st.gunReadyAt === undefined ? cool : Math.max(0, st.gunReadyAt - serverNow());
  const fill = $('gun-fill');
  fill.style.width = ((cool - left) / cool) * 100 + '%';
  $('gun-bar').classList.toggle('ready', left === 0 && st.gunReadyAt !== undefined);
  $('gun-ready').textContent = st.gunReadyAt === undefined ? 'not started: the first press starts the gun (ready 5 s later)'
    : left > 0 ? `cooling down: ready in ${(left / 1000).toFixed(1)} s` : 'ready';
}

function markRecoil(t) {
  st.recoilT = t;
  const el = $('recoil');
  el.classList.add('on');
  el.dataset.at = Math.round(t);
  $('gun-state').textContent = `${Math.round(t - st.shotT)} ms after the shot` + (st.heldTurn
    ? ` (backing off combined with the turn the agent still holds: ${st.heldTurn.side} ${st.heldTurn.val}, from the stick's last use)` : '');
}

async function main() {
  const info = await (await fetch('/api/info')).json();
  st.clockBase = info.now; st.clockAt = performance.now();
  st.desc = info.desc; st.device = info.device; st.model = info.model;
  // A model with tags is a positioning module: a map, no drive, no program.
  const name = st.desc.tags ? st.desc.name.replace(/^pan-tilt head/, 'positioning module') : st.desc.name;
  document.title = `${name} - rcagent simulator`;
  $('title').textContent = name;
  $('device').textContent = info.device;
  document.body.dataset.family = st.desc.tags ? 'positioning' : st.desc.family;
  if (st.desc.tags || st.desc.drive?.none) $('messages-panel').hidden = true;
  if (st.desc.drive?.none) for (const id of ['failsafe-bar', 'failsafe-text', 'stop-text']) $(id).hidden = true;
  if (st.desc.tags) $('control-panel').querySelector('h2').textContent = 'Switches (plays the app)';
  // Only the faults this model and this run have.
  for (const f of ['freeze', 'cut', 'silence', 'kill'])
    document.querySelector(`#faults [data-fault="${f}"]`).hidden = !info[f];
  st.canRestart = !!info.restart;
  setupBattery(info);
  drawBatteryLimits();
  $('failsafe-label').textContent = `stop at ${st.desc.failsafe_ms || 500} ms`;
  if (st.desc.recoil) {
    $('buttons').insertAdjacentHTML('afterend',
      '<div id="gun-box">' + (st.desc.mechanics?.shot_switch ? '<div>gun: <span class="bar-outer" id="gun-bar"><span class="bar-inner" id="gun-fill"></span></span> <span id="gun-ready">-</span></div>' : '') +
      '<div><span class="lamp" id="recoil"></span> recoil <span id="gun-state">-</span></div>' +
      '<div>shot switch: <span id="shot-switch">open</span></div></div>');
  }
  setupOutputs();
  setupView();
  setupDrive();
  setupButtons();
  setupForms();
  setupKeys();
  setupReplay();
  renderArm();
  const es = new EventSource('/events');
  es.onopen = () => { $('stream-state').textContent = 'live'; $('stream-state').classList.remove('bad'); };
  es.onerror = () => { $('stream-state').textContent = 'stream lost, retrying'; $('stream-state').classList.add('bad'); };
  es.onmessage = (m) => onEvent(JSON.parse(m.data));
  setInterval(physics, 50);
}

main();
