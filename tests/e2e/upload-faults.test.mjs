// The backend failing after a file arrived: the file's own line says so, never "Adjuntado.".
// The backend is made to fail for one file name alone (its database refuses that row), so the
// journeys beside this one, which share the backend, see nothing of it; the backend stopped
// outright is covered by the page tests (tests/pages/UploadFaultTest.cpp), which own theirs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, shot, act, sql, newRequest } from "./harness.mjs";

const FIXTURES = new URL("./fixtures/", import.meta.url).pathname;

test("a file the backend fails to store shows the refusal on its line, the others are attached", async (t) => {
  const failing = `caida${process.pid}.pdf`;
  const trigger = `korvel_ent_norte.e2e_fault_${process.pid}`;
  // The client reads the trigger's body whole only under another delimiter.
  sql(`DROP TRIGGER IF EXISTS ${trigger};\nDELIMITER //\nCREATE TRIGGER ${trigger} BEFORE INSERT ON ` +
    `korvel_ent_norte.attachments FOR EACH ROW BEGIN IF NEW.File_Name = '${failing}' THEN SIGNAL SQLSTATE '45000' ` +
    `SET MESSAGE_TEXT = 'Cannot connect to the database server 127.0.0.1:25500'; END IF; END//\nDELIMITER ;`);
  try {
    await journey(t, "attach-backend-fails", async (page) => {
      const id = await newRequest(page);
      const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
      copyFileSync(join(FIXTURES, "factura.pdf"), join(dir, failing));
      const input = page.locator("#k_btnUploadFile input[type=file]");
      await act(page, () => input.setInputFiles([join(dir, failing), join(FIXTURES, "factura.pdf")]));
      const lines = page.locator("#k_btnUploadFile .k-upload-file");
      assert.equal(await lines.count(), 2);
      const text = await lines.allTextContents();
      const refused = text.find((l) => l.includes(failing));
      assert.match(refused, /El servicio no está disponible en este momento/);
      assert.doesNotMatch(refused, /Adjuntado/);
      assert.match(text.find((l) => l.includes("factura.pdf") && !l.includes(failing)), /Adjuntado\./);
      // Only the stored file is listed and linked to the request.
      assert.deepEqual(await page.locator("#k_listFilesUploaded li .k-file-name").allTextContents(), ["factura.pdf"]);
      assert.equal(sql(`SELECT File_Name FROM korvel_ent_norte.attachments WHERE Link_Id='${id}';`), "factura.pdf\n");
      // Nothing of the backend's own words reaches the page (its text, the alert included).
      const html = await page.locator("body").innerText();
      for (const hidden of ["XData", "Status code", "127.0.0.1", "Cannot connect", "25500"]) {
        assert.ok(!html.includes(hidden), `the page shows "${hidden}"`);
      }
      await shot(page, "attach-backend-fails");
      // The browser notes the refused upload's own 503 answer; nothing else may go wrong.
      assert.deepEqual(page.errors.filter((e) => !/status of 503 \(Service Unavailable\)/.test(e)), []);
    });
  } finally {
    sql(`DROP TRIGGER IF EXISTS ${trigger};`);
  }
});
