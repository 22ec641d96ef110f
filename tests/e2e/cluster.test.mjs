// Two instances behind HAProxy (scripts/cluster.sh): the whole visit works through the load
// balancer, and stopping one instance leaves the other's users untouched while the stopped
// one's users are led to the login page with the restart message.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openBrowser, newPhone, act, shot, ARTIFACTS } from "./harness.mjs";

const CLUSTER = new URL("../../scripts/cluster.sh", import.meta.url).pathname;
const ready = process.env.KORVEL_TEST_BIN && process.env.KORVEL_TEST_DB_PORT;

function cluster(...args) {
  return execFileSync(CLUSTER, args, { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
}

// The instance that holds a phone's session, as HAProxy's cookie names it.
async function nodeOf(context) {
  return (await context.cookies()).find((c) => c.name === "KORVELNODE")?.value;
}

async function loginAt(page, base, user, password) {
  await page.goto(base);
  await page.waitForSelector("#k_ediUser");
  await page.fill("#k_ediUser", user);
  await page.fill("#k_ediPassword", password);
  await act(page, () => page.click("#k_btnLogin"));
  assert.equal(await page.textContent("h1"), "Empresas");
}

async function openRequests(page) {
  await act(page, () => page.locator("#k_listCompanies li a").first().click());
  assert.equal(await page.textContent("h1"), "Acciones");
  await act(page, () => page.locator("#k_listActions li a").first().click());
  assert.equal(await page.textContent("h1"), "Solicitudes");
}

test("through HAProxy: the whole visit works, and a stopped instance's users are told to log in again",
  { skip: !ready && "needs KORVEL_TEST_BIN and KORVEL_TEST_DB_PORT (scripts/test.sh sets them)" }, async () => {
    const state = mkdtempSync(join(tmpdir(), "korvel-cluster-"));
    const env = Object.fromEntries(cluster("start", state, process.env.KORVEL_TEST_DB_PORT).trim().split("\n")
      .map((line) => line.split("=", 2)));
    const browser = await openBrowser();
    const phones = [];
    try {
      // Round robin: two new visitors land on different instances; a few more tries if not.
      for (let i = 0; i < 6 && new Set(await Promise.all(phones.map((p) => nodeOf(p.context)))).size < 2; i++) {
        const phone = await newPhone(browser);
        await loginAt(phone.page, env.URL, "demo", "demo1234");
        phone.node = await nodeOf(phone.context);
        assert.match(phone.node ?? "", /^m[12]$/);
        phones.push(phone);
      }
      const stopped = phones[0];
      const survivor = phones.find((p) => p.node !== stopped.node);
      assert.ok(survivor, "two visitors on two instances");

      // The whole visit through the load balancer: a request with an attachment, sent.
      const page = survivor.page;
      await openRequests(page);
      await act(page, () => page.click("#k_btnRequestNew"));
      assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
      const description = `A través del balanceador ${Date.now()}`;
      await page.fill("#k_ediDescription", description);
      const pdf = join(mkdtempSync(join(tmpdir(), "korvel-e2e-")), "cluster.pdf");
      writeFileSync(pdf, "%PDF-1.4\n" + "x".repeat(20000) + "\n%%EOF\n");
      await act(page, () => page.setInputFiles("#k_btnUploadFile input[type=file]", pdf));
      assert.deepEqual(await page.locator("#k_listFilesUploaded li").allTextContents(), ["cluster.pdf"]);
      await act(page, () => page.click("#k_btnSendRequest"));
      assert.equal(await page.textContent(".k-alert-text"), "Solicitud Enviada");
      await page.click(".k-alert-ok");
      await act(page, () => page.click("#k_MyHeader_left"));
      assert.match(await page.locator("#k_listRequests li", { hasText: description }).textContent(), /Enviado/);

      await openRequests(stopped.page);
      cluster("stop-instance", state, stopped.node.slice(1));

      // The other instance's user goes on as if nothing happened.
      await act(page, () => page.locator("#k_listRequests li a", { hasText: description }).click());
      assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
      assert.match(await page.textContent("#k_lblDocument"), /Enviado/);
      assert.equal(await nodeOf(survivor.context), survivor.node);

      // The stopped instance's user is sent to the other one, which says why the login is back.
      await act(stopped.page, () => stopped.page.locator("#k_listRequests li a").first().click());
      assert.match(stopped.page.url(), /LoginUser\.html$/);
      await stopped.page.waitForSelector(".k-alert-text");
      assert.equal(await stopped.page.textContent(".k-alert-text"),
        "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo.");
      await shot(stopped.page, "cluster-restarted");
      await stopped.page.click(".k-alert-ok");
      await loginAt(stopped.page, env.URL, "demo", "demo1234");
      assert.equal(await nodeOf(stopped.context), survivor.node);
      for (const p of phones) assert.deepEqual(p.page.errors, []);
    } catch (e) {
      mkdirSync(ARTIFACTS, { recursive: true });
      for (const [i, p] of phones.entries())
        await p.page.screenshot({ path: `${ARTIFACTS}cluster-${i}-failure.png`, fullPage: true }).catch(() => {});
      throw e;
    } finally {
      await browser.close();
      cluster("stop", state);
    }
  });
