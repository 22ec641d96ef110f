// Accessibility on a phone: axe-core's WCAG 2.1 A/AA rules on every page and state the
// journeys visit, in light and dark mode; tap targets measured; the keyboard alone logs in
// and reaches an alert.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { BASE, journey, act, shot } from "./harness.mjs";

const AXE = fileURLToPath(new URL("../../node_modules/axe-core/axe.min.js", import.meta.url));
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// A phone whose pages accept the audit script (the pages' own policy allows no injected script).
async function phone(browser) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 3,
    isMobile: true, hasTouch: true, ignoreHTTPSErrors: true, bypassCSP: true, locale: "es-MX" });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return page;
}

// A journey on that phone: a screenshot in artifacts/ when it fails.
function withPhone(name, fn) {
  return journey(undefined, name, fn, phone);
}

// What fails a page: serious and critical violations, and any viewport that forbids zooming.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags } }),
    TAGS);
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical" || v.id === "meta-viewport")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
}

// Every visible thing a finger can tap that is smaller than 44 x 44 CSS pixels.
async function smallTargets(page) {
  return page.evaluate(() => {
    const small = [];
    const targets = document.querySelectorAll(
      "a[href], button, input:not([type=hidden]), select, textarea, [role=button], label.ui-btn");
    for (const el of targets) {
      if (el.closest("[inert], [hidden], .ui-screen-hidden, .ui-popup-hidden")) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.display === "none") continue;
      // A see-through select or file input lies over its button: the button is what is tapped.
      const seen = style.opacity === "0" && el.closest(".ui-btn") ? el.closest(".ui-btn") : el;
      const r = seen.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.width < 44 || r.height < 44)
        small.push(`${el.tagName.toLowerCase()}#${el.id || el.className} ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
    return small;
  });
}

// Audits the page as it is now, light and dark, and measures its tap targets.
async function audit(page, state) {
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await violations(page), [], `${state}, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(await smallTargets(page), [], `${state}: tap targets`);
  const viewport = await page.getAttribute("meta[name=viewport]", "content");
  assert.doesNotMatch(viewport, /user-scalable\s*=\s*no|maximum-scale\s*=\s*1(\D|$)/, state);
}

async function alertShown(page, text) {
  const dialog = page.getByRole("alertdialog", { name: text });
  await dialog.waitFor();
  await page.waitForFunction(() => document.activeElement?.classList.contains("k-alert-ok"));
  return dialog;
}

async function logIn(page, user, password) {
  await page.goto(BASE);
  await page.waitForSelector("#kpage.ui-page-active");
  await page.fill("#k_ediUser", user);
  await page.fill("#k_ediPassword", password);
  await act(page, () => page.click("#k_btnLogin"));
}

test("the account pages pass the audit, refusals included, in Spanish and English", async () => {
  await withPhone("a11y-account", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    assert.equal(await page.getAttribute("html", "lang"), "es");
    await audit(page, "login");

    await page.fill("#k_ediUser", "demo");
    await page.fill("#k_ediPassword", "wrong");
    await act(page, () => page.click("#k_btnLogin"));
    await alertShown(page, "El usuario o la contraseña no son correctos.");
    assert.equal(await page.inputValue("#k_ediUser"), "demo");
    await audit(page, "login refused");
    await shot(page, "a11y-login-refused");
    await page.click(".k-alert-ok");

    // A user who does not exist is told the same, not which of the two was wrong.
    await page.fill("#k_ediUser", "nobody-here");
    await page.fill("#k_ediPassword", "wrong");
    await act(page, () => page.click("#k_btnLogin"));
    await alertShown(page, "El usuario o la contraseña no son correctos.");
    await page.click(".k-alert-ok");

    await act(page, () => page.click("#k_btnCreateAccount"));
    await audit(page, "new account");
    await act(page, () => page.click("#k_headerMain_left"));
    await act(page, () => page.click("#k_btnRecoverPassword"));
    await audit(page, "password recovery");
    await page.fill("#k_ediEmail", "olvido@korvel.example");
    await act(page, () => page.click("#k_btnPasswordRecover"));
    await page.waitForSelector(".k-notify");
    await page.waitForFunction(() => document.querySelector("#k_live").textContent.includes("contraseña temporal"));
    await audit(page, "note shown");

    await act(page, () => page.selectOption("#k_selectLanguage", "en"));
    assert.equal(await page.getAttribute("html", "lang"), "en");
    await audit(page, "login in English");
    assert.deepEqual(page.errors, []);
  });
});

test("company activation says when the code is wrong and keeps what was typed", async () => {
  await withPhone("a11y-activation", async (page) => {
    await logIn(page, "nocomp", "nocomp123");
    assert.equal(await page.textContent("h1"), "Empresas");
    await audit(page, "companies, none yet");
    await act(page, () => page.click("#k_btnCompanyAdd"));
    await audit(page, "company activation");
    await page.fill("#k_ediTaxId", "LOG850505CD2");
    await page.fill("#k_ediActivationCode", "NO-ES-ESTA");
    await act(page, () => page.click("#k_btnAddCompany"));
    await alertShown(page, "No se pudo agregar la empresa: revisa el RFC y la clave de alta.");
    assert.equal(await page.textContent("h1"), "Agregar Empresa");
    assert.equal(await page.inputValue("#k_ediActivationCode"), "NO-ES-ESTA");
    await audit(page, "company activation refused");
    await shot(page, "a11y-activation-refused");
    assert.deepEqual(page.errors, []);
  });
});

test("the work pages pass the audit, a request in every status included", async () => {
  await withPhone("a11y-work", async (page) => {
    await logIn(page, "demo", "demo1234");
    await audit(page, "companies");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    assert.equal(await page.textContent("h1"), "Acciones");
    await audit(page, "processes");
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    await audit(page, "request list");
    await shot(page, "a11y-request-list");
    // A filter chosen: the pressed chip and the shorter list read as well.
    await act(page, () => page.click("#k_btnFilterSent"));
    await audit(page, "request list, sent ones");
    await act(page, () => page.click("#k_btnFilterAll"));
    // The demo's own requests, however many newer drafts the tests have added.
    await page.fill("#k_ediSearch", "0000000a0");
    await act(page, () => page.press("#k_ediSearch", "Enter"));
    await audit(page, "request list, searched");
    // Draft, a code without a word, sent, rejected with its reason, approved.
    for (const id of ["0000000a01", "0000000a02", "0000000a03", "0000000a06", "0000000a07"]) {
      await act(page, () => page.locator("#k_listRequests li a", { hasText: `Id:${id}` }).click());
      assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
      await audit(page, `request ${id}`);
      const badge = page.locator("#k_lblDocument .k-status");
      assert.ok(parseFloat(await badge.evaluate((e) => getComputedStyle(e).fontSize)) >= 14, id);
      await act(page, () => page.click("#k_MyHeader_left"));
    }
    // A search that finds nothing: the list says so, and what to do.
    await page.fill("#k_ediSearch", "no-existe-ninguna");
    await act(page, () => page.press("#k_ediSearch", "Enter"));
    assert.ok(await page.isVisible("#k_lblNoRequests"));
    await audit(page, "request list, none found");
    const footer = await page.locator(".k-company").evaluate((e) => getComputedStyle(e).fontSize);
    assert.ok(parseFloat(footer) >= 14);
    assert.deepEqual(page.errors, []);
  });
});

test("a draft with an electronic invoice attached passes the audit: summary, warning, offered description", async () => {
  await withPhone("a11y-invoice", async (page) => {
    // An invoice of its own (a UUID no other journey attaches), whose receiver is not the company.
    const dir = mkdtempSync(join(tmpdir(), "korvel-a11y-"));
    const file = join(dir, "factura-a11y.xml");
    writeFileSync(file, readFileSync(new URL("./fixtures/factura-cfdi40.xml", import.meta.url), "utf8")
      .replace(/UUID="[^"]*"/, `UUID="${randomUUID().toUpperCase()}"`));
    await logIn(page, "demo", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    await act(page, () => page.click("#k_btnRequestNew"));
    await act(page, () => page.locator("#k_btnUploadFile input[type=file]").setInputFiles(file));
    assert.equal(await page.locator("#k_listFilesUploaded .k-invoice-warning").count(), 1);
    assert.equal(await page.locator("#k_btnUseInvoiceDescription").count(), 1);
    await audit(page, "request with an invoice");
    assert.deepEqual(page.errors, []);
  });
});

test("the keyboard alone logs in; an alert takes the focus, is announced and gives it back", async () => {
  await withPhone("a11y-keyboard", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    // The page container is no stop of its own: Tab goes from control to control.
    for (let i = 0; i < 6 && (await page.evaluate(() => document.activeElement.id)) !== "k_ediUser"; i++) {
      await page.keyboard.press("Tab");
      assert.notEqual(await page.evaluate(() => document.activeElement.id), "kpage");
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), "k_ediUser");
    await page.keyboard.type("demo");
    await page.keyboard.press("Tab");
    await page.keyboard.type("no-es-esta");
    await act(page, () => page.keyboard.press("Enter"));
    const dialog = await alertShown(page, "El usuario o la contraseña no son correctos.");
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    // The page behind is out of reach while the alert is open.
    assert.ok(await page.locator("#kpage > .ui-content[inert]").count());
    await page.keyboard.press(" ");
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await page.locator("#kpage [inert]").count(), 0);
    assert.notEqual(await page.evaluate(() => document.activeElement.tagName), "BODY");

    await page.focus("#k_ediPassword");
    await page.fill("#k_ediPassword", "");
    await page.keyboard.type("demo1234");
    await act(page, () => page.keyboard.press("Enter"));
    assert.equal(await page.textContent("h1"), "Empresas");
    // Buttons are buttons: Space taps the one that has the focus.
    await page.focus("#k_btnCompanyAdd");
    await act(page, () => page.keyboard.press(" "));
    assert.equal(await page.textContent("h1"), "Agregar Empresa");
  });
});
