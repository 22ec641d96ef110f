// The request list of a user with many requests: newest first, a part at a time, search and
// status filters, its place kept while a request is open, and changed statuses marked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { journey, shot, act, login, sql } from "./harness.mjs";

const USER = "U000000250";
const COUNT = 250;

// A user of Comercial Norte with 250 requests (the demo user's password); five share each date,
// so parts end between requests of the same date. Statuses go round draft, sent, approved,
// rejected and an approval step; request 137 is a hotel in Monterrey.
function makeLongList() {
  sql(`DELETE FROM korvel_ent_norte.process WHERE User_Id='${USER}';
    INSERT IGNORE INTO korvel_global.backend_users
      SELECT '${USER}','lista',Password_Hash,'Lista Larga','lista@korvel.example','sp' FROM korvel_global.backend_users
      WHERE User_Name='demo';
    INSERT INTO korvel_global.user_companies (User_Id,EntityCompany_Id)
      SELECT '${USER}','EC00000001' FROM DUAL WHERE NOT EXISTS
      (SELECT 1 FROM korvel_global.user_companies WHERE User_Id='${USER}');
    INSERT INTO korvel_ent_norte.process (Id,Process_Type,User_Id,Parameters_0,Parameters_1,Status,Last_Status_Info,
      Request_DateTime,Company)
      SELECT CONCAT('L',LPAD(seq,9,'0')),'TrPayReq','${USER}','PI',
        IF(seq=137,'Hotel en Monterrey',CONCAT('Gasto número ',seq)),ELT(seq%5+1,0,10,70,29,20),'',
        '2026-10-01 08:00:00' + INTERVAL (seq DIV 5) HOUR,'CMP0000001' FROM korvel_ent_norte.seq_1_to_${COUNT};`);
}

// The ids in the order the list must show them.
function expectedIds(where = "1") {
  return sql(`SELECT Id FROM korvel_ent_norte.process WHERE User_Id='${USER}' AND ${where}
    ORDER BY Request_DateTime DESC, Id DESC`).trim().split("\n").filter(Boolean);
}

async function shownIds(page) {
  return page.locator("#k_listRequests > li").evaluateAll((items) => items.map((li) => li.dataset.kid));
}

async function openList(page) {
  await login(page, "lista", "demo1234");
  await act(page, () => page.locator("#k_listCompanies li a").first().click());
  await act(page, () => page.locator("#k_listActions li a").first().click());
  assert.equal(await page.textContent("h1"), "Solicitudes");
}

// Scrolls to the end of the list and waits until it holds more than it did.
async function scrollForMore(page) {
  const before = await page.locator("#k_listRequests > li").count();
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction((n) => document.querySelectorAll("#k_listRequests > li").length > n, before);
}

test("250 requests: the newest 30 first, the rest a part at a time, none twice or missing", async (t) => {
  makeLongList();
  const all = expectedIds();
  assert.equal(all.length, COUNT);
  await journey(t, "list-parts", async (page) => {
    await openList(page);
    assert.deepEqual(await shownIds(page), all.slice(0, 30));
    // The new request's button is on the first screen, above the list.
    const button = await page.locator("#k_btnRequestNew").boundingBox();
    assert.ok(button && button.y >= 0 && button.y + button.height <= 844, JSON.stringify(button));
    // Every item shows its date; these are older than yesterday.
    const newest = page.locator("#k_listRequests > li").first();
    assert.equal(await newest.locator("time").getAttribute("datetime"), "2026-10-03T10:00");
    assert.equal(await newest.locator("time").textContent(), "03/10/2026");
    await shot(page, "list-first-part");

    // Scrolling to the end brings the next part; the button does the same.
    await scrollForMore(page);
    assert.deepEqual(await shownIds(page), all.slice(0, 60));
    const count = await page.locator("#k_listRequests > li").count();
    await page.locator("#k_btnMore").click();
    await page.waitForFunction((n) => document.querySelectorAll("#k_listRequests > li").length > n, count);
    while (await page.locator("#k_btnMore").count()) await scrollForMore(page);
    assert.deepEqual(await shownIds(page), all);
    // An item of a later part opens its own request.
    await act(page, () => page.locator("#k_listRequests li a", { hasText: "Id:L000000003" }).click());
    assert.match(await page.textContent("#k_lblDocument"), /Id:L000000003/);
    assert.deepEqual(page.errors, []);
  });
});

test("search by text and by identifier, each status filter, kept over Back and reload", async (t) => {
  makeLongList();
  const cases = [
    { chip: "#k_btnFilterDraft", where: "Status=0" },
    { chip: "#k_btnFilterSent", where: "Status IN (10,20,21,22)" },
    { chip: "#k_btnFilterApproved", where: "Status=70" },
    { chip: "#k_btnFilterRejected", where: "Status=29" },
    { chip: "#k_btnFilterAll", where: "1" },
  ];
  await journey(t, "list-filters", async (page) => {
    await openList(page);
    for (const c of cases) {
      await act(page, () => page.click(c.chip));
      assert.equal(await page.getAttribute(c.chip, "aria-pressed"), "true", c.chip);
      assert.deepEqual(await shownIds(page), expectedIds(c.where).slice(0, 30), c.chip);
    }
    const searches = [
      { text: "Monterrey", ids: ["L000000137"] },
      { text: "id:l000000042", ids: ["L000000042"] },
      { text: "L00000012", ids: expectedIds("Id LIKE 'L00000012%'") },
      { text: "100%", ids: [] },
    ];
    for (const s of searches) {
      await page.fill("#k_ediSearch", s.text);
      await act(page, () => page.press("#k_ediSearch", "Enter"));
      assert.deepEqual(await shownIds(page), s.ids, s.text);
    }
    assert.ok(await page.isVisible("#k_lblNoRequests"));

    // Approved requests with "número 1" in their description; kept over a reload and Back.
    await act(page, () => page.click("#k_btnFilterApproved"));
    await page.fill("#k_ediSearch", "número 1");
    await act(page, () => page.click("#k_btnSearch"));
    const approved = expectedIds("Status=70 AND Parameters_1 LIKE '%número 1%'").slice(0, 30);
    assert.ok(approved.length > 0);
    assert.deepEqual(await shownIds(page), approved);
    await act(page, () => page.reload());
    assert.deepEqual(await shownIds(page), approved);
    assert.equal(await page.inputValue("#k_ediSearch"), "número 1");
    assert.equal(await page.getAttribute("#k_btnFilterApproved", "aria-pressed"), "true");
    await act(page, () => page.locator("#k_listRequests li a").nth(2).click());
    assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
    await act(page, () => page.goBack());
    assert.deepEqual(await shownIds(page), approved);
    assert.equal(await page.inputValue("#k_ediSearch"), "número 1");
    assert.equal(await page.getAttribute("#k_btnFilterApproved", "aria-pressed"), "true");
    assert.deepEqual(page.errors, []);
  });
});

test("after a request is opened, Regresar and the phone's Back show the same items at the same place",
  async (t) => {
    makeLongList();
    const all = expectedIds();
    await journey(t, "list-place", async (page) => {
      await openList(page);
      await scrollForMore(page);
      await scrollForMore(page);
      assert.deepEqual(await shownIds(page), all.slice(0, 90));
      for (const back of [(p) => p.click("#k_MyHeader_left"), (p) => p.goBack()]) {
        const item = page.locator("#k_listRequests > li").nth(70);
        await item.scrollIntoViewIfNeeded();
        const id = await item.getAttribute("data-kid");
        const place = await page.evaluate(() => window.scrollY);
        assert.ok(place > 0);
        await act(page, () => item.locator("a").click());
        assert.match(await page.textContent("#k_lblDocument"), new RegExp(`Id:${id}`));
        await act(page, () => back(page));
        assert.deepEqual(await shownIds(page), all.slice(0, 90));
        await page.waitForFunction((y) => Math.abs(window.scrollY - y) < 1, place, { timeout: 10000 })
          .catch(() => {});
        assert.ok(Math.abs(await page.evaluate(() => window.scrollY) - place) < 1,
          `${back}: ${await page.evaluate(() => window.scrollY)} instead of ${place}`);
        const box = await page.locator(`#k_listRequests > li[data-kid="${id}"]`).boundingBox();
        assert.ok(box.y >= 0 && box.y < 844, JSON.stringify(box));
      }
      assert.deepEqual(page.errors, []);
    });
  });

test("a status changed in the database is marked Actualizado once, with a count in the header", async (t) => {
  makeLongList();
  const all = expectedIds();
  await journey(t, "list-updated", async (page) => {
    await openList(page);
    assert.equal(await page.locator(".k-updated").count(), 0);
    sql(`UPDATE korvel_ent_norte.process SET Status=IF(Status=70,29,70) WHERE Id IN ('${all[1]}','${all[3]}')`);
    await act(page, () => page.click("#k_IWCGJQMHeader_right"));
    const marked = await page.locator("#k_listRequests > li:has(.k-updated)").evaluateAll(
      (items) => items.map((li) => li.dataset.kid));
    assert.deepEqual(marked, [all[1], all[3]]);
    assert.equal(await page.textContent(".k-updated"), "Actualizado");
    assert.match(await page.textContent("h1"), /2 actualizadas/);
    await shot(page, "list-updated");
    // Seen once, the marks go.
    await act(page, () => page.reload());
    assert.equal(await page.locator(".k-updated").count(), 0);
    assert.doesNotMatch(await page.textContent("h1"), /actualizadas/);
    assert.deepEqual(page.errors, []);
  });
});

test("an English user reads the list's own texts in English", async (t) => {
  await journey(t, "list-english", async (page) => {
    await login(page, "ana", "ana12345");
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    await act(page, () => page.locator("#k_listActions li a").first().click());
    assert.equal(await page.textContent("#k_btnFilterAll"), "All");
    assert.equal(await page.textContent("#k_btnSearch"), "Search");
    assert.ok(await page.isVisible("#k_btnRequestNew"));
  });
});
