// A tap costs one round trip: the answer to the event is the next page, put in place with its
// address in the browser's history; a reload asks for the page and never repeats the event.
// A tap names the page's tap number and runs once, however often it is sent.
// The cold login page comes compressed, every asset once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, act, login, newPhone, sql } from "./harness.mjs";

// The requests the page makes while fn runs (method, address, resource type).
async function requestsDuring(page, fn) {
  const seen = [];
  const record = (r) => seen.push({ method: r.method(), url: r.url(), type: r.resourceType() });
  page.on("request", record);
  try {
    await fn();
  } finally {
    page.off("request", record);
  }
  return seen;
}

test("a tap is one request, and the address and history follow it", async (t) => {
  await journey(t, "taps-one-request", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    const loginUrl = page.url();
    await page.fill("#k_ediUser", "demo");
    await page.fill("#k_ediPassword", "demo1234");
    const loginRequests = await requestsDuring(page, () => act(page, () => page.click("#k_btnLogin")));
    assert.deepEqual(loginRequests.map((r) => r.method), ["POST"], JSON.stringify(loginRequests));
    assert.equal(await page.textContent("h1"), "Empresas");
    assert.notEqual(page.url(), loginUrl);
    const companiesUrl = page.url();

    const tapRequests = await requestsDuring(page, () => act(page, () => page.locator("#k_listCompanies li a")
      .first().click()));
    assert.deepEqual(tapRequests.map((r) => r.method), ["POST"]);
    assert.equal(await page.textContent("h1"), "Acciones");
    const actionsUrl = page.url();
    assert.notEqual(actionsUrl, companiesUrl);

    // The phone's Back shows the page before, asked for again.
    await act(page, () => page.goBack());
    assert.equal(page.url(), companiesUrl);
    assert.equal(await page.textContent("h1"), "Empresas");

    // A reload after a tap asks for the page: a GET, no event posted again.
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    const reloadRequests = await requestsDuring(page, () => act(page, () => page.reload()));
    const documents = reloadRequests.filter((r) => r.type === "document");
    assert.deepEqual(documents.map((r) => r.method), ["GET"]);
    assert.equal(await page.textContent("h1"), "Acciones");
    assert.deepEqual(page.errors, []);
  });
});

test("the cold login page is light: compressed, and every asset fetched once", async (t) => {
  await journey(t, "taps-cold-login", async (page) => {
    const answers = [];
    page.on("response", async (r) => {
      const headers = await r.allHeaders();
      answers.push({ url: r.url(), encoding: headers["content-encoding"] || "", cache: headers["cache-control"] || "",
        bytes: Number(headers["content-length"] || 0) });
    });
    await page.goto(BASE);
    await page.waitForSelector("#kpage.ui-page-active");
    await page.waitForLoadState("networkidle");
    const assets = answers.filter((a) => a.url.includes("/assets/"));
    const paths = assets.map((a) => new URL(a.url).pathname);
    assert.equal(new Set(paths).size, paths.length, `an asset was fetched twice: ${paths.join(" ")}`);
    for (const a of assets) {
      assert.match(a.cache, /immutable/, `${a.url} is not versioned`);
      if (/\.(js|css|svg)$/.test(a.url)) assert.notEqual(a.encoding, "", `${a.url} is not compressed`);
    }
    const wire = answers.reduce((sum, a) => sum + a.bytes, 0);
    assert.ok(wire > 0 && wire <= 150 * 1024, `the cold login page costs ${wire} bytes`);
  });
});

// The tap number each event post named, and the number the page it was made on showed.
function tapNumbers(page) {
  const posted = [];
  page.on("request", (r) => {
    if (r.method() === "POST") posted.push(new URLSearchParams(r.postData() || "").get("_tap"));
  });
  return posted;
}

async function shownTapNumber(page) {
  return page.getAttribute("#kform input[name=_tap]", "value");
}

for (const way of [
  { name: "posted by the script" },
  // A browser without fetch posts the form as it is and follows the redirect.
  { name: "posted as a plain form", init: () => { window.fetch = undefined; } },
]) {
  test(`a tap names the tap number of its page (${way.name})`, async (t) => {
    await journey(t, `taps-numbered-${way.init ? "form" : "script"}`, async (page) => {
      const posted = tapNumbers(page);
      await page.goto(BASE);
      await page.waitForSelector("#k_ediUser");
      await page.fill("#k_ediUser", "demo");
      await page.fill("#k_ediPassword", "demo1234");
      const shown = [await shownTapNumber(page)];
      // The keyboard's Go taps the page's main button.
      await act(page, () => page.press("#k_ediPassword", "Enter"));
      assert.equal(await page.textContent("h1"), "Empresas");
      shown.push(await shownTapNumber(page));
      await act(page, () => page.locator("#k_listCompanies li a").first().click());
      assert.equal(await page.textContent("h1"), "Acciones");
      assert.ok(shown.every((n) => /^\d+$/.test(n)), shown.join(" "));
      assert.deepEqual(posted, shown);
      assert.deepEqual(page.errors, []);
    }, async (browser) => {
      const { context, page } = await newPhone(browser);
      if (way.init) await context.addInitScript(way.init);
      return page;
    });
  });
}

// A user of its own (with demo's password), so that the rows counted here are this journey's alone.
const TAPPER = "U00000tap1";

function tapperRows() {
  return Number(sql(`SELECT COUNT(*) FROM korvel_ent_norte.process WHERE User_Id='${TAPPER}'`));
}

function addTapper() {
  sql("INSERT IGNORE INTO korvel_global.backend_users (User_Id, User_Name, Password_Hash, Full_Name, Email, " +
    `Language) SELECT '${TAPPER}', 'toques', Password_Hash, 'Toques Dobles', 'toques@korvel.example', 'sp' ` +
    "FROM korvel_global.backend_users WHERE User_Name='demo'");
  sql(`INSERT INTO korvel_global.user_companies (User_Id, EntityCompany_Id) SELECT '${TAPPER}', 'EC00000001' ` +
    `FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM korvel_global.user_companies WHERE User_Id='${TAPPER}')`);
}

test("two taps on \"Agregar nueva solicitud\" sent together make one request, and a replay none", async (t) => {
  addTapper();
  await journey(t, "taps-sent-together", async (page) => {
    await login(page, "toques", "demo1234");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    const before = tapperRows();

    // The tap as the page script posts it, sent twice before either answer is back (a double
    // tap past the loader, or a network that sends it again), then once more later (a replay).
    const answers = await page.evaluate(async () => {
      const form = document.getElementById("kform");
      form.querySelector("input[name=_event]").value = "btnRequestNew";
      form.querySelector("input[name=_arg]").value = "click";
      const body = new URLSearchParams(new FormData(form)).toString();
      const send = async () => {
        const r = await fetch(form.action, { method: "POST", body, credentials: "same-origin",
          headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Korvel-Tap": "1" } });
        const next = new DOMParser().parseFromString(await r.text(), "text/html");
        return { status: r.status, h1: next.querySelector("h1")?.textContent,
          id: next.getElementById("k_lblDocument")?.textContent.match(/Id:(\w{10})/)?.[1],
          tap: next.querySelector("#kform input[name=_tap]")?.value };
      };
      const together = await Promise.all([send(), send()]);
      return [...together, await send()];
    });
    for (const a of answers) {
      assert.equal(a.status, 200);
      assert.equal(a.h1, "Solicitud (Pago)");
    }
    const id = answers[0].id;
    assert.match(id, /^\w{10}$/);
    assert.deepEqual(answers.map((a) => a.id), [id, id, id]);
    assert.deepEqual(answers.map((a) => a.tap), [answers[0].tap, answers[0].tap, answers[0].tap]);
    assert.equal(tapperRows(), before + 1);
    assert.equal(sql(`SELECT Status, Parameters_1 FROM korvel_ent_norte.process WHERE Id='${id}' AND ` +
      `User_Id='${TAPPER}'`), "0\t\n");

    // The page drawn again shows the one request; the list beneath it has it once.
    await act(page, () => page.goto(BASE + "TreasuryPaymentsRequest.html"));
    assert.equal((await page.textContent("#k_lblDocument")).match(/Id:(\w{10})/)?.[1], id);
    await act(page, () => page.click("#k_MyHeader_left"));
    assert.equal(await page.textContent("h1"), "Solicitudes");
    assert.equal(tapperRows(), before + 1);
    assert.deepEqual(page.errors, []);
  });
});
