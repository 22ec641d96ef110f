// A rolling upgrade of the two-instance cluster (scripts/cluster.sh, scripts/rolling-upgrade.sh)
// under a steady load of logged-in virtual users over loopback: plain HTTP clients, each with
// its own cookies (session and HAProxy's KORVELNODE), logging in and then viewing their page
// again and again for a while before they leave. Sessions end soon after their user left (the
// test shortens the session time-out), so when every session ends within the drain bound no
// request fails and nobody is sent to the login page; with a bound too short for the users still
// there, the script prints how many sessions it cut, and those users are told why.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const ROOT = new URL("../../", import.meta.url).pathname;
const ready = process.env.KORVEL_TEST_BIN && process.env.KORVEL_TEST_DB_PORT;
const SESSION_SECONDS = 3;

const decode = (s) =>
  s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");

// One virtual user: its cookies, the page it sees, and what went wrong.
class User {
  constructor(base, totals) {
    this.base = new URL(base);
    this.totals = totals;
    this.cookies = new Map();
    this.page = null;
    this.loggedIn = false;
  }

  async request(method, url, body) {
    const headers = { "User-Agent": "korvel-upgrade-load" };
    if (this.cookies.size) headers.Cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join("; ");
    if (body) headers["Content-Type"] = "application/x-www-form-urlencoded";
    this.totals.requests++;
    let res;
    try {
      res = await fetch(url, { method, body, headers, redirect: "manual", signal: AbortSignal.timeout(30000) });
    } catch (e) {
      this.totals.failed.push(`${method} ${url.pathname}: ${e.cause?.code || e.message}`);
      return null;
    }
    for (const c of res.headers.getSetCookie()) {
      const m = /^\s*([^=;\s]+)=([^;]*)/.exec(c);
      if (m && m[2] !== "") this.cookies.set(m[1], m[2]);
    }
    const text = await res.text();
    if (![200, 303].includes(res.status)) {
      this.totals.failed.push(`${method} ${url.pathname}: ${res.status}`);
      return null;
    }
    return { status: res.status, location: res.headers.get("location"), text };
  }

  // A request and its redirects; true when a page was shown.
  async go(method, path, body) {
    let url = new URL(path, this.base);
    for (let hop = 0; hop < 10; hop++) {
      const r = await this.request(method, url, body);
      if (!r) return false;
      if (r.status === 303 && r.location) {
        url = new URL(r.location, url);
        method = "GET";
        body = undefined;
        continue;
      }
      const attr = (re) => decode(re.exec(r.text)?.[1] ?? "");
      const form = /<form id="kform"[^>]*>/.exec(r.text)?.[0] ?? "";
      this.page = {
        kpage: attr(/data-kpage="([^"]*)"/),
        token: attr(/name="_token" value="([^"]*)"/),
        pageId: attr(/name="_page" value="([^"]*)"/),
        tap: attr(/name="_tap" value="([^"]*)"/),
        action: decode(/action="([^"]*)"/.exec(form)?.[1] ?? ""),
        text: r.text,
      };
      return true;
    }
    this.totals.failed.push(`${path}: redirect loop`);
    return false;
  }

  async login() {
    if (!(await this.go("GET", ""))) return false;
    const p = this.page;
    const form = new URLSearchParams({ _token: p.token, _page: p.pageId, _tap: p.tap, _event: "btnLogin",
      _arg: "click", ediUser: "demo", ediPassword: "demo1234" });
    if (!(await this.go("POST", p.action, form.toString()))) return false;
    this.loggedIn = this.page.kpage === "frmMain";
    if (this.page.kpage === "frmLogin" && /se reinició/.test(this.page.text)) {
      // Its session was cut between its first page and the login.
      this.totals.sentToLogin.push("restart notice");
      return false;
    }
    if (!this.loggedIn) {
      const alert = /class="k-alert-text">([\s\S]*?)<\/p>/.exec(this.page.text)?.[1] ?? "no alert";
      this.totals.failed.push(`login showed ${this.page.kpage} (${alert}, node ${this.cookies.get("KORVELNODE")})`);
    }
    return this.loggedIn;
  }

  // The page again, as a reload asks for it; a logged-in user must not land on the login page.
  async view() {
    if (!(await this.go("GET", this.page.action))) return;
    if (this.page.kpage === "frmLogin") {
      this.totals.sentToLogin.push(/se reinició/.test(this.page.text) ? "restart notice" : "login page, no notice");
      this.loggedIn = false;
    }
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Users arriving one after the other, each staying `staySeconds` (viewing every 200 ms) and
// then leaving, until stop() is called; `concurrent` of them at any time.
function load(base, concurrent, staySeconds) {
  const totals = { requests: 0, users: 0, failed: [], sentToLogin: [] };
  let running = true;
  const loops = Array.from({ length: concurrent }, async (_, i) => {
    await sleep(i * 100);
    while (running) {
      const user = new User(base, totals);
      totals.users++;
      if (await user.login()) {
        const until = Date.now() + staySeconds * 1000;
        while (running && user.loggedIn && Date.now() < until) {
          await sleep(200);
          await user.view();
        }
      }
    }
  });
  return {
    totals,
    async stop() {
      running = false;
      await Promise.all(loops);
      return totals;
    },
  };
}

const run = promisify(execFile);

test("a rolling upgrade under load: nobody notices when every session ends within the bound, " +
  "and the sessions cut by a short bound are counted",
{ skip: !ready && "needs KORVEL_TEST_BIN and KORVEL_TEST_DB_PORT (scripts/test.sh sets them)", timeout: 600000 },
async () => {
  const state = mkdtempSync(join(tmpdir(), "korvel-upgrade-"));
  const env = Object.fromEntries(
    execFileSync(join(ROOT, "scripts/cluster.sh"), ["start", state, process.env.KORVEL_TEST_DB_PORT], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "inherit"],
      env: { ...process.env, KORVEL_SESSION_TIMEOUT_SECONDS: String(SESSION_SECONDS) },
    }).trim().split("\n").map((line) => line.split("=", 2)));
  const upgrade = async (bound) => {
    const { stdout } = await run(join(ROOT, "scripts/rolling-upgrade.sh"), [state, process.env.KORVEL_TEST_BIN,
      String(bound)]);
    const cut = /done; (\d+) user session\(s\) were still open/.exec(stdout);
    assert.ok(cut, stdout);
    return { cut: Number(cut[1]), stdout };
  };
  try {
    // Users stay 2 s; their sessions end 3 s after they left; the bound (60 s) holds them all.
    const steady = load(env.URL, 6, 2);
    await sleep(3000);
    const first = await upgrade(60);
    const totals = await steady.stop();
    console.log(`first upgrade (bound 60 s): ${totals.requests} requests of ${totals.users} users, ` +
      `${totals.failed.length} failed, ${totals.sentToLogin.length} sent to the login page, ${first.cut} cut`);
    assert.equal(first.cut, 0, first.stdout);
    assert.deepEqual(totals.failed, [], `failed requests of ${totals.requests}`);
    assert.deepEqual(totals.sentToLogin, [], `users sent to the login page of ${totals.users}`);
    assert.ok(totals.users > 12, `users came and went during the upgrade: ${totals.users}`);

    // Users who stay longer than a 1 s bound: their sessions are cut, counted, and they are told.
    const staying = load(env.URL, 4, 600);
    await sleep(3000);
    const second = await upgrade(1);
    await sleep(1000);
    const cutTotals = await staying.stop();
    console.log(`second upgrade (bound 1 s): ${cutTotals.requests} requests of ${cutTotals.users} users, ` +
      `${cutTotals.failed.length} failed, ${cutTotals.sentToLogin.length} sent to the login page, ` +
      `${second.cut} cut`);
    assert.ok(second.cut > 0, second.stdout);
    assert.deepEqual(cutTotals.failed, [], `failed requests of ${cutTotals.requests}`);
    assert.ok(cutTotals.sentToLogin.length > 0, "cut sessions' users see the login page");
    assert.ok(cutTotals.sentToLogin.every((s) => s === "restart notice"), cutTotals.sentToLogin.join(", "));
  } finally {
    execFileSync(join(ROOT, "scripts/cluster.sh"), ["stop", state], { stdio: "inherit" });
  }
});
