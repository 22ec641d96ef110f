// Electronic invoices attached to a request: their summary under the file, the warnings, the
// description they offer; a file that only looks like one stays a plain file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { journey, shot, act, login, sql, newRequest } from "./harness.mjs";

const FIXTURES = new URL("./fixtures/", import.meta.url).pathname;

async function attach(page, file) {
  await act(page, () => page.locator("#k_btnUploadFile input[type=file]").setInputFiles(join(FIXTURES, file)));
  return page.locator("#k_listFilesUploaded li", { hasText: file });
}

test("an attached CFDI shows its summary and warnings, and its description is taken in one tap", async (t) => {
  await journey(t, "invoice-summary", async (page) => {
    const firstId = await newRequest(page);
    const item = await attach(page, "factura-cfdi40.xml");
    const lines = await item.locator(".k-invoice > div").allTextContents();
    assert.deepEqual(lines, [
      "Emisor: FIC010101AA1 · Papelería <Ficticia> & Cía",
      "Total: $2,900.00 MXN",
      "Fecha: 3 dic 2026",
      "Folio fiscal: E2E00000-0000-4000-8000-0000000000F1",
      "El RFC del receptor (XEXX010101000) no es el de la empresa (NOR900101AB1).",
    ]);
    assert.equal(await page.textContent("#k_lblInvoiceOffer"),
      "Descripción sugerida: Factura Papelería <Ficticia> & Cía 2900.00 MXN");
    const use = page.locator("#k_btnUseInvoiceDescription");
    const box = await use.boundingBox();
    assert.ok(box.width >= 44 && box.height >= 44, JSON.stringify(box));
    await shot(page, "invoice-summary");

    // One tap fills the description; it stays the user's to change.
    await act(page, () => use.click());
    const description = page.locator("#k_ediDescription");
    assert.equal(await description.inputValue(), "Factura Papelería <Ficticia> & Cía 2900.00 MXN");
    assert.equal(await page.locator("#k_lblInvoiceOffer").count(), 0);
    await description.fill("Factura Papelería de diciembre");
    await act(page, () => page.click("#k_MyHeader_left"));
    assert.equal(sql(`SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='${firstId}'`).trim(),
      "Factura Papelería de diciembre");

    // The same invoice on another request of the company is pointed out there.
    await act(page, () => page.click("#k_btnRequestNew"));
    const again = await attach(page, "factura-cfdi40.xml");
    assert.match(await again.locator(".k-invoice-warning").last().textContent(),
      new RegExp(`^Este folio fiscal ya está adjunto a la solicitud ${firstId} de la empresa\\.$`));
    await shot(page, "invoice-duplicate");
    assert.deepEqual(page.errors, []);
  });
});

test("the demo's rent invoice shows its summary, and that it was attached to two requests", async (t) => {
  await journey(t, "invoice-demo", async (page) => {
    await login(page, "demo", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    // Found by its identifier, however many newer drafts the tests have added.
    await page.fill("#k_ediSearch", "Id:0000000a03");
    await act(page, () => page.press("#k_ediSearch", "Enter"));
    await act(page, () => page.locator("#k_listRequests li a", { hasText: "Id:0000000a03" }).click());
    const invoice = page.locator("#k_listFilesUploaded li", { hasText: "factura-renta.xml" }).locator(".k-invoice");
    assert.match(await invoice.textContent(), /Emisor: BOD010101AB1 · Bodegas de Demostracion SA/);
    assert.match(await invoice.textContent(), /Total: \$21,460\.00 MXN/);
    assert.equal(await invoice.locator(".k-invoice-warning").allTextContents().then((w) => w.join("|")),
      "Este folio fiscal ya está adjunto a la solicitud 0000000a08 de la empresa.");
    // A sent request offers no description.
    assert.equal(await page.locator("#k_btnUseInvoiceDescription").count(), 0);
    await shot(page, "invoice-demo");
    assert.deepEqual(page.errors, []);
  });
});

test("an XML file with an external entity is a plain file: nothing read, nothing shown", async (t) => {
  await journey(t, "invoice-xxe", async (page) => {
    await newRequest(page);
    const item = await attach(page, "xxe.xml");
    assert.equal(await item.count(), 1);
    assert.equal(await item.locator(".k-invoice").count(), 0);
    assert.equal(await page.locator("#k_lblInvoiceOffer").count(), 0);
    assert.doesNotMatch(await page.content(), /root:x:0/);
    // It opens as it was sent.
    const href = new URL(await item.locator("a").getAttribute("href"), page.url()).href;
    const answer = await page.request.get(href);
    assert.equal(answer.status(), 200);
    assert.deepEqual(await answer.body(), readFileSync(join(FIXTURES, "xxe.xml")));
    assert.deepEqual(page.errors, []);
  });
});

test("invoice totals and dates are written as the user's language writes them", async (t) => {
  const cases = [
    { user: "demo", password: "demo1234", total: "Total: $2,900.00 MXN", date: "Fecha: 3 dic 2026" },
    { user: "ana", password: "ana12345", total: "Total: $2,900.00 MXN", date: "Date: Dec 3, 2026" },
  ];
  for (const c of cases) {
    await journey(t, `invoice-figures-${c.user}`, async (page) => {
      await login(page, c.user, c.password);
      await act(page, () => page.locator("#k_listCompanies li a").first().click());
      await act(page, () => page.locator("#k_listActions li a").first().click());
      await act(page, () => page.click("#k_btnRequestNew"));
      const item = await attach(page, "factura-cfdi40.xml");
      assert.equal(await item.locator(".k-invoice-total").textContent(), c.total);
      assert.equal(await item.locator(".k-invoice-date").textContent(), c.date);
      assert.deepEqual(page.errors, []);
      // The invoice leaves the company as it found it, for the journeys that attach it again.
      const id = (await page.textContent("#k_lblDocument")).match(/Id:(\w{10})/)[1];
      sql(`DELETE FROM korvel_ent_norte.attachments WHERE Link_Id='${id}'`);
    });
  }
});

// Printed invoices made for the journey by the tests' own tool (a QR code drawn with
// libqrencode): a photo of the sheet, or a PDF whose first page holds the code.
const FIXTURE_TOOL = join(process.env.KORVEL_TEST_BIN ?? new URL("../../build/bin/", import.meta.url).pathname,
  "printed-invoice-fixture");

function verificationAddress(uuid, receiver, total) {
  return "https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx" +
    `?id=${uuid}&re=FIC010101AA1&rr=${receiver}&tt=${total}&fe=Zm9ydHk=`;
}

test("a photo of a printed invoice shows what its QR code holds, and its folio is found on the company's other requests", async (t) => {
  // A folio of this run alone, so that earlier runs' attachments do not count.
  const uuid = `E2E0C0DE-0000-4000-8000-${Date.now().toString(16).padStart(12, "0").slice(-12).toUpperCase()}`;
  const folder = mkdtempSync(join(tmpdir(), "korvel-printed-"));
  const file = (name, kind, text) => {
    const path = join(folder, name);
    execFileSync(FIXTURE_TOOL, [kind, path, text]);
    return path;
  };
  const photo = file("factura-foto.jpg", "photo", verificationAddress(uuid, "XEXX010101000", "2900.00"));
  const pdf = file("factura-impresa.pdf", "pdf", verificationAddress(uuid, "NOR900101AB1", "2900.00"));
  const xml = join(folder, "factura-qr.xml");
  writeFileSync(xml, readFileSync(join(FIXTURES, "factura-cfdi40.xml"), "utf8")
    .replace("E2E00000-0000-4000-8000-0000000000F1", uuid));
  const attachPath = async (page, path) => {
    await act(page, () => page.locator("#k_btnUploadFile input[type=file]").setInputFiles(path));
    return page.locator("#k_listFilesUploaded li", { hasText: basename(path) });
  };
  try {
    await journey(t, "invoice-photo", async (page) => {
      const photoId = await newRequest(page);
      const item = await attachPath(page, photo);
      assert.deepEqual(await item.locator(".k-invoice > div").allTextContents(), [
        "Emisor: FIC010101AA1",
        "Receptor: XEXX010101000",
        "Total: 2,900.00",
        `Folio fiscal: ${uuid}`,
        "Leído del código QR de la factura.",
        "El RFC del receptor (XEXX010101000) no es el de la empresa (NOR900101AB1).",
      ]);
      assert.equal(await page.textContent("#k_lblInvoiceOffer"), "Descripción sugerida: Factura FIC010101AA1 2900.00");
      await shot(page, "invoice-photo");

      // The XML of the same invoice on another request: the photo's request is named.
      await act(page, () => page.click("#k_MyHeader_left"));
      await act(page, () => page.click("#k_btnRequestNew"));
      const again = await attachPath(page, xml);
      assert.equal(await again.locator(".k-invoice-warning").last().textContent(),
        `Este folio fiscal ya está adjunto a la solicitud ${photoId} de la empresa.`);
      await shot(page, "invoice-photo-duplicate");

      // A PDF of it on a third: a folio from a code finds the others too; its receiver is the
      // company's, so that is the only warning.
      await act(page, () => page.click("#k_MyHeader_left"));
      await act(page, () => page.click("#k_btnRequestNew"));
      const third = await attachPath(page, pdf);
      const warnings = await third.locator(".k-invoice-warning").allTextContents();
      assert.equal(warnings.length, 1, warnings.join("|"));
      assert.match(warnings[0], /^Este folio fiscal ya está adjunto a la solicitud \w{10} de la empresa\.$/);
      assert.equal(await third.locator(".k-invoice-source").textContent(), "Leído del código QR de la factura.");
      assert.deepEqual(page.errors, []);
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("a camera's large photo of a printed invoice, scaled down in the browser before it is sent, is still read", async (t) => {
  const uuid = `E2E0CA3E-0000-4000-8000-${Date.now().toString(16).padStart(12, "0").slice(-12).toUpperCase()}`;
  const folder = mkdtempSync(join(tmpdir(), "korvel-printed-"));
  const photo = join(folder, "camara.jpg");
  // 4000 x 3000 pixels: the page sends it at its long side of 2000, modules of 4.5 pixels.
  execFileSync(FIXTURE_TOOL, ["photo", photo, verificationAddress(uuid, "NOR900101AB1", "15.75"), "4000", "3000", "9"]);
  try {
    await journey(t, "invoice-camera-photo", async (page) => {
      await newRequest(page);
      await act(page, () => page.locator("#k_btnUploadFile input[type=file]").setInputFiles(photo));
      const item = page.locator("#k_listFilesUploaded li", { hasText: "camara.jpg" });
      assert.equal(await item.locator(".k-invoice-uuid").textContent(), `Folio fiscal: ${uuid}`);
      assert.equal(await item.locator(".k-invoice-total").textContent(), "Total: 15.75");
      assert.equal(await item.locator(".k-invoice-warning").count(), 0);
      // What arrived is the scaled photo, not the camera's.
      const href = new URL(await item.locator("a").getAttribute("href"), page.url()).href;
      const sent = await (await page.request.get(href)).body();
      assert.ok(sent.length < statSync(photo).size, `${sent.length} bytes arrived`);
      assert.deepEqual(page.errors, []);
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
