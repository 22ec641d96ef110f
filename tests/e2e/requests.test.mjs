import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BASE, journey, shot, act, login, sql } from "./harness.mjs";

async function openCompany(page, index) {
  await act(page, () => page.locator("#k_listCompanies li a").nth(index).click());
  assert.equal(await page.textContent("h1"), "Acciones");
  await act(page, () => page.locator("#k_listActions li a").first().click());
  assert.equal(await page.textContent("h1"), "Solicitudes");
}

test("the whole visit: new request, description, attachment, sending, back to the list", async (t) => {
  await journey(t, "request-visit", async (page) => {
    await login(page, "demo", "demo1234");
    await openCompany(page, 0);
    await shot(page, "request-list");
    await act(page, () => page.click("#k_btnRequestNew"));
    assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
    assert.match(await page.textContent("#k_lblDocument"), /Borrador/);
    const description = `Compra de tóner <urgente> ${Date.now()}`;
    await page.fill("#k_ediDescription", description);

    const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
    const pdf = join(dir, "factura.pdf");
    writeFileSync(pdf, "%PDF-1.4\n" + "x".repeat(200000) + "\n%%EOF\n");
    // A slow uplink makes the transfer last long enough to watch its progress bar.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 20, downloadThroughput: -1,
      uploadThroughput: 100 * 1024 });
    const loaded = page.waitForEvent("load");
    await page.setInputFiles("#k_btnUploadFile input[type=file]", pdf);
    await page.waitForSelector("#k_btnUploadFile progress:not([hidden])");
    await page.waitForFunction(() => document.querySelector("#k_btnUploadFile progress").value > 0);
    await shot(page, "request-uploading");
    await loaded;
    await page.waitForSelector("#kpage.ui-page-active");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1,
      uploadThroughput: -1 });
    assert.deepEqual(await page.locator("#k_listFilesUploaded li").allTextContents(), ["factura.pdf"]);
    assert.equal(await page.inputValue("#k_ediDescription"), description);
    await shot(page, "request-attached");

    await act(page, () => page.click("#k_btnSendRequest"));
    await page.waitForSelector(".k-alert-text");
    assert.equal(await page.textContent(".k-alert-text"), "Solicitud Enviada");
    await page.click(".k-alert-ok");
    assert.match(await page.textContent("#k_lblDocument"), /Enviado/);
    assert.ok(await page.locator("#k_btnSendRequest.ui-state-disabled").count());
    assert.equal(await page.locator("#k_btnUploadFile").count(), 0);

    await act(page, () => page.click("#k_MyHeader_left"));
    const item = page.locator("#k_listRequests li", { hasText: description });
    assert.match(await item.textContent(), /Enviado/);
    assert.deepEqual(page.errors, []);
  });
});

test("a rejected request shows its reason; a wrong file type is refused", async (t) => {
  await journey(t, "request-rejected", async (page) => {
    await login(page, "demo", "demo1234");
    await openCompany(page, 0);
    // Found with the list's search, however many newer drafts the tests have added.
    await page.fill("#k_ediSearch", "Comidas de cliente");
    await act(page, () => page.press("#k_ediSearch", "Enter"));
    await act(page, () => page.locator("#k_listRequests li a", { hasText: "Comidas de cliente" }).click());
    const status = await page.textContent("#k_lblDocument");
    assert.match(status, /Rechazado/);
    assert.match(status, /Falta la factura en XML, /);
    await shot(page, "request-rejected");
    await act(page, () => page.click("#k_MyHeader_left"));

    await act(page, () => page.click("#k_btnRequestNew"));
    const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
    const exe = join(dir, "virus.exe");
    writeFileSync(exe, "MZ");
    await page.setInputFiles("#k_btnUploadFile input[type=file]", exe);
    assert.match(await page.textContent(".k-upload-status"), /Solo se aceptan archivos de tipo: pdf, xml, jpg/);
    // Over the size limit: refused on the phone with a clear message, nothing attached.
    const big = join(dir, "enorme.pdf");
    writeFileSync(big, Buffer.alloc(26 * 1024 * 1024, 0x41));
    await page.setInputFiles("#k_btnUploadFile input[type=file]", big);
    assert.match(await page.textContent(".k-upload-status"), /supera el tamaño permitido de 25 MB/);
    await act(page, () => page.click("#k_MyHeader_right"));
    assert.equal(await page.locator("#k_listFilesUploaded li").count(), 0);
  });
});

test("an English user sees the status words in English", async (t) => {
  await journey(t, "request-english", async (page) => {
    await login(page, "ana", "ana12345");
    assert.equal(await page.textContent("h1"), "Companies");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("h1"), "Requests");
    assert.match(await page.textContent("#k_listRequests"), /Draft/);
  });
});

test("a sent request says so in the user's language, and its description is shown, not offered for typing", async (t) => {
  const cases = [
    { user: "demo", password: "demo1234", sent: "Solicitud Enviada" },
    { user: "ana", password: "ana12345", sent: "Request sent" },
  ];
  for (const c of cases) {
    await journey(t, `request-sent-${c.user}`, async (page) => {
      await login(page, c.user, c.password);
      await act(page, () => page.locator("#k_listCompanies li a").first().click());
      await act(page, () => page.locator("#k_listActions li a").first().click());
      await act(page, () => page.click("#k_btnRequestNew"));
      const id = (await page.textContent("#k_lblDocument")).match(/Id:([0-9a-z]{10})/)[1];
      await page.fill("#k_ediDescription", `Enviada por ${c.user}`);
      await act(page, () => page.click("#k_btnSendRequest"));
      assert.equal(await page.textContent(".k-alert-text"), c.sent);
      await page.click(".k-alert-ok");
      // Nothing typed there could be stored: the field says so by taking no typing.
      const edit = page.locator("#k_ediDescription");
      assert.equal(await edit.inputValue(), `Enviada por ${c.user}`);
      assert.equal(await edit.getAttribute("readonly"), "");
      assert.equal(await edit.getAttribute("data-ksave"), null);
      await act(page, () => page.reload());
      assert.equal(await page.locator("#k_ediDescription[readonly]").count(), 1);
      const stored = sql(`SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='${id}' UNION ALL ` +
        `SELECT Parameters_1 FROM korvel_ent_sur.process WHERE Id='${id}'`).trim();
      assert.equal(stored, `Enviada por ${c.user}`);
      assert.deepEqual(page.errors, []);
    });
  }
});

test("recovering a password writes the mail to the outbox", async (t) => {
  await journey(t, "recover", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_btnRecoverPassword");
    await act(page, () => page.click("#k_btnRecoverPassword"));
    assert.equal(await page.textContent("h1"), "Recuperar la contraseña");
    await page.fill("#k_ediEmail", "  olvido@korvel.example ");
    await act(page, () => page.click("#k_btnPasswordRecover"));
    assert.equal(await page.textContent("h1"), "Bienvenido");
    assert.match(await page.textContent(".k-notify"), /contraseña temporal/);
    assert.match(sql("SELECT Recipient FROM korvel_global.backend_outbox"), /olvido@korvel.example/);
  });
});

test("a new account can log in, and adds a company with its activation code", async (t) => {
  await journey(t, "account", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_btnCreateAccount");
    await act(page, () => page.click("#k_btnCreateAccount"));
    const user = "e2e" + Date.now();
    await page.fill("#k_ediUser", user);
    await page.fill("#k_ediEmail", user + "@korvel.example");
    await page.fill("#k_ediEmailConfirm", user + "@korvel.example");
    await page.fill("#k_ediFullName", "Prueba E2E");
    await page.fill("#k_ediPassword", "secreto-1");
    await page.fill("#k_ediPasswordConfirm", "secreto-1");
    await act(page, () => page.click("#k_btnCreateAccount"));
    assert.match(await page.textContent(".k-notify"), /cuenta/);
    await page.fill("#k_ediUser", user);
    await page.fill("#k_ediPassword", "secreto-1");
    await act(page, () => page.click("#k_btnLogin"));
    assert.equal(await page.textContent("h1"), "Empresas");
    assert.equal(await page.locator("#k_listCompanies li").count(), 0);
    await act(page, () => page.click("#k_btnCompanyAdd"));
    await page.fill("#k_ediTaxId", "SUR770707EF3");
    await page.fill("#k_ediActivationCode", "SUR-7777");
    await act(page, () => page.click("#k_btnAddCompany"));
    assert.equal(await page.textContent("h1"), "Empresas");
    assert.match(await page.textContent(".k-notify"), /empresa/);
    await act(page, () => page.click("#k_IWCGJQMHeader_right"));
    assert.match(await page.textContent("#k_listCompanies"), /SUR770707EF3/);
    await shot(page, "company-added");
  });
});
