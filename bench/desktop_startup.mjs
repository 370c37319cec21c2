// Start-up time and resident memory of the desktop app under Xvfb.
//   node bench/desktop_startup.mjs [LAUNCHES]        (LARKSPAN_BIN picks the program; default build/larkspan)
// LARKSPAN_BEFORE=<another build's program> adds a second app, launched in turns with the first and the floor,
// so that a change is compared with what it replaces under the same machine load.
// First the app is started LAUNCHES times on its own, as a user starts it, with LARKSPAN_TRACE=1: it prints
// its start-up timeline to stderr (ms since the process started), ending with the page's report that the
// workbench is drawn. Then LAUNCHES more go through WebKitWebDriver (the app runs with --automation), where
// start-up is measured from the process's start time in /proc to the first frame drawn after the tool list
// is in the page, read with the page's own clock; the last of those opens every tool. Memory is the sum over
// the app's process tree (host, WebKit web and network processes, runtime workers): resident set (RSS) and
// proportional set (PSS, shared pages split between processes). Last, the same LAUNCHES of a bare GTK + WebKitGTK
// window drawing a one-line page (bench/webkit_floor.cpp): the floor under both figures on this machine.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { binary, Desktop, Session, until } from '../tests/desktop/harness.mjs';

const launches = Number(process.argv[2] || 5);
const ticks = 100; // USER_HZ on Linux
const bootMs = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

function childrenOf(pid) {
  const out = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    try {
      all.push(...childrenOf(all[i]));
    } catch {
      // ended meanwhile
    }
  }
  return all;
}

function startedAtMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return bootMs + (Number(fields[19]) * 1000) / ticks; // field 22: start time in clock ticks after boot
}

// CPU time used so far by the whole tree (user + system), in ms: the work itself, apart from waiting.
function cpuMs(pid) {
  let total = 0;
  for (const p of tree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += ((Number(fields[11]) + Number(fields[12])) * 1000) / ticks; // fields 14 and 15: utime, stime
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

const stat0 = (p) => readFileSync(`/proc/${p}/stat`, 'utf8').lastIndexOf(')') + 2;

function memory(pid) {
  const processes = [];
  for (const p of tree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)[1]);
      const name = path.basename(readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0]);
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8').slice(stat0(p)).split(' ');
      const gl = readFileSync(`/proc/${p}/maps`, 'utf8').match(/\S*(gallium|swrast|llvmpipe|libGLX_mesa|dri)\S*/g);
      processes.push({ name, rss: kib('Rss'), pss: kib('Pss'), cpuMs: ((Number(stat[11]) + Number(stat[12])) * 1000) / ticks, gl: [...new Set(gl || [])].map((g) => path.basename(g)) });
    } catch {
      // ended meanwhile
    }
  }
  const sum = (key) => processes.reduce((total, p) => total + p[key], 0) / 1024;
  return { rssMiB: sum('rss'), pssMiB: sum('pss'), processes };
}

// `larkspan` without a command replaces itself with larkspan-desktop beside it (same process, other program),
// so the app is whichever of the two the process runs by now.
function appPid(desktop, program) {
  const driver = desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver');
  const real = realpathSync(program);
  const programs = [real, path.join(path.dirname(real), 'larkspan-desktop')];
  return tree(driver.pid).find((p) => {
    try {
      return programs.includes(readlinkSync(`/proc/${p}/exe`));
    } catch {
      return false;
    }
  });
}

const drawnAt = (session) =>
  session.execAsync(`const done = arguments[0];
    if (!document.querySelector('nav .tool-row')) return done(null);
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.timeOrigin + performance.now())));`);

const openEveryTool = (session) =>
  session.execAsync(`const done = arguments[0];
    (async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const ids = [...document.querySelectorAll('nav .tool-row')].map((r) => r.dataset.toolId);
      for (const id of ids) {
        document.querySelector('nav .tool-row[data-tool-id="' + id + '"]').click();
        while (document.querySelector('.tool-row[aria-current=page]')?.dataset.toolId !== id) await frame();
        await new Promise((r) => setTimeout(r, 300)); // the first automatic run
      }
      done(ids.length);
    })();`);

const fmt = (n) => n.toFixed(0);

// PSS in MiB by kind of process: the app's (or the floor's) own process, WebKit's web and network processes,
// and the runtime's fork server and workers.
const kinds = ['host', 'web', 'network', 'runtime'];
function pssByKind(m) {
  const kind = (name) => ({ WebKitWebProcess: 'web', WebKitNetworkProcess: 'network', 'larkspan-worker': 'runtime' })[name] ?? 'host';
  const out = Object.fromEntries(kinds.map((k) => [k, 0]));
  for (const p of m.processes) out[kind(p.name)] += p.pss / 1024;
  return out;
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One launch without WebDriver: the timeline the program prints (lines `<prefix> <ms> ms <what>`), and its
// memory once drawn.
async function traced(desktop, program = binary, prefix = 'larkspan-trace', drawnStamp = 'page: workbench drawn') {
  const app = spawn(program, [], { env: { ...desktop.env, LARKSPAN_TRACE: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  const stampLine = new RegExp(`^${prefix}\\s+([\\d.]+) ms (.*)$`);
  const stamps = [];
  let rest = '';
  const drawn = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not report "${drawnStamp}"`)), 60000);
    app.stderr.on('data', (chunk) => {
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const m = stampLine.exec(line);
        if (!m) continue;
        stamps.push({ ms: Number(m[1]), what: m[2] });
        if (m[2] === drawnStamp) {
          clearTimeout(timer);
          resolve();
        }
      }
    });
    app.on('exit', (code) => reject(new Error(`the app exited with ${code}`)));
  });
  await drawn;
  const cpu = cpuMs(app.pid);
  await new Promise((r) => setTimeout(r, 1500));
  const atStart = memory(app.pid);
  const ended = new Promise((r) => app.on('exit', r));
  app.kill('SIGTERM');
  await ended;
  return { stamps, cpu, atStart, drawnMs: stamps.find((s) => s.what === drawnStamp).ms };
}

const programs = [{ name: 'app', program: binary }];
if (process.env.LARKSPAN_BEFORE) programs.push({ name: 'before', program: process.env.LARKSPAN_BEFORE });
const warmMedian = (runs, read) => median(runs.slice(1).map(read));

// One launch without WebDriver, its timeline and memory printed.
async function direct(desktop, p, i) {
  const run = await traced(desktop, p.program);
  console.log(`${p.name} direct launch ${i}: workbench drawn at ${fmt(run.drawnMs)} ms, CPU time of all its processes by then ${fmt(run.cpu)} ms; ` +
    `memory after start RSS ${fmt(run.atStart.rssMiB)} MiB, PSS ${fmt(run.atStart.pssMiB)} MiB in ${run.atStart.processes.length} processes`);
  for (const s of run.stamps) if (!s.what.startsWith('served ')) console.log(`    ${s.ms.toFixed(0).padStart(6)} ms  ${s.what}`);
  for (const p2 of run.atStart.processes) console.log(`    ${p2.name}: RSS ${fmt(p2.rss / 1024)} MiB, PSS ${fmt(p2.pss / 1024)} MiB, CPU ${fmt(p2.cpuMs)} ms ${p2.gl.join(' ')}`);
  return run;
}

// One launch through WebDriver; `everyTool` also opens every tool and measures the memory after that.
async function driven(desktop, p, i, everyTool) {
  const session = new Session(desktop);
  const value = await session.request('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: p.program, args: ['--automation'] } } },
  });
  session.id = value.sessionId;
  const pid = appPid(desktop, p.program);
  if (!pid) throw new Error(`no process of ${p.program} under the driver`);
  const started = startedAtMs(pid);
  const drawn = await until(() => drawnAt(session), 'the tool list', 60000);
  const cpu = cpuMs(pid);
  const navigation = await session.exec('return performance.timeOrigin');
  await new Promise((r) => setTimeout(r, 1500));
  const atStart = memory(pid);
  const row = { launch: i, startMs: drawn - started, pageStartMs: navigation - started, cpu, atStart };
  if (everyTool) {
    // 47 tools with a pause each outlast the driver's default 30 s script limit on a loaded machine.
    await session.request('POST', '/timeouts', { script: 600000 });
    row.tools = await openEveryTool(session);
    await new Promise((r) => setTimeout(r, 1500));
    row.afterTools = memory(pid);
  }
  console.log(`${p.name} launch ${i}: process start -> workbench drawn ${fmt(row.startMs)} ms (page navigation at ${fmt(row.pageStartMs)} ms, ` +
    `CPU time of all its processes by then ${fmt(row.cpu)} ms); ` +
    `memory after start RSS ${fmt(atStart.rssMiB)} MiB, PSS ${fmt(atStart.pssMiB)} MiB in ${atStart.processes.length} processes`);
  for (const p2 of atStart.processes) console.log(`    ${p2.name}: RSS ${fmt(p2.rss / 1024)} MiB, PSS ${fmt(p2.pss / 1024)} MiB, CPU ${fmt(p2.cpuMs)} ms ${p2.gl.join(' ')}`);
  if (row.afterTools) {
    console.log(`  after opening all ${row.tools} tools: RSS ${fmt(row.afterTools.rssMiB)} MiB, PSS ${fmt(row.afterTools.pssMiB)} MiB`);
    for (const p2 of row.afterTools.processes) console.log(`    ${p2.name}: RSS ${fmt(p2.rss / 1024)} MiB, PSS ${fmt(p2.pss / 1024)} MiB`);
  }
  await session.quit().catch(() => {});
  await until(() => !tree(desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').pid).includes(pid), 'the app to end');
  return row;
}

// The median of each stamp over the warm launches.
function printTimeline(runs) {
  for (const what of runs[1].stamps.map((s) => s.what).filter((w) => !w.startsWith('served '))) {
    const at = runs.slice(1).map((r) => r.stamps.find((s) => s.what === what)?.ms).filter((v) => v !== undefined);
    console.log(`      ${fmt(median(at)).padStart(6)} ms  ${what}`);
  }
}

const desktop = await Desktop.start();
// The floor: a bare GTK + WebKitGTK window drawing a one-line page (bench/webkit_floor.cpp), same display.
const floorDir = mkdtempSync(path.join(tmpdir(), 'larkspan-floor-'));
const floor = path.join(floorDir, 'webkit_floor');
try {
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('g++', ['-std=c++20', '-O2', path.join(import.meta.dirname, 'webkit_floor.cpp'), '-o', floor, ...flags]);
  console.log(`load average at the start: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  for (const p of programs) p.direct = [];
  const floors = [];
  // In turns: each program once, then the floor, so all see the same load.
  for (let i = 1; i <= launches; i++) {
    for (const p of programs) p.direct.push(await direct(desktop, p, i));
    const run = await traced(desktop, floor, 'floor-trace', 'page drawn');
    floors.push(run);
    console.log(`floor launch ${i}: page drawn at ${fmt(run.drawnMs)} ms; PSS ${fmt(run.atStart.pssMiB)} MiB ` +
      `(${run.atStart.processes.map((p2) => `${p2.name} ${fmt(p2.pss / 1024)}`).join(', ')})`);
  }
  for (const p of programs) p.driven = [];
  for (let i = 1; i <= launches; i++) for (const p of programs) p.driven.push(await driven(desktop, p, i, i === launches));

  console.log(`load average at the end: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  if (launches > 1) {
    console.log('warm launches (medians):');
    const floorDrawn = warmMedian(floors, (r) => r.drawnMs);
    const floorPss = warmMedian(floors, (r) => r.atStart.pssMiB);
    console.log(`  floor: drawn ${fmt(floorDrawn)} ms, CPU ${fmt(warmMedian(floors, (r) => r.cpu))} ms, PSS ${fmt(floorPss)} MiB`);
    printTimeline(floors);
    for (const p of programs) {
      const drawn = warmMedian(p.direct, (r) => r.drawnMs);
      const pss = warmMedian(p.direct, (r) => r.atStart.pssMiB);
      const after = p.driven.at(-1).afterTools.pssMiB;
      console.log(`  ${p.name}: direct drawn ${fmt(drawn)} ms (floor +${fmt(drawn - floorDrawn)}), CPU ${fmt(warmMedian(p.direct, (r) => r.cpu))} ms, ` +
        `PSS after start ${fmt(pss)} MiB (floor +${fmt(pss - floorPss)}), after opening every tool ${fmt(after)} MiB (floor +${fmt(after - floorPss)}); ` +
        `through WebDriver ${fmt(warmMedian(p.driven, (r) => r.startMs))} ms`);
      // Where the memory above the floor's is: each kind of process against the floor's same kind.
      const afterKinds = pssByKind(p.driven.at(-1).afterTools);
      console.log(`    PSS over the floor by process, after start / after every tool: ${kinds.map((k) => {
        const base = warmMedian(floors, (r) => pssByKind(r.atStart)[k]);
        return `${k} ${fmt(warmMedian(p.direct, (r) => pssByKind(r.atStart)[k]) - base)} / ${fmt(afterKinds[k] - base)}`;
      }).join(', ')} MiB`);
      printTimeline(p.direct);
    }
  }
} finally {
  rmSync(floorDir, { recursive: true, force: true });
  await desktop.stop();
}
