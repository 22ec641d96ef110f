// Soak: many phone users at once against one running server, over loopback only.
// Each virtual user keeps its own session cookie and drives the pages through their wire
// form (web/README.md): log in, open a company and its payment requests, then again and
// again create a request, describe it, attach a small pdf, sometimes send it, and go back
// to the list. At the end the database and the server's error log are checked: no
// duplicate keys, every request holds its own user's last description and exactly the
// files that user attached, nothing written into another user's request.
//
// Normally started by scripts/soak.sh, which builds a private stack around it.
//   node tests/soak/soak.mjs --url http://127.0.0.1:PORT/korvel/ --db-socket SOCK --app-dir DIR
// Exit code: 0 all checks passed, 1 a check failed, 2 bad options or no server.
import { execFile } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { randomBytes } from "node:crypto";

// ---------------------------------------------------------------------------------------------
// Options

let opt;
try {
  ({ values: opt } = parseArgs({
    options: {
      url: { type: "string", default: process.env.KORVEL_URL || "" },
      "db-socket": { type: "string", default: process.env.KORVEL_DB_SOCKET || "" },
      "db-port": { type: "string", default: process.env.KORVEL_DB_PORT || "" },
      "app-dir": { type: "string", default: process.env.KORVEL_APP_DIR || "" },
      "server-pid": { type: "string", default: process.env.KORVEL_SERVER_PID || "" },
      minutes: { type: "string", default: process.env.SOAK_MINUTES || "20" },
      users: { type: "string", default: process.env.SOAK_USERS || "50" },
      logins: { type: "string", default: process.env.SOAK_LOGINS || "demo:demo1234,ana:ana12345" },
      "think-min": { type: "string", default: process.env.SOAK_THINK_MIN || "100" },
      "think-max": { type: "string", default: process.env.SOAK_THINK_MAX || "500" },
      "send-ratio": { type: "string", default: process.env.SOAK_SEND_RATIO || "0.3" },
      "ramp-seconds": { type: "string", default: process.env.SOAK_RAMP_SECONDS || "" },
      timeout: { type: "string", default: process.env.SOAK_TIMEOUT || "30" },
      json: { type: "string", default: process.env.SOAK_JSON || "" },
      verbose: { type: "boolean", default: !!process.env.SOAK_VERBOSE },
      help: { type: "boolean", default: false },
    },
  }));
} catch (e) {
  console.error(`soak: ${e.message} (see --help)`);
  process.exit(2);
}

function usage(code) {
  console.log(`usage: node tests/soak/soak.mjs --url URL [options]
  --url URL           URL base of the server (loopback only)             KORVEL_URL
  --db-socket PATH    MariaDB socket, for the checks and connection count KORVEL_DB_SOCKET
  --db-port N         MariaDB port, to count the server's own connections KORVEL_DB_PORT
  --app-dir DIR       the server's folder (reads logs/errors.log)         KORVEL_APP_DIR
  --server-pid N      the server's process (memory, DB connections)       KORVEL_SERVER_PID
  --minutes N         duration of the load (default 20)                    SOAK_MINUTES
  --users N           virtual users (default 50)                           SOAK_USERS
  --logins L          user:password,... shared round robin                 SOAK_LOGINS
  --think-min MS      --think-max MS  pause between taps (100..500)        SOAK_THINK_MIN/MAX
  --send-ratio R      share of requests that are sent (0.3)                SOAK_SEND_RATIO
  --ramp-seconds S    users start spread over S seconds                    SOAK_RAMP_SECONDS
  --timeout S         time-out of every HTTP request (30)                  SOAK_TIMEOUT
  --json FILE         also write the summary as JSON                       SOAK_JSON
  --verbose           print every error as it happens                      SOAK_VERBOSE`);
  process.exit(code);
}
if (opt.help) usage(0);

const num = (name, min, max) => {
  const v = Number(opt[name]);
  if (!Number.isFinite(v) || v < min || v > max) {
    console.error(`soak: --${name} must be a number from ${min} to ${max}`);
    process.exit(2);
  }
  return v;
};
if (!opt.url) usage(2);
const BASE = new URL(opt.url.endsWith("/") ? opt.url : opt.url + "/");
if (BASE.protocol !== "http:" || !["127.0.0.1", "[::1]", "localhost"].includes(BASE.hostname)) {
  console.error("soak: the URL must be plain http on loopback (127.0.0.1, ::1 or localhost)");
  process.exit(2);
}
const MINUTES = num("minutes", 0.05, 24 * 60);
const USERS = Math.round(num("users", 1, 1000));
const THINK_MIN = num("think-min", 0, 60000);
const THINK_MAX = Math.max(THINK_MIN, num("think-max", 0, 60000));
const SEND_RATIO = num("send-ratio", 0, 1);
const TIMEOUT_MS = num("timeout", 1, 600) * 1000;
const RAMP_MS = (opt["ramp-seconds"] === "" ? Math.min(10, MINUTES * 6) : num("ramp-seconds", 0, 3600)) * 1000;
const LOGINS = opt.logins.split(",").filter(Boolean).map((s) => {
  const i = s.indexOf(":");
  return { user: s.slice(0, i), password: s.slice(i + 1) };
});
if (!LOGINS.length || LOGINS.some((l) => !l.user)) usage(2);
const SERVER_PID = opt["server-pid"] ? Number(opt["server-pid"]) : 0;
const DB_PORT = opt["db-port"] ? Number(opt["db-port"]) : 0;

// A tag unique to this run goes into every description and file name.
const RUN = randomBytes(3).toString("hex");
const PROBE_EVERY_MS = 2000;
const PROBE_TIMEOUT_MS = Math.min(TIMEOUT_MS, 10000); // an answer slower than this is no answer
const SAMPLE_EVERY_MS = 5000;
const GRACE_MS = 60000 + TIMEOUT_MS; // users finish their current request after the end

// ---------------------------------------------------------------------------------------------
// Bookkeeping

const stats = {
  pageViews: 0,
  httpRequests: 0,
  created: 0,
  uploads: 0,
  uploadsRefused: 0,
  uploadsWithAlert: 0,
  sent: 0,
  logins: 0,
  loginsRefused: 0,
  pageBytesMax: 0,
  latency: [], // ms of every action: a post or get and the redirects it leads to
  latencyByAction: new Map(),
  errors: new Map(), // kind -> { count, examples }
  duplicateAlerts: 0,
  alerts: new Map(), // normalised alert text -> count
};
const records = []; // one per request a virtual user created
const claimedIds = new Map(); // request id -> records that read it from their page

function noteError(kind, detail = "") {
  let e = stats.errors.get(kind);
  if (!e) stats.errors.set(kind, (e = { count: 0, examples: [] }));
  e.count++;
  if (detail && e.examples.length < 3) e.examples.push(String(detail).slice(0, 200));
  if (opt.verbose) console.error(`soak: ${kind}${detail ? ": " + detail : ""}`);
}

function noteLatency(action, ms) {
  stats.latency.push(ms);
  let a = stats.latencyByAction.get(action);
  if (!a) stats.latencyByAction.set(action, (a = []));
  a.push(ms);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const think = () => sleep(THINK_MIN + Math.random() * (THINK_MAX - THINK_MIN));

let stopping = false; // no new work once set
const hardStop = new AbortController(); // cuts every request still open

// ---------------------------------------------------------------------------------------------
// HTML of a page

const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'", apos: "'", nbsp: " " };
function decode(s) {
  return s.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (m, e) => {
    if (e[0] === "#") return String.fromCodePoint(e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : +e.slice(1));
    return ENTITIES[e.toLowerCase()] ?? m;
  });
}
const stripTags = (s) => decode(s.replace(/<br\s*\/?>/gi, "\n").replace(/<[^>]*>/g, ""));

// The inner HTML of the element with this id (nested elements of the same tag counted).
function element(html, id) {
  const at = html.indexOf(`id="${id}"`);
  if (at < 0) return null;
  const open = html.lastIndexOf("<", at);
  const tag = /^<([a-zA-Z0-9]+)/.exec(html.slice(open))[1];
  let pos = html.indexOf(">", at) + 1;
  const start = pos;
  let depth = 1;
  const openRe = new RegExp(`<${tag}[\\s>]`, "g"), close = `</${tag}>`;
  while (depth > 0) {
    openRe.lastIndex = pos;
    const o = openRe.exec(html);
    const c = html.indexOf(close, pos);
    if (c < 0) return html.slice(start);
    if (o && o.index < c) {
      depth++;
      pos = o.index + 1;
    } else {
      depth--;
      pos = c + close.length;
    }
  }
  return html.slice(start, pos - close.length);
}

function parsePage(html) {
  const attr = (re) => {
    const m = re.exec(html);
    return m ? decode(m[1]) : "";
  };
  const form = /<form id="kform"[^>]*>/.exec(html)?.[0] ?? "";
  const page = {
    html,
    kpage: attr(/data-kpage="([^"]*)"/),
    token: attr(/name="_token" value="([^"]*)"/),
    pageId: attr(/name="_page" value="([^"]*)"/),
    tap: attr(/name="_tap" value="([^"]*)"/),
    action: decode(/action="([^"]*)"/.exec(form)?.[1] ?? ""),
    alerts: [...html.matchAll(/class="k-alert-text">([\s\S]*?)<\/p>/g)].map((m) => stripTags(m[1]).trim()),
  };
  return page;
}

// An edit's tag and text: a one-line edit's value, or a wrapping edit's (textarea) content.
function editTag(html, id) {
  const area = new RegExp(`(<textarea[^>]*id="${id}"[^>]*>)\\n?([^<]*)</textarea>`).exec(html);
  if (area) return { tag: area[1], text: decode(area[2]) };
  const tag = new RegExp(`<input[^>]*id="${id}"[^>]*>`).exec(html)?.[0];
  return tag ? { tag, text: decode(/value="([^"]*)"/.exec(tag)?.[1] ?? "") } : null;
}

function editValue(html, id) {
  return editTag(html, id)?.text ?? null;
}

// The edit's value as a browser posts it: nothing for a disabled or missing edit.
function postedEdit(html, id, name) {
  const edit = editTag(html, id);
  if (!edit || /\sdisabled[\s>]/.test(edit.tag)) return {};
  return { [name]: edit.text };
}

function listItems(html, id) {
  const list = element(html, id);
  if (list === null) return null;
  return [...list.matchAll(/<li[^>]*>([\s\S]*?)<\/li>/g)].map((m) => stripTags(m[1]).trim());
}

// ---------------------------------------------------------------------------------------------
// A cookie-keeping HTTP client, like one phone's browser

class HttpError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

class Client {
  // A quiet client (the probe) is left out of the users' counts.
  constructor(timeoutMs = TIMEOUT_MS, quiet = false) {
    this.timeoutMs = timeoutMs;
    this.quiet = quiet;
    this.cookies = new Map();
    this.page = null;
  }

  cookieHeader() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join("; ");
  }

  keepCookies(res) {
    for (const c of res.headers.getSetCookie()) {
      const m = /^\s*([^=;\s]+)=([^;]*)/.exec(c);
      if (!m) continue;
      if (m[2] === "" || /;\s*max-age=0/i.test(c)) this.cookies.delete(m[1]);
      else this.cookies.set(m[1], m[2]);
    }
  }

  async fetch1(method, url, body, contentType) {
    const headers = { "User-Agent": "korvel-soak" };
    if (this.cookies.size) headers.Cookie = this.cookieHeader();
    if (contentType) headers["Content-Type"] = contentType;
    if (!this.quiet) stats.httpRequests++;
    let res, text;
    try {
      res = await fetch(url, {
        method, body, headers, redirect: "manual",
        signal: AbortSignal.any([AbortSignal.timeout(this.timeoutMs), hardStop.signal]),
      });
      text = await res.text();
    } catch (e) {
      if (e.name === "TimeoutError") throw new HttpError("timeout", `${method} ${url.pathname} after ${this.timeoutMs} ms`);
      if (e.name === "AbortError") throw new HttpError("aborted-at-end", `${method} ${url.pathname}`);
      throw new HttpError("connection", `${method} ${url.pathname}: ${e.cause?.code || e.cause?.message || e.message}`);
    }
    this.keepCookies(res);
    return { status: res.status, location: res.headers.get("location"), type: res.headers.get("content-type") || "", text };
  }

  // A request and the redirects that follow it; ends on the page shown.
  async go(action, method, path, body, contentType, t0 = performance.now()) {
    let url = new URL(path, BASE);
    for (let hop = 0; hop < 10; hop++) {
      if (url.origin !== BASE.origin) throw new HttpError("left-site", `sent to ${url.href}`);
      const r = await this.fetch1(method, url, body, contentType);
      if ([301, 302, 303, 307].includes(r.status) && r.location) {
        url = new URL(r.location, url);
        method = "GET";
        body = undefined;
        contentType = undefined;
        continue;
      }
      if (!this.quiet) noteLatency(action, performance.now() - t0);
      if (r.status !== 200) throw new HttpError(`http-${r.status}`, `${action}: ${stripTags(r.text).slice(0, 120)}`);
      if (!r.type.includes("text/html")) throw new HttpError("not-a-page", `${action}: ${r.type}`);
      if (!this.quiet) {
        stats.pageViews++;
        stats.pageBytesMax = Math.max(stats.pageBytesMax, r.text.length);
      }
      this.page = parsePage(r.text);
      return this.page;
    }
    throw new HttpError("redirect-loop", action);
  }

  get(action, path = "") {
    return this.go(action, "GET", path);
  }

  // Posts the page's form with an event, as a tap does.
  event(action, control, arg, values = {}) {
    const p = this.page;
    const form = new URLSearchParams({ _token: p.token, _page: p.pageId, _tap: p.tap, _event: control, _arg: arg,
      ...values });
    return this.go(action, "POST", p.action, form.toString(), "application/x-www-form-urlencoded");
  }

  // An upload: multipart post, JSON answer with the address the browser loads next.
  async upload(control, values, fileName, content) {
    const p = this.page;
    const t0 = performance.now();
    const form = new FormData();
    form.append("_token", p.token);
    form.append("_page", p.pageId);
    form.append("_event", control);
    form.append("_arg", "upload");
    for (const [k, v] of Object.entries(values)) form.append(k, v);
    form.append("file", new Blob([content], { type: "application/pdf" }), fileName);
    const r = await this.fetch1("POST", new URL(p.action, BASE), form);
    let answer = null;
    try {
      answer = JSON.parse(r.text);
    } catch {
      throw new HttpError(`upload-http-${r.status}`, stripTags(r.text).slice(0, 120));
    }
    if (!answer.redirect) throw new HttpError("upload-no-redirect", r.text.slice(0, 120));
    // The action's time is the transfer and the page load after it.
    const page = await this.go("upload", "GET", answer.redirect, undefined, undefined, t0);
    return { status: r.status, error: answer.error || "", page };
  }
}

// ---------------------------------------------------------------------------------------------
// Alerts seen by users

// One line per kind of text: ids, quoted values and numbers made alike.
const normalise = (t) =>
  t.replace(/\s+/g, " ").replace(/'[^']*'/g, "'…'").replace(/\b(?=[0-9a-z]*\d)[0-9a-z]{10,}\b/g, "…").replace(/\d+/g, "#").trim().slice(0, 160);

// Records the page's alerts; returns those that are not expected.
function reviewAlerts(page, expected = []) {
  const odd = [];
  if (page.reviewed) return odd;
  page.reviewed = true;
  for (const a of page.alerts) {
    stats.alerts.set(normalise(a), (stats.alerts.get(normalise(a)) || 0) + 1);
    if (/Duplicate entry/i.test(a)) {
      stats.duplicateAlerts++;
      noteError("duplicate-entry-alert", a);
    } else if (!expected.some((re) => re.test(a))) {
      noteError("alert", a);
      odd.push(a);
    }
  }
  return odd;
}

// ---------------------------------------------------------------------------------------------
// A virtual user

const PAGE = {
  login: "frmLogin",
  companies: "frmMain",
  processes: "frmMainProcesses",
  list: "frmTreasuryPaymentsRequestList",
  request: "frmTreasuryPayments",
};

function pdf(tag) {
  const body = `%PDF-1.4\n% ${tag}\n1 0 obj << /Type /Catalog >> endobj\n` + "0".repeat(2048) + "\n%%EOF\n";
  return Buffer.from(body, "latin1");
}

class VirtualUser {
  constructor(n) {
    this.n = n;
    this.name = `u${String(n).padStart(3, "0")}`;
    this.login = LOGINS[(n - 1) % LOGINS.length];
    this.client = new Client();
    this.seq = 0;
  }

  // Brings the session to the request list of the first company, from wherever it is.
  async toRequestList() {
    const c = this.client;
    if (!c.page) await c.get("open");
    for (let step = 0; step < 8; step++) {
      const p = c.page;
      reviewAlerts(p);
      switch (p.kpage) {
        case PAGE.list:
          return;
        case PAGE.login:
          await c.event("login", "btnLogin", "click", { ediUser: this.login.user, ediPassword: this.login.password });
          if (c.page.kpage === PAGE.login) {
            stats.loginsRefused++;
            noteError("login-refused", `${this.login.user}: ${c.page.alerts.join(" | ")}`);
            await sleep(2000);
          } else stats.logins++;
          break;
        case PAGE.companies:
          await c.event("company", "listCompanies", "0");
          break;
        case PAGE.processes:
          await c.event("process", "listActions", "0");
          break;
        case PAGE.request:
          await c.event("back", "MyHeader", "left", postedEdit(p.html, "k_ediDescription", "ediDescription"));
          break;
        default:
          noteError("unexpected-page", `${this.name} on "${p.kpage}"`);
          await c.get("open");
      }
      await think();
    }
    throw new HttpError("lost", `${this.name} could not reach the request list (on "${c.page?.kpage}")`);
  }

  // Posts with a description; the record remembers what the row may hold if the post fails.
  async describe(rec, desc, fn) {
    rec.possible.add(desc);
    rec.certain = false;
    const r = await fn();
    rec.expected = desc;
    rec.certain = true;
    rec.possible = new Set([desc]);
    return r;
  }

  async cycle() {
    const c = this.client;
    await think();
    const page = await c.event("new", "btnRequestNew", "click");
    reviewAlerts(page);
    if (page.kpage !== PAGE.request) {
      noteError("unexpected-page", `after "Agregar nueva solicitud": "${page.kpage}"`);
      return;
    }
    const label = stripTags(element(page.html, "k_lblDocument") ?? "");
    const m = /Id:(.{10})/.exec(label);
    if (!m) {
      noteError("no-request-id", label.trim().slice(0, 120));
      await think();
      await c.event("back", "MyHeader", "left", postedEdit(page.html, "k_ediDescription", "ediDescription"));
      return;
    }
    const seq = ++this.seq;
    const tag = `${this.name}-r${String(seq).padStart(4, "0")}`;
    const rec = {
      tag, vu: this.name, login: this.login.user, id: m[1], expected: "", certain: true, possible: new Set([""]),
      files: [], maybeFiles: [], sent: false, sendUncertain: false,
    };
    records.push(rec);
    stats.created++;
    const others = claimedIds.get(rec.id) || [];
    if (others.length) noteError("id-reused", `${rec.id} shown to ${others.map((o) => o.tag).join(", ")} and ${tag}`);
    claimedIds.set(rec.id, [...others, rec]);
    const shown = editValue(page.html, "k_ediDescription");
    if (shown) noteError("new-request-not-empty", `${tag} (${rec.id}) opened holding "${shown}"`);

    // One or two files, each posted with a new description.
    const uploads = Math.random() < 0.3 ? 2 : 1;
    for (let f = 1; f <= uploads && !hardStop.signal.aborted; f++) {
      await think();
      const desc = `soak ${RUN} ${tag} d${f} tóner & <papel>`;
      const file = `soak-${RUN}-${tag}-f${f}.pdf`;
      rec.maybeFiles.push(file);
      const before = new Set(rec.possible);
      const up = await this.describe(rec, desc, () => c.upload("btnUploadFile", { ediDescription: desc }, file, pdf(tag)));
      stats.uploads++;
      rec.maybeFiles.pop();
      if (up.error) {
        stats.uploadsRefused++;
        noteError("upload-refused", up.error);
        reviewAlerts(up.page, [new RegExp(up.error.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))]);
        // A refusal may come before or after the description was saved.
        rec.certain = false;
        for (const d of before) rec.possible.add(d);
        continue;
      }
      rec.files.push(file);
      // Answered as attached, yet the page that follows carries an alert: a failure told only
      // on the next page is a refusal too.
      if (up.page.alerts.length) {
        stats.uploadsWithAlert++;
        noteError("upload-alert", `${file}: ${up.page.alerts.join(" | ")}`);
      }
      reviewAlerts(up.page);
      if (up.page.kpage !== PAGE.request) {
        noteError("unexpected-page", `after an upload: "${up.page.kpage}"`);
        return;
      }
      const files = listItems(up.page.html, "k_listFilesUploaded") || [];
      const value = editValue(up.page.html, "k_ediDescription");
      if (value !== desc || !rec.files.every((x) => files.includes(x)) || files.some((x) => !rec.files.includes(x) && !rec.maybeFiles.includes(x)))
        noteError("page-mismatch", `${tag} (${rec.id}) after upload shows "${value}" with [${files.join(", ")}]`);
    }

    let last = editValue(c.page.html, "k_ediDescription") ?? "";
    if (Math.random() < SEND_RATIO && !hardStop.signal.aborted) {
      await think();
      const desc = `soak ${RUN} ${tag} send`;
      rec.sendUncertain = true;
      const p = await this.describe(rec, desc, () => c.event("send", "btnSendRequest", "click", { ediDescription: desc }));
      // Sent: the page no longer offers uploads. The alert that says so is expected.
      const sent = p.kpage === PAGE.request && !p.html.includes('id="k_btnUploadFile"') &&
        stripTags(element(p.html, "k_lblDocument") ?? "").includes(`Id:${rec.id}`);
      reviewAlerts(p, sent ? [/./] : []);
      if (sent) {
        rec.sent = true;
        rec.sendUncertain = false;
        stats.sent++;
      } else noteError("send-failed", `${tag} (${rec.id}) on "${p.kpage}"`);
      last = desc;
    }

    await think();
    // Back to the list. A sent request keeps its text; otherwise a last new one is typed.
    const desc = rec.sent ? last : `soak ${RUN} ${tag} back`;
    const back = await this.describe(rec, desc, () => c.event("back", "MyHeader", "left", { ediDescription: desc }));
    reviewAlerts(back);
    if (back.kpage !== PAGE.list) noteError("unexpected-page", `after "Regresar": "${back.kpage}"`);
  }

  async run(startDelay) {
    await sleep(startDelay);
    while (!stopping && !hardStop.signal.aborted) {
      try {
        await this.toRequestList();
        await this.cycle();
      } catch (e) {
        if (hardStop.signal.aborted && e.kind === "aborted-at-end") return;
        noteError(e.kind || "exception", e.kind ? e.message : e.stack);
        // Start again from whatever page the session shows.
        this.client.page = null;
        if (!stopping) await sleep(1000);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Watching the server: a probe, database connections, memory

const probe = { sent: 0, answered: 0, failures: [], maxMs: 0, lastOk: 0, longestGapMs: 0 };
async function runProbe(until) {
  const c = new Client(PROBE_TIMEOUT_MS, true);
  probe.lastOk = Date.now();
  while (!until()) {
    const t0 = performance.now();
    probe.sent++;
    try {
      await c.get("probe");
      probe.answered++;
      probe.maxMs = Math.max(probe.maxMs, performance.now() - t0);
      probe.longestGapMs = Math.max(probe.longestGapMs, Date.now() - probe.lastOk);
      probe.lastOk = Date.now();
    } catch (e) {
      if (e.kind !== "aborted-at-end") probe.failures.push(`${new Date().toISOString().slice(11, 19)} ${e.kind}: ${e.message}`);
    }
    await sleep(PROBE_EVERY_MS);
  }
  probe.longestGapMs = Math.max(probe.longestGapMs, Date.now() - probe.lastOk);
}

function sql(query, timeout = 60000) {
  return new Promise((resolve, reject) => {
    execFile("mariadb", ["--no-defaults", `--socket=${opt["db-socket"]}`, "-uroot", "-N", "-B", "-e", query],
      { encoding: "utf8", timeout, maxBuffer: 512 * 1024 * 1024 }, (err, out, errOut) => {
        if (err) reject(new Error(`mariadb: ${errOut || err.message}`.trim()));
        else resolve(out);
      });
  });
}
const rowsOf = (out) => out.split("\n").filter((l) => l !== "").map((l) => l.split("\t").map(unescapeField));
const unescapeField = (s) => (s === "NULL" ? null : s.replace(/\\([\\tn0])/g, (m, c) => ({ "\\": "\\", t: "\t", n: "\n", 0: "\0" })[c]));

// The server's own TCP connections to the database, from /proc.
function serverDbConnections() {
  if (!SERVER_PID || !DB_PORT) return null;
  try {
    const port = DB_PORT.toString(16).toUpperCase().padStart(4, "0");
    const inodes = new Set();
    for (const f of ["/proc/net/tcp", "/proc/net/tcp6"]) {
      let text = "";
      try {
        text = readFileSync(f, "utf8");
      } catch {
        continue;
      }
      for (const line of text.split("\n").slice(1)) {
        const c = line.trim().split(/\s+/);
        if (c.length > 9 && c[2].endsWith(":" + port) && c[3] === "01") inodes.add(c[9]);
      }
    }
    let n = 0;
    for (const fd of readdirSync(`/proc/${SERVER_PID}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${SERVER_PID}/fd/${fd}`));
        if (m && inodes.has(m[1])) n++;
      } catch {}
    }
    return n;
  } catch {
    return null;
  }
}

function serverRssMB() {
  if (!SERVER_PID) return null;
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${SERVER_PID}/status`, "utf8"));
    return m ? Math.round(+m[1] / 1024) : null;
  } catch {
    return null;
  }
}

// The deepest any worker went into its stack: the workers run on 256 KB stacks, and a stack
// page counts in the resident size once it was touched. A thread's stack is the mapping that
// holds the stack pointer it waits with (/proc/.../syscall); the main thread's and other threads'
// larger stacks are left out by their size.
const WORKER_STACK_KB = 256;
function serverWorkerStackPeakKB() {
  if (!SERVER_PID) return null;
  try {
    const pointers = [];
    for (const task of readdirSync(`/proc/${SERVER_PID}/task`)) {
      try {
        const fields = readFileSync(`/proc/${SERVER_PID}/task/${task}/syscall`, "utf8").trim().split(" ");
        if (fields.length >= 3) pointers.push(BigInt(fields.at(-2)));
      } catch {}
    }
    let peak = null, holds = false, size = 0;
    for (const line of readFileSync(`/proc/${SERVER_PID}/smaps`, "utf8").split("\n")) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (head) {
        const from = BigInt("0x" + head[1]), to = BigInt("0x" + head[2]);
        holds = pointers.some((sp) => sp >= from && sp < to);
        continue;
      }
      const m = /^(Size|Rss):\s+(\d+) kB/.exec(line);
      if (!m || !holds) continue;
      if (m[1] === "Size") size = +m[2];
      else if (size <= WORKER_STACK_KB) peak = Math.max(peak ?? 0, +m[2]);
    }
    return peak;
  } catch {
    return null;
  }
}

const samples = { threads: [], serverConns: [], rss: [], stackPeakKB: null, failures: 0 };
async function runSampler(until) {
  while (!until()) {
    if (opt["db-socket"]) {
      try {
        const out = await sql("SHOW STATUS LIKE 'Threads_connected'", 10000);
        samples.threads.push(Number(out.trim().split("\t")[1]));
      } catch {
        samples.failures++;
      }
    }
    const own = serverDbConnections();
    if (own !== null) samples.serverConns.push(own);
    const rss = serverRssMB();
    if (rss !== null) samples.rss.push(rss);
    const stack = serverWorkerStackPeakKB();
    if (stack !== null) samples.stackPeakKB = Math.max(samples.stackPeakKB ?? 0, stack);
    await sleep(SAMPLE_EVERY_MS);
  }
}

// ---------------------------------------------------------------------------------------------
// Checks after the run

function readErrorLog() {
  const result = { available: false, entries: 0, duplicates: 0, kinds: new Map() };
  if (!opt["app-dir"]) return result;
  const dir = join(opt["app-dir"], "logs");
  let files = [];
  try {
    files = readdirSync(dir).filter((f) => f.startsWith("errors.log"));
    result.available = true;
  } catch {
    return result;
  }
  for (const f of files) {
    for (const line of readFileSync(join(dir, f), "utf8").split("\n")) {
      if (!/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /.test(line)) continue;
      result.entries++;
      if (/Duplicate entry/i.test(line)) result.duplicates++;
      const what = normalise(line.slice(20).replace(/session=\S+ /, ""));
      result.kinds.set(what, (result.kinds.get(what) || 0) + 1);
    }
  }
  return result;
}

async function checkDatabase() {
  const out = { available: false, error: "", wrongOwner: [], wrongDescription: [], wrongStatus: [], wrongFiles: [],
    missing: [], crossWrites: [], unverified: 0, checked: 0 };
  if (!opt["db-socket"]) return out;
  try {
    const users = new Map(rowsOf(await sql("SELECT User_Name, User_Id FROM korvel_global.backend_users")));
    const dbs = [...new Set(rowsOf(await sql("SELECT Database_Name FROM korvel_global.entities")).map((r) => r[0]))];
    const rows = new Map(); // id -> row (ids are unique per database; collect per db)
    const attachments = [];
    for (const db of dbs) {
      if (!/^\w+$/.test(db)) continue;
      for (const [id, userId, company, status, desc] of rowsOf(
        await sql(`SELECT Id, User_Id, Company, Status, Parameters_1 FROM \`${db}\`.process`))) {
        rows.set(`${db}/${id}`, { db, id, userId, company, status, desc });
      }
      for (const [id, name, link, company] of rowsOf(
        await sql(`SELECT Id, File_Name, Link_Id, Company FROM \`${db}\`.attachments`))) {
        attachments.push({ db, id, name, link, company });
      }
    }
    out.available = true;
    const byId = new Map();
    for (const r of rows.values()) byId.set(r.id, [...(byId.get(r.id) || []), r]);
    const filesOf = new Map();
    for (const a of attachments) filesOf.set(a.link, [...(filesOf.get(a.link) || []), a.name]);
    const byTag = new Map(records.map((r) => [r.tag, r]));

    for (const rec of records) {
      out.checked++;
      const found = byId.get(rec.id) || [];
      if (found.length !== 1) {
        out.missing.push(`${rec.tag}: request ${rec.id} found ${found.length} times`);
        continue;
      }
      const row = found[0];
      if (row.userId !== users.get(rec.login))
        out.wrongOwner.push(`${rec.tag} (${rec.login}): request ${rec.id} belongs to ${row.userId}`);
      const desc = row.desc ?? "";
      if (rec.certain ? desc !== rec.expected : !rec.possible.has(desc))
        out.wrongDescription.push(`${rec.tag}: request ${rec.id} holds "${desc}", expected "${rec.certain ? rec.expected : [...rec.possible].join('" or "')}"`);
      else if (!rec.certain) out.unverified++;
      if (rec.sent && row.status !== "10") out.wrongStatus.push(`${rec.tag}: request ${rec.id} sent but has status ${row.status}`);
      if (!rec.sent && !rec.sendUncertain && row.status !== "0")
        out.wrongStatus.push(`${rec.tag}: request ${rec.id} not sent but has status ${row.status}`);
      const have = (filesOf.get(rec.id) || []).slice().sort();
      const must = rec.files.slice().sort();
      const may = new Set([...rec.files, ...rec.maybeFiles]);
      const extra = have.filter((f) => !may.has(f));
      const lacking = must.filter((f) => !have.includes(f));
      const twice = have.filter((f, i) => have.indexOf(f) !== i);
      if (extra.length || lacking.length || twice.length)
        out.wrongFiles.push(`${rec.tag}: request ${rec.id} has [${have.join(", ")}], uploaded [${must.join(", ")}]`);
    }

    // Every tagged text must sit on the request its tag was typed into.
    const tagRe = new RegExp(`soak[ -]${RUN}[ -](u\\d+-r\\d+)`);
    for (const row of rows.values()) {
      const t = tagRe.exec(row.desc ?? "")?.[1];
      if (!t) continue;
      const rec = byTag.get(t);
      if (!rec || rec.id !== row.id) out.crossWrites.push(`description of ${t} is on request ${row.id} (${rec ? "typed into " + rec.id : "unknown tag"})`);
    }
    for (const a of attachments) {
      const t = tagRe.exec(a.name)?.[1];
      if (!t) continue;
      const rec = byTag.get(t);
      if (!rec || rec.id !== a.link) out.crossWrites.push(`file ${a.name} is on request ${a.link} (${rec ? "uploaded to " + rec.id : "unknown tag"})`);
    }
    for (const [id, recs] of claimedIds)
      if (recs.length > 1) out.crossWrites.push(`request id ${id} was given to ${recs.map((r) => r.tag).join(" and ")}`);
  } catch (e) {
    out.error = e.message;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Summary

function pct(sorted, p) {
  if (!sorted.length) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1)))];
}
const ms = (v) => `${Math.round(v)}`;
const minAvgMax = (a) => a.length ? `min ${Math.min(...a)} avg ${Math.round(a.reduce((x, y) => x + y, 0) / a.length)} max ${Math.max(...a)}` : "n/a";

// Connections the server closed on purpose (its metrics, read from loopback): a request sent on
// one of them meets a closed socket, which the load counts as a socket error.
let connectionCounters = null;
async function readConnectionCounters() {
  try {
    const res = await fetch(new URL("metrics", BASE));
    if (!res.ok) return null;
    const counters = {};
    for (const line of (await res.text()).split("\n")) {
      const m = /^korvel_(refused_connections_total\{reason="(\w+)"\}|evicted_connections_total|unread_body_closes_total) (\d+)$/.exec(line);
      if (m) counters[m[2] ? `refused ${m[2]}` : m[1].replace(/_total$/, "").replace(/_/g, " ")] = +m[3];
    }
    return counters;
  } catch {
    return null;
  }
}

function summarise(elapsedS, log, db) {
  const lat = stats.latency.slice().sort((a, b) => a - b);
  const lines = [];
  const say = (s = "") => lines.push(s);
  say(`Korvel Mobile soak: ${USERS} users for ${(elapsedS / 60).toFixed(1)} min, run ${RUN}, ${BASE.href}`);
  say(`  logins ${LOGINS.map((l) => l.user).join(", ")}; think ${THINK_MIN}-${THINK_MAX} ms; send ratio ${SEND_RATIO}`);
  say(`  page views        ${stats.pageViews} (${(stats.pageViews / elapsedS).toFixed(1)}/s), HTTP requests ${stats.httpRequests}, largest page ${Math.round(stats.pageBytesMax / 1024)} KB`);
  say(`  requests created  ${stats.created}; uploads ${stats.uploads} (refused ${stats.uploadsRefused}, ` +
    `answered as attached but with an alert ${stats.uploadsWithAlert}); sent ${stats.sent}; ` +
    `logins ${stats.logins} (refused ${stats.loginsRefused})`);
  say(`  latency ms        p50 ${ms(pct(lat, 0.5))}  p95 ${ms(pct(lat, 0.95))}  p99 ${ms(pct(lat, 0.99))}  max ${ms(pct(lat, 1))}  (${lat.length} actions)`);
  for (const [action, a] of stats.latencyByAction) {
    const s = a.slice().sort((x, y) => x - y);
    say(`    ${action.padEnd(8)} n ${String(s.length).padStart(6)}  p50 ${ms(pct(s, 0.5)).padStart(5)}  p95 ${ms(pct(s, 0.95)).padStart(5)}  max ${ms(pct(s, 1)).padStart(6)}`);
  }
  const errTotal = [...stats.errors.values()].reduce((n, e) => n + e.count, 0);
  say(`  errors            ${errTotal}${errTotal ? ": " + [...stats.errors].map(([k, e]) => `${k} ${e.count}`).join(", ") : ""}`);
  for (const [k, e] of stats.errors) for (const x of e.examples) say(`    ${k}: ${x}`);
  say(`  DB connections    Threads_connected ${minAvgMax(samples.threads)} (${samples.threads.length} samples${samples.failures ? `, ${samples.failures} failed` : ""})`);
  if (samples.serverConns.length) say(`                    the server's own: ${minAvgMax(samples.serverConns)}, at the end ${samples.serverConns.at(-1)}`);
  if (samples.rss.length) say(`  server memory     RSS MB at start ${samples.rss[0]}, ${minAvgMax(samples.rss)}, at the end ${samples.rss.at(-1)}`);
  if (samples.stackPeakKB !== null)
    say(`  worker stacks     deepest use ${samples.stackPeakKB} KB of ${WORKER_STACK_KB} KB (pages touched)`);
  if (connectionCounters)
    say(`  closed by server  ${Object.entries(connectionCounters).map(([k, n]) => `${k} ${n}`).join(", ")}`);
  say(`  probe             ${probe.answered}/${probe.sent} answered, slowest ${ms(probe.maxMs)} ms, longest gap ${(probe.longestGapMs / 1000).toFixed(1)} s`);
  for (const f of probe.failures.slice(0, 5)) say(`    ${f}`);
  if (log.available) {
    say(`  errors.log        ${log.entries} entries, ${log.duplicates} with "Duplicate entry"`);
    for (const [k, n] of [...log.kinds].sort((a, b) => b[1] - a[1]).slice(0, 5)) say(`    ${String(n).padStart(5)} × ${k}`);
  } else say("  errors.log        not read (no --app-dir)");
  const alertKinds = [...stats.alerts].sort((a, b) => b[1] - a[1]);
  if (alertKinds.length) {
    say(`  alerts seen       ${alertKinds.reduce((n, [, c]) => n + c, 0)}`);
    for (const [k, n] of alertKinds.slice(0, 5)) say(`    ${String(n).padStart(5)} × ${k}`);
  }

  const checks = [];
  const check = (name, ok, details = []) => checks.push({ name, ok, details });
  check(`no "Duplicate entry" (errors.log ${log.available ? log.duplicates : "not read"}, alerts ${stats.duplicateAlerts})`,
    log.available && log.duplicates === 0 && stats.duplicateAlerts === 0,
    log.available ? [] : ["the server's errors.log was not read"]);
  if (!db.available) {
    check("database checked", false, [db.error || "no --db-socket"]);
  } else {
    check(`every request belongs to its user and holds its last description (${db.checked} checked, ${db.unverified} not certain after a failed post)`,
      !db.missing.length && !db.wrongOwner.length && !db.wrongDescription.length,
      [...db.missing, ...db.wrongOwner, ...db.wrongDescription]);
    check("sent requests are sent, the others are drafts", !db.wrongStatus.length, db.wrongStatus);
    check("attachments are exactly the files each user uploaded", !db.wrongFiles.length, db.wrongFiles);
    check("no cross-user writes", !db.crossWrites.length, db.crossWrites);
  }
  check(`server answered throughout (${probe.answered}/${probe.sent} probes, each within ${PROBE_TIMEOUT_MS / 1000} s)`,
    probe.sent > 0 && probe.failures.length === 0, probe.failures);
  const failedViews = [...stats.errors].filter(([k]) =>
    /^(timeout|connection|http-5|upload-http-5|upload-refused|upload-alert|login-refused|redirect-loop|not-a-page|exception)/.test(k));
  check("no page view, login or upload timed out, lost its connection, failed on the server or was refused",
    failedViews.length === 0, failedViews.map(([k, e]) => `${k}: ${e.count}${e.examples[0] ? " (" + e.examples[0] + ")" : ""}`));
  check("work was done", stats.created > 0 && stats.uploads > 0, [`${stats.created} requests, ${stats.uploads} uploads`]);

  say();
  say("Checks");
  for (const c of checks) {
    say(`  ${c.ok ? "PASS" : "FAIL"}  ${c.name}`);
    if (!c.ok) {
      for (const d of c.details.slice(0, 8)) say(`          ${d}`);
      if (c.details.length > 8) say(`          … and ${c.details.length - 8} more`);
    }
  }
  const ok = checks.every((c) => c.ok);
  say(`Result: ${ok ? "PASS" : "FAIL"}`);
  return { ok, text: lines.join("\n"), checks, lat };
}

// ---------------------------------------------------------------------------------------------
// Main

async function main() {
  // The server must answer before anyone starts.
  try {
    await new Client(PROBE_TIMEOUT_MS, true).get("probe");
  } catch (e) {
    console.error(`soak: the server at ${BASE.href} does not answer (${e.message})`);
    process.exit(2);
  }
  const started = Date.now();
  const endAt = started + RAMP_MS + MINUTES * 60000;
  // Never longer than the load, the grace for requests in flight, and the checks.
  const watchdog = setTimeout(() => {
    console.error("soak: hard time limit reached; stopping");
    process.exit(3);
  }, RAMP_MS + MINUTES * 60000 + GRACE_MS + 10 * 60000);
  watchdog.unref();

  let interrupts = 0, firstInterrupt = 0;
  process.on("SIGINT", () => {
    // Ctrl-C may arrive twice at once (the terminal and a wrapper passing it on): count it once.
    if (interrupts === 1 && Date.now() - firstInterrupt < 1000) return;
    if (++interrupts === 1) firstInterrupt = Date.now();
    if (interrupts === 1) {
      console.error("\nsoak: stopping; users finish their current request (Ctrl-C again to cut them off)");
      stopping = true;
    } else if (interrupts === 2) {
      console.error("soak: cutting off open requests");
      hardStop.abort();
    } else process.exit(130);
  });
  process.on("SIGTERM", () => {
    stopping = true;
    hardStop.abort();
  });

  console.log(`soak: ${USERS} users for ${MINUTES} min against ${BASE.href} (run ${RUN})`);
  const stopTimer = setTimeout(() => (stopping = true), endAt - Date.now());
  const graceTimer = setTimeout(() => hardStop.abort(), endAt - Date.now() + GRACE_MS);
  const progress = setInterval(() => {
    const e = [...stats.errors.values()].reduce((n, x) => n + x.count, 0);
    console.log(`soak: ${Math.round((Date.now() - started) / 1000)} s: ${stats.pageViews} page views, ${stats.created} requests, ${stats.uploads} uploads, ${e} errors, DB threads ${samples.threads.at(-1) ?? "?"}`);
  }, 30000);

  let usersDone = false;
  const watchers = [runProbe(() => usersDone), runSampler(() => usersDone)];
  const users = Array.from({ length: USERS }, (_, i) => new VirtualUser(i + 1));
  await Promise.all(users.map((u, i) => u.run((RAMP_MS * i) / USERS)));
  usersDone = true;
  clearTimeout(stopTimer);
  clearTimeout(graceTimer);
  clearInterval(progress);
  await Promise.all(watchers);
  const elapsedS = (Date.now() - started) / 1000;
  connectionCounters = await readConnectionCounters();

  const log = readErrorLog();
  const db = await checkDatabase();
  const result = summarise(elapsedS, log, db);
  console.log("\n" + result.text);
  if (opt.json) {
    const errors = Object.fromEntries([...stats.errors].map(([k, e]) => [k, e.count]));
    writeFileSync(opt.json, JSON.stringify({
      run: RUN, users: USERS, minutes: MINUTES, elapsedS, ok: result.ok, pageViews: stats.pageViews,
      httpRequests: stats.httpRequests, created: stats.created, uploads: stats.uploads, sent: stats.sent, errors,
      latencyMs: { p50: pct(result.lat, 0.5), p95: pct(result.lat, 0.95), p99: pct(result.lat, 0.99), max: pct(result.lat, 1) },
      threadsConnected: samples.threads, serverConnections: samples.serverConns, serverRssMB: samples.rss,
      workerStackPeakKB: samples.stackPeakKB, connectionsClosedByServer: connectionCounters,
      probe, errorLog: { entries: log.entries, duplicates: log.duplicates },
      checks: result.checks,
    }, null, 2));
  }
  process.exitCode = result.ok ? 0 : 1;
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(2);
});
