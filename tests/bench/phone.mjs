// A phone on a slow network: the cold login page (time and bytes on the wire), then the time
// of a tap, in Chromium with 3G emulation. Prints figures; asserts nothing.
//   KORVEL_URL=http://127.0.0.1:8888/korvel/ node tests/bench/phone.mjs
import { openBrowser, newPhone, BASE } from "../e2e/harness.mjs";

const browser = await openBrowser();
try {
  const { page } = await newPhone(browser);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 300,
    downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 });
  let wire = 0, requests = 0, names = [];
  const urls = new Map();
  cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.method + " " +
    e.request.url.replace(/^.*\/korvel\//, "").replace(/^assets\/v[0-9a-f]+\//, "assets/")));
  // Images inlined in the style sheets (data: addresses) are no requests on the network.
  cdp.on("Network.loadingFinished", (e) => {
    const name = urls.get(e.requestId) || "?";
    if (/^GET data:/.test(name)) return;
    wire += e.encodedDataLength; requests += 1; names.push(name);
  });


  let t = Date.now();
  await page.goto(BASE);
  await page.waitForSelector("#kpage.ui-page-active");
  const loaded = await page.evaluate(() => Math.round(performance.getEntriesByType("navigation")[0].loadEventEnd));
  console.log(`cold login page: loaded ${loaded} ms after the address was asked for (${Date.now() - t} ms ` +
    `seen by the driver), ${requests} requests, ${Math.round(wire / 1024)} KB on the wire`);

  const tap = async (what, fn) => {
    wire = 0; requests = 0; names = [];
    await page.evaluate(() => {
      document.getElementById("kpage").dataset.kshown = "before";
      window.kmarks = {};
      if (window.kobserver) window.kobserver.disconnect();
      const t0 = performance.now();
      window.kobserver = new MutationObserver(() => {
        const p = document.getElementById("kpage");
        if (p && !p.dataset.kshown) {
          if (!window.kmarks.inserted) window.kmarks.inserted = Math.round(performance.now() - t0);
          if (p.classList.contains("ui-page-active") && !window.kmarks.active)
            window.kmarks.active = Math.round(performance.now() - t0);
        }
      });
      window.kobserver.observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    t = Date.now();
    await fn();
    await page.waitForSelector("#kpage.ui-page-active:not([data-kshown])");
    const shown = Date.now();
    const marks = await page.evaluate(() => window.kmarks || {});
    // The page's own clock: from just before the tap to the next page shown. The driver's
    // figure adds its own round trips to the browser.
    console.log(`${what}: next page shown after ${marks.active} ms (${shown - t} ms seen by the driver), ` +
      `${requests} requests, ${Math.round(wire / 1024)} KB (${names.join(", ")})`);
  };
  await page.fill("#k_ediUser", "demo");
  await page.fill("#k_ediPassword", "demo1234");
  await tap("tap: log in", () => page.click("#k_btnLogin"));
  await tap("tap: a company", () => page.locator("#k_listCompanies li a").first().click());
  await tap("tap: the request list", () => page.locator("#k_listActions li a").first().click());
  await tap("tap: a request", () => page.locator("#k_listRequests li a").first().click());
  await tap("tap: back to the list", () => page.locator("#kpage .ui-header a").first().click());
} finally {
  await browser.close();
}
