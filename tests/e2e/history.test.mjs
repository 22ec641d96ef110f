// The phone's own habits on the request pages: its Back button and a second tab. These
// journeys work in demo's second company, whose rows no other journey writes, so the row
// counts below are this file's alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, act, login, sql } from "./harness.mjs";

const PROCESS = "korvel_ent_sur.process";
const DEMO = "User_Id='U000000001' AND Company='CMP0000003'";

async function openRequestList(page) {
  await act(page, () => page.locator("#k_listCompanies li a", { hasText: "Servicios del Sur" }).click());
  await act(page, () => page.locator("#k_listActions li a").first().click());
  assert.equal(await page.textContent("h1"), "Solicitudes");
}

// Taps a draft in the list by its description.
async function tapDraft(page, draft) {
  await act(page, () => page.locator("#k_listRequests li a", { hasText: draft.description }).click());
}

async function shownId(page) {
  return (await page.textContent("#k_lblDocument")).match(/Id:([0-9a-z]{10})/)?.[1];
}

function demoRows() {
  return Number(sql(`SELECT COUNT(*) FROM ${PROCESS} WHERE ${DEMO}`));
}

// Drafts of demo's, each with a description of its own to tap it by.
function insertDrafts(tag, count) {
  const stamp = Date.now().toString(36).slice(-6);
  const drafts = [];
  for (let i = 1; i <= count; i++)
    drafts.push({ id: `${tag}${stamp}0${i}`, description: `Historial ${tag} ${stamp} ${i}` });
  sql(`INSERT INTO ${PROCESS} (Id, Process_Type, User_Id, Parameters_0, Parameters_1, Status, Request_DateTime, ` +
    `Company) VALUES ` + drafts.map((d) => `('${d.id}','TrPayReq','U000000001','PI','${d.description}',0,NOW(),` +
    `'CMP0000003')`).join(","));
  return drafts;
}

test("after the phone's Back, the request tapped next is the one shown and sent", async (t) => {
  await journey(t, "history-back-tap", async (page) => {
    const [first, second] = insertDrafts("hb", 2);
    await login(page, "demo", "demo1234");
    await openRequestList(page);
    await tapDraft(page, first);
    assert.equal(await shownId(page), first.id);
    await act(page, () => page.goBack());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    await tapDraft(page, second);
    assert.equal(await shownId(page), second.id);
    await act(page, () => page.click("#k_btnSendRequest"));
    assert.equal(sql(`SELECT Id, Status FROM ${PROCESS} WHERE Id IN ('${first.id}','${second.id}') ORDER BY Id`),
      `${first.id}\t0\n${second.id}\t10\n`);
  });
});

test("the phone's Back closes the page it leaves, keeping what was typed there", async (t) => {
  await journey(t, "history-back-closes", async (page) => {
    const [first] = insertDrafts("hc", 1);
    await login(page, "demo", "demo1234");
    await openRequestList(page);
    await tapDraft(page, first);
    assert.equal(await shownId(page), first.id);
    const typed = `${first.description} escrito antes de Back`;
    await page.fill("#k_ediDescription", typed);
    await act(page, () => page.goBack());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    assert.equal(sql(`SELECT Parameters_1 FROM ${PROCESS} WHERE Id='${first.id}'`), `${typed}\n`);
    // The request page is closed, not waiting beneath: Regresar of the list leads to the
    // processes, as it does when the request was left by its own Regresar.
    await act(page, () => page.click("#k_IWCGJQMHeader_left"));
    assert.equal(await page.textContent("h1"), "Acciones");
  });
});

test("a new request started in a second tab gets a page of its own", async (t) => {
  await journey(t, "history-second-tab", async (page) => {
    const [first] = insertDrafts("ht", 1);
    await login(page, "demo", "demo1234");
    await openRequestList(page);
    await tapDraft(page, first);
    assert.equal(await shownId(page), first.id);
    const before = demoRows();

    const tab = await page.context().newPage();
    await tab.goto(BASE + "TreasuryPaymentsRequestList.html");
    await tab.waitForSelector("#kpage.ui-page-active");
    await act(tab, () => tab.click("#k_btnRequestNew"));
    const id = await shownId(tab);
    assert.notEqual(id, first.id);
    await act(tab, () => tab.click("#k_btnSendRequest"));
    assert.equal(demoRows(), before + 1);
    assert.equal(sql(`SELECT Status, Parameters_1 FROM ${PROCESS} WHERE Id='${id}'`), "10\t\n");
    assert.equal(sql(`SELECT Status, Parameters_1 FROM ${PROCESS} WHERE Id='${first.id}'`),
      `0\t${first.description}\n`);
  });
});

test("a new request inserts one row, whatever the phone's Back does after it", async (t) => {
  await journey(t, "history-new-back", async (page) => {
    await login(page, "demo", "demo1234");
    await openRequestList(page);
    const before = demoRows();
    await act(page, () => page.click("#k_btnRequestNew"));
    const id = await shownId(page);
    await act(page, () => page.click("#k_MyHeader_left"));
    assert.equal(await page.textContent("h1"), "Solicitudes");
    await act(page, () => page.goBack());
    assert.equal(await shownId(page), id);
    await act(page, () => page.goBack());
    await act(page, () => page.goForward());
    assert.equal(await shownId(page), id);
    assert.equal(demoRows(), before + 1);
    assert.equal(sql(`SELECT Status, Parameters_1 FROM ${PROCESS} WHERE Id='${id}'`), "0\t\n");
  });
});

test("what a stale tab typed for a request sent meanwhile is given back to the user, nothing stored", async (t) => {
  await journey(t, "history-stale-tab-sent", async (page) => {
    const [first, second] = insertDrafts("ss", 2);
    await login(page, "demo", "demo1234");
    await openRequestList(page);
    await tapDraft(page, first);
    const tab = await page.context().newPage();
    await tab.goto(BASE + "TreasuryPaymentsRequestList.html");
    await tab.waitForSelector("#kpage.ui-page-active");
    await tapDraft(tab, second);
    // The first request was sent meanwhile (another phone of the user).
    sql(`UPDATE ${PROCESS} SET Status=10 WHERE Id='${first.id}'`);

    const typed = "Texto <b>& \"comillas\"</b> de la pestaña vieja";
    await page.fill("#k_ediDescription", typed);
    await act(page, () => page.click("#k_MyHeader_right"));
    await page.waitForSelector(".k-alert-text");
    const told = (await page.locator(".k-alert-text").allTextContents()).join(" ");
    assert.ok(told.includes(`Lo que escribiste para la solicitud ${first.id} no se guardó: ya no es un borrador. ` +
      `Tu texto, para copiarlo: «${typed}»`), told);
    assert.equal(sql(`SELECT Id, Status, Parameters_1 FROM ${PROCESS} WHERE Id IN ('${first.id}','${second.id}') ` +
      `ORDER BY Id`), `${first.id}\t10\t${first.description}\n${second.id}\t0\t${second.description}\n`);
    assert.deepEqual(page.errors, []);
  });
});

test("a tab left on an older request acts on nothing else: the user is told, and what was typed goes to its own draft", async (t) => {
  const cases = [
    { tap: "#k_MyHeader_right", name: "refresh" },
    { tap: "#k_btnSendRequest", name: "send" },
  ];
  for (const c of cases) {
    await journey(t, `history-stale-tab-${c.name}`, async (page) => {
      const [first, second] = insertDrafts("st", 2);
      await login(page, "demo", "demo1234");
      await openRequestList(page);
      await tapDraft(page, first);
      assert.equal(await shownId(page), first.id);
      // A second tab opens another request: the first tab's view is of a request no longer open.
      const tab = await page.context().newPage();
      await tab.goto(BASE + "TreasuryPaymentsRequestList.html");
      await tab.waitForSelector("#kpage.ui-page-active");
      await tapDraft(tab, second);
      assert.equal(await shownId(tab), second.id);

      const typed = `Escrito en la pestaña vieja ${c.name}`;
      await page.fill("#k_ediDescription", typed);
      await act(page, () => page.click(c.tap));
      await page.waitForSelector(".k-alert-text");
      const told = (await page.locator(".k-alert-text").allTextContents()).join(" ");
      assert.match(told, /Esta página cambió desde que la abriste/);
      assert.match(told, new RegExp(`Lo que escribiste se guardó en la solicitud ${first.id}\\.`));
      // Nothing sent; the typed text is the first request's, the second's is untouched.
      assert.equal(sql(`SELECT Id, Status, Parameters_1 FROM ${PROCESS} WHERE Id IN ('${first.id}','${second.id}') ` +
        `ORDER BY Id`), `${first.id}\t0\t${typed}\n${second.id}\t0\t${second.description}\n`);
      assert.deepEqual(page.errors, []);
    });
  }
});
