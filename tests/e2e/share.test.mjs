// Files shared from another app to the installed app. Chromium cannot be driven through the
// phone's share sheet, so the page posts what the phone would: a form of the manifest's share
// target, multipart, its files under "files", sent as a navigation without the page's token.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BASE, journey, shot, act, login, newRequest } from "./harness.mjs";

const FIXTURES = new URL("./fixtures/", import.meta.url).pathname;

// Posts the files to the share target as the phone does: the browser follows the answer.
async function share(page, files) {
  const manifest = await (await page.request.get(new URL("manifest.webmanifest", BASE).href)).json();
  const target = manifest.share_target;
  await page.evaluate(({ action, method, enctype, name }) => {
    const form = document.createElement("form");
    Object.assign(form, { action, method, enctype });
    form.setAttribute("data-ajax", "false");
    form.id = "share-post";
    const input = document.createElement("input");
    Object.assign(input, { type: "file", name, multiple: true });
    form.appendChild(input);
    document.body.appendChild(form);
  }, { action: target.action, method: target.method, enctype: target.enctype, name: target.params.files[0].name });
  await page.locator("#share-post input").setInputFiles(files);
  await act(page, () => page.evaluate(() => document.getElementById("share-post").submit()));
}

// The names of the files attached to the request page shown, sorted.
async function attachedNames(page) {
  return (await page.locator("#k_listFilesUploaded li .k-file-name").allTextContents()).sort();
}

function requestId(text) {
  return text.match(/Id:(\w{10})/)[1];
}

const TWO_FILES = [join(FIXTURES, "factura.pdf"), join(FIXTURES, "factura-cfdi40.xml")];

test("files shared while logged in with a company go to a new request or to the draft that is open", async (t) => {
  const cases = [
    { name: "share-new-request", draftOpen: false, button: "#k_btnSharedNewRequest", sameDraft: false },
    { name: "share-open-draft", draftOpen: true, button: "#k_btnSharedOpenDraft", sameDraft: true },
    { name: "share-new-beside-open-draft", draftOpen: true, button: "#k_btnSharedNewRequest", sameDraft: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      await journey(t, c.name, async (page) => {
        let openId = null;
        if (c.draftOpen) {
          openId = await newRequest(page);
        } else {
          await login(page, "demo", "demo1234");
          await act(page, () => page.locator("#k_listCompanies li a").first().click());
        }
        await share(page, TWO_FILES);
        // Nothing is attached until the user says where the files go.
        assert.equal(await page.textContent("h1"), "Empresas");
        assert.deepEqual((await page.locator("#k_listShared li").allTextContents()).map((s) => s.trim()).sort(),
          ["factura-cfdi40.xml", "factura.pdf"]);
        assert.equal(await page.locator("#k_btnSharedOpenDraft").isVisible(), c.draftOpen);
        await shot(page, c.name);
        await act(page, () => page.click(c.button));
        assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
        const id = requestId(await page.textContent("#k_lblDocument"));
        if (c.sameDraft) assert.equal(id, openId);
        else assert.notEqual(id, openId);
        assert.deepEqual(await attachedNames(page), ["factura-cfdi40.xml", "factura.pdf"]);
        // Taken once: the companies page offers them no more.
        await act(page, () => page.goto(BASE));
        assert.equal(await page.locator("#k_listShared").isVisible(), false);
        assert.deepEqual(page.errors, []);
      });
    });
  }
});

test("files shared while logged out: login, the company, then a new draft with both attached", async (t) => {
  await journey(t, "share-logged-out", async (page) => {
    await page.goto(BASE);
    await page.waitForSelector("#k_ediUser");
    await share(page, TWO_FILES);
    assert.ok(await page.locator("#k_ediUser").isVisible(), "the login page comes first");
    await page.fill("#k_ediUser", "demo");
    await page.fill("#k_ediPassword", "demo1234");
    await act(page, () => page.click("#k_btnLogin"));
    assert.equal(await page.textContent("h1"), "Empresas");
    assert.equal(await page.locator("#k_listShared li").count(), 2);
    assert.ok(await page.locator("#k_lblSharedChooseCompany").isVisible());
    // No company chosen yet: nowhere to attach them but the company the user taps.
    assert.equal(await page.locator("#k_btnSharedNewRequest").isVisible(), false);
    await act(page, () => page.locator("#k_listCompanies li a").first().click());
    assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
    assert.deepEqual(await attachedNames(page), ["factura-cfdi40.xml", "factura.pdf"]);
    await shot(page, "share-logged-out");
    assert.deepEqual(page.errors, []);
  });
});

test("a shared file of another type is refused in the upload's words, the others attached",
  async (t) => {
    await journey(t, "share-refused", async (page) => {
      await login(page, "demo", "demo1234");
      await act(page, () => page.locator("#k_listCompanies li a").first().click());
      const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
      const exe = join(dir, "notas.exe");
      writeFileSync(exe, "MZ");
      await share(page, [join(FIXTURES, "factura.pdf"), exe]);
      await act(page, () => page.click("#k_btnSharedNewRequest"));
      assert.deepEqual(await attachedNames(page), ["factura.pdf"]);
      const alert = page.getByRole("alertdialog");
      await alert.waitFor();
      assert.match(await alert.textContent(), /«notas\.exe» no se adjuntó\. Solo se aceptan archivos de tipo: pdf, xml, jpg/);
      assert.deepEqual(page.errors, []);
    });
  });
