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

test("after the phone's Back from a page the login page opened, logging in shows the companies", async (t) => {
  const cases = [
    { button: "#k_btnRecoverPassword", address: /LoginRecoverPassword\.html$/ },
    { button: "#k_btnCreateAccount", address: /LoginNewUser\.html$/ },
  ];
  for (const c of cases) {
    await journey(t, `login-after-back-${c.button.slice(6)}`, async (page) => {
      await page.goto(BASE);
      await page.waitForSelector(c.button);
      await act(page, () => page.click(c.button));
      assert.match(page.url(), c.address);
      await act(page, () => page.goBack());
      assert.equal(await page.textContent("h1"), "Bienvenido");
      await page.fill("#k_ediUser", "demo");
      await page.fill("#k_ediPassword", "demo1234");
      await act(page, () => page.click("#k_btnLogin"));
      assert.equal(await page.textContent("h1"), "Empresas");
      // Nothing of the page left by Back waits beneath: the phone's Back stays with the user.
      await act(page, () => page.goBack());
      assert.equal(await page.textContent("h1"), "Empresas");
      assert.equal(await page.locator("#k_ediPassword").count(), 0);
      assert.deepEqual(page.errors, []);
    });
  }
});

test("a logged-in user never sees the login form: Back after the login and its address show the companies", async (t) => {
  await journey(t, "login-one-user", async (page) => {
    await login(page, "demo", "demo1234");
    await act(page, () => page.goBack());
    assert.equal(await page.textContent("h1"), "Empresas");
    assert.equal(await page.locator("#k_ediPassword").count(), 0);
    // The login page asked for by its address while demo works on a request list.
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    await act(page, () => page.goto(BASE + "LoginUser.html"));
    assert.equal(await page.textContent("h1"), "Solicitudes");
    assert.equal(await page.locator("#k_ediPassword").count(), 0);
    // Another user on the same phone once demo's session is gone starts with nothing of demo's.
    await page.context().clearCookies();
    await login(page, "ana", "ana12345");
    assert.equal(await page.textContent("h1"), "Companies");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.doesNotMatch(await page.textContent("body"), /Comercial Norte|NOR900101AB1/);
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("h1"), "Requests");
    assert.match(await page.textContent("[data-role=footer]"), /Logística del Valle/);
    assert.deepEqual(page.errors, []);
  });
});
