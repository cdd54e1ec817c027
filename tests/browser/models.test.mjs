// The dashboard's model views (the agent's description of its records with the hints
// over it, as the server hands them to the page) against what each driver writes: the
// outputs of a forward command must move the vehicle forward on the page, those of a
// back command backward, and those of a turn-left command (mode 3) turn it left. Output
// values are the drivers' own for a command of about 100 (0207: 150, where its two
// curves meet).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { axisValue, decode0105, decode0502, decodeFrame, replayAdvance, servoAngle, stepPose } from '../../tools/dashboard/web/vehicle.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const hintsFile = path.join(here, '../../tools/dashboard/models.json');
const hints = JSON.parse(readFileSync(hintsFile, 'utf8')).models;

// The views as the dashboard server builds them from the agent's own description.
function views() {
  const bin = process.env.DASHBOARD_BIN, agent = process.env.RCAGENT_BIN;
  assert.ok(bin && existsSync(bin) && agent && existsSync(agent), 'DASHBOARD_BIN and RCAGENT_BIN name the built programs');
  const dir = mkdtempSync(path.join(tmpdir(), 'rcagent-views-'));
  try {
    const out = path.join(dir, 'views.json');
    execFileSync(bin, ['--print-models', out, '--agent-bin', agent, '--models', hintsFile]);
    return JSON.parse(readFileSync(out, 'utf8')).models;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const models = views();
const described = JSON.parse(execFileSync(process.env.RCAGENT_BIN, ['--describe-models'], { encoding: 'utf8' })).models;

// model -> outputs after forward, back, and turn-left commands ("pwm:21" hardware PWM,
// "soft:7" software PWM duty, "digital:26" level).
const CASES = {
  '0101': { fwd: { 'pwm:21': 66 }, back: { 'pwm:21': 82 }, left: { 'pwm:2': 100, 'pwm:21': 66 } },
  '0102': { fwd: { 'pwm:21': 300, 'digital:26': 1 }, back: { 'pwm:21': 300, 'digital:26': 0 }, left: { 'pwm:2': 100, 'pwm:21': 300, 'digital:26': 1 } },
  '0103': { fwd: { 'pwm:2': 84 }, back: { 'pwm:2': 66 }, left: { 'pwm:21': 66, 'pwm:2': 84 } },
  '0104': { fwd: { 'pwm:21': 59 }, back: { 'pwm:21': 91 }, left: { 'pwm:2': 60, 'pwm:21': 59 } },
  '0106': { fwd: { 'soft:7': 40 }, back: { 'soft:5': 40 }, left: { 'pwm:2': 88, 'soft:7': 40 } },
  '0107': { fwd: { 'pwm:21': 82 }, back: { 'pwm:21': 66 }, left: { 'pwm:2': 100, 'pwm:21': 82 } },
  '0202': { fwd: { 'pwm:2': 84, 'pwm:21': 75 }, back: { 'pwm:2': 66, 'pwm:21': 75 }, left: { 'pwm:21': 66, 'pwm:2': 75 } },
  '0203': { fwd: { 'pwm:21': 84, 'pwm:2': 66 }, back: { 'pwm:21': 66, 'pwm:2': 84 }, left: { 'pwm:21': 66, 'pwm:2': 66 } },
  '0204': { fwd: { 'pwm:2': 84, 'pwm:21': 75 }, back: { 'pwm:2': 66, 'pwm:21': 75 }, left: { 'pwm:21': 83, 'pwm:2': 75 } },
  '0206': { fwd: { 'pwm:21': 83, 'pwm:2': 83 }, back: { 'pwm:21': 68, 'pwm:2': 68 }, left: { 'pwm:21': 83, 'pwm:2': 68 } },
  '0207': { fwd: { 'pwm:21': 88, 'pwm:2': 88 }, back: { 'pwm:21': 63, 'pwm:2': 63 }, left: { 'pwm:21': 62, 'pwm:2': 89 } },
  '0301': { fwd: { 'pwm:21': 89, 'pwm:2': 67 }, back: { 'pwm:21': 67, 'pwm:2': 83 }, left: { 'pwm:21': 75, 'pwm:2': 67 } },
  '0302': { fwd: { 'soft:12': 29, 'soft:14': 1, 'soft:20': 29, 'soft:11': 1 },
            back: { 'soft:12': 0, 'soft:14': 20, 'soft:20': 0, 'soft:11': 20 },
            left: { 'soft:12': 0, 'soft:14': 0, 'soft:20': 29, 'soft:11': 1 } },
};

function motion(k, outputs) {
  if (k.kind === 'bicycle') return { kind: k.kind, speed: axisValue(k.speed, outputs), steer: axisValue(k.steer, outputs) };
  return { kind: k.kind, left: axisValue(k.left, outputs), right: axisValue(k.right, outputs) };
}

// Position and heading after one second of these outputs.
function after1s(k, outputs) {
  const pose = { x: 0, y: 0, h: 0, dist: 0 };
  for (let i = 0; i < 20; i++) stepPose(pose, motion(k, outputs), k, 0.05);
  return pose;
}

test('every pin-driven model moves forward, backward and turns left as its driver writes', () => {
  for (const [code, c] of Object.entries(CASES)) {
    const k = models[code].kinematics;
    assert.ok(k, `${code} has kinematics`);
    const f = after1s(k, c.fwd), b = after1s(k, c.back), l = after1s(k, c.left);
    // Mostly straight: a boat's two motors get unequal values for the same command
    // (their controllers' bands differ), and the page shows the drift that gives.
    assert.ok(f.x > 0.2 && Math.abs(f.y) < f.x / 2, `${code} forward: ${JSON.stringify(f)}`);
    assert.ok(b.x < -0.2 && Math.abs(b.y) < -b.x / 2, `${code} back: ${JSON.stringify(b)}`);
    assert.ok(l.h > 0.1, `${code} turn left turns counter-clockwise: ${JSON.stringify(l)}`);
  }
});

test('every model the agent describes has a view the page can draw', () => {
  assert.deepEqual(Object.keys(models).sort(), Object.keys(described).sort());
  for (const [code, d] of Object.entries(described)) {
    const m = models[code];
    assert.ok(m.name && Array.isArray(m.outputs) && m.drive, `${code} is complete`);
    // The outputs are the record's own, each once, each with a role and a widget.
    const keys = m.outputs.map((o) => `${o.out}:${o.pin}`);
    assert.deepEqual(keys, d.outputs.map((o) => `${o.out}:${o.pin}`), `${code} outputs`);
    assert.equal(new Set(keys).size, keys.length, `${code} lists each output once`);
    for (const o of m.outputs) assert.ok(o.role && o.show, `${code} ${o.out}:${o.pin} has a role and a widget`);
    // The drive stick's thresholds are the driver's.
    for (const k of ['throttle_min', 'turn_min']) assert.equal(m.drive[k], d.thresholds?.[k], `${code} ${k}`);
    // Every output the kinematics read is shown on the page.
    const k = m.kinematics || {};
    for (const t of [...(k.speed || []), ...(k.steer || []), ...(k.left || []), ...(k.right || [])])
      assert.ok(keys.includes(t.src), `${code}: ${t.src} of the kinematics is one of its outputs`);
  }
});

test('a model without hints is still shown, from its record alone', () => {
  const code = Object.keys(described).find((c) => hints[c]) ?? Object.keys(described)[0];
  const bare = JSON.parse(JSON.stringify(hints));
  delete bare[code];
  const dir = mkdtempSync(path.join(tmpdir(), 'rcagent-views-'));
  try {
    const file = path.join(dir, 'hints.json'), out = path.join(dir, 'views.json');
    writeFileSync(file, JSON.stringify({ models: bare }));
    execFileSync(process.env.DASHBOARD_BIN, ['--print-models', out, '--agent-bin', process.env.RCAGENT_BIN, '--models', file]);
    const m = JSON.parse(readFileSync(out, 'utf8')).models[code];
    assert.equal(m.name, described[code].name);
    assert.deepEqual(m.outputs.map((o) => `${o.out}:${o.pin}`), described[code].outputs.map((o) => `${o.out}:${o.pin}`));
    assert.ok(m.outputs.every((o) => o.role && o.show), 'plain roles and widgets');
    assert.equal(m.drive.none, described[code].drive ? undefined : true);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('servo angles from the PWM register', () => {
  for (const [value, range, deg, want] of [
    [75, 1000, 180, 90],   // 1.5 ms: centre of a 180° servo
    [25, 1000, 180, 0],
    [125, 1000, 180, 180],
    [76, 1024, 270, 135],  // the pan-tilt heads' start angle (76 = 135°, truncated)
    [0, 1000, 180, 0],     // below the range: clamped
  ]) {
    // One register step is 1.8° (range 1000, 180°) or 2.6° (range 1024, 270°).
    assert.ok(Math.abs(servoAngle(value, range, deg) - want) < 3, `${value}/${range} -> ${servoAngle(value, range, deg)}`);
  }
});

test('serial frames decoded: 0105 motor commands, 0502 joints and chassis', () => {
  const s = { fwd: 0, back: 0, left: 0, right: 0 };
  for (const [line, want] of [
    ['agent: 00 F1 FF (forward on)', { fwd: 1 }],
    ['agent: 00 F3 FF (left on)', { fwd: 1, left: 1 }],
    ['peer: silent', { fwd: 1, left: 1 }],
    ['agent: 00 01 FF (forward off)', { fwd: 0, left: 1 }],
    ['agent: stray byte 7E', { fwd: 0, left: 1 }],
  ]) {
    decode0105(line, s);
    assert.deepEqual({ fwd: s.fwd, left: s.left }, { fwd: 0, left: 0, ...want }, line);
  }
  const a = { joints: {}, chassis: 'stop' };
  decode0502('agent: {#001P1600T0500!#002P1400T0500!#003P1500T0500!}', a);
  decode0502('agent: #000P2500T0100!', a);
  decode0502('agent: $QJ!', a);
  assert.deepEqual(a.joints, { 0: 2500, 1: 1600, 2: 1400, 3: 1500 });
  assert.equal(a.chassis, 'QJ');
  decode0502('agent: $TZ!', a);
  assert.equal(a.chassis, 'stop');
  decode0502('peer: $QJ!', a);
  assert.equal(a.chassis, 'stop', 'only what the agent wrote counts');
});

test('the frames of a flight record decode as the peer\'s lines of the same bytes do', () => {
  const hex = (text) => [...text].map((c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join('');
  const s = { fwd: 0, back: 0, left: 0, right: 0 }, fromLines = { ...s };
  for (const [bytes, line] of [
    ['00f1ff', 'agent: 00 F1 FF (forward on)'],
    ['00f3ff', 'agent: 00 F3 FF (left on)'],
    ['00f4ff', 'agent: 00 F4 FF (right on)'],
    ['0001ff', 'agent: 00 01 FF (forward off)'],
    ['00f2ff', 'agent: 00 F2 FF (back on)'],
    ['0003ff', 'agent: 00 03 FF (left off)'],
    ['7e', 'agent: stray byte 7E'],
    ['00f1', 'agent: 00 F1 (a cut frame)'],
    ['01f1ff', 'agent: 01 F1 FF (not a motor command)'],
  ]) {
    decodeFrame('0105', bytes, s);
    decode0105(line, fromLines);
    assert.deepEqual(s, fromLines, bytes);
  }
  assert.deepEqual(s, { fwd: 0, back: 1, left: 0, right: 1 });
  const a = { joints: {}, chassis: 'stop' }, b = { joints: {}, chassis: 'stop' };
  for (const text of ['{#001P1600T0500!#002P1400T0500!}', '$QJ!', '#000P2500T0100!', '$TZ!', '$ZZ!']) {
    decodeFrame('0502', hex(text), a);
    decode0502('agent: ' + text, b);
    assert.deepEqual(a, b, text);
  }
  assert.deepEqual(a, { joints: { 0: 2500, 1: 1600, 2: 1400 }, chassis: 'ZZ' });
});

test('a replayed record ends as the record does: seeks and play reach its last writes', () => {
  // A silence stop as the agent records it: driving, the stop, its neutral write last.
  // Starts where the record's start plus its length falls short of its end by a
  // rounding step (as half of all records do).
  const record = (t0, t1) => ({
    t0, t1, t: t0, next: 0,
    events: [
      { t_ms: t0, type: 'output', pin: 21, value: 75 },
      { t_ms: t0 + 10, type: 'output', pin: 21, value: 67 },
      { t_ms: 0, type: 'stop' },
      { t_ms: t1, type: 'output', pin: 21, value: 75 },
    ],
  });
  const throttleAt = (r, moves) => {
    let value, passed = 0;
    for (const to of moves(r)) replayAdvance(r, to, (ms) => { passed += ms; }, (e) => { if (e.type === 'output') value = e.value; });
    return { value, passed };
  };
  for (const [t0, t1] of [[-2041.3, 0.051], [-10000.001, 0.007], [-1500.25, 12.5]]) {
    const cases = [
      ['seek to the end', (r) => [r.t1], 75],
      ['seek to just before the last write', (r) => [r.t1 - 0.001], 67],
      ['seek to the stop', () => [0], 67],
      ['played in 16 ms frames', (r) => Array.from({ length: Math.ceil((r.t1 - r.t0) / 16) + 1 }, (_, i) => r.t0 + (i + 1) * 16), 75],
      ['played on past the end', (r) => [r.t1 + 50, r.t1 + 100], 75],
    ];
    for (const [what, moves, want] of cases) {
      const r = record(t0, t1);
      const { value, passed } = throttleAt(r, moves);
      assert.equal(value, want, `${what} (record ${t0}..${t1})`);
      assert.ok(r.t <= r.t1 && Math.abs(passed - (r.t - r.t0)) < 1e-6, `${what}: the time passed is the time moved`);
    }
  }
});
