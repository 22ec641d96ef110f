// File names a phone may produce, and refusals in the user's language.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, act, login, sql } from "./harness.mjs";

test("a file named with \"=\" is attached under its own name", async (t) => {
  await journey(t, "names-equals", async (page) => {
    await login(page, "demo", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    await act(page, () => page.click("#k_btnRequestNew"));
    const id = (await page.textContent("#k_lblDocument")).match(/Id:([0-9a-z]{10})/)[1];
    const name = `factura_id=${Date.now()}.pdf`;
    const pdf = join(mkdtempSync(join(tmpdir(), "korvel-e2e-")), name);
    writeFileSync(pdf, "%PDF-1.4\n%%EOF\n");
    await act(page, () => page.setInputFiles("#k_btnUploadFile input[type=file]", pdf));
    assert.deepEqual(page.errors, []);
    assert.equal(sql(`SELECT File_Name FROM korvel_ent_norte.attachments WHERE Link_Id='${id}'`).trim(), name);
    assert.ok((await page.textContent("#k_listFilesUploaded")).includes(name));
  });
});

test("an English user is told in English that a file type is not taken", async (t) => {
  await journey(t, "names-english-type", async (page) => {
    await login(page, "ana", "ana12345");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    await act(page, () => page.click("#k_btnRequestNew"));
    const id = (await page.textContent("#k_lblDocument")).match(/Id:([0-9a-z]{10})/)[1];
    const exe = join(mkdtempSync(join(tmpdir(), "korvel-e2e-")), "setup.exe");
    writeFileSync(exe, "MZ");
    await page.setInputFiles("#k_btnUploadFile input[type=file]", exe);
    assert.match(await page.textContent(".k-upload-status"), /Only files of these types can be uploaded: pdf, xml, jpg/);
    const attached = sql(`SELECT (SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='${id}') + ` +
      `(SELECT COUNT(*) FROM korvel_ent_sur.attachments WHERE Link_Id='${id}')`).trim();
    assert.equal(attached, "0");
  });
});
