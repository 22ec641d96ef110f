// Forms as a phone fills them: the keyboard's Go, what password managers are told, and
// texts longer than the screen is wide.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, act, login, sql, sqlText, shot } from "./harness.mjs";

test("Enter in the password field logs in", async (t) => {
  await journey(t, "forms-enter-login", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_ediUser");
    assert.equal(await page.getAttribute("#k_ediUser", "autocomplete"), "username");
    assert.equal(await page.getAttribute("#k_ediPassword", "autocomplete"), "current-password");
    await page.fill("#k_ediUser", "demo");
    await page.fill("#k_ediPassword", "demo1234");
    await act(page, () => page.press("#k_ediPassword", "Enter"));
    assert.equal(await page.textContent("h1"), "Empresas");
  });
});

test("the new account page tells password managers which fields are which", async (t) => {
  await journey(t, "forms-new-account", async (page) => {
    await page.goto(BASE + "LoginNewUser.html");
    await page.waitForSelector("#kpage.ui-page-active");
    assert.equal(await page.getAttribute("#k_ediEmail", "autocomplete"), "email");
    assert.equal(await page.getAttribute("#k_ediUser", "autocomplete"), "username");
    assert.equal(await page.getAttribute("#k_ediPassword", "autocomplete"), "new-password");
    assert.equal(await page.getAttribute("#k_ediPasswordConfirm", "autocomplete"), "new-password");
    assert.equal(await page.getAttribute("#k_btnCreateAccount", "data-kdefault"), "");
  });
});

test("a 1,200-character description with emoji keeps the page phone-wide and is stored whole", async (t) => {
  await journey(t, "forms-long-description", async (page) => {
    await login(page, "demo", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    await act(page, () => page.click("#k_btnRequestNew"));
    const id = (await page.textContent("#k_lblDocument")).match(/Id:([0-9a-z]{10})/)[1];
    // No spaces: one word as wide as the text, with four-byte characters in it.
    const description = ("Añ🚚" + "x".repeat(27)).repeat(40);
    assert.equal([...description].length, 1200);
    const maxLength = Number(await page.getAttribute("#k_ediDescription", "maxlength"));
    assert.ok(description.length <= maxLength);
    await page.fill("#k_ediDescription", description);
    assert.equal(await page.textContent("#k_ediDescription_count"), `${description.length} / ${maxLength}`);
    await act(page, () => page.click("#k_MyHeader_left"));
    assert.equal(await page.textContent("h1"), "Solicitudes");
    assert.equal(sqlText(`SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='${id}'`), description + "\n");
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);

    await act(page, () => page.locator("#k_listRequests li a", { hasText: `Id:${id}` }).click());
    assert.equal(await page.inputValue("#k_ediDescription"), description);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    await shot(page, "forms-long-description");
    assert.deepEqual(page.errors, []);
  });
});

test("a long file name ends in an ellipsis and is whole in its title", async (t) => {
  await journey(t, "forms-long-file-name", async (page) => {
    const id = `lf${Date.now().toString(36).slice(-8)}`;
    const description = `Archivo largo ${id}`;
    const name = "Factura_" + "Proveedor_Nacional_de_Servicios_".repeat(6) + `${id}.pdf`;
    sql(`INSERT INTO korvel_ent_norte.process (Id, Process_Type, User_Id, Parameters_0, Parameters_1, Status, ` +
      `Request_DateTime, Company) VALUES ('${id}','TrPayReq','U000000001','PI','${description}',0,NOW(),'CMP0000001')`);
    sql(`INSERT INTO korvel_ent_norte.attachments (Id, File_Name, Link_Id, Company) VALUES ` +
      `('${id}','${name}','${id}','CMP0000001')`);
    await login(page, "demo", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    await act(page, () => page.locator("#k_listRequests li a", { hasText: description }).click());
    const file = page.locator("#k_listFilesUploaded .k-file-name");
    assert.equal(await file.getAttribute("title"), name);
    assert.equal(await file.textContent(), name);
    assert.ok(await file.evaluate((e) => e.scrollWidth > e.clientWidth));
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    await shot(page, "forms-long-file-name");
  });
});
