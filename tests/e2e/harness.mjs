// Browser test harness: Debian's Chromium driven by playwright-core, at phone size.
import { chromium } from "playwright-core";
import { mkdirSync } from "node:fs";
import { execFileSync } from "node:child_process";

export const BASE = process.env.KORVEL_URL || "http://127.0.0.1:8888/korvel/";
export const ARTIFACTS = new URL("./artifacts/", import.meta.url).pathname;

export async function openBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// A phone-sized page that records its script errors; options add to the context's. The phone
// speaks Mexican Spanish, as the product's users' do, unless the options say otherwise.
export async function newPhone(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1,
    ignoreHTTPSErrors: true, locale: "es-MX", ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") page.errors.push(m.text()); });
  return { context, page };
}

// Runs a journey; on failure the page is kept as a screenshot in artifacts/.
// open makes the page from the browser (a plain phone unless said otherwise).
export async function journey(t, name, fn, open = async (browser) => (await newPhone(browser)).page) {
  const browser = await openBrowser();
  const page = await open(browser);
  try {
    await fn(page);
  } catch (e) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: `${ARTIFACTS}${name}-failure.png`, fullPage: true }).catch(() => {});
    throw e;
  } finally {
    await browser.close();
  }
}

export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: `${ARTIFACTS}${name}.png`, fullPage: true });
}

// Waits for the next page after an action: a page put in place by a tap, or a full load
// (a reload, the phone's Back, a form posted without script). The page shown before is
// marked, so only a new one ends the wait.
export async function act(page, fn) {
  await page.evaluate(() => { const p = document.getElementById("kpage"); if (p) p.dataset.kshown = "before"; })
    .catch(() => {});
  await fn();
  await page.waitForSelector("#kpage.ui-page-active:not([data-kshown])");
}

export async function login(page, user, password) {
  await page.goto(BASE);
  await page.waitForSelector("#k_ediUser");
  await page.fill("#k_ediUser", user);
  await page.fill("#k_ediPassword", password);
  await act(page, () => page.click("#k_btnLogin"));
}

// Logs in as the demo user and opens a new draft request of the first company; its identifier.
export async function newRequest(page) {
  await login(page, "demo", "demo1234");
  await act(page, () => page.locator("#k_listCompanies li a").first().click());
  await act(page, () => page.locator("#k_listActions li a").first().click());
  await act(page, () => page.click("#k_btnRequestNew"));
  if (await page.textContent("h1") !== "Solicitud (Pago)") throw new Error("no new request page");
  return (await page.textContent("#k_lblDocument")).match(/Id:(\w{10})/)[1];
}

export function sql(query) {
  return execFileSync("mariadb", ["--no-defaults", `--socket=${process.env.KORVEL_DB_SOCKET}`, "-uroot", "-N", "-B",
    "-e", query], { encoding: "utf8" });
}

// As sql(), with four-byte characters (emoji) read as they are stored.
export function sqlText(query) {
  return execFileSync("mariadb", ["--no-defaults", `--socket=${process.env.KORVEL_DB_SOCKET}`, "-uroot", "-N", "-B",
    "--default-character-set=utf8mb4", "-e", query], { encoding: "utf8" });
}
