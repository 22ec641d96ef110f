import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, journey, act } from "./harness.mjs";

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
