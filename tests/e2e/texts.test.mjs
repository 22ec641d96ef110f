import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, act, login, sql, newPhone } from "./harness.mjs";

test("the server's own pages speak Spanish to a new visitor", async (t) => {
  await journey(t, "texts-spanish", async (page) => {
    const answer = await page.goto(BASE + "Nowhere.html");
    assert.equal(answer.status(), 404);
    assert.equal(await page.getAttribute("html", "lang"), "es");
    assert.equal(await page.textContent("h1"), "Página no encontrada");
    await Promise.all([page.waitForEvent("load"), page.click("a")]);
    await page.waitForSelector("#kpage.ui-page-active");
    assert.equal(await page.textContent("h1"), "Bienvenido");
  });
});

test("after choosing English the server's own pages are English", async (t) => {
  await journey(t, "texts-english", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_selectLanguage");
    await act(page, () => page.selectOption("#k_selectLanguage", "en"));
    assert.equal(await page.textContent("h1"), "Welcome");
    const answer = await page.goto(BASE + "Nowhere.html");
    assert.equal(answer.status(), 404);
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.textContent("h1"), "Page not found");
    assert.equal(await page.textContent("a"), "Go to the main page");
  });
});

test("account pages check the e-mail address before the backend is asked, and say refusals in plain words", async (t) => {
  const stamp = Date.now();
  const cases = [
    { email: "sinarroba", text: "El correo electrónico no es válido." },
    { email: "dos@@korvel.example", text: "El correo electrónico no es válido." },
    { email: "sin-dominio@korvel", text: "El correo electrónico no es válido." },
    // Taken already: the backend refuses, the user reads why in the page's language.
    { user: "demo", email: `nuevo${stamp}@korvel.example`, text: "El usuario o el correo ya están registrados." },
    { email: "demo@korvel.example", text: "El usuario o el correo ya están registrados." },
  ];
  for (const c of cases) {
    await journey(t, "texts-account-refusals", async (page) => {
      const before = sql("SELECT COUNT(*) FROM korvel_global.backend_users").trim();
      await page.goto(BASE);
      await page.waitForSelector("#k_btnCreateAccount");
      await act(page, () => page.click("#k_btnCreateAccount"));
      await page.fill("#k_ediUser", c.user || `cuenta${stamp}`);
      await page.fill("#k_ediEmail", c.email);
      await page.fill("#k_ediEmailConfirm", c.email);
      await page.fill("#k_ediFullName", "Prueba");
      await page.fill("#k_ediPassword", "secreto-1");
      await page.fill("#k_ediPasswordConfirm", "secreto-1");
      await act(page, () => page.click("#k_btnCreateAccount"));
      assert.equal(await page.textContent(".k-alert-text"), c.text, c.email);
      assert.doesNotMatch(await page.content(), /XData|Status code|Conflict/);
      assert.equal(sql("SELECT COUNT(*) FROM korvel_global.backend_users").trim(), before);
      // What was typed stays for the correction.
      assert.equal(await page.inputValue("#k_ediEmail"), c.email);
    });
  }
  await journey(t, "texts-recovery-email", async (page) => {
    const before = sql("SELECT COUNT(*) FROM korvel_global.backend_outbox").trim();
    await page.goto(BASE);
    await page.waitForSelector("#k_btnRecoverPassword");
    await act(page, () => page.click("#k_btnRecoverPassword"));
    await page.fill("#k_ediEmail", "sinarroba");
    await act(page, () => page.click("#k_btnPasswordRecover"));
    assert.equal(await page.textContent(".k-alert-text"), "El correo electrónico no es válido.");
    assert.equal(sql("SELECT COUNT(*) FROM korvel_global.backend_outbox").trim(), before);
  });
});

test("activating a company the user already works for says so", async (t) => {
  await journey(t, "texts-company-linked", async (page) => {
    await login(page, "demo", "demo1234");
    await act(page, () => page.click("#k_btnCompanyAdd"));
    await page.fill("#k_ediTaxId", "sur770707ef3");
    await page.fill("#k_ediActivationCode", "SUR-7777");
    await act(page, () => page.click("#k_btnAddCompany"));
    assert.equal(await page.textContent("h1"), "Empresas");
    assert.equal(await page.textContent(".k-notify"), "La empresa ya estaba vinculada a tu cuenta.");
    assert.equal(await page.locator("#k_listCompanies li").count(), 2);
  });
});

test("a language chosen on one account page holds on the others; a first visit reads the Spanish texts", async (t) => {
  await journey(t, "texts-language-carried", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_btnCreateAccount");
    await act(page, () => page.click("#k_btnCreateAccount"));
    assert.equal(await page.textContent("label[for=k_ediUser]"), "Usuario");
    await act(page, () => page.selectOption("#k_selectLanguage", "en"));
    assert.equal(await page.textContent("h1"), "Create Account");
    // Back on the login page, by its Back button and by the phone's.
    await act(page, () => page.click("#k_headerMain_left"));
    assert.equal(await page.textContent("h1"), "Welcome");
    assert.equal(await page.inputValue("#k_selectLanguage"), "en");
    await act(page, () => page.click("#k_btnRecoverPassword"));
    assert.equal(await page.textContent("h1"), "Recover your password");
    await act(page, () => page.selectOption("#k_selectLanguage", "sp"));
    await act(page, () => page.goBack());
    assert.equal(await page.textContent("h1"), "Bienvenido");
    await act(page, () => page.click("#k_btnCreateAccount"));
    assert.equal(await page.textContent("h1"), "Crear Cuenta");
    assert.deepEqual(page.errors, []);
  });
});

test("a first visit reads the offered language the browser prefers, Spanish when it names neither", async (t) => {
  const cases = [
    { phone: { locale: "en-US" }, title: "Welcome", lang: "en" },
    { phone: { locale: "es-MX" }, title: "Bienvenido", lang: "es" },
    { phone: { locale: "fr-FR" }, title: "Bienvenido", lang: "es" },
    { phone: {}, header: "fr-CA, en;q=0.8, es;q=0.5", title: "Welcome", lang: "en" },
    { phone: {}, header: "en;q=0, es-AR;q=0.2", title: "Bienvenido", lang: "es" },
  ];
  for (const c of cases) {
    await journey(t, "texts-first-language", async (page) => {
      // The browser's own header, as a phone set up so would send it.
      if (c.header) {
        await page.route("**/*", (route) =>
          route.continue({ headers: { ...route.request().headers(), "accept-language": c.header } }));
      }
      await page.goto(BASE);
      await page.waitForSelector("#k_selectLanguage");
      assert.equal(await page.textContent("h1"), c.title, c.header || c.phone.locale);
      assert.equal(await page.getAttribute("html", "lang"), c.lang);
      assert.equal(await page.inputValue("#k_selectLanguage"), c.lang === "en" ? "en" : "sp");
    }, async (browser) => (await newPhone(browser, c.phone)).page);
  }
});
