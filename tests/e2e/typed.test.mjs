// What the user types survives leaving the page by any way a phone allows. These journeys
// work on drafts of their own in demo's first company.
import { test } from "node:test";
import assert from "node:assert/strict";
import { journey, act, login, sql, sqlText } from "./harness.mjs";

const PROCESS = "korvel_ent_norte.process";

function insertDraft(tag, status = 0) {
  const id = `${tag}${Date.now().toString(36).slice(-8)}`;
  const description = `Tecleado ${id}`;
  sql(`INSERT INTO ${PROCESS} (Id, Process_Type, User_Id, Parameters_0, Parameters_1, Status, Request_DateTime, ` +
    `Company) VALUES ('${id}','TrPayReq','U000000001','PI','${description}',${status},NOW(),'CMP0000001')`);
  return { id, description };
}

function storedDescription(id) {
  return sqlText(`SELECT Parameters_1 FROM ${PROCESS} WHERE Id='${id}'`).replace(/\n$/, "");
}

// The save outlives the page that sent it: wait for its effect, within bounds.
async function storedEventually(id, expected) {
  for (let i = 0; i < 100 && storedDescription(id) !== expected; i++)
    await new Promise((r) => setTimeout(r, 100));
  return storedDescription(id);
}

async function openDraft(page, draft) {
  await login(page, "demo", "demo1234");
  await act(page, () => page.locator("#k_listCompanies li a").first().click());
  await act(page, () => page.locator("#k_listActions li a").first().click());
  await act(page, () => page.locator("#k_listRequests li a", { hasText: draft.description }).click());
  assert.match(await page.textContent("#k_lblDocument"), new RegExp(`Id:${draft.id}`));
}

test("a description typed before the phone's Back is stored", async (t) => {
  await journey(t, "typed-back", async (page) => {
    const draft = insertDraft("tb");
    await openDraft(page, draft);
    const typed = `Viáticos de marzo 🚚 ${draft.id}`;
    await page.fill("#k_ediDescription", typed);
    await act(page, () => page.goBack());
    assert.equal(await page.textContent("h1"), "Solicitudes");
    assert.equal(await storedEventually(draft.id, typed), typed);
    assert.deepEqual(page.errors, []);
  });
});

test("a description typed before a reload is stored and shown again", async (t) => {
  await journey(t, "typed-reload", async (page) => {
    const draft = insertDraft("tr");
    await openDraft(page, draft);
    const typed = `Fletes de abril ${draft.id}`;
    await page.fill("#k_ediDescription", typed);
    await act(page, () => page.reload());
    assert.equal(await storedEventually(draft.id, typed), typed);
    assert.equal(await page.inputValue("#k_ediDescription"), typed);
  });
});

test("a description typed on a sent request is not stored", async (t) => {
  await journey(t, "typed-sent", async (page) => {
    const draft = insertDraft("ts", 10);
    await openDraft(page, draft);
    // The field takes no typing; a save posted for it all the same stores nothing.
    assert.equal(await page.getAttribute("#k_ediDescription", "readonly"), "");
    assert.equal(await page.getAttribute("#k_ediDescription", "data-ksave"), null);
    const status = await page.evaluate(async (text) => {
      const form = document.getElementById("kform");
      const data = new URLSearchParams(new FormData(form));
      data.set("_event", "ediDescription");
      data.set("_arg", "save");
      data.set("ediDescription", text);
      return (await fetch(form.action, { method: "POST", body: data, credentials: "same-origin" })).status;
    }, `Cambiado ${draft.id}`);
    assert.equal(status, 200);
    assert.equal(storedDescription(draft.id), draft.description);
  });
});
