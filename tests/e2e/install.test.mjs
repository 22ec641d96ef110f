// Installed like an app: Chromium reads the manifest without a fault, the service worker
// controls the pages and keeps nothing but versioned assets, and a page the server cannot be
// reached for shows the "no connection" page in the user's language, which offers to try again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { BASE, journey, act, login, shot, newPhone } from "./harness.mjs";

const AXE = fileURLToPath(new URL("../../node_modules/axe-core/axe.min.js", import.meta.url));
const WRITE_CONFIG = fileURLToPath(new URL("../../scripts/write-config.sh", import.meta.url));
const ready = process.env.KORVEL_TEST_BIN && process.env.KORVEL_TEST_DB_PORT;

// Every address the service worker's caches hold, but for its note of the pages' language.
async function cachedAddresses(page) {
  return page.evaluate(async () => {
    const addresses = [];
    for (const name of await caches.keys()) {
      if (name.startsWith("korvel-language:")) continue;
      const cache = await caches.open(name);
      for (const request of await cache.keys()) addresses.push(`${name} ${request.url}`);
    }
    return addresses;
  });
}

// Until a service worker controls the page and has noted the page's language; its script address.
async function controllingWorker(page, language) {
  const base = new URL(BASE).pathname;
  const noted = ({ lang, base }) => (async () => {
    if (!navigator.serviceWorker.controller) return false;
    const kept = await (await caches.open(`korvel-language:${base}`)).match(`${base}service-worker.js?language`);
    return kept !== undefined && (await kept.text()) === lang;
  })();
  for (let waited = 0; !(await page.evaluate(noted, { lang: language, base })); waited += 100) {
    if (waited > 10000) throw new Error(`no worker noted the language ${language}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return page.evaluate(() => navigator.serviceWorker.controller.scriptURL);
}

test("Chromium reads the manifest, the worker controls the pages, and only assets are kept", async (t) => {
  await journey(t, "install-manifest", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    const cdp = await page.context().newCDPSession(page);
    const manifest = await cdp.send("Page.getAppManifest");
    assert.deepEqual(manifest.errors, []);
    assert.equal(manifest.url, new URL("manifest.webmanifest", BASE).href);
    const data = JSON.parse(manifest.data);
    const base = new URL(BASE).pathname;
    assert.equal(data.start_url, base);
    assert.equal(data.scope, base);
    assert.equal(data.display, "standalone");
    assert.equal(data.name, "Korvel Mobile");
    assert.equal(data.theme_color, "#1f4e79");
    // The header's colour, as the page draws it.
    assert.equal(await page.$eval(".ui-header", (h) => getComputedStyle(h).backgroundColor), "rgb(31, 78, 121)");
    const sizes = data.icons.map((i) => i.sizes);
    assert.deepEqual(sizes, ["any", "192x192", "512x512"]);
    for (const icon of data.icons) {
      const answer = await page.request.get(new URL(icon.src, BASE).href);
      assert.equal(answer.status(), 200, icon.src);
      assert.equal(answer.headers()["content-type"], icon.type, icon.src);
    }
    const { installabilityErrors } = await cdp.send("Page.getInstallabilityErrors");
    assert.deepEqual(installabilityErrors.filter((e) => e.errorId !== "in-incognito"), []);

    const script = await controllingWorker(page, "es");
    assert.equal(new URL(script).pathname, `${base}service-worker.js`);
    assert.equal(new URL(script).search, "", "one worker for every language");

    // Pages with data are visited (a tap, a reload, the request list): none of them is kept.
    await login(page, "demo", "demo1234");
    assert.equal(await page.textContent("h1"), "Empresas");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    await act(page, () => page.reload());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    const kept = await cachedAddresses(page);
    assert.ok(kept.some((k) => k.endsWith("/korvel.js")), kept.join("\n"));
    const assets = new RegExp(`^korvel:${base}:(v[0-9a-f]{12}) ${new URL(BASE).origin}${base}assets/(v[0-9a-f]{12})/`);
    for (const k of kept) {
      const m = k.match(assets);
      assert.ok(m && m[1] === m[2], `not a versioned asset of its cache: ${k}`);
    }
    assert.deepEqual(page.errors, []);
  });
});

// A port nothing listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// An instance of the server of this test's own, on the test database, which the test may stop.
class Instance {
  async start() {
    this.state ??= mkdtempSync(join(tmpdir(), "korvel-install-"));
    const bin = process.env.KORVEL_TEST_BIN;
    this.dir = join(this.state, "app");
    if (!this.port) {
      // Copies, not links: the server reads its files beside its own executable.
      for (const f of readdirSync(bin).filter((n) => /^(korvel-mobile|korvel-backend|korvel-encrypt|Vantora_.*\.ini|assets)$/.test(n)))
        cpSync(join(bin, f), join(this.dir, f), { recursive: true });
      this.port = await freePort();
      execFileSync(WRITE_CONFIG, [this.dir, process.env.KORVEL_TEST_DB_PORT, String(this.port),
        String(await freePort()), String(await freePort()), join(this.state, "stack")]);
    }
    // The reference backend stays up; only the server stops.
    this.backend ??= spawn(join(this.dir, "korvel-backend"), [join(this.dir, "backend.ini")], { stdio: "ignore" });
    this.process = spawn(join(this.dir, "korvel-mobile"), ["-GUI"], { cwd: this.dir, stdio: "ignore" });
    this.url = `http://127.0.0.1:${this.port}/korvel/`;
    for (let i = 0; i < 60; i++) {
      const up = await fetch(`${this.url}health`).then((r) => r.ok, () => false);
      if (up) return;
      await new Promise((r) => setTimeout(r, 500));
    }
    throw new Error(`the server at ${this.url} did not start`);
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    const ended = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.kill("SIGTERM");
    await ended;
  }

  async remove() {
    await this.stop();
    if (this.backend && this.backend.exitCode === null) {
      const ended = new Promise((resolve) => this.backend.once("exit", resolve));
      this.backend.kill("SIGTERM");
      await ended;
    }
    if (this.state) rmSync(this.state, { recursive: true, force: true });
  }
}

async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document,
    { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] } }));
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
}

test("without the server, pages show the no connection page in the user's language, and try again",
  { skip: !ready && "needs KORVEL_TEST_BIN and KORVEL_TEST_DB_PORT (scripts/test.sh sets them)" }, async (t) => {
    const server = new Instance();
    await server.start();
    try {
      // Audited like every page: the phone accepts the audit script.
      await journey(t, "install-offline", async (page) => {
        await page.goto(server.url);
        await page.waitForSelector("#kpage.ui-page-active");
        await controllingWorker(page, "es");
        const loginUrl = page.url();

        // In Spanish, as every page is before a language is chosen.
        await server.stop();
        await act(page, () => page.reload());
        assert.equal(await page.getAttribute("html", "lang"), "es");
        assert.equal(await page.textContent("h1"), "Sin conexión");
        assert.equal(await page.getAttribute(".k-offline-retry", "href"), loginUrl);
        for (const colorScheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme });
          assert.deepEqual(await violations(page), [], colorScheme);
        }
        await page.emulateMedia({ colorScheme: "light" });
        // Drawn with the kept style sheets, as the pages are.
        assert.equal(await page.$eval(".ui-header", (h) => getComputedStyle(h).backgroundColor), "rgb(31, 78, 121)");
        await shot(page, "install-offline-es");

        // Trying again once the server is back shows the page.
        await server.start();
        await act(page, () => page.click(".k-offline-retry"));
        assert.equal(page.url(), loginUrl);
        await page.waitForSelector("#k_ediUser");

        // English chosen: a tap that finds no server leads to the page in English.
        // The server restarted, and says so.
        await page.waitForFunction(() => document.activeElement?.classList.contains("k-alert-ok"));
        assert.match(await page.textContent(".k-alert-text"), /El servidor se reinició/);
        await page.click(".k-alert-ok");
        const spanishWorker = await page.evaluate(() => navigator.serviceWorker.controller.scriptURL);
        await act(page, () => page.selectOption("#k_selectLanguage", "en"));
        assert.equal(await page.getAttribute("html", "lang"), "en");
        // The same worker: a worker replaced while the next page loads through it can fail
        // that load, so a language of its own would cost a page now and then.
        assert.equal(await controllingWorker(page, "en"), spanishWorker);
        assert.deepEqual(await page.evaluate(async () => {
          const registration = await navigator.serviceWorker.getRegistration();
          return [registration.installing, registration.waiting];
        }), [null, null]);
        // The browser stops an idle worker: started again, it still knows the language.
        const cdp = await page.context().newCDPSession(page);
        await cdp.send("ServiceWorker.enable");
        await cdp.send("ServiceWorker.stopAllWorkers");
        await server.stop();
        await act(page, () => page.click("#k_btnCreateAccount"));
        assert.equal(await page.getAttribute("html", "lang"), "en");
        assert.equal(await page.textContent("h1"), "No connection");
        assert.equal(await page.textContent(".k-offline-retry"), "Try again");
        assert.deepEqual(await violations(page), []);
        await shot(page, "install-offline-en");
        // The tap's failure is no script error; the pages of the session were never kept.
        assert.deepEqual(page.errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|Failed to fetch/.test(e)), []);
        for (const k of await cachedAddresses(page)) assert.match(k, /\/assets\/v[0-9a-f]{12}\//);
      }, async (browser) => (await newPhone(browser, { bypassCSP: true })).page);
    } finally {
      await server.remove();
    }
  });
