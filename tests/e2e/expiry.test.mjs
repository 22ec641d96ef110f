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
    assert.equal(await page.textContent(".k-alert-text"), "La sesión expiró; inicie sesión de nuevo.");
    assert.doesNotMatch(await page.content(), /Error \d{3}/);
    assert.equal(attachmentsNamed(name), 0);
    // Only the browser's own note of the refused upload; no script error.
    assert.deepEqual(page.errors.filter((e) => !/status of 401/.test(e)), []);
  });
});
