// How the pages lay out on a phone: the header's title between its buttons, a request's title
// before the rest and never longer than three lines, the checklist of documents folded once a
// request is sent, lists that say so when empty, and a file's line while it is on its way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { BASE, journey, act, login } from "./harness.mjs";

// An invoice of its own (a UUID no other journey attaches), so no journey finds it attached twice.
function invoiceFile() {
  const file = join(mkdtempSync(join(tmpdir(), "korvel-layout-")), "factura-layout.xml");
  writeFileSync(file, readFileSync(new URL("./fixtures/factura-cfdi40.xml", import.meta.url), "utf8")
    .replace(/UUID="[^"]*"/, `UUID="${randomUUID().toUpperCase()}"`));
  return file;
}

async function openList(page, user, password) {
  await login(page, user, password);
  await act(page, () => page.locator("#k_listCompanies li a").first().click());
  await act(page, () => page.locator("#k_listActions li a").first().click());
}

// The header's title and buttons, as laid out: their boxes and the page's width.
async function header(page) {
  return page.evaluate(() => {
    const box = (el) => (el ? el.getBoundingClientRect().toJSON() : null);
    const bar = document.querySelector(".ui-header");
    return { width: document.documentElement.clientWidth, title: box(bar.querySelector("h1")),
      left: box(bar.querySelector(".ui-btn-left")), right: box(bar.querySelector(".ui-btn-right")) };
  });
}

// The title overlaps neither button and is centred on the bar, give or take half of what the
// buttons differ in width (a long title fills the room between them); a header with one button
// is balanced, so its title is centred exactly.
function assertCentred(h, state, oneButton = false) {
  const centre = h.title.x + h.title.width / 2;
  const slack = h.left && h.right ? Math.abs(h.left.width - h.right.width) / 2 : 0;
  assert.ok(Math.abs(centre - h.width / 2) <= slack + 1, `${state}: title centred (${centre} of ${h.width})`);
  if (oneButton) assert.equal(h.left.width, h.right.width, state);
  if (h.left) assert.ok(h.left.right <= h.title.x + 0.5, `${state}: left button clear of the title`);
  if (h.right) assert.ok(h.right.x >= h.title.right - 0.5, `${state}: right button clear of the title`);
}

test("the header's title sits in the middle between its buttons on every page", async (t) => {
  await journey(t, "layout-header", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    assertCentred(await header(page), "login");
    await act(page, () => page.click("#k_btnCreateAccount"));
    assertCentred(await header(page), "new account", true);
    await login(page, "demo", "demo1234");
    assertCentred(await header(page), "companies");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    // Only a left button here: the title is still in the middle of the bar.
    assert.equal(await page.textContent("h1"), "Acciones");
    assertCentred(await header(page), "processes", true);
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assertCentred(await header(page), "request list");
    await act(page, () => page.click("#k_btnRequestNew"));
    assertCentred(await header(page), "request");
    // The header wears the app's colour, as the phone's bar does.
    const color = await page.getAttribute("meta[name=theme-color][media*=light]", "content");
    const rgb = color.match(/[0-9a-f]{2}/gi).map((x) => parseInt(x, 16)).join(", ");
    assert.equal(await page.$eval(".ui-header", (h) => getComputedStyle(h).backgroundColor), `rgb(${rgb})`);
  });
});

test("a long description shows as a title of three lines at most and whole in its growing field", async (t) => {
  await journey(t, "layout-title", async (page) => {
    await openList(page, "demo", "demo1234");
    await act(page, () => page.click("#k_btnRequestNew"));
    const words = "Pago de servicios profesionales de consultoría fiscal y contable del periodo, ";
    const description = `${words.repeat(6)}${Date.now()}`;
    await page.fill("#k_ediDescription", description);
    await act(page, () => page.click("#k_MyHeader_right"));
    const layout = await page.evaluate(() => {
      const title = document.querySelector("#k_lblDocument h2");
      const field = document.querySelector("#k_ediDescription");
      const badge = document.querySelector("#k_lblDocument .k-status");
      return { titleHeight: title.getBoundingClientRect().height, line: parseFloat(getComputedStyle(title).lineHeight),
        titleText: title.textContent, titleTop: title.getBoundingClientRect().top, badgeTop: badge.getBoundingClientRect().top,
        fieldTag: field.tagName, fieldValue: field.value, fieldScroll: field.scrollHeight, fieldClient: field.clientHeight };
    });
    // The title holds the whole text (cut only on screen), at most three lines high, above the status.
    assert.equal(layout.titleText, description);
    assert.ok(layout.titleHeight <= 3 * layout.line + 1, `title ${layout.titleHeight}px for lines of ${layout.line}px`);
    assert.ok(layout.titleTop < layout.badgeTop);
    // The field shows all of it: no part scrolled out of sight.
    assert.equal(layout.fieldTag, "TEXTAREA");
    assert.equal(layout.fieldValue, description);
    assert.ok(layout.fieldScroll <= layout.fieldClient + 1, `field ${layout.fieldClient}px of ${layout.fieldScroll}px`);
    // A draft's checklist is open; its documents list says what to do while it has none.
    assert.equal(await page.locator("#k_lblHeader details.k-fold[open]").count(), 1);
    assert.match(await page.textContent("#k_listFilesUploaded_empty"), /Aún no hay documentos agregados\..*«Subir archivos»/);

    // A file on its way holds its place with its kind and a waiting mark, until the server answers.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route((url) => url.pathname.endsWith(".html"), async (route) => {
      if (route.request().method() === "POST" && route.request().headers()["x-korvel-label"]) await held;
      await route.continue();
    });
    const loaded = page.waitForEvent("load");
    await page.setInputFiles("#k_btnUploadFile input[type=file]", invoiceFile());
    const line = page.locator("#k_btnUploadFile .k-upload-file.k-upload-pending");
    await line.waitFor();
    assert.equal(await line.locator(".k-file-type").getAttribute("data-ktype"), "XML");
    release();
    await loaded;
    await page.waitForSelector("#kpage.ui-page-active");
    assert.equal(await page.locator("#k_listFilesUploaded li").count(), 1);
    assert.equal(await page.locator("#k_listFilesUploaded_empty").count(), 0);
    assert.equal(await page.locator(".k-upload-pending").count(), 0);
    // Once answered, the line's cancel button has gone.
    assert.equal(await page.locator(".k-upload-cancel:visible").count(), 0);
  });
});

test("a sent request shows its title and documents first, the checklist folded away", async (t) => {
  await journey(t, "layout-sent", async (page) => {
    await openList(page, "demo", "demo1234");
    await page.fill("#k_ediSearch", "0000000a0");
    await act(page, () => page.press("#k_ediSearch", "Enter"));
    await act(page, () => page.locator("#k_listRequests li a", { hasText: "Id:0000000a03" }).click());
    const fold = page.locator("#k_lblHeader details.k-fold");
    assert.equal(await fold.count(), 1);
    assert.equal(await fold.getAttribute("open"), null);
    assert.equal(await page.isVisible("#k_lblHeader details.k-fold p"), false);
    // The files as cards with their kind.
    assert.deepEqual(await page.locator("#k_listFilesUploaded .k-file-type").evaluateAll(
      (badges) => badges.map((b) => b.getAttribute("data-ktype"))), ["PDF", "XML"]);
    // The checklist is still there for whoever opens it.
    await page.click("#k_lblHeader summary");
    assert.equal(await page.isVisible("#k_lblHeader details.k-fold p"), true);
    assert.match(await page.textContent("#k_lblHeader details.k-fold p"), /archivo xml de la factura/);
    const box = await page.locator("#k_lblHeader summary").boundingBox();
    assert.ok(box.height >= 44);
  });
});

test("empty lists say so in the user's language, with what to do", async (t) => {
  const cases = [
    { name: "no-companies", user: "nocomp", password: "nocomp123", list: false, where: "#k_listCompanies_empty",
      text: /Aún no tienes empresas\..*«Agregar empresa»/ },
    { name: "none-found-english", user: "ana", password: "ana12345", list: true, search: "nothing-like-this",
      where: "#k_lblNoRequests", text: /There are no requests to show\..*another search, or tap “All”/ },
    { name: "none-found", user: "demo", password: "demo1234", list: true, search: "nada-de-esto-existe",
      where: "#k_lblNoRequests", text: /No hay solicitudes que mostrar\..*«Todos»/ },
  ];
  for (const c of cases) {
    await journey(t, `layout-empty-${c.name}`, async (page) => {
      if (c.list) await openList(page, c.user, c.password);
      else await login(page, c.user, c.password);
      if (c.search) {
        await page.fill("#k_ediSearch", c.search);
        await act(page, () => page.press("#k_ediSearch", "Enter"));
      }
      assert.ok(await page.isVisible(c.where), c.name);
      assert.match((await page.textContent(c.where)).replace(/\s+/g, " "), c.text, c.name);
    });
  }
});

test("a status without a word keeps its number in the badge and is read as a status", async (t) => {
  await journey(t, "layout-status", async (page) => {
    await openList(page, "demo", "demo1234");
    await page.fill("#k_ediSearch", "0000000a0");
    await act(page, () => page.press("#k_ediSearch", "Enter"));
    for (const [id, number] of [["0000000a02", "9"], ["0000000a04", "12"]]) {
      const badge = page.locator(`#k_listRequests li[data-kid="${id}"] .k-status`);
      assert.equal((await badge.textContent()).replace(/\s+/g, " "), `Estatus ${number}`);
      // On screen only the number, in a badge shaped as the others.
      assert.equal(await badge.evaluate((b) => b.querySelector(".k-sr-only").getBoundingClientRect().width), 1);
    }
    const shapes = await page.locator("#k_listRequests .k-status").evaluateAll((badges) =>
      [...new Set(badges.map((b) => `${getComputedStyle(b).borderRadius} ${getComputedStyle(b).fontSize}`))]);
    assert.equal(shapes.length, 1);
  });
});
