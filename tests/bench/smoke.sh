#!/usr/bin/env bash
# The benchmark harness runs end to end in a few seconds and gives every figure: one round of
# one second at two connections, a pool of two sessions, a 1 MB hand-off, no phone. Checks
# that each figure was measured and that the loads ran without errors; checks no value.
#   tests/bench/smoke.sh BINDIR
set -euo pipefail
bin=$(realpath "${1:?usage: tests/bench/smoke.sh BINDIR}")
cd "$(dirname "$0")/../.."
out=$(mktemp -d /tmp/korvel-bench-smoke.XXXXXX)
trap 'rm -rf "$out"' EXIT
scripts/bench.sh --bin "$bin" --rounds 1 --seconds 1 --clients 2 --pool 2 --handoff-mb 1 --handoffs 1 \
  --skip-phone --json "$out/figures.json" | tee "$out/output.txt"
node - "$out/figures.json" <<'JS'
const fs = require("node:fs");
const figures = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const fail = (why) => { console.error(`bench smoke: ${why}`); process.exit(1); };
const expected = ["List page", "Server CPU per list view, our process", "Server CPU per list view, ours + MariaDB",
  "Context switches per view", "Memory per logged-in session", "Upload hand-off to the backend", "Cold login"];
for (const start of expected)
  if (!figures.rows.some((r) => r.figure.startsWith(start))) fail(`no row "${start}"`);
for (const row of figures.rows)
  if (!row.figure.startsWith("Cold login") && /not measured|NaN|^-/.test(row.measured))
    fail(`"${row.figure}" was not measured: ${row.measured}`);
if (figures.roundsTaken.length !== 2) fail(`${figures.roundsTaken.length} runs instead of 2`);
for (const r of figures.roundsTaken) {
  if (r.requests <= 0 || r.errors !== 0) fail(`${r.system}: ${r.requests} requests, ${r.errors} errors`);
  if (r.system === "korvel" && !(r.cpuMsPerView > 0)) fail("no CPU time read for the server");
}
if (!/ 0 not on/.test(figures.sessionsAfter)) fail(`sessions lost: ${figures.sessionsAfter}`);
if (figures.handoff.mbPerSecond.n !== 1) fail("no hand-off measured");
console.log("bench smoke: every figure measured");
JS
