// One large `run_tool` request through `larkspan serve`, timed from the first byte sent to the last byte of the
// reply received, and the CPU time of the server process itself (its threads, not the workers): the server's
// share of a web-mode run (body read, arguments, the worker's request and answer, the reply) without the browser. The JSON tool with a two-space indented document of 1 and 10 MiB, the same
// generated records as large_inputs.mjs.
// Usage: node bench/server_run.mjs [--sizes 1,10] [--runs 7] [--against BIN] [--save DIR]
//   LARKSPAN_BIN defaults to build/larkspan. With --against, BIN's server (another build's, "before") and
//   LARKSPAN_BIN's answer in turns, request by request, and the script says whether their replies are the same
//   bytes. --save writes each build's last reply per size into DIR, for cmp.
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startServer as startServerOf } from '../web/tests/e2e/harness.mjs';
import { indentedOf } from './inputs.mjs';

const MiB = 1024 * 1024;
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const sizes = option('--sizes', '1,10').split(',').map(Number);
const runs = Number(option('--runs', '7'));
const against = option('--against', '');
const saveTo = option('--save', '');
const after = process.env.LARKSPAN_BIN || path.resolve(import.meta.dirname, '../build/larkspan');

async function startServer(binary) {
  const server = await startServerOf([], binary);
  return { ...server, binary, port: Number(new URL(server.origin).port) };
}

// User and system CPU of the process's own threads, in milliseconds (children not included).
const ticksPerSecond = 100;
function cpuOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

// The reply's bytes and the milliseconds from the request's start to its last byte.
function post(server, command, body) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const request = http.request(
      {
        host: '127.0.0.1',
        port: server.port,
        path: `/core/${command}`,
        method: 'POST',
        agent,
        headers: { origin: server.origin, 'x-larkspan-key': server.key, 'content-type': 'application/json', 'content-length': body.length },
      },
      (response) => {
        const parts = [];
        response.on('data', (part) => parts.push(part));
        response.on('end', () => {
          const ms = Number(process.hrtime.bigint() - started) / 1e6;
          if (response.statusCode !== 200) reject(new Error(`${command}: HTTP ${response.statusCode}`));
          else resolve({ bytes: Buffer.concat(parts), ms });
        });
      },
    );
    request.on('error', reject);
    request.end(body);
  });
}

const median = (values) => (values.length ? [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] : NaN);

const servers = [];
for (const binary of against ? [against, after] : [after]) servers.push(await startServer(binary));
try {
  const catalog = JSON.parse((await post(servers[0], 'catalog', Buffer.from('{}'))).bytes);
  const pkg = catalog.value.find((entry) => entry.definition.id === 'official.json');
  for (const size of sizes) {
    const state = { input: indentedOf(size * MiB), format: 'JSON', indent: '2', path: '' };
    const body = Buffer.from(JSON.stringify({ runId: 'r1', pkg, state, action: 'input' }));
    const times = servers.map(() => []);
    const cpu = servers.map(() => []);
    const replies = servers.map(() => null);
    // One unmeasured request each: the first run of a server also starts its worker's fork server.
    for (const server of servers) await post(server, 'run_tool', body);
    for (let run = 0; run < runs; run += 1) {
      for (const [i, server] of servers.entries()) {
        // A run's CPU is counted up to the server's next request, so the work after its reply is in.
        const before = cpuOf(server.pid);
        if (run > 0) cpu[i].push(before - server.last);
        server.last = before;
        const { bytes, ms } = await post(server, 'run_tool', body);
        // A run that ends in an error (a timeout on a loaded machine) is left out of the figures and said.
        if (!bytes.subarray(0, 16).includes('"value"')) {
          console.log(`${server.binary}: ${bytes.subarray(0, 200)}`);
          continue;
        }
        times[i].push(ms);
        replies[i] = bytes;
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    for (const [i, server] of servers.entries()) cpu[i].push(cpuOf(server.pid) - server.last);
    const line = servers.map(
      (server, i) =>
        `${against ? (i ? 'after ' : 'before ') : ''}median ${median(times[i]).toFixed(0)} ms (${times[i].map((t) => t.toFixed(0)).join(', ')}), server CPU median ${median(cpu[i]).toFixed(0)} ms`,
    );
    const same = against && replies[0] && replies[1] ? `; replies ${replies[0].equals(replies[1]) ? 'the same bytes' : 'DIFFER'}` : '';
    console.log(`${size} MiB request (${(body.length / 1e6).toFixed(1)} MB), reply ${((replies.at(-1)?.length ?? 0) / 1e6).toFixed(1)} MB: ${line.join('; ')}${same}`);
    if (saveTo) for (const [i] of servers.entries()) if (replies[i]) writeFileSync(path.join(saveTo, `reply-${size}-${against && !i ? 'before' : 'after'}.json`), replies[i]);
  }
} finally {
  agent.destroy();
  for (const server of servers) server.stop();
}
