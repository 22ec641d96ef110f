// A tap costs one round trip: the answer to the event is the next page, put in place with its
// address in the browser's history; a reload asks for the page and never repeats the event.
// The cold login page comes compressed, every asset once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, act, login } from "./harness.mjs";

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
