// The figures of scripts/bench.sh against a running stack (the script starts it): the phone's
// cold login, memory per logged-in session, request list views against the bare engine in
// alternating short rounds driven by wrk, and the upload hand-off to the backend. Prints one
// table of the figures with their targets and, with --json, writes everything to a file.
// Asserts nothing.
//   node tests/bench/rounds.mjs --bin DIR --origin URL --base /korvel/ --bare URL
//     --server-pid PID --db-pid PID --bare-pid PID --backend-pid PID --state DIR
//     [--clients "10 50 200"] [--rounds N] [--seconds S] [--pool N] [--handoff-mb M]
//     [--handoffs K] [--skip-phone] [--skip-upload] [--json FILE]
// A round runs each system for S seconds at C keep-alive connections (wrk, two threads); the
// order of the two changes from one round to the next. CPU time and context switches come
// from /proc before and after each run. A round is marked noisy when other work on the
// machine (the CPU time of every process but the stack's, wrk's and this script's) took more
// than a quarter of a core while it ran; the load average is printed beside it (the stack's
// own threads raise it above 2 by themselves on two cores).
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const options = {
  clients: "10 50 200", rounds: "5", seconds: "5", pool: "400", "handoff-mb": "100", handoffs: "2",
  base: "/korvel/", user: "demo", password: "demo1234",
};
const flags = new Set();
for (let i = 2; i < process.argv.length; i++) {
  const name = process.argv[i].replace(/^--/, "");
  if (name.startsWith("skip-")) flags.add(name);
  else options[name] = process.argv[++i];
}
for (const required of ["bin", "origin", "bare", "server-pid", "db-pid", "bare-pid", "backend-pid", "state"])
  if (!options[required]) throw new Error(`rounds.mjs: --${required} is required`);
const pids = { server: +options["server-pid"], db: +options["db-pid"], bare: +options["bare-pid"],
  backend: +options["backend-pid"] };
const clientCounts = options.clients.trim().split(/\s+/).map(Number);
const rounds = +options.rounds, seconds = +options.seconds, pool = +options.pool, handoffs = +options.handoffs;
const listPath = options.base + "TreasuryPaymentsRequestList.html";
const tick = +spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim() || 100;
const wrkThreads = 2;

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).map(Number);
// utime + stime of a process.
function cpuSeconds(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = text.slice(text.lastIndexOf(")") + 2).split(" ").map(Number);
  return (f[11] + f[12]) / tick;
}
// Context switches, voluntary and not, of every thread of the process.
function contextSwitches(pid) {
  let total = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, "utf8");
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) total += +m[1];
    } catch { /* a thread that ended meanwhile */ }
  }
  return total;
}
const residentKb = (pid) => +readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+)/m)[1];
// CPU seconds of every process on the machine but the stack's, this script's and its
// children's: the other work. (The machine's own counters in /proc/stat cannot be set against
// the processes' figures: these hold some of the kernel's interrupt work, those keep it apart.) A
// process that both starts and ends within a round is missed.
function otherWork() {
  const ours = new Set([pids.server, pids.db, pids.bare, pids.backend, process.pid].map(String));
  const cpu = new Map();
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid) || ours.has(pid)) continue;
    try {
      const text = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
      if (+f[1] === process.pid) continue; // wrk and the tools this script runs
      cpu.set(pid, (+f[11] + +f[12]) / tick);
    } catch { /* ended meanwhile */ }
  }
  return cpu;
}
const otherSince = (before) => {
  let total = 0;
  for (const [pid, cpu] of otherWork()) total += cpu - (before.get(pid) ?? 0);
  return total;
};

function run(program, args, env = {}) {
  const r = spawnSync(program, args, { encoding: "utf8", env: { ...process.env, ...env },
    maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return r;
}
function pageLoad(args) {
  const r = run(join(options.bin, "page-load"), [options.origin, options.base, options.user, options.password,
    ...args]);
  if (r.status !== 0) throw new Error(`page-load ${args.join(" ")} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => ({ median: median(xs), min: Math.min(...xs), max: Math.max(...xs), n: xs.length });
const fmt = (x, digits) => (Number.isFinite(x) ? x.toFixed(digits) : "-");
const shown = (s, digits, unit = "") =>
  s && s.n ? `${fmt(s.median, digits)}${unit} (${fmt(s.min, digits)}–${fmt(s.max, digits)})` : "not measured";
const loadText = (l) => l.map((x) => x.toFixed(2)).join(" ");

const result = { started: new Date().toISOString(), cpus: +run("nproc", []).stdout.trim(),
  loadAtStart: loadAverage(), clients: clientCounts, rounds, seconds, pool, roundsTaken: [], summaries: {},
  rows: [] };
console.log(`== ${result.started}, ${result.cpus} CPUs, load average ${loadText(result.loadAtStart)}`);

// The phone first, while the machine holds the least of the benchmark's own work.
if (!flags.has("skip-phone")) {
  const load = loadAverage();
  const r = run("node", [join(here, "phone.mjs")], { KORVEL_URL: options.origin + options.base });
  process.stdout.write(r.stdout.replace(/^/gm, "  "));
  if (r.status !== 0) process.stdout.write(r.stderr);
  const m = r.stdout.match(/cold login page: loaded (\d+) ms/);
  result.phone = { coldLoginMs: m ? +m[1] : null, load, output: r.stdout };
  console.log(`  (load average before the phone: ${loadText(load)})`);
}

// Memory per logged-in session: the server's resident size before and after the pool's
// sessions are made over HTTP (logged in, on a company, on the request list), after a few
// made first so that what the first sessions start once is not counted.
const warmFile = join(options.state, "warm-cookies.txt"), poolFile = join(options.state, "pool-cookies.txt");
pageLoad(["--make-sessions", "20", "--cookies", warmFile, "--parallel", "2"]);
const rssBefore = residentKb(pids.server);
const made = Date.now();
pageLoad(["--make-sessions", String(pool), "--cookies", poolFile, "--parallel", "2"]);
const rssAfter = residentKb(pids.server);
result.memory = { sessions: pool, rssBeforeKb: rssBefore, rssAfterKb: rssAfter,
  perSessionKb: (rssAfter - rssBefore) / pool, seconds: (Date.now() - made) / 1000 };
console.log(`== memory: ${pool} sessions made over HTTP in ${fmt(result.memory.seconds, 1)} s; server resident ` +
  `${rssBefore} KB before, ${rssAfter} KB after: ${fmt(result.memory.perSessionKb, 1)} KB per session`);

// What the list shows the demo user: its rows.
{
  const r = run("curl", ["-s", "-H", `Cookie: KORVELSID=${readFileSync(poolFile, "utf8").split("\n")[0]}`,
    options.origin + listPath]);
  result.listRows = (r.stdout.match(/data-kid=/g) || []).length;
  result.listBytes = r.stdout.length;
}

function wrk(system, clients, secs) {
  const url = system === "korvel" ? options.origin + listPath : options.bare;
  const path = system === "korvel" ? listPath : "/";
  const cookies = system === "korvel" ? poolFile : "-";
  const r = run("wrk", ["-t", String(wrkThreads), "-c", String(clients), "-d", `${secs}s`, "--timeout", "10s",
    "-s", join(here, "sessions.lua"), url, "--", cookies, path, String(wrkThreads)]);
  const line = r.stdout.split("\n").find((l) => l.startsWith("wrk-result "));
  if (r.status !== 0 || !line) throw new Error(`wrk failed:\n${r.stdout}${r.stderr}`);
  return Object.fromEntries(line.slice(11).trim().split(" ").map((kv) => kv.split("=")).map(([k, v]) => [k, +v]));
}

function measure(system, clients, round) {
  const pid = system === "korvel" ? pids.server : pids.bare;
  const load = loadAverage();
  const before = { cpu: cpuSeconds(pid), db: cpuSeconds(pids.db), cs: contextSwitches(pid), others: otherWork(),
    at: process.hrtime.bigint() };
  const w = wrk(system, clients, seconds);
  const elapsed = Number(process.hrtime.bigint() - before.at) / 1e9;
  const views = Math.max(1, w.requests);
  const others = otherSince(before.others) / elapsed;
  const r = {
    system, clients, round, load, othersCores: others, noisy: others > 0.25,
    requests: w.requests, perSecond: w.requests / (w.duration_us / 1e6), p50Ms: w.p50_us / 1000,
    p99Ms: w.p99_us / 1000, bytesPerAnswer: w.bytes / views,
    errors: w.connect + w.read + w.write + w.status + w.timeout,
    cpuMsPerView: (1000 * (cpuSeconds(pid) - before.cpu)) / views,
    dbMsPerView: (1000 * (cpuSeconds(pids.db) - before.db)) / views,
    switchesPerView: (contextSwitches(pid) - before.cs) / views,
  };
  result.roundsTaken.push(r);
  console.log(`  round ${round} ${system.padEnd(6)} c=${String(clients).padEnd(3)} ${fmt(r.perSecond, 0).padStart(7)}/s` +
    `  p50 ${fmt(r.p50Ms, 2).padStart(7)} ms  p99 ${fmt(r.p99Ms, 2).padStart(7)} ms  CPU/view ${fmt(r.cpuMsPerView, 3)}` +
    ` ms  MariaDB/view ${fmt(r.dbMsPerView, 3)} ms  switches/view ${fmt(r.switchesPerView, 2)}` +
    `  errors ${r.errors}  load ${loadText(load)}  others ${fmt(others, 2)} cores${r.noisy ? "  NOISY" : ""}`);
  return r;
}

for (const clients of clientCounts) {
  console.log(`== c=${clients}: ${rounds} rounds of ${seconds} s per system, the list page (${result.listRows} rows, ` +
    `${result.listBytes} bytes) and the bare engine`);
  wrk("bare", clients, 1); // warm-up, not counted
  wrk("korvel", clients, 1);
  for (let round = 1; round <= rounds; round++) {
    const order = round % 2 ? ["bare", "korvel"] : ["korvel", "bare"];
    for (const system of order) measure(system, clients, round);
  }
  const taken = result.roundsTaken.filter((r) => r.clients === clients);
  const of = (system, key) => spread(taken.filter((r) => r.system === system).map((r) => r[key]));
  const ratios = [];
  for (let round = 1; round <= rounds; round++) {
    const k = taken.find((r) => r.round === round && r.system === "korvel");
    const b = taken.find((r) => r.round === round && r.system === "bare");
    ratios.push((100 * k.perSecond) / b.perSecond);
  }
  const s = {
    ratioPercent: spread(ratios), noisyRounds: new Set(taken.filter((r) => r.noisy).map((r) => r.round)).size,
    together: spread(taken.filter((r) => r.system === "korvel").map((r) => r.cpuMsPerView + r.dbMsPerView)),
  };
  for (const system of ["korvel", "bare"])
    s[system] = Object.fromEntries(["perSecond", "p50Ms", "p99Ms", "cpuMsPerView", "dbMsPerView", "switchesPerView",
      "errors"].map((key) => [key, of(system, key)]));
  result.summaries[clients] = s;
  console.log(`  medians (ranges): list ${shown(s.korvel.perSecond, 0, "/s")}, bare ${shown(s.bare.perSecond, 0, "/s")}, ` +
    `list ÷ bare ${shown(s.ratioPercent, 1, " %")}; list p50 ${shown(s.korvel.p50Ms, 2, " ms")}, ` +
    `p99 ${shown(s.korvel.p99Ms, 2, " ms")}; bare p50 ${shown(s.bare.p50Ms, 2, " ms")}, p99 ${shown(s.bare.p99Ms, 2, " ms")}`);
  console.log(`  per view: ours ${shown(s.korvel.cpuMsPerView, 3, " ms")}, MariaDB ${shown(s.korvel.dbMsPerView, 3, " ms")}, ` +
    `together ${shown(s.together, 3, " ms")}, switches ${shown(s.korvel.switchesPerView, 2)}; the bare engine's CPU ` +
    `${shown(s.bare.cpuMsPerView, 3, " ms")}, switches ${shown(s.bare.switchesPerView, 2)}`);
}

// Every session of the pool still stands on its list after the rounds.
{
  const out = pageLoad(["--check-sessions", poolFile]);
  result.sessionsAfter = out.trim();
  console.log(`== ${out.trim()}`);
}

if (!flags.has("skip-upload")) {
  const mb = +options["handoff-mb"];
  const rates = [];
  for (let i = 0; i < handoffs; i++) {
    const load = loadAverage();
    const out = pageLoad(["--handoff-mb", String(mb)]);
    const m = out.match(/: ([\d.]+) MB\/s/);
    if (m) rates.push(+m[1]);
    console.log(`== ${out.trim()}, load average ${loadText(load)}`);
  }
  result.handoff = { megabytes: mb, mbPerSecond: spread(rates) };
}

// The table of the figures with their targets, at 50 connections (or the first count asked).
const main = clientCounts.includes(50) ? 50 : clientCounts[0];
const s = result.summaries[main];
const rows = [
  [`List page (${result.listRows} rows) ÷ bare engine, c=${main} keep-alive`, shown(s.ratioPercent, 1, " %"), "≥ 20 %"],
  ["Server CPU per list view, our process", shown(s.korvel.cpuMsPerView, 3, " ms"), "≤ 0.07 ms"],
  ["Server CPU per list view, ours + MariaDB", shown(s.together, 3, " ms"), "≤ 0.17 ms"],
  ["Context switches per view (our process)", shown(s.korvel.switchesPerView, 2), "≤ 1"],
  ["Memory per logged-in session (real server)", `${fmt(result.memory.perSessionKb, 1)} KB (${pool} sessions)`, "≤ 10 KB"],
  ["Upload hand-off to the backend", result.handoff ? shown(result.handoff.mbPerSecond, 1, " MB/s") +
    ` (${result.handoff.megabytes} MB)` : "not measured (--skip-upload)", "≥ 100 MB/s"],
  ["Cold login on emulated 3G", result.phone ? `${result.phone.coldLoginMs} ms at load ${loadText(result.phone.load)}`
    : "not measured (--skip-phone)", "≤ 1.6 s (load < 2)"],
];
result.rows = rows.map(([figure, measured, target]) => ({ figure, measured, target }));
result.loadAtEnd = loadAverage();
const width = Math.max(...rows.map((r) => r[0].length)), width2 = Math.max(...rows.map((r) => r[1].length));
console.log(`\n== Figures: medians over ${rounds} rounds (range), ${s.noisyRounds} of them noisy; load average ` +
  `${loadText(result.loadAtStart)} at the start, ${loadText(result.loadAtEnd)} at the end`);
console.log(`| ${"Figure".padEnd(width)} | ${"Measured".padEnd(width2)} | Target |`);
console.log(`|${"-".repeat(width + 2)}|${"-".repeat(width2 + 2)}|--------|`);
for (const [figure, measured, target] of rows) console.log(`| ${figure.padEnd(width)} | ${measured.padEnd(width2)} | ${target} |`);
if (options.json) {
  writeFileSync(options.json, JSON.stringify(result, null, 2) + "\n");
  console.log(`(all figures in ${options.json})`);
}
