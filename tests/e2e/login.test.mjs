import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, shot, act, login } from "./harness.mjs";

test("the URL base leads a new visitor to the login page", async (t) => {
  await journey(t, "login-page", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    assert.match(page.url(), /LoginUser\.html$/);
    assert.equal(await page.textContent("h1"), "Bienvenido");
    const logo = page.locator("img[alt=KorvelERP]");
    assert.equal(await logo.getAttribute("width"), "100");
    assert.deepEqual(page.errors, []);
    await shot(page, "login");
  });
});

test("a user logs in and sees the companies", async (t) => {
  await journey(t, "login-companies", async (page) => {
    await login(page, "demo", "demo1234");
    assert.equal(await page.textContent("h1"), "Empresas");
    const items = await page.locator("#k_listCompanies li").allTextContents();
    assert.equal(items.length, 2);
    assert.match(items[1], /Servicios del Sur & Cía/);
    await shot(page, "companies");
  });
});

test("choosing English translates the login page at once", async (t) => {
  await journey(t, "login-english", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_selectLanguage");
    await act(page, () => page.selectOption("#k_selectLanguage", "en"));
    assert.equal(await page.textContent("h1"), "Welcome");
    assert.match(await page.textContent("#k_btnLogin"), /Log in/);
  });
});

test("the toolbars stay in place while an edit has the focus, so a tap below it reaches its button", async (t) => {
  await journey(t, "toolbars-focus", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_btnCreateAccount");
    await act(page, () => page.click("#k_btnCreateAccount"));
    await page.focus("#k_ediPasswordConfirm");
    await page.waitForTimeout(500); // a toolbar hid itself after the focus, with an animation
    const hidden = await page.locator(".ui-header-fixed.ui-fixed-hidden, .ui-footer-fixed.ui-fixed-hidden").count();
    assert.equal(hidden, 0);
    assert.deepEqual(page.errors, []);
  });
});
