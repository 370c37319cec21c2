// Hostile local clients against `larkspan serve`, with the server's memory (VmRSS now, VmHWM peak, from
// /proc/PID/status) after each probe:
//   1. eight 60 MiB POST bodies without the key, at once;
//   2. one connection sending 25,000 header fields of 8 KB;
//   3. 16 slow clients sending a header line every 2 s while a normal GET is timed;
//   4. 200 parallel GETs on keep-alive connections, then with Connection: close;
//   5. 500 idle connections held open.
// Usage: node bench/web_probe.mjs   (LARKSPAN_BIN defaults to build/larkspan)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

const binary = process.env.LARKSPAN_BIN || path.resolve(import.meta.dirname, '../build/larkspan');
const child = spawn(binary, ['serve', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (c) => {
    out += c;
    const m = /running at (\S+)/.exec(out);
    if (m) resolve(new URL(m[1]));
  });
  child.on('exit', (code) => reject(new Error(`larkspan serve exited with ${code}`)));
});
const port = Number(url.port);
const host = `127.0.0.1:${port}`;

function memory() {
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return `RSS ${(kib('VmRSS') / 1024).toFixed(1)} MiB, peak ${(kib('VmHWM') / 1024).toFixed(1)} MiB`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Until the socket can take more, or is gone.
const writable = (socket) => new Promise((resolve) => {
  const done = () => {
    socket.off('drain', done).off('close', done);
    resolve();
  };
  socket.on('drain', done).on('close', done);
});

// A raw connection that sends `head`, then `bodyBytes` bytes, and resolves with the status line (or the error).
function raw(head, bodyBytes = 0) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let reply = '';
    socket.on('data', (d) => (reply += d));
    socket.on('error', (e) => resolve(reply.split('\r\n')[0] || e.code));
    socket.on('close', () => resolve(reply.split('\r\n')[0] || 'closed'));
    socket.on('connect', async () => {
      socket.write(head);
      const chunk = Buffer.alloc(1 << 20, 120);
      for (let sent = 0; sent < bodyBytes && !socket.destroyed; sent += chunk.length) {
        if (!socket.write(chunk)) await writable(socket);
      }
      socket.end();
    });
  });
}

function get(agent) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    http.get({ host: '127.0.0.1', port, path: '/', agent, headers: { host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(performance.now() - started));
    }).on('error', reject);
  });
}

console.log(`start: ${memory()}`);
await get();

let started = performance.now();
const bodies = await Promise.all(Array.from({ length: 8 }, () =>
  raw(`POST /core/run_tool HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\nContent-Length: ${60 << 20}\r\n\r\n`, 60 << 20)));
console.log(`8 x 60 MiB keyless bodies: ${(performance.now() - started).toFixed(0)} ms, replies ${JSON.stringify([...new Set(bodies)])}; ${memory()}`);

started = performance.now();
const field = `X-Fill: ${'a'.repeat(8192)}\r\n`;
const headers = await new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  let reply = '';
  socket.on('data', (d) => (reply += d));
  socket.on('error', () => resolve(reply.split('\r\n')[0] || 'reset'));
  socket.on('close', () => resolve(reply.split('\r\n')[0] || 'closed'));
  socket.on('connect', async () => {
    socket.write(`GET / HTTP/1.1\r\nHost: ${host}\r\n`);
    for (let i = 0; i < 25000 && !socket.destroyed; i++) if (!socket.write(field)) await writable(socket);
    if (!socket.destroyed) socket.end('\r\n');
  });
});
console.log(`25,000 header fields of 8 KB: ${(performance.now() - started).toFixed(0)} ms, reply ${JSON.stringify(headers)}; ${memory()}`);

const slow = Array.from({ length: 16 }, () => {
  const socket = net.connect(port, '127.0.0.1', () => socket.write(`GET / HTTP/1.1\r\nHost: ${host}\r\n`));
  socket.on('error', () => {});
  const timer = setInterval(() => socket.writable && socket.write('X-Slow: 1\r\n'), 2000);
  return { socket, timer };
});
await sleep(500);
const during = await Promise.race([get(), sleep(15000).then(() => Infinity)]);
console.log(`normal GET while 16 slow clients send a line every 2 s: ${during === Infinity ? 'no answer in 15 s' : `${during.toFixed(1)} ms`}; ${memory()}`);
for (const { socket, timer } of slow) {
  clearInterval(timer);
  socket.destroy();
}

for (const [label, agent] of [['keep-alive', new http.Agent({ keepAlive: true, maxSockets: 200 })], ['Connection: close', new http.Agent({ keepAlive: false, maxSockets: 200 })]]) {
  started = performance.now();
  const results = await Promise.allSettled(Array.from({ length: 200 }, () => get(agent)));
  const failed = results.filter((r) => r.status === 'rejected').length;
  console.log(`200 parallel GETs, ${label}: ${(performance.now() - started).toFixed(0)} ms, ${failed} failed; ${memory()}`);
  agent.destroy();
}

const idle = await Promise.all(Array.from({ length: 500 }, () => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
  socket.on('error', () => resolve(socket));
})));
await sleep(500);
const withIdle = await Promise.race([get(), sleep(15000).then(() => Infinity)]);
console.log(`500 idle connections open; a GET then: ${withIdle === Infinity ? 'no answer in 15 s' : `${withIdle.toFixed(1)} ms`}; ${memory()}`);
for (const s of idle) s.destroy();
child.kill('SIGTERM');
