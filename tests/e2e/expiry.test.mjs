// A session that is gone while a page is still on the phone's screen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, act, login, sql } from "./harness.mjs";

function attachmentsNamed(name) {
  return Number(sql(`SELECT (SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE File_Name='${name}') + ` +
    `(SELECT COUNT(*) FROM korvel_ent_sur.attachments WHERE File_Name='${name}')`));
}

test("an upload after the session expired leads to the login page and says why", async (t) => {
  await journey(t, "expiry-upload", async (page) => {
    await login(page, "demo", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    await act(page, () => page.click("#k_btnRequestNew"));
    assert.equal(await page.textContent("h1"), "Solicitud (Pago)");

    const name = `vencida-${Date.now()}.pdf`;
    const pdf = join(mkdtempSync(join(tmpdir(), "korvel-e2e-")), name);
    writeFileSync(pdf, "%PDF-1.4\n" + "x".repeat(2000) + "\n%%EOF\n");
    await page.context().clearCookies();
    const answer = page.waitForResponse((r) => r.request().method() === "POST");
    await act(page, () => page.setInputFiles("#k_btnUploadFile input[type=file]", pdf));
    assert.equal((await answer).status(), 401);

    assert.equal(new URL(page.url()).pathname.endsWith("/LoginUser.html"), true);
    assert.equal(await page.textContent("h1"), "Bienvenido");
    await page.waitForSelector(".k-alert-text");
    // The file is named, as the phone sent it.
    assert.equal(await page.textContent(".k-alert-text"),
      `La sesión expiró; inicie sesión de nuevo. «${name}» no se adjuntó.`);
    assert.doesNotMatch(await page.content(), /Error \d{3}/);
    assert.equal(attachmentsNamed(name), 0);
    // Only the browser's own note of the refused upload; no script error.
    assert.deepEqual(page.errors.filter((e) => !/status of 401/.test(e)), []);
  });
});

// A stack of its own whose sessions expire after one minute idle: the phone waits that long.
const stackReady = process.env.KORVEL_TEST_BIN && process.env.KORVEL_DB_SOCKET;

async function freePort() {
  const { createServer } = await import("node:net");
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function startShortSessionStack() {
  const { cpSync, readFileSync: read, writeFileSync: write } = await import("node:fs");
  const { spawn, execFileSync } = await import("node:child_process");
  const app = mkdtempSync(join(tmpdir(), "korvel-expiry-"));
  cpSync(process.env.KORVEL_TEST_BIN, app, { recursive: true });
  const db = sql("SELECT @@port").trim();
  const [http, https, backend] = [await freePort(), await freePort(), await freePort()];
  execFileSync(new URL("../../scripts/write-config.sh", import.meta.url).pathname,
    [app, db, String(http), String(https), String(backend), join(app, "stack")], { stdio: "ignore" });
  write(join(app, "server.ini"), read(join(app, "server.ini"), "utf8").replace("[KorvelMobile]\n", "[KorvelMobile]\nSessionTimeout=1\n"));
  const processes = [spawn(join(app, "korvel-backend"), [join(app, "backend.ini")], { stdio: "ignore" }),
    spawn(join(app, "korvel-mobile"), ["-GUI"], { cwd: app, stdio: "ignore" })];
  const base = `http://127.0.0.1:${http}/korvel/`;
  for (let i = 0; i < 120; i++) {
    if (await fetch(base, { redirect: "manual" }).then(() => true, () => false)) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  return { base, stop: () => processes.forEach((p) => p.kill()) };
}

async function loginAt(page, base, user, password) {
  if (!page.url().includes(base)) await page.goto(base);
  await page.waitForSelector("#k_ediUser");
  await page.fill("#k_ediUser", user);
  await page.fill("#k_ediPassword", password);
  await act(page, () => page.click("#k_btnLogin"));
}

test("a tap after the session expired says so, naming the action; the same user goes on at the request after the login",
  { skip: !stackReady && "needs KORVEL_TEST_BIN (scripts/test.sh sets it)" }, async (t) => {
    const stack = await startShortSessionStack();
    const cases = [
      { name: "demo-again", first: ["demo", "demo1234"], again: ["demo", "demo1234"], send: "#k_btnSendRequest",
        told: "La sesión expiró; inicie sesión de nuevo. «Enviar Solicitud» no se realizó.", resumes: true },
      { name: "ana-after-demo", first: ["demo", "demo1234"], again: ["ana", "ana12345"], send: "#k_btnSendRequest",
        told: "La sesión expiró; inicie sesión de nuevo. «Enviar Solicitud» no se realizó.", resumes: false },
      { name: "ana-english", first: ["ana", "ana12345"], again: ["ana", "ana12345"], send: "#k_btnSendRequest",
        told: "The session expired; sign in again. “Send Request” was not done.", resumes: true },
    ];
    try {
      // The phones wait for the expiry side by side.
      await Promise.all(cases.map((c) => journey(t, `expiry-tap-${c.name}`, async (page) => {
        await loginAt(page, stack.base, ...c.first);
        await act(page, () => page.locator("#k_listCompanies li a").first().click());
        await act(page, () => page.locator("#k_listActions li a").first().click());
        await act(page, () => page.click("#k_btnRequestNew"));
        const id = (await page.textContent("#k_lblDocument")).match(/Id:(\w{10})/)[1];
        const typed = `Escrito antes de la pausa ${c.name}`;
        await page.fill("#k_ediDescription", typed);
        await page.locator("#k_ediDescription").blur();
        const stored = () => sql(`SELECT CONCAT(Status, ':', Parameters_1) FROM korvel_ent_norte.process WHERE Id='${id}'`).trim();
        for (let i = 0; i < 100 && stored() !== `0:${typed}`; i++) await page.waitForTimeout(100);
        assert.equal(stored(), `0:${typed}`);
        // The phone lies idle past the session's minute.
        await page.waitForTimeout(65000);
        await act(page, () => page.click(c.send));
        assert.match(page.url(), /LoginUser\.html$/);
        await page.waitForSelector(".k-alert-text");
        assert.equal(await page.textContent(".k-alert-text"), c.told);
        await page.click(".k-alert-ok");
        // Nothing was sent; what was typed is stored.
        assert.equal(stored(), `0:${typed}`);
        await loginAt(page, stack.base, ...c.again);
        if (c.resumes) {
          assert.match(await page.textContent("#k_lblDocument"), new RegExp(`Id:${id}`));
          assert.equal(await page.inputValue("#k_ediDescription"), typed);
          // Beneath it, the companies page.
          await act(page, () => page.click("#k_MyHeader_left"));
          assert.match(await page.textContent("h1"), /^(Empresas|Companies)$/);
        } else {
          assert.equal(await page.textContent("h1"), "Companies");
          assert.doesNotMatch(await page.textContent("body"), new RegExp(id));
        }
        assert.deepEqual(page.errors.filter((e) => !/status of 40\d/.test(e)), []);
      })));
    } finally {
      stack.stop();
    }
  });
