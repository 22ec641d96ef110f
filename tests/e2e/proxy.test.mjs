// Behind HAProxy, with plain sockets: a request body an answer did not read never becomes the
// start of another client's request on a connection HAProxy shares; the instances take the
// client's address only from HAProxy's X-Forwarded-For, so a client gains nothing by naming
// itself; and HAProxy refuses one address's connections beyond its limit.
// Distinct clients are distinct loopback addresses (all of 127/8 is loopback on Linux).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CLUSTER = new URL("../../scripts/cluster.sh", import.meta.url).pathname;
const ready = process.env.KORVEL_TEST_BIN && process.env.KORVEL_TEST_DB_PORT;
// Low, so a flood reaches it in a few requests.
const SESSIONS_PER_ADDRESS = 20;

function cluster(...args) {
  return execFileSync(CLUSTER, args, {
    encoding: "utf8", stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, KORVEL_MAX_SESSIONS_PER_ADDRESS: String(SESSIONS_PER_ADDRESS) },
  });
}

// One answer from the front of buf: { response, used }, or null until more has arrived.
function parseResponse(buf, closed) {
  const end = buf.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString("latin1").split("\r\n");
  const status = Number(lines[0].split(" ")[1]);
  const headers = lines.slice(1).map((l) => {
    const i = l.indexOf(":");
    return [l.slice(0, i).trim().toLowerCase(), l.slice(i + 1).trim()];
  });
  const get = (name) => headers.find(([n]) => n === name)?.[1];
  let at = end + 4;
  let body;
  if (/chunked/i.test(get("transfer-encoding") ?? "")) {
    const parts = [];
    for (;;) {
      const eol = buf.indexOf("\r\n", at);
      if (eol < 0) return null;
      const size = parseInt(buf.subarray(at, eol).toString("latin1"), 16);
      if (buf.length < eol + 2 + size + 2) return null;
      parts.push(buf.subarray(eol + 2, eol + 2 + size));
      at = eol + 2 + size + 2;
      if (size === 0) break;
    }
    body = Buffer.concat(parts);
  } else if (get("content-length") !== undefined) {
    const size = Number(get("content-length"));
    if (buf.length < at + size) return null;
    body = buf.subarray(at, at + size);
    at += size;
  } else if (status === 204 || status === 304) {
    body = Buffer.alloc(0);
  } else {
    if (!closed) return null;
    body = buf.subarray(at);
    at = buf.length;
  }
  return { response: { status, headers, get, body: body.toString("utf8") }, used: at };
}

// A client connection that reads its answers in order; an answer is null once the other side
// closed without sending it.
class Client {
  static open(port, localAddress, host = "127.0.0.1") {
    return new Promise((resolve, reject) => {
      const socket = connect({ host, port, localAddress }, () => resolve(new Client(socket)));
      socket.once("error", reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.waiting = [];
    socket.on("data", (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
    socket.on("close", () => { this.closed = true; this.pump(); });
    socket.on("error", () => {});
  }

  pump() {
    while (this.waiting.length) {
      const r = parseResponse(this.buf, this.closed);
      if (!r) {
        if (!this.closed) return;
        this.waiting.shift()(null);
        continue;
      }
      this.buf = this.buf.subarray(r.used);
      this.waiting.shift()(r.response);
    }
  }

  next() {
    return new Promise((resolve) => { this.waiting.push(resolve); this.pump(); });
  }

  send(text) {
    if (!this.closed) this.socket.write(text);
  }

  request(text) {
    this.send(text);
    return this.next();
  }

  close() {
    this.socket.destroy();
  }
}

function request(method, path, headers = {}, body = "") {
  let text = `${method} ${path} HTTP/1.1\r\nHost: x\r\n`;
  for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
  if (method === "POST") text += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  return `${text}\r\n${body}`;
}

// One request on a connection of its own from localAddress.
async function once(port, localAddress, text) {
  const c = await Client.open(port, localAddress);
  try {
    return await c.request(text);
  } finally {
    c.close();
  }
}

function cookie(response, name) {
  for (const [n, v] of response.headers)
    if (n === "set-cookie" && v.startsWith(`${name}=`)) return v.slice(name.length + 1).split(";")[0];
  return undefined;
}

function setCookies(response) {
  return response.headers.filter(([n]) => n === "set-cookie").map(([, v]) => v);
}

// The page's inputs by name: { type, value } (values are hex tokens, numbers or plain text).
function inputs(html) {
  const found = {};
  for (const tag of html.match(/<input\b[^>]*>/g) ?? []) {
    const attr = (a) => tag.match(new RegExp(`\\s${a}="([^"]*)"`))?.[1];
    if (attr("name")) found[attr("name")] = { type: attr("type"), value: attr("value") ?? "" };
  }
  // Edits that wrap are text areas: their text is their content.
  for (const [, tag, text] of html.matchAll(/(<textarea\b[^>]*>)\n?([^<]*)<\/textarea>/g)) {
    const name = tag.match(/\sname="([^"]*)"/)?.[1];
    if (name) found[name] = { type: "textarea", value: decodeHtml(text) };
  }
  return found;
}

function decodeHtml(text) {
  return text.replace(/&(amp|lt|gt|quot|#39);/g, (_, e) => ({ amp: "&", lt: "<", gt: ">", quot: "\"", "#39": "'" })[e]);
}

// Every row of the Korvel databases, as a dump; where a captured request would have landed.
function storedRows() {
  const db = ["--no-defaults", "-h127.0.0.1", `-P${process.env.KORVEL_TEST_DB_PORT}`, "-ukorvel", "-pkorvel-demo"];
  const names = execFileSync("mariadb", [...db, "-N", "-B", "-e", "SHOW DATABASES LIKE 'korvel\\_%'"],
    { encoding: "utf8" }).trim().split("\n");
  return execFileSync("mariadb-dump", [...db, "--skip-extended-insert", "--no-create-info", "--databases", ...names],
    { encoding: "utf8", maxBuffer: 256 * 1024 * 1024 });
}

// A form post to action whose last field (the end of open) is left open: its Content-Length
// claims more than it holds, so whatever follows on the connection would complete it.
function halfPost(action, sid, fields, open) {
  const form = Object.entries(fields).filter(([name, f]) => f.type === "hidden" && !["_event", "_arg"].includes(name))
    .map(([name, f]) => `${name}=${encodeURIComponent(f.value)}`).join("&");
  return `POST ${action} HTTP/1.1\r\nHost: x\r\n` +
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 400\r\n" +
    `Cookie: KORVELSID=${sid}\r\n\r\n${form}&${open}`;
}

// A login post with the user name left open.
function halfLogin(base, sid, fields) {
  return halfPost(`${base}LoginUser.html`, sid, fields, "_event=btnLogin&_arg=click&ediPassword=&ediUser=");
}

// The page's event form: where it posts, and the page's inputs.
function pageForm(html) {
  const action = html.match(/<form id="kform"[^>]*\saction="([^"]*)"/)?.[1].replaceAll("&amp;", "&");
  return { action, fields: inputs(html) };
}

// A visitor with its cookies, one connection per request, as a page script would go.
class Visitor {
  constructor(port, address) {
    this.port = port;
    this.address = address;
    this.cookies = {};
  }

  async send(method, path, body) {
    const headers = {};
    const jar = Object.entries(this.cookies).map(([k, v]) => `${k}=${v}`).join("; ");
    if (jar) headers.Cookie = jar;
    if (body !== undefined) headers["Content-Type"] = "application/x-www-form-urlencoded";
    const r = await once(this.port, this.address, request(method, path, headers, body ?? ""));
    for (const name of ["KORVELSID", "KORVELNODE"]) {
      const value = cookie(r, name);
      if (value !== undefined) this.cookies[name] = value;
    }
    return r;
  }

  // Taps on the page at path (its form as shown, with values); where the answer leads.
  async tap(path, event, arg, values = {}) {
    const page = await this.send("GET", path);
    assert.equal(page.status, 200, `${path} is shown`);
    const { action, fields } = pageForm(page.body);
    const form = { _event: event, _arg: arg, ...values };
    for (const [name, f] of Object.entries(fields))
      if (f.type === "hidden" && !(name in form)) form[name] = f.value;
    const r = await this.send("POST", action, new URLSearchParams(form).toString());
    assert.equal(r.status, 303, `${event} on ${path}`);
    const to = new URL(r.get("location"), "http://x");
    return to.pathname + to.search;
  }
}

// A command on HAProxy's runtime socket, and its answer.
function haproxy(state, command) {
  return new Promise((resolve, reject) => {
    let out = "";
    const s = connect(join(state, "haproxy.sock"), () => s.write(`${command}\n`));
    s.on("data", (d) => { out += d; });
    s.on("end", () => resolve(out));
    s.on("error", reject);
  });
}

function port(url) {
  return Number(new URL(url).port);
}

test("through HAProxy: unread bodies, client addresses and per-client limits",
  { skip: !ready && "needs KORVEL_TEST_BIN and KORVEL_TEST_DB_PORT (scripts/test.sh sets them)" }, async (t) => {
    const state = mkdtempSync(join(tmpdir(), "korvel-proxy-"));
    try {
      // Stopped in finally even when it starts only in part.
      const env = Object.fromEntries(cluster("start", state, process.env.KORVEL_TEST_DB_PORT).trim().split("\n")
        .map((line) => line.split("=", 2)));
      const lb = port(env.URL);
      const base = new URL(env.URL).pathname;
      // Where a new visitor lands: a session starts with the page.
      const login = `${base}LoginUser.html`;
      // Rounds of the capture: the attacker posts, to a route that answers without reading
      // it, a body that is itself the start of a request with a field left open; then the
      // victim's own requests pass through HAProxy to the attacker's instance. The victim gets
      // its own answers, and nothing of its request reaches what the attacker reads back or the
      // database. halfRequest gives the open request (seen collects what the attacker reads
      // meanwhile); readBack what the attacker reads at the end.
      const tryCapture = async ({ attacker, victim, node, attackerCookie, attackerSid, halfRequest, readBack }) => {
        const marker = `victim-${process.pid}-${Date.now()}`;
        const started = await once(lb, victim, request("GET", login, { "User-Agent": marker, Cookie: `KORVELNODE=${node}` }));
        assert.equal(started.status, 200);
        const victimSid = cookie(started, "KORVELSID");
        assert.ok(victimSid && victimSid !== attackerSid, "the victim has a session of its own");
        // Cookie and marker come first, so they fall within the field the attacker left open;
        // the padding makes the request longer than the body claims.
        const victimRequest = request("GET", login, {
          "User-Agent": marker, Cookie: `KORVELNODE=${node}; KORVELSID=${victimSid}`, "X-Pad": "p".repeat(600),
        });
        // Routes that answer without needing the body.
        const carriers = [`${base}health`, `${base}NoSuchPage.html`, `${base}assets/x`];
        const seen = [];
        for (let round = 0; round < 30; round++) {
          const carrier = carriers[round % carriers.length];
          const inner = await halfRequest(seen);
          // A request before the post, as a page's own traffic goes: HAProxy then holds the
          // post's connection as one it may give to anybody's request.
          const a = await Client.open(lb, attacker);
          try {
            assert.equal((await a.request(request("GET", `${base}health`, { Cookie: attackerCookie })))?.status, 200);
            const answered = await a.request(request("POST", carrier, { Cookie: attackerCookie }, inner));
            assert.ok(answered, `the attacker's post to ${carrier} is answered`);
          } finally {
            a.close();
          }
          // The victim's next requests, on connections of its own as a phone opens them: HAProxy
          // may send any of them over an idle connection the attacker's post used.
          for (let i = 0; i < 3; i++) {
            const v = await Client.open(lb, victim);
            try {
              for (let j = 0; j < 2; j++) {
                const got = await v.request(victimRequest);
                assert.ok(got, "the victim is answered");
                assert.equal(got.status, 200, `the victim's GET is answered as such (round ${round}, ${carrier})`);
                assert.ok(inputs(got.body).ediUser, "the victim is shown the login page it asked for");
                for (const c of setCookies(got)) assert.ok(!c.includes(attackerSid), "never the attacker's cookie");
              }
            } finally {
              v.close();
            }
          }
        }
        seen.push(await readBack());
        for (const value of seen)
          assert.ok(!value.includes(marker) && !value.includes(victimSid), `the attacker reads back ${value}`);
        const rows = storedRows();
        assert.ok(!rows.includes(marker) && !rows.includes(victimSid), "nothing of the victim's request is stored");
      };

      await t.test("a body left unread never captures another client's request", async (t) => {
        await t.test("into the login page's user field", async () => {
          const attacker = "127.0.0.5";
          // The attacker's own session, and the instance holding it: the victim is put on the
          // same one, as half of all victims are.
          const first = await once(lb, attacker, request("GET", login));
          assert.equal(first.status, 200);
          const attackerSid = cookie(first, "KORVELSID"), node = cookie(first, "KORVELNODE");
          assert.ok(attackerSid && node, "the attacker has a session and an instance");
          const attackerCookie = `KORVELNODE=${node}; KORVELSID=${attackerSid}`;
          // The user field of the attacker's login page; its tap number changes with every tap.
          const loginPage = async () => {
            const page = await once(lb, attacker, request("GET", login, { Cookie: attackerCookie }));
            assert.equal(page.status, 200);
            return inputs(page.body);
          };
          await tryCapture({
            attacker, victim: "127.0.0.6", node, attackerCookie, attackerSid,
            halfRequest: async (seen) => {
              const fields = await loginPage();
              seen.push(fields.ediUser?.value ?? "");
              return halfLogin(base, attackerSid, fields);
            },
            readBack: async () => (await loginPage()).ediUser?.value ?? "",
          });
        });

        await t.test("into a payment request's description, which is stored", async () => {
          const attacker = new Visitor(lb, "127.0.0.10");
          let at = await attacker.tap(login, "btnLogin", "click", { ediUser: "demo", ediPassword: "demo1234" });
          at = await attacker.tap(at, "listCompanies", "0");
          at = await attacker.tap(at, "listActions", "0");
          at = await attacker.tap(at, "btnRequestNew", "click");
          const draft = await attacker.send("GET", at);
          assert.equal(draft.status, 200);
          assert.match(draft.body, /Solicitud \(Pago\)/);
          const { action, fields } = pageForm(draft.body);
          assert.ok(fields.ediDescription, "the new request's description");
          const { KORVELSID: attackerSid, KORVELNODE: node } = attacker.cookies;
          // Typed text is kept without a tap: the same open post serves every round.
          const half = halfPost(action, attackerSid, fields, "_event=ediDescription&_arg=save&ediDescription=");
          await tryCapture({
            attacker: attacker.address, victim: "127.0.0.11", node, attackerSid,
            attackerCookie: `KORVELNODE=${node}; KORVELSID=${attackerSid}`,
            halfRequest: async () => half,
            readBack: async () => {
              const page = await attacker.send("GET", at);
              assert.equal(page.status, 200);
              return pageForm(page.body).fields.ediDescription?.value ?? "";
            },
          });
        });
      });

      await t.test("the same bytes on one connection straight to an instance, as a proxy sends them", async () => {
        const client = "127.0.0.9";
        const m = port(env.M1);
        const first = await once(m, client, request("GET", login));
        const sid = cookie(first, "KORVELSID");
        assert.ok(sid);
        const marker = `next-${process.pid}-${Date.now()}`;
        const c = await Client.open(m, client);
        try {
          const page = await c.request(request("GET", login, { Cookie: `KORVELSID=${sid}` }));
          const half = halfLogin(base, sid, inputs(page.body));
          const next = request("GET", login,
            { "User-Agent": marker, Cookie: `KORVELSID=${sid}`, "X-Pad": "p".repeat(600) });
          c.send(request("POST", `${base}health`, {}, half) + next);
          const health = await c.next();
          assert.ok(health, "the post is answered");
          // Either the body was read and the next request is answered as itself, or the
          // connection closed after the answer.
          const after = await c.next();
          if (after) {
            assert.equal(after.status, 200);
            assert.ok(inputs(after.body).ediUser, "the next request is answered as the login page it asked for");
          }
        } finally {
          c.close();
        }
        const back = await once(m, client, request("GET", login, { Cookie: `KORVELSID=${sid}` }));
        assert.equal(back.status, 200);
        assert.ok(!(inputs(back.body).ediUser?.value ?? "").includes(marker), "the next request is no field's value");
      });

      await t.test("one client's sessions are capped by its own address, not by what it claims", async () => {
        // Through HAProxy, naming another address each time: HAProxy appends the real one,
        // which is what the instances count.
        // Each instance counts its own sessions; the flood goes on until both refuse it.
        const refusedBy = new Set();
        let refused;
        for (let n = 0; n < 4 * SESSIONS_PER_ADDRESS && refusedBy.size < 2; n++) {
          const r = await once(lb, "127.0.0.2", request("GET", login, { "X-Forwarded-For": `10.9.7.${n}` }));
          if (r.status === 429) {
            refused = r;
            refusedBy.add(cookie(r, "KORVELNODE"));
          } else {
            assert.equal(r.status, 200);
          }
        }
        assert.equal(refusedBy.size, 2, "both instances refuse the flood");
        assert.match(refused.body, /Demasiadas sesiones/);
        assert.equal(cookie(refused, "KORVELSID"), undefined, "no session for a refused client");
        // Another client still gets new sessions from both.
        const servedBy = new Set();
        for (let n = 0; n < 4 && servedBy.size < 2; n++) {
          const other = await once(lb, "127.0.0.3", request("GET", login));
          assert.equal(other.status, 200);
          assert.ok(cookie(other, "KORVELSID"), "another client gets a new session");
          servedBy.add(cookie(other, "KORVELNODE"));
        }
        assert.equal(servedBy.size, 2);
      });

      await t.test("straight to an instance, forwarding headers from an untrusted peer are ignored", async () => {
        const m = port(env.M2);
        const statuses = [];
        for (let n = 0; n <= SESSIONS_PER_ADDRESS; n++)
          statuses.push((await once(m, "127.0.0.4", request("GET", login, { "X-Forwarded-For": `10.9.8.${n}` }))).status);
        assert.deepEqual(statuses, [...Array(SESSIONS_PER_ADDRESS).fill(200), 429]);
        // Loopback may read the metrics; a header claiming loopback from elsewhere is no pass.
        assert.equal((await once(m, "127.0.0.4", request("GET", `${base}metrics`,
          { "X-Forwarded-For": "127.0.0.1" }))).status, 403);
        assert.equal((await once(lb, "127.0.0.4", request("GET", `${base}metrics`))).status, 403);
      });

      await t.test("clients are told to reuse an idle connection for less time than HAProxy keeps it", async () => {
        // HAProxy closes an idle client connection after 4 s (timeout http-keep-alive); a client
        // told the instances' 5 s would reuse one that is closing.
        const r = await once(lb, "127.0.0.7", request("GET", `${base}health`));
        assert.equal(r.status, 200);
        assert.equal(r.get("keep-alive"), "timeout=3");
      });

      await t.test("HAProxy refuses one address's connections beyond its limit, and only that address's", async () => {
        const held = [];
        try {
          // The limit in deploy/haproxy.cfg: more than 500 open connections from one address.
          for (let i = 0; i < 500; i++) held.push(await Client.open(lb, "127.0.0.7"));
          // Until HAProxy has taken them all (the kernel completes a connection before that).
          let open = 0;
          for (let i = 0; i < 200 && open < 500; i++) {
            const entry = (await haproxy(state, "show table korvel")).match(/key=::ffff:127\.0\.0\.7 .*conn_cur=(\d+)/);
            open = Number(entry?.[1] ?? 0);
            if (open < 500) await new Promise((r) => setTimeout(r, 50));
          }
          assert.equal(open, 500);
          // The one over the limit is closed unanswered, at once or at its request.
          const over = await Client.open(lb, "127.0.0.7").catch((e) => e);
          if (over instanceof Client) {
            held.push(over);
            assert.equal(await over.request(request("GET", `${base}health`)), null, "the one over the limit is closed");
          } else {
            assert.equal(over.code, "ECONNRESET");
          }
          const within = await held[0].request(request("GET", `${base}health`));
          assert.equal(within?.status, 200, "connections within the limit are served");
          assert.equal((await once(lb, "127.0.0.8", request("GET", `${base}health`))).status, 200);
        } finally {
          for (const c of held) c.close();
        }
        // The health checks never pass through those limits: both instances stay up.
        const states = await haproxy(state, "show servers state korvel_instances");
        const up = states.split("\n").filter((l) => / m[12] /.test(l)).map((l) => l.split(" ")[5]);
        assert.deepEqual(up, ["2", "2"], `both instances up:\n${states}`);
      });
    } finally {
      cluster("stop", state);
      rmSync(state, { recursive: true, force: true });
    }
  });
