// Starts the simulator (scripts/run MODEL, with its dashboard) and Debian's chromium
// for the browser tests; reads the pin trace the simulated board writes.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run scripts/setup (npm ci in tests/browser)');
}

export function browserPath() {
  for (const p of [process.env.CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium'])
    if (p && existsSync(p)) return p;
  throw new Error('no chromium found (scripts/setup installs Debian\'s)');
}

export async function launchBrowser() {
  // Root in CI: chromium's sandbox needs user namespaces that a container may not give.
  return chromium.launch({ executablePath: browserPath(), args: ['--no-sandbox'] });
}

export async function waitFor(what, fn, timeoutMs, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// scripts/run MODEL in its own process group, on the build given by RCAGENT_RUN_BUILD_DIR.
export async function startSim(model) {
  const build = process.env.RCAGENT_RUN_BUILD_DIR;
  if (!build) throw new Error('RCAGENT_RUN_BUILD_DIR must name the build directory');
  const tmp = mkdtempSync(path.join(tmpdir(), `rcagent-browser-${model}-`));
  let out = '';
  const child = spawn(path.join(sourceDir, 'scripts/run'), [model], {
    env: { ...process.env, TMPDIR: tmp }, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const field = (label) => {
    const m = new RegExp(`^  ${label} +(.*)$`, 'm').exec(out);
    return m ? m[1].trim() : null;
  };
  await waitFor('the dashboard address', () => field('dashboard') || child.exitCode !== null, 90000);
  if (!field('dashboard')) throw new Error('scripts/run ended early:\n' + out);
  return {
    url: field('dashboard'),
    trace: field('pin trace'),
    log: () => field('log'),
    // What the serial peer printed (the frames the agent wrote), for the serial models.
    serial: () => {
      const f = field('serial peer');
      return f && existsSync(f.split(' ')[0]) ? readFileSync(f.split(' ')[0], 'utf8') : '';
    },
    output: () => out,
    async stop() {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone already */ }
      await waitFor('scripts/run to end', () => child.exitCode !== null || child.signalCode !== null, 20000)
        .catch(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } });
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// The trace as [{t (ms since the agent started), op, args}].
export function readTrace(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => {
    const [t, op, ...args] = l.split(' ');
    return { t: Number(t) / 1000, op, args: args.map(Number) };
  });
}

export function shotsDir() {
  const d = process.env.BROWSER_SHOTS || path.join(tmpdir(), 'rcagent-browser-shots');
  mkdirSync(d, { recursive: true });
  return d;
}

// Holds the drive joystick at (x, y) in -1..1 (up is forward) with the mouse.
export async function holdStick(page, sel, x, y) {
  const b = await page.locator(sel).boundingBox();
  const cx = b.x + b.width / 2, cy = b.y + b.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + (x * b.width) / 2.2, cy - (y * b.height) / 2.2, { steps: 4 });
}
