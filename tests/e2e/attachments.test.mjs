import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, shot, act, login, sql, newRequest } from "./harness.mjs";

const FIXTURES = new URL("./fixtures/", import.meta.url).pathname;

// The width and height a JPEG's frame header gives.
function jpegSize(bytes) {
  let i = bytes.indexOf(Buffer.from([0xff, 0xd8]));
  assert.ok(i >= 0, "no JPEG in the body");
  i += 2;
  while (i < bytes.length) {
    const marker = bytes[i + 1];
    const length = bytes.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    i += 2 + length;
  }
  throw new Error("no frame header in the JPEG");
}

test("several files at once: each has its line and outcome, the refused one says why", async (t) => {
  await journey(t, "attach-several", async (page) => {
    await newRequest(page);
    const input = page.locator("#k_btnUploadFile input[type=file]");
    assert.equal(await input.getAttribute("multiple"), "");
    const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
    const exe = join(dir, "notas.exe");
    writeFileSync(exe, "MZ");
    await act(page, () => input.setInputFiles([join(FIXTURES, "factura.pdf"), exe, join(FIXTURES, "recibo.jpg")]));
    // Each accepted file is one attachment, as a single upload is.
    assert.deepEqual((await page.locator("#k_listFilesUploaded li .k-file-name").allTextContents()).sort(),
      ["factura.pdf", "recibo.jpg"]);
    // The lines of the files sent are shown again on the page drawn after them.
    const lines = page.locator("#k_btnUploadFile .k-upload-file");
    assert.equal(await lines.count(), 3);
    const text = await lines.allTextContents();
    assert.match(text.find((l) => l.includes("factura.pdf")), /589 B.*Adjuntado\./);
    assert.match(text.find((l) => l.includes("notas.exe")), /2 B.*Solo se aceptan archivos de tipo: pdf, xml, jpg/);
    assert.match(text.find((l) => l.includes("recibo.jpg")), /KB.*Adjuntado\./);
    await shot(page, "attach-several");
    // Shown once: drawing the page again forgets them.
    await act(page, () => page.click("#k_MyHeader_right"));
    assert.equal(await page.locator("#k_btnUploadFile .k-upload-file").count(), 0);
    assert.deepEqual(page.errors, []);
  });
});

test("a photo from the camera button is scaled down to a long side of 2000 px before it is sent", async (t) => {
  await journey(t, "attach-photo", async (page) => {
    await newRequest(page);
    const camera = page.locator("#k_btnUploadFile_camera input[type=file]");
    assert.equal(await camera.getAttribute("capture"), "environment");
    assert.equal(await camera.getAttribute("accept"), "image/jpeg");
    assert.match(await page.textContent("#k_btnUploadFile_camera"), /Tomar foto/);
    const original = join(FIXTURES, "recibo.jpg");
    assert.deepEqual(jpegSize(readFileSync(original)), { width: 3000, height: 2250 });
    // What the page hands to the network: each file part is reported before the request goes.
    let body = null;
    await page.exposeFunction("reportSentFile", (bytes) => { body = Buffer.from(bytes); });
    await page.evaluate(() => {
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function (data) {
        const file = data instanceof FormData ? data.get("file") : null;
        if (!file) return send.call(this, data);
        file.arrayBuffer().then((b) => window.reportSentFile(Array.from(new Uint8Array(b))))
          .then(() => send.call(this, data));
      };
    });
    await act(page, () => camera.setInputFiles(original));
    assert.ok(body, "the photo was not sent");
    assert.deepEqual(jpegSize(body), { width: 2000, height: 1500 });
    assert.deepEqual(await page.locator("#k_listFilesUploaded li .k-file-name").allTextContents(), ["recibo.jpg"]);
    assert.match(await page.textContent("#k_btnUploadFile .k-upload-file"), /recibo\.jpg.*Adjuntado\./);
    assert.deepEqual(page.errors, []);
  });
});

test("an attached file opens from the list, with its kind and size; nobody else's file opens", async (t) => {
  await journey(t, "attach-open", async (page) => {
    await newRequest(page);
    await act(page, () => page.locator("#k_btnUploadFile input[type=file]")
      .setInputFiles([join(FIXTURES, "factura.pdf"), join(FIXTURES, "recibo.jpg")]));
    const items = page.locator("#k_listFilesUploaded li");
    assert.deepEqual(await items.locator(".k-file-type").evaluateAll((e) => e.map((x) => x.dataset.ktype)).then((k) => k.sort()),
      ["JPG", "PDF"]);
    const pdfItem = items.filter({ hasText: "factura.pdf" });
    assert.equal(await pdfItem.locator(".k-file-size").getAttribute("data-ksize"), "589 B");
    await shot(page, "attach-open-list");

    // The PDF comes back byte for byte, shown in the browser under its own name.
    const href = new URL(await pdfItem.locator("a").getAttribute("href"), page.url()).href;
    const answer = await page.request.get(href);
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()["content-type"], "application/pdf");
    assert.equal(answer.headers()["content-disposition"], "inline; filename=\"factura.pdf\"; filename*=UTF-8''factura.pdf");
    assert.deepEqual(await answer.body(), readFileSync(join(FIXTURES, "factura.pdf")));

    // Tapping the photo opens it in a tab of its own: the scaled-down picture.
    const [tab] = await Promise.all([page.context().waitForEvent("page"),
      items.filter({ hasText: "recibo.jpg" }).locator("a").click()]);
    await tab.waitForLoadState();
    assert.equal(await tab.evaluate(() => document.images[0] && document.images[0].naturalWidth), 2000);
    await tab.close();

    // A file of another request, even one of the same company, does not open through this page.
    const other = sql("SELECT `Id` FROM korvel_ent_norte.attachments WHERE `File_Name`='factura-renta.pdf' LIMIT 1").trim();
    assert.ok(other);
    const forged = await page.request.get(href.replace(/[^/]+$/, encodeURIComponent(other)));
    assert.equal(forged.status(), 404);
    assert.match(await forged.text(), /Este archivo no existe o no es de esta solicitud\./);
    assert.doesNotMatch(await forged.text(), /%PDF/);

    // Another user's browser gets nothing at the same address.
    const browser = page.context().browser();
    const stranger = await browser.newContext({ locale: "es-MX" });
    const strangerPage = await stranger.newPage();
    await login(strangerPage, "ana", "ana12345");
    const stolen = await strangerPage.request.get(href);
    assert.equal(stolen.status(), 404);
    assert.doesNotMatch(await stolen.text(), /%PDF/);
    await stranger.close();
    assert.deepEqual(page.errors, []);
  });
});

// Taps and uploads the page sends from now on (saves of typed text aside).
function countPosts(page) {
  const posts = [];
  page.on("request", (r) => {
    const headers = r.headers();
    if (r.method() === "POST" && (headers["x-korvel-tap"] || /^multipart\//.test(headers["content-type"] || "")))
      posts.push(r.url());
  });
  return posts;
}

test("a file the server would refuse is refused on the phone, before anything is sent", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const cases = [
    { name: "enorme.pdf", bytes: Buffer.alloc(26 * 1024 * 1024, 0x41), text: /supera el tamaño permitido de 25 MB/ },
    { name: "notas.exe", bytes: Buffer.from("MZ"), text: /Solo se aceptan archivos de tipo: pdf, xml, jpg/ },
    { name: "sin-extension", bytes: Buffer.from("x"), text: /Solo se aceptan archivos de tipo: pdf, xml, jpg/ },
  ];
  await journey(t, "attach-checked-on-phone", async (page) => {
    const id = await newRequest(page);
    const posts = countPosts(page);
    for (const c of cases) {
      const file = join(dir, c.name);
      writeFileSync(file, c.bytes);
      await page.setInputFiles("#k_btnUploadFile input[type=file]", file);
      const line = page.locator("#k_btnUploadFile .k-upload-file", { hasText: c.name });
      assert.match(await line.locator(".k-upload-status").textContent(), c.text, c.name);
    }
    // Asked for again, the page shows it: nothing went meanwhile, nothing is attached.
    await act(page, () => page.click("#k_MyHeader_right"));
    assert.deepEqual(posts.length, 1, "only the tap on Refrescar was posted");
    assert.equal(sql(`SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='${id}'`).trim(), "0");
    assert.deepEqual(page.errors, []);
  });
});

test("a photo's file ending in .jpeg is taken as a jpg, whatever the letter case", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const names = ["foto.jpeg", "RECIBO.JPEG", "IMG_0001.JPG"];
  for (const name of names) writeFileSync(join(dir, name), readFileSync(join(FIXTURES, "recibo.jpg")));
  await journey(t, "attach-jpeg", async (page) => {
    const id = await newRequest(page);
    await act(page, () => page.locator("#k_btnUploadFile input[type=file]").setInputFiles(names.map((n) => join(dir, n))));
    assert.deepEqual((await page.locator("#k_listFilesUploaded li .k-file-name").allTextContents()).sort(),
      [...names].sort());
    assert.deepEqual(await page.locator("#k_listFilesUploaded li .k-file-type").evaluateAll((e) => e.map((x) => x.dataset.ktype)),
      ["JPG", "JPG", "JPG"]);
    assert.equal(sql(`SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='${id}'`).trim(), "3");
    assert.deepEqual(page.errors, []);
  });
});

test("an upload can be cancelled, on its way or waiting its turn; the page stays usable and a tap waits", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const slow = join(dir, "lento.pdf");
  writeFileSync(slow, Buffer.concat([Buffer.from("%PDF-1.4\n"), Buffer.alloc(3 * 1024 * 1024, 0x41)]));
  await journey(t, "attach-cancel", async (page) => {
    const id = await newRequest(page);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 20, downloadThroughput: -1,
      uploadThroughput: 64 * 1024 });
    await page.setInputFiles("#k_btnUploadFile input[type=file]", [slow, join(FIXTURES, "factura.pdf")]);
    await page.waitForFunction(() => document.querySelector("#k_btnUploadFile progress").value > 0);
    const line = (name) => page.locator("#k_btnUploadFile .k-upload-file", { hasText: name });
    // No layer covers the page: the description takes typing while the file goes.
    assert.equal(await page.locator(".k-busy:not([hidden])").count(), 0);
    await page.fill("#k_ediDescription", "Escrito durante la subida");
    // A tap waits for the uploads instead of leaving them behind.
    const posts = countPosts(page);
    await page.click("#k_MyHeader_right");
    assert.match(await page.textContent("#k_live"), /Esperando a que terminen las subidas/);
    assert.deepEqual(posts, []);
    await line("factura.pdf").locator(".k-upload-cancel").click();
    assert.match(await line("factura.pdf").locator(".k-upload-status").textContent(), /Cancelado/);
    await act(page, () => line("lento.pdf").locator(".k-upload-cancel").click());
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1,
      uploadThroughput: -1 });
    // The tap went once the uploads were over; the lines say what became of the files.
    assert.equal(await page.textContent("h1"), "Solicitud (Pago)");
    const lines = await page.locator("#k_btnUploadFile .k-upload-file").allTextContents();
    assert.equal(lines.length, 2);
    for (const l of lines) assert.match(l, /Cancelado; no se adjuntó nada\./);
    assert.equal(await page.locator("#k_listFilesUploaded li").count(), 0);
    assert.equal(sql(`SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='${id}'`).trim(), "0");
    assert.equal(sql(`SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='${id}'`).trim(),
      "Escrito durante la subida");
    assert.deepEqual(page.errors, []);
  });
});
