// The dashboard's HTTP server alone (no browser, no agent): it answers only to pages of
// its own 127.0.0.1 address and refuses an oversized body before reading it.
// DASHBOARD_BIN names the built tools/dashboard.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

async function waitFor(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let dash, dir, port;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'rcagent-dash-http-'));
  const bin = process.env.DASHBOARD_BIN;
  assert.ok(bin && existsSync(bin), 'DASHBOARD_BIN must name the built dashboard');
  // No broker listens on port 1: the server runs without one.
  dash = spawn(bin, ['--model', '0101', '--device', 'RC010100000001', '--web', path.join(sourceDir, 'tools/dashboard/web'),
    '--models', path.join(sourceDir, 'tools/dashboard/models.json'), '--agent-bin', process.env.RCAGENT_BIN,
    '--broker-port', '1', '--broker-user', 'u',
    '--broker-password-file', '/dev/null', '--port-file', path.join(dir, 'port')], { stdio: 'ignore' });
  port = await waitFor('the dashboard port file', () =>
    existsSync(path.join(dir, 'port')) && Number(readFileSync(path.join(dir, 'port'), 'utf8')), 10000);
});

after(() => {
  dash?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

// One raw HTTP/1.1 exchange: the status line's code, or null when the server answered
// nothing within `ms` (it is still reading what we announced).
function exchange(head, body = '', ms = 3000) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { s.destroy(); resolve(null); }, ms);
    s.on('data', (d) => {
      got += d;
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (m) { clearTimeout(timer); s.destroy(); resolve(Number(m[1])); }
    });
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
    s.write(head.join('\r\n') + '\r\n\r\n' + body);
  });
}

const envelope = '{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":80},"pin_setctrl":{}}}';
const post = (headers, body = envelope) =>
  exchange(['POST /api/publish HTTP/1.1', ...headers, `Content-Length: ${Buffer.byteLength(body)}`, 'Connection: close'], body);

test('requests from another origin or for another host are refused with 403; our own pass', async () => {
  const self = `127.0.0.1:${port}`;
  const cases = [
    // [what, headers, refused]
    ['a text/plain POST from another page', [`Host: ${self}`, 'Origin: http://evil.example', 'Content-Type: text/plain'], true],
    ['a POST from another port of loopback', [`Host: ${self}`, `Origin: http://127.0.0.1:${port + 1}`], true],
    ['a POST from a page opened as localhost', [`Host: ${self}`, `Origin: http://localhost:${port}`], true],
    ['a foreign Host (DNS rebinding)', ['Host: evil.example', 'Origin: http://evil.example'], true],
    ['a foreign Host without an Origin', [`Host: attacker.example:${port}`], true],
    ['no Host at all', [], true],
  ];
  for (const [what, headers, refused] of cases)
    assert.equal(await post(headers), 403, `${what} is refused`);
  // The page itself (same origin) and a tool without an Origin get through; with no
  // broker the publish fails there (503), which shows the request was handled.
  assert.equal(await post([`Host: ${self}`, `Origin: http://${self}`, 'Content-Type: application/json']), 503);
  assert.equal(await post([`Host: ${self}`]), 503);
  assert.equal(await exchange(['GET /api/info HTTP/1.1', `Host: ${self}`, 'Connection: close']), 200);
  assert.equal(await exchange(['GET /events HTTP/1.1', 'Host: evil.example', 'Connection: close']), 403);
  // Record names stay inside the agent's record folder.
  for (const name of ['../../../etc/passwd', 'flight_x/../../y.rcfr', 'flight_%2e%2e%2fa.rcfr', 'other.rcfr'])
    assert.equal(await exchange([`GET /api/record?name=${name} HTTP/1.1`, `Host: ${self}`, 'Connection: close']), 400, name);
  // The faults are refused as well (here kill: no agent, so 400 once past the check).
  assert.equal(await exchange(['POST /api/fault/kill HTTP/1.1', `Host: ${self}`, 'Origin: http://evil.example',
    'Content-Length: 0', 'Connection: close']), 403);
  assert.equal(await exchange(['POST /api/fault/kill HTTP/1.1', `Host: ${self}`, 'Content-Length: 0', 'Connection: close']), 400);
});

test('an oversized body is refused from its announced length, before it is read; a body without a length is refused', async () => {
  const self = `127.0.0.1:${port}`;
  // 800 MB announced, nothing sent: the answer must come at once.
  assert.equal(await exchange(['POST /api/publish HTTP/1.1', `Host: ${self}`, 'Content-Length: 800000000']), 413);
  assert.equal(await exchange(['POST /api/publish HTTP/1.1', `Host: ${self}`, 'Content-Length: 65537']), 413);
  assert.equal(await exchange(['POST /api/publish HTTP/1.1', `Host: ${self}`, 'Content-Length: 99999999999999999999']), 413);
  // A flight record may be larger, up to 16 MiB.
  assert.equal(await exchange(['POST /api/record HTTP/1.1', `Host: ${self}`, 'Content-Length: 20000000']), 413);
  // Chunked, without a length: refused at once, before the body (which may never end).
  const chunk = 'x'.repeat(16384);
  const body = Array(8).fill(`${chunk.length.toString(16)}\r\n${chunk}\r\n`).join('');
  assert.equal(await exchange(['POST /api/publish HTTP/1.1', `Host: ${self}`, 'Transfer-Encoding: chunked',
    'Connection: close'], body), 411);
  // The server is still there and its memory small.
  const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${dash.pid}/status`, 'utf8'))[1]);
  assert.ok(rss < 64 * 1024, `dashboard RSS ${rss} kB`);
  assert.equal(await exchange(['GET /api/info HTTP/1.1', `Host: ${self}`, 'Connection: close']), 200);
});
