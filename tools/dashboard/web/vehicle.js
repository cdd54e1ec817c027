// How the outputs move the vehicle, from the model's description (models.json).

// A drive amount in -1..1: the sum of its terms, each (value - zero) / (full - zero)
// while its condition ("digital:26=1") holds. An output never written counts as zero.
export function axisValue(terms, outputs) {
  let sum = 0;
  for (const t of terms || []) {
    if (t.when) {
      const [src, want] = t.when.split('=');
      if ((outputs[src] ?? 0) !== Number(want)) continue;
    }
    const v = outputs[t.src];
    if (v === undefined) continue;
    sum += (v - t.zero) / (t.full - t.zero);
  }
  return Math.max(-1, Math.min(1, sum));
}

// One step of dt seconds. Cars: the bicycle model (wheelbase 0.3 m); tanks, boats and
// the arm's chassis: differential drive.
export function stepPose(pose, d, k, dt) {
  let v, w;
  if (d.kind === 'bicycle') {
    v = d.speed * (k.max_speed || 1);
    const delta = d.steer * ((k.max_steer_deg || 30) * Math.PI / 180);
    w = (v * Math.tan(delta)) / 0.3;
  } else {
    const max = k.max_speed || 1;
    v = ((d.left + d.right) / 2) * max;
    w = ((d.right - d.left) * max) / (k.track_m || 0.3);
  }
  pose.h += w * dt;
  pose.x += v * Math.cos(pose.h) * dt;
  pose.y += v * Math.sin(pose.h) * dt;
  pose.dist += Math.abs(v) * dt;
}

// A hobby servo's angle from its PWM register: pulse 0.5..2.5 ms in a 20 ms period
// spans `deg` degrees.
export function servoAngle(value, range, deg) {
  const pulse = (value / range) * 20;
  return Math.max(0, Math.min(deg, ((pulse - 0.5) / 2) * deg));
}

// Car 0105's motor controller: "agent: 00 F1 FF (forward on)".
export function decode0105(line, s) {
  const m = /^agent: .*\((forward|back|left|right) (on|off)\)/.exec(line);
  if (!m) return;
  const key = { forward: 'fwd', back: 'back', left: 'left', right: 'right' }[m[1]];
  s[key] = m[2] === 'on' ? 1 : 0;
}

// Arm 0502: servo frames "#001P1500T1000!" (alone or in a "{...}" group), chassis
// commands "$QJ!" and the like, "$DST!" stops.
export function decode0502(line, s) {
  if (!line.startsWith('agent: ')) return;
  const text = line.slice(7);
  for (const m of text.matchAll(/#(\d{3})P(\d{4})T(\d{4})!/g)) s.joints[Number(m[1])] = Number(m[2]);
  const c = /^\$(QJ|HT|ZZ|YZ|TZ|ZPY|YPY)!$/.exec(text);
  if (c) s.chassis = c[1] === 'TZ' ? 'stop' : c[1];
}

// A frame the agent wrote, as a flight record holds it ("bytes" in hex), into the same
// state as the peer's lines: 0105's motor commands 00 Fn FF (on) and 00 0n FF (off),
// 0502's text frames.
export function decodeFrame(code, hex, s) {
  const bytes = (hex.match(/../g) || []).map((b) => parseInt(b, 16));
  if (code === '0105') {
    const key = [null, 'fwd', 'back', 'left', 'right'][bytes[1] & 0x0f];
    if (bytes.length === 3 && bytes[0] === 0x00 && bytes[2] === 0xff && key && (bytes[1] >> 4 === 0xf || bytes[1] >> 4 === 0))
      s[key] = bytes[1] >> 4 === 0xf ? 1 : 0;
  } else if (code === '0502') {
    decode0502('agent: ' + String.fromCharCode(...bytes), s);
  }
}

// Plays a flight record on from r.t to `target` (never past r.t1): every event up to it
// in order, each handed to step(e) once the time before it went through pass(ms). The
// target is absolute: a seek to r.t1 reaches the last event, where r.t + (r.t1 - r.t)
// can fall short of r.t1 by a rounding step.
export function replayAdvance(r, target, pass, step) {
  const end = Math.min(r.t1, target);
  while (r.next < r.events.length && r.events[r.next].t_ms <= end) {
    const e = r.events[r.next++];
    pass(e.t_ms - r.t);
    r.t = e.t_ms;
    step(e);
  }
  pass(end - r.t);
  r.t = end;
}
