// The dashboard in a real browser against the real simulator (MODEL=0101, 0105, 0204,
// 0301, 0401, 0403 or 0502). The page's joystick and buttons go through the broker to the
// agent; the pin trace (or the serial peer's output) shows what the agent did, and the
// page must show the same.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { holdStick, launchBrowser, readTrace, shotsDir, startSim, waitFor } from './sim.mjs';

const model = process.env.MODEL || '0101';
const FAILSAFE_MS = 500;
// The stop comes on the watchdog's fifth 100 ms tick (0105: after 51 polls of 10 ms
// without an answer); allow a loaded machine's lateness.
const STOP_LATEST_MS = FAILSAFE_MS + 300;

// How forward shows per model: a pin write in the trace, or a serial frame.
const DRIVE = {
  '0101': { pin: 21, forward: (v) => v < 75 },
  '0204': { pin: 2, forward: (v) => v > 75 },
  '0301': { pin: 21, forward: (v) => v > 75 },
  '0105': { serialOn: '(forward on)', serialOff: '(forward off)', pageOn: '#serial-decoded .chip.on[data-k="fwd"]' },
  '0502': { serialOn: 'agent: $QJ!', serialOff: 'agent: $TZ!', pageOn: '#chassis:text("QJ")' },
};
const drive = DRIVE[model];

let sim, browser, page;
const errors = [];
const sent = []; // what the page posted to /api/publish: {t, body}

before(async () => {
  sim = await startSim(model);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => { if (r.url().endsWith('/api/publish')) sent.push({ t: Date.now(), body: r.postData() }); });
  await page.goto(sim.url);
  await armWhenRunning();
});

// The banner says when the agent can drive; the controls send nothing until armed.
async function armWhenRunning() {
  await waitFor('the banner to say the agent runs', async () =>
    (await page.locator('#banner').getAttribute('data-state')) === 'running', 60000);
  // The agent is up and subscribed once its first heartbeat reaches the page.
  await waitFor('the first heartbeat on the page', async () =>
    (await page.locator('#hb-v').textContent()) !== '-', 60000);
  await page.locator('#arm').click();
  assert.equal(await page.locator('#arm').getAttribute('aria-pressed'), 'true');
}

after(async () => {
  if (browser) await browser.close();
  if (sim) await sim.stop();
});

// From the top: the banner bar sticks to the top of the window.
const shot = async (name) => {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shotsDir(), `${model}-${name}.png`), fullPage: true });
};
const rowValue = async (id) => Number(await page.locator(id).getAttribute('data-value'));
const stopAt = () => page.locator('#stop-text').getAttribute('data-at');
const serialLines = () => sim.serial().split('\n');

// First trace entry at or after `from` (ms since the agent started) that satisfies `pred`.
const traceFind = (from, pred) => readTrace(sim.trace).find((e) => e.t >= from && pred(e));
const traceEnd = () => { const t = readTrace(sim.trace); return t.length ? t[t.length - 1].t : 0; };

// Holds forward until the agent drove and the page shows it; returns where it started
// (trace ms or serial line index).
async function driveForward(hold) {
  if (drive.serialOn) {
    const from = serialLines().length;
    await hold();
    await waitFor(`"${drive.serialOn}" on the serial line`, () =>
      serialLines().slice(from).some((l) => l.includes(drive.serialOn)), 10000);
    await waitFor('the page to show the serial drive', async () => (await page.locator(drive.pageOn).count()) === 1, 5000);
    return from;
  }
  const from = traceEnd();
  await hold();
  const write = await waitFor('the forward write in the pin trace', () =>
    traceFind(from, (e) => e.op === 'pwmWrite' && e.args[0] === drive.pin && drive.forward(e.args[1])), 10000);
  await waitFor('the page to show the forward duty', async () => drive.forward(await rowValue(`#out-pwm-${drive.pin}`)), 5000);
  return write.t;
}

// The page shows the stop; the trace (or the serial line) shows that it came within the
// failsafe window. `fromCommand`: the page's time since the last command the broker
// passed on is the stop time (not so when the agent's link is cut: the broker still
// gets the commands). `standing`: nothing drives it again right after (not so when the
// commands still reach the agent, as with a silent 0105 controller).
async function expectStop(previousStopAt, since, fromCommand = true, standing = true) {
  await waitFor('the page to show the stop', async () => {
    const at = await stopAt();
    return at !== null && at !== previousStopAt;
  }, 5000);
  // The stop's time and the outputs reach the page by separate streams (the agent's
  // events, the pin trace), and the view is drawn on its next frame: wait for it.
  if (standing)
    await waitFor('the top view to show the vehicle standing', async () =>
      (await page.locator('#view-panel.moving').count()) === 0, 2000);
  const ms = Number(await page.locator('#stop-text').getAttribute('data-ms'));
  if (fromCommand)
    assert.ok(ms >= 250 && ms <= STOP_LATEST_MS, `the page's stop time ${ms} ms is outside 250..${STOP_LATEST_MS} ms`);
  if (drive.serialOn) {
    const lines = serialLines().slice(since);
    // Standing: the stop frame comes after the last drive frame; else after the first.
    const on = standing ? lines.findLastIndex((l) => l.includes(drive.serialOn))
                        : lines.findIndex((l) => l.includes(drive.serialOn));
    assert.ok(on >= 0 && lines.slice(on).some((l) => l.includes(drive.serialOff)), 'the stop frame follows the drive frames');
    return;
  }
  assert.equal(await rowValue(`#out-pwm-${drive.pin}`), 75, 'the page shows the output back at neutral');
  const trace = readTrace(sim.trace).filter((e) => e.t >= since && e.op === 'pwmWrite' && e.args[0] === drive.pin);
  const stopIdx = trace.findIndex((e) => e.args[1] === 75);
  assert.ok(stopIdx > 0, 'the trace shows forward writes and then the neutral write');
  const gap = trace[stopIdx].t - trace[stopIdx - 1].t;
  assert.ok(gap >= 300 && gap <= STOP_LATEST_MS, `trace: the stop came ${gap.toFixed(0)} ms after the last drive write`);
  // The page's figure and the trace's own agree (the server maps trace times onto its clock).
  if (fromCommand) assert.ok(Math.abs(gap - ms) < 150, `page ${ms} ms vs trace ${gap.toFixed(0)} ms`);
}

// Presses a fault button while the joystick is held forward (arrow key); the vehicle
// must stop by itself and the page must say how long after the button.
async function faultStops(name, fromCommand, latest = STOP_LATEST_MS, standing = true, held = async () => {}) {
  const before = await stopAt();
  const since = await driveForward(() => page.keyboard.down('ArrowUp'));
  await page.waitForTimeout(200);
  await page.locator(`#faults [data-fault="${name}"]`).click();
  await expectStop(before, since, fromCommand, standing);
  await waitFor('the fault report', async () => (await page.locator('#fault-text').getAttribute('data-ms')) !== null, 3000);
  const afterButton = Number(await page.locator('#fault-text').getAttribute('data-ms'));
  assert.ok(afterButton <= latest, `stop ${afterButton} ms after the ${name} button`);
  await shot(name);
  await held();
  await page.keyboard.up('ArrowUp');
}

// Waits for a timed fault to end and for the vehicle to settle (a frozen broker passes
// on the commands it held when it runs again).
async function faultEnds(name) {
  await waitFor(`${name} to end`, async () => (await page.locator('#fault-text').textContent()).includes(`${name} off`), 10000);
  await page.waitForTimeout(1500);
  await waitFor('the vehicle to stand', async () => (await page.locator('#view-panel.moving').count()) === 0, 5000);
}

if (drive) {
  if (model === '0204') {
    test('a first fire command starts the gun task (the gun is ready once it has cooled)', async () => {
      await page.locator('button.pin-button', { hasText: /^fire$/ }).click();
      await waitFor('the fire command on the broker', async () =>
        (await page.locator('#mqtt').textContent()).includes('"pin":27'), 5000);
    });

    test('fire during the cool-down: nothing fires and the page says why, with the time to ready', async () => {
      const from = traceEnd();
      await page.locator('button.pin-button', { hasText: /^fire$/ }).click();
      await waitFor('the reason on the page', async () =>
        (await page.locator('#gun-state').getAttribute('data-why')) === 'cooling', 3000);
      assert.match(await page.locator('#gun-state').textContent(), /did nothing: the gun is cooling down \(ready in \d/);
      assert.match(await page.locator('#gun-ready').textContent(), /cooling down: ready in/);
      assert.equal(traceFind(from, (e) => e.op === 'softPwmWrite' && e.args[0] === 27 && e.args[1] === 100), undefined,
        'the gun motor did not run');
    });
  }

  test('holding the joystick forward drives and the page shows it moving; letting go stops within the failsafe window', async () => {
    const before = await stopAt();
    const since = await driveForward(() => holdStick(page, '#joystick', 0, 1));
    await waitFor('the vehicle to move on the top view', async () =>
      Number(await page.locator('#pose').getAttribute('data-dist')) > 0.2, 5000);
    await page.waitForTimeout(300);
    await shot('driving');
    await page.mouse.up();
    await expectStop(before, since);
    const dist = Number(await page.locator('#pose').getAttribute('data-dist'));
    await page.waitForTimeout(300);
    assert.equal(Number(await page.locator('#pose').getAttribute('data-dist')), dist, 'no motion after the stop');
    if (drive.pin) {
      // The agent said why, in its events.
      // (a stall stop when the loaded machine held the watchdog's tick back)
      await waitFor('the agent\'s stop on the page', async () =>
        ['silence', 'stall'].includes(await page.locator('#agent-stop').getAttribute('data-cause')), 3000);
      assert.match(await page.locator('#agent-stop').textContent(), /(silence|stall) stop .*, \d+ ms after the last command/);
    }
  });
}

if (model === '0101' || model === '0105') {
  test('replay: the silence stop\'s flight record opens, its stop marked at its time, the car drawn as it drove', async () => {
    // Written by the agent a moment after the stop of the case before.
    let name;
    await waitFor('the silence stop\'s record in the list', async () => {
      await page.locator('#rec-refresh').click();
      await page.waitForTimeout(200);
      name = await page.locator('#rec-list option').evaluateAll((o) => o.map((x) => x.value).find((v) => v.endsWith('_silence_stop.rcfr')));
      return name;
    }, 10000, 300);
    await page.locator('#rec-list').selectOption(name);
    await page.locator('#rec-open').click();
    try {
      await checkReplay(name);
    } finally {
      await page.locator('#rec-live').click(); // the live outputs again for the cases after
    }
  });

  async function checkReplay(name) {
    await waitFor('the time line', async () => (await page.locator('#rec-timeline .stop').count()) > 0, 10000);
    assert.ok(await page.locator('#rec-timeline').isVisible(), 'the time line is shown');
    // What the agent's own reader says about the record, against the page's marks.
    const file = path.join(path.dirname(sim.log()), 'flight', name);
    const doc = JSON.parse(execFileSync(path.join(process.env.RCAGENT_RUN_BUILD_DIR, 'rcagent'), ['--events', file, '--json'], { encoding: 'utf8' }));
    const stops = doc.events.filter((e) => e.type === 'stop');
    assert.ok(stops.length >= 1 && stops.some((e) => e.cause === 'silence'), 'the record holds the silence stop');
    const marks = await page.locator('#rec-timeline .stop').evaluateAll((g) => g.map((x) => ({ t: Number(x.dataset.t), cause: x.dataset.cause, x: Number(x.dataset.x) })));
    assert.deepEqual(marks.map((m) => [m.t, m.cause]), stops.map((e) => [e.t_ms, e.cause]), 'each stop marked at its time');
    // The mark sits where its time is on the time line's scale.
    const svg = page.locator('#rec-timeline');
    const t0 = Number(await svg.getAttribute('data-t0')), t1 = Number(await svg.getAttribute('data-t1'));
    for (const m of marks) assert.ok(Math.abs(m.x - (70 + ((m.t - t0) / (t1 - t0)) * 520)) < 0.5, `mark of ${m.t} ms at x ${m.x}`);
    assert.ok((await page.locator('#rec-timeline .cmd').count()) > 0, 'the commands on the time line');
    assert.ok((await page.locator('#rec-timeline .out').count()) > 0, 'the outputs on the time line');
    if (model === '0105') {
      await checkSerialReplay(doc, stops, t0, t1);
      return;
    }
    // Played to its end: the drawn outputs are the record's last ones, and the car drove
    // when the record has it driving (the throttle away from neutral).
    await page.locator('#rec-pos').fill('1000');
    await page.locator('#rec-play').focus(); // the arrow keys drive again, not the slider
    const throttle = doc.events.filter((e) => e.type === 'output' && e.kind === 'pwm' && e.pin === 21);
    assert.ok(throttle.length > 0, 'the record holds the throttle writes');
    const last = throttle[throttle.length - 1].value;
    assert.equal(await rowValue('#out-pwm-21'), last, 'the throttle as the record last wrote it');
    if (throttle.some((e) => e.value !== 75))
      assert.ok(Number(await page.locator('#pose').getAttribute('data-dist')) > 0.1, 'the replayed car moved');
    assert.equal(await page.locator('#view-panel.moving').count(), last === 75 ? 0 : 1, 'standing at the end as the record has it');
    await shot('replay');
  }

  // 0105 drives through its controller: the frames the record holds are drawn as the
  // live ones, forward on between the last forward frame and the stop, all off at the end.
  async function checkSerialReplay(doc, stops, t0, t1) {
    const stop = stops.find((e) => e.cause === 'silence');
    const frames = doc.events.filter((e) => e.type === 'serial_frame');
    const lastOn = frames.filter((e) => e.bytes === '00f1ff' && e.t_ms < stop.t_ms).pop();
    assert.ok(lastOn, 'the record holds the forward frames before the stop');
    assert.ok(frames.some((e) => e.bytes === '0001ff' && e.t_ms >= stop.t_ms), 'and the stop\'s forward-off frame');
    assert.ok((await page.locator('#rec-timeline .out.frame').count()) > 0, 'the frames on the time line');
    const at = async (t) => {
      await page.locator('#rec-pos').fill(String(Math.round(((t - t0) / (t1 - t0)) * 1000)));
      return page.locator('#serial-decoded .chip.on').evaluateAll((c) => c.map((x) => x.dataset.k));
    };
    const drove = await at((lastOn.t_ms + stop.t_ms) / 2);
    assert.deepEqual(drove, ['fwd'], 'forward on before the stop');
    assert.equal(await page.locator('#view-panel.moving').count(), 1, 'moving before the stop');
    assert.deepEqual(await at(t1), [], 'all off at the end');
    assert.equal(await page.locator('#view-panel.moving').count(), 0, 'standing at the end');
    await page.locator('#rec-play').focus();
    await shot('replay');
  }
}

if (model === '0101' || model === '0105') {
  test('the stick shows the model\'s turn threshold: a push below it says why it does nothing, one above steers', async () => {
    const { desc } = await page.evaluate(async () => (await fetch('/api/info')).json());
    const min = desc.drive.turn_min, max = desc.drive.turn_max;
    assert.ok(min > 0, 'the model has a turn threshold');
    const band = Number(await page.locator('#joystick .zones rect.dead').nth(1).getAttribute('width'));
    assert.ok(Math.abs(band - (2 * min) / max) < 1e-9, `the band ${band} spans the threshold ${min} of ${max} each way`);
    assert.ok((await page.locator('#stick-hint').textContent()).includes(`turn below ${min} of ${max} does nothing`));
    const steered = (from) => drive.pin
      ? traceFind(from, (e) => e.op === 'pwmWrite' && e.args[0] === 2 && e.args[1] !== 75)
      : serialLines().slice(from).some((l) => l.includes('(right on)'));
    await page.locator('#joystick').scrollIntoViewIfNeeded(); // the mouse reaches it
    for (const [x, acts] of [[0.3, false], [0.8, true]]) {
      const from = drive.pin ? traceEnd() : serialLines().length;
      await holdStick(page, '#joystick', x, 0);
      // The readout follows the pointer's steps: wait for the side of the threshold this
      // push ends on (a push below never reaches it).
      const read = await waitFor('the stick\'s readout', async () => {
        const t = await page.locator('#stick-read').textContent(), m = /turn right (\d+)/.exec(t);
        return m && (!acts || Number(m[1]) >= min) && t;
      }, 3000);
      const turn = Number(/turn right (\d+)/.exec(read)?.[1]);
      assert.equal(turn >= min, acts, `the push sends turn ${turn} (${read})`);
      assert.equal(read.includes('(below the threshold: no effect)'), !acts, read);
      if (acts) await waitFor('the agent steering', () => steered(from), 5000);
      else {
        await page.waitForTimeout(600);
        assert.ok(!steered(from), 'no steering below the threshold');
      }
      await page.mouse.up();
      await page.waitForTimeout(700); // the failsafe stop, so the next push starts afresh
    }
  });
}

if (model === '0101') {
  test('the emergency stop (space): the neutral command at once, then nothing sent or driven until re-armed', async () => {
    const since = await driveForward(() => page.keyboard.down('ArrowUp'));
    await page.waitForTimeout(200);
    const n0 = sent.length;
    await page.keyboard.press(' ');
    await waitFor('the neutral commands', () => sent.slice(n0).some((r) => /"mode":1,"val":0\b/.test(r.body)), 2000);
    const neutral = await waitFor('the neutral write in the trace', () =>
      traceFind(since, (e) => e.op === 'pwmWrite' && e.args[0] === 21 && e.args[1] === 75), 3000);
    assert.match(await page.locator('#arm-text').textContent(), /STOPPED/);
    // Latched: the held key, the stick and a light button send nothing now.
    await page.keyboard.up('ArrowUp');
    await page.keyboard.down('ArrowUp');
    await holdStick(page, '#joystick', 0, 1);
    await page.waitForTimeout(700);
    await page.mouse.up();
    await page.keyboard.up('ArrowUp');
    await page.locator('button.pin-button', { hasText: 'light 16' }).click();
    // Commands the page had sent before the stop may be reported after the key press; the
    // neutral ones follow them, and after those nothing but neutral.
    const afterKey = sent.slice(n0), first = afterKey.findIndex((r) => /"val":0\b/.test(r.body));
    const later = afterKey.slice(first).filter((r) => !/"val":0\b/.test(r.body));
    assert.deepEqual(later.map((r) => r.body), [], 'only neutral commands after the stop');
    assert.equal(traceFind(neutral.t + 0.001, (e) => e.op === 'pwmWrite' && e.args[0] === 21 && e.args[1] !== 75), undefined,
      'no drive write after the stop');
    // Re-armed, it drives again.
    await page.locator('#arm').click();
    await driveForward(() => page.keyboard.down('ArrowUp'));
    await page.keyboard.up('ArrowUp');
    await waitFor('the vehicle to stand', async () => (await page.locator('#view-panel.moving').count()) === 0, 5000);
  });
}

if (model === '0101' || model === '0204') {
  test('the freeze-the-broker button: the vehicle stops by itself and the page says how long it took', async () => {
    await faultStops('freeze', true);
    await faultEnds('freeze');
  });
}

if (model === '0101') {
  test('the cut-the-link button: the agent loses the broker, stops by itself, and comes back', async () => {
    await faultStops('cut', false);
    assert.match(await page.locator('#stop-text').textContent(), /still reach the broker.*link is cut/);
    // The agent's own events: its broker link is down during the cut, not "connected".
    await waitFor('the brokers row to show the link down', async () =>
      (await page.locator('#brokers').getAttribute('data-up')) === '0', 3000);
    assert.match(await page.locator('#brokers').textContent(), /^0\/1 connected; .* (lost|unreachable|refused)/);
    await faultEnds('cut');
    await waitFor('the brokers row to show the link up again', async () =>
      (await page.locator('#brokers').getAttribute('data-up')) === '1', 20000);
    // The agent reconnects on its own and drives again.
    await waitFor('the agent driving again after the cut', async () => {
      const from = traceEnd();
      await page.keyboard.down('ArrowUp');
      await page.waitForTimeout(300);
      await page.keyboard.up('ArrowUp');
      return traceFind(from, (e) => e.op === 'pwmWrite' && e.args[0] === 21 && e.args[1] < 75);
    }, 30000, 1000);
    await waitFor('the vehicle to stand', async () => (await page.locator('#view-panel.moving').count()) === 0, 5000);
    await page.waitForTimeout(1000);
  });

  test('the kill-the-agent button: SIGTERM, the outputs end neutral, the page shows the agent ended', async () => {
    const before = await stopAt();
    const since = await driveForward(() => page.keyboard.down('ArrowUp'));
    await page.waitForTimeout(200);
    await page.locator('#faults [data-fault="kill"]').click();
    await waitFor('the banner to show the agent stopped', async () =>
      (await page.locator('#banner').getAttribute('data-state')) === 'stopped', 10000);
    await waitFor('the page to show the stop', async () => (await stopAt()) !== before, 3000);
    const afterButton = Number(await page.locator('#fault-text').getAttribute('data-ms'));
    assert.ok(afterButton <= 2000, `stop ${afterButton} ms after the kill button`);
    await page.keyboard.up('ArrowUp');
    assert.match(await page.locator('#fault-text').textContent(), /kill: the vehicle stopped \d+ ms after the button/);
    // The orderly stop writes neutral last: no command after it drives again.
    const writes = readTrace(sim.trace).filter((e) => e.t >= since && e.op === 'pwmWrite');
    for (const p of [21, 2]) {
      const last = writes.filter((e) => e.args[0] === p).pop();
      assert.ok(last && last.args[1] === 75, `the last write of output ${p} is neutral (${last && last.args[1]})`);
    }
    assert.equal(await rowValue('#out-pwm-21'), 75, 'the page shows the throttle neutral');
    assert.equal(await page.locator('#view-panel.moving').count(), 0, 'the top view shows the car standing');
    await shot('kill');
    // While it cannot drive the controls are off: nothing is sent.
    assert.equal(await page.locator('#arm').getAttribute('aria-pressed'), 'false');
    assert.ok(await page.locator('#arm').isDisabled(), 'the arm button is off while the agent is stopped');
    const n0 = sent.length;
    await page.keyboard.down('ArrowUp');
    await page.waitForTimeout(300);
    await page.keyboard.up('ArrowUp');
    assert.equal(sent.length, n0, 'nothing sent while the agent is stopped');
    // The restart button: scripts/run starts it again, the banner follows it.
    await page.locator('#restart').click();
    await waitFor('the banner to show the agent starting', async () =>
      (await page.locator('#banner').getAttribute('data-state')) === 'starting', 10000);
    await armWhenRunning();
    await driveForward(() => page.keyboard.down('ArrowUp'));
    await page.keyboard.up('ArrowUp');
    await waitFor('the vehicle to stand', async () => (await page.locator('#view-panel.moving').count()) === 0, 5000);
  });
}

if (model === '0105') {
  test('the silence-the-controller button: the agent stops the car when its controller stops answering', async () => {
    // The commands still reach the agent: the stop comes from its controller supervision,
    // and the page says so once, with the agent's figure beside its own.
    await faultStops('silence', false, 1500, false, async () => {
      await waitFor('the agent\'s cause on the stop', async () =>
        (await page.locator('#stop-text').getAttribute('data-cause')) === 'serial_silence', 3000);
      // One stop: the row of the agent's last stop is this one, not an older one.
      assert.equal(await page.locator('#agent-stop').getAttribute('data-cause'), 'serial_silence');
      assert.match(await page.locator('#agent-stop').textContent(), /motor controller stopped answering\), \d+ ms after the last drive command/);
      assert.match(await page.locator('#stop-text').textContent(), /still reach the broker.*motor controller stopped answering/);
      // Held on: the agent sends forward again (the stop sequence goes out on four polls,
      // so it may stop and drive more than once) and the page says it is unconfirmed.
      await waitFor('driving again after the stop, drawn as unconfirmed', async () =>
        (await page.locator('#stop-text').getAttribute('data-again')) !== '' &&
        (await page.locator('#view-panel.moving.unconfirmed').count()) === 1 && (await page.locator('#view-note').isVisible()), 3000);
      assert.match(await page.locator('#stop-text').textContent(), /driving again \d+ ms later .*controller does not answer/);
    });
    assert.equal(await page.locator('#serial-decoded .chip.warn').count(), 1, 'the page shows the controller silent');
    // Let go: the watchdog's own stop, its cause on the page, no drive lit.
    // (a stall stop when the loaded machine held the watchdog's tick back)
    await waitFor('the watchdog\'s stop', async () =>
      ['silence', 'stall'].includes(await page.locator('#stop-text').getAttribute('data-cause')), 3000);
    assert.equal(await page.locator('#view-panel.moving').count(), 0, 'standing after the watchdog\'s stop');
    assert.equal(await page.locator('#serial-decoded .chip.on').count(), 0, 'no drive lit after the stop sequence');
    assert.ok(!(await page.locator('#view-note').isVisible()), 'no note while it stands');
    await waitFor('silence to end', async () => (await page.locator('#fault-text').textContent()).includes('silence off'), 10000);
    assert.equal(await page.locator('#serial-decoded .chip.warn').count(), 0, 'the page shows the controller answering');
    // The joystick was let go during the silence: the car must end stopped, not with the
    // last forward command latched in the controller.
    await waitFor('the car to stand after the silence', async () => (await page.locator('#view-panel.moving').count()) === 0, 5000);
    const lines = serialLines();
    const lastOn = lines.findLastIndex((l) => l.includes(drive.serialOn));
    assert.ok(lines.slice(lastOn).some((l) => l.includes(drive.serialOff)), 'a stop frame after the last forward frame');
  });
}

if (model === '0204') {
  test('fire: the gun runs (lamp on), the shot switch closes, then the recoil backs the tank off', async () => {
    // The gun is ready once its task has cooled it (10000 task loops since the first
    // fire command, 5 s or more); until then a fire command does nothing.
    const from = traceEnd();
    const fire = page.locator('button.pin-button', { hasText: /^fire$/ });
    const fired = () => traceFind(from, (e) => e.op === 'softPwmWrite' && e.args[0] === 27 && e.args[1] === 100);
    // Held, as the app holds it: the agent's silence stop also ends the gun motor.
    const b = await fire.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    const gun = await waitFor('the gun write in the trace', async () => {
      if (fired()) return fired();
      await page.mouse.down();
      await page.waitForTimeout(1000);
      if (!fired()) await page.mouse.up();
      return fired();
    }, 40000, 0);
    await waitFor('the gun lamp on the page', async () =>
      (await page.locator('#out-soft-27.active').count()) === 1 || (await page.locator('#recoil.on').count()) === 1, 3000);
    await waitFor('the recoil on the page', async () => (await page.locator('#recoil.on').count()) === 1, 5000);
    await page.mouse.up();
    const back = traceFind(gun.t, (e) => e.op === 'pwmWrite' && e.args[0] === 2 && e.args[1] < 75);
    assert.ok(back, 'the trace shows the tank backing off after the gun ran');
    const off = traceFind(gun.t, (e) => e.op === 'softPwmWrite' && e.args[0] === 27 && e.args[1] === 0);
    assert.ok(off && off.t <= back.t + 200, 'the gun motor stops with the shot');
    assert.match(await page.locator('#gun-state').textContent(), /^\d+ ms after the shot/);
    await waitFor('the shot switch released', async () => (await page.locator('#shot-switch').textContent()) === 'open', 3000);
    await shot('fire');
  });
}

if (model === '0204') {
  test('a turret button turns the turret: its potentiometer follows and the heartbeat angle on the page moves', async () => {
    const angle = async () => parseFloat(await page.locator('#turret').textContent());
    await waitFor('a turret angle report', async () => !Number.isNaN(await angle()), 10000);
    const start = await angle();
    const button = page.locator('button.pin-button', { hasText: 'turret left' });
    const b = await button.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await waitFor('the turret angle to change', async () => Math.abs((await angle()) - start) > 5, 10000);
    await page.mouse.up();
    assert.ok((await page.locator('#view .turret').getAttribute('transform')) !== null, 'the turret is drawn at its angle');
  });
}

if (model === '0502') {
  test('a joint button jogs the servo and the page shows the joint move', async () => {
    const joint = page.locator('#serial-decoded .joint[data-servo="0"]');
    await waitFor('the base joint at its start pulse', async () => (await joint.getAttribute('data-pulse')) === '1500', 10000);
    const button = page.locator('button.pin-button', { hasText: 'base +' });
    const b = await button.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await waitFor('the base joint to move', async () => Number(await joint.getAttribute('data-pulse')) >= 1620, 5000);
    await page.mouse.up();
    assert.ok(serialLines().some((l) => /agent: #000P1[6-9]\d\dT/.test(l)), 'the servo frame on the serial line');
    await shot('joint');
  });
}

if (model === '0401') {
  test('the pan-tilt joystick turns the pan servo and the page shows the aim', async () => {
    const from = traceEnd();
    const start = await rowValue('#out-pwm-2');
    // Written at start-up, before the page opened: the page has it from the snapshot.
    const startWrite = readTrace(sim.trace).filter((e) => e.op === 'pwmWrite' && e.args[0] === 2).pop();
    assert.equal(start, startWrite.args[1], 'the page shows the pan servo where the trace left it');
    await holdStick(page, '#ptz-stick', 1, 0);
    const moved = await waitFor('a pan write away from the start', () =>
      traceFind(from, (e) => e.op === 'pwmWrite' && e.args[0] === 2 && e.args[1] !== start), 10000);
    await waitFor('the page to show the pan servo turned', async () => (await rowValue('#out-pwm-2')) !== start, 5000);
    await page.waitForTimeout(500);
    await page.mouse.up();
    assert.notEqual(await page.locator('#view .aim').getAttribute('transform'), null, 'the aim is drawn');
    assert.ok(moved);
    await shot('pan');
  });
}

if (model === '0403') {
  test('the tags move on the map', async () => {
    const tag = page.locator('#view .tag[data-id="1"]');
    await waitFor('tag 1 on the map', async () => (await tag.count()) === 1, 60000);
    const first = [await tag.getAttribute('data-x'), await tag.getAttribute('data-y')];
    await waitFor('tag 1 to move', async () =>
      (await tag.getAttribute('data-x')) !== first[0] || (await tag.getAttribute('data-y')) !== first[1], 10000);
    assert.ok((await page.locator('#view .tag').count()) >= 3, 'all three tags are on the map');
    await page.waitForTimeout(1500);
    await shot('tags');
  });
}

if (model === '0301') {
  test('the program row follows the agent: on with its step, off right after "stop the program"', async () => {
    await page.locator('#auto-form button[type="submit"]').click();
    await waitFor('the program on', async () => (await page.locator('#auto').getAttribute('data-on')) === '1', 5000);
    await waitFor('a step of the program', async () => /step \d/.test(await page.locator('#auto').textContent()), 5000);
    await page.locator('#auto-stop').click();
    await waitFor('the program off', async () => (await page.locator('#auto').getAttribute('data-on')) === '0', 3000);
    assert.match(await page.locator('#auto').textContent(), /^off, since/);
    await waitFor('the vehicle to stand', async () => (await page.locator('#view-panel.moving').count()) === 0, 5000);
  });

  test('a page opened late takes the agent\'s state from the snapshot in the order the agent said it', async () => {
    // The server keeps the last event of each kind, keyed by kind: the agent's start sorts
    // after its program there, but came first.
    const wall = Date.now() * 1000;
    const snapshot = { k: 'snapshot', t: 5000, agent: { k: 'agent', t: 5000, state: 'running', since: 100 }, outputs: [],
      agent_events: [
        { k: 'agent_event', t: 3000, e: { type: 'program', on: false, wall_us: wall - 2e6 } },
        { k: 'agent_event', t: 200, e: { type: 'agent_start', pid: 1, version: 'x', wall_us: wall - 4.8e6 } },
        { k: 'agent_event', t: 400, e: { type: 'broker_connected', slot: 0, host: '127.0.0.1', port: 1883, wall_us: wall - 4.6e6 } },
      ] };
    const other = await browser.newPage();
    await other.route('**/events', (route) => route.fulfill({ contentType: 'text/event-stream', body: `data: ${JSON.stringify(snapshot)}\n\n` }));
    await other.goto(sim.url);
    await waitFor('the snapshot on the page', async () => (await other.locator('#brokers').getAttribute('data-up')) !== null, 5000);
    assert.match(await other.locator('#auto').textContent(), /^off, since /);
    assert.match(await other.locator('#brokers').textContent(), /^1\/1 connected; 127\.0\.0\.1:1883 connected/);
    await other.close();
  });

  test('link quality by the title; the battery slider reaches the heartbeat, gauge and history', async () => {
    // The driving case before measured the command -> output latency.
    await waitFor('a latency figure', async () => (await page.locator('#linkq').getAttribute('data-p50')) !== '', 5000);
    const p50 = Number(await page.locator('#linkq').getAttribute('data-p50'));
    const p99 = Number(await page.locator('#linkq').getAttribute('data-p99'));
    assert.ok(p50 > 0 && p50 <= p99 && p99 < 1000, `latency p50 ${p50} ms, p99 ${p99} ms`);
    assert.match(await page.locator('#linkq').textContent(), /msg\/s · heartbeat \d+\.\d s ago/);
    // The chip and the state table give the same heartbeat age (read in one go).
    const [chip, row] = await page.evaluate(() => [/heartbeat (\d+\.\d) s ago/.exec(document.querySelector('#linkq').textContent)?.[1],
      document.querySelector('#hb-age').textContent]);
    assert.equal(`${chip} s ago`, row, 'the heartbeat age by the title and in the table');
    await page.locator('#batt-v').fill('9.5');
    await page.locator('#batt-a').fill('4');
    await waitFor('the heartbeat with the new battery', async () => (await page.locator('#hb-v').textContent()) === '9.50 V', 10000);
    assert.equal(await page.locator('#hb-i').textContent(), '4.00 A');
    assert.match(await page.locator('#hb-t').textContent(), /^\d+\.\d °C$/, 'one unit, readable');
    const fill = await page.locator('#batt-fill').evaluate((e) => e.style.width);
    assert.equal(Math.round(parseFloat(fill)), 76, 'the gauge at 9.5 of 12.5 V');
    // Thresholds only where the model's data has them; none invented.
    const { desc } = await page.evaluate(async () => (await fetch('/api/info')).json());
    const want = [['low', desc.battery?.low_v], ['critical', desc.battery?.critical_v]].filter(([, v]) => Number.isFinite(v));
    assert.deepEqual(await page.locator('#batt-gauge .mark').evaluateAll((m) => m.map((x) => [x.classList[1], Number(x.dataset.v)])), want);
    if (!want.length) assert.match(await page.locator('#batt-limits').textContent(), /no thresholds/);
    // Model data that carries thresholds gets them drawn, and 9.5 V reads as critical.
    const other = await browser.newPage();
    await other.route('**/api/info', async (route) => {
      const r = await route.fetch(), info = await r.json();
      info.desc.battery = { low_v: 10.5, critical_v: 9.8 };
      await route.fulfill({ response: r, json: info });
    });
    await other.goto(sim.url);
    await waitFor('a heartbeat on the second page', async () => (await other.locator('#hb-v').textContent()) === '9.50 V', 10000);
    // Opened late, it has the agent's state from the snapshot, not only from later events.
    assert.match(await other.locator('#brokers').textContent(), /^1\/1 connected/);
    assert.match(await other.locator('#auto').textContent(), /^off, since/, 'the program row from the case before');
    assert.deepEqual(await other.locator('#batt-gauge .mark').evaluateAll((m) => m.map((x) => [x.classList[1], x.style.left])),
      [['low', '84%'], ['critical', '78.4%']]);
    assert.equal(await other.locator('#batt-gauge').getAttribute('data-level'), 'critical');
    assert.equal(await other.locator('#batt-limits').textContent(), 'low at 10.5 V, critical at 9.8 V');
    await other.close();
    assert.ok((await page.locator('#hb-chart polyline.v').getAttribute('points')).split(' ').length >= 2, 'the history has the heartbeats');
    await shot('battery');
  });
}

if (model === '0204') {
  test('the "?" overlay lists the keys of this model', async () => {
    await page.keyboard.press('?');
    assert.ok(await page.locator('#help').evaluate((d) => d.open), 'the overlay is open');
    const keys = await page.locator('#help-keys').textContent();
    for (const k of ['space', 'fire', 'turret left', 'light 16']) assert.ok(keys.includes(k), `the overlay names ${k}`);
    await page.keyboard.press('Escape');
  });

  test('on a phone: no sideways overflow, touch-sized targets, the stick and the vehicle on one screen, dark mode', async () => {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    const phone = await ctx.newPage();
    phone.on('pageerror', (e) => errors.push(e.message));
    await phone.goto(sim.url);
    await waitFor('the banner on the phone', async () =>
      (await phone.locator('#banner').getAttribute('data-state')) === 'running', 20000);
    await phone.waitForTimeout(500);
    const wide = await phone.evaluate(() => {
      const w = document.documentElement.clientWidth, out = [];
      for (const el of document.querySelectorAll('body *')) {
        const r = el.getBoundingClientRect();
        // An SVG's drawing is clipped to the SVG itself.
        if (r.width === 0 || r.height === 0 || el.closest('[hidden]') || (el.closest('svg') && el.tagName !== 'svg')) continue;
        if (r.left < -0.5 || r.right > w + 0.5) out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} ${r.left.toFixed(0)}..${r.right.toFixed(0)}`);
      }
      return { w, scroll: document.documentElement.scrollWidth, out };
    });
    assert.equal(wide.scroll, wide.w, 'the page is no wider than the screen');
    assert.deepEqual(wide.out, [], 'no element sticks out sideways');
    const small = await phone.evaluate(() => [...document.querySelectorAll('button, input[type="range"], input[type="search"], #log-filter label, .pane-tools label')]
      .filter((el) => el.getBoundingClientRect().width > 0 && !el.closest('[hidden], dialog'))
      .map((el) => ({ what: el.textContent.trim() || el.id, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.height < 44 || r.width < 44).map(({ what, r }) => `${what} ${r.width.toFixed(0)}x${r.height.toFixed(0)}`));
    assert.deepEqual(small, [], 'every target is at least 44 px');
    const inView = async (sel) => {
      const b = await phone.locator(sel).boundingBox();
      return b && b.y >= 0 && b.y + b.height <= 844;
    };
    assert.ok(await inView('#joystick'), 'the stick is on the first screen');
    assert.ok(await inView('#view'), 'the drawn vehicle is on the first screen');
    assert.ok(await inView('#estop'), 'the stop button is on the first screen');
    await phone.screenshot({ path: path.join(shotsDir(), `${model}-phone.png`) });
    await phone.emulateMedia({ colorScheme: 'dark' });
    const bg = await phone.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 150, `dark background in dark mode (${bg})`);
    await phone.screenshot({ path: path.join(shotsDir(), `${model}-phone-dark.png`) });
    await ctx.close();
  });
}

test('the page rejects what is not an app envelope and raised no script error', async () => {
  const r = await page.evaluate(async () => (await fetch('/api/publish', { method: 'POST', body: '{"x":1}' })).status);
  assert.equal(r, 400);
  assert.deepEqual(errors, []);
});
