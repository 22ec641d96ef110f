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
  let wire = 0, requests = 0;
  cdp.on("Network.loadingFinished", (e) => { wire += e.encodedDataLength; requests += 1; });

  let t = Date.now();
  await page.goto(BASE);
  await page.waitForSelector("#kpage.ui-page-active");
  console.log(`cold login page: ${Date.now() - t} ms, ${requests} requests, ${Math.round(wire / 1024)} KB on the wire`);

  const tap = async (what, fn) => {
    wire = 0; requests = 0;
    await page.evaluate(() => { document.getElementById("kpage").dataset.kshown = "before"; });
    t = Date.now();
    await fn();
    await page.waitForSelector("#kpage.ui-page-active:not([data-kshown])");
    console.log(`${what}: ${Date.now() - t} ms, ${requests} requests, ${Math.round(wire / 1024)} KB`);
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
