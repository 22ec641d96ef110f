// The service worker of the pages (served at the URL base as service-worker.js, after a line
// that sets self.korvel: the URL base, the asset version, the assets every page loads, the
// address prefix of attached files, and the "no connection" texts in each language the pages
// are offered in, with the one to use until the pages name theirs).
// It keeps the versioned assets, which never change at their address, and nothing else: pages,
// posts and attached files hold data and always go to the server. A page that cannot be
// reached at all is answered with a page saying so, which offers to try again.
"use strict";

const settings = self.korvel;
const cachePrefix = "korvel:" + settings.base + ":";
const cacheName = cachePrefix + settings.version;
const assetPrefix = settings.base + "assets/" + settings.version + "/";
// The language the pages last named (see "message"), kept beside the assets' caches so that
// a worker the browser stopped and started again still knows it.
const languageCache = "korvel-language:" + settings.base;
const languageKey = settings.base + "service-worker.js?language";
let language = "";

function offered(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(settings.offline, code);
}

self.addEventListener("install", (event) => {
  // Posts and attached files never wait for this worker to start (browsers that can say so).
  if (event.addRoutes) {
    try {
      event.waitUntil(event.addRoutes([
        { condition: { requestMethod: "POST" }, source: "network" },
        { condition: { urlPattern: new URLPattern({ pathname: settings.files + "*" }) }, source: "network" },
      ]).catch(() => {}));
    } catch (e) {
      // Without the routes every request still reaches the fetch handler below, which lets them pass.
    }
  }
  // An earlier worker of the same version (another language) already kept most of them.
  event.waitUntil(caches.open(cacheName).then(async (cache) => {
    const missing = [];
    for (const file of settings.assets) {
      if (!(await cache.match(assetPrefix + file, { ignoreVary: true }))) missing.push(assetPrefix + file);
    }
    await cache.addAll(missing);
  }).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    const names = await caches.keys();
    await Promise.all(names.filter((n) => n.startsWith(cachePrefix) && n !== cacheName).map((n) => caches.delete(n)));
    if (self.registration.navigationPreload) await self.registration.navigationPreload.enable();
    await self.clients.claim();
  })());
});

// Every page names its language; a change is kept for the "no connection" page.
self.addEventListener("message", (event) => {
  const named = event.data && event.data.language;
  if (!offered(named) || named === language) return;
  language = named;
  event.waitUntil(caches.open(languageCache).then((cache) => cache.put(languageKey, new Response(named)))
    .catch(() => {}));
});

// The language of the "no connection" page: the pages' last, else the phone's, else the default.
async function offlineLanguage() {
  if (!language) {
    try {
      const kept = await (await caches.open(languageCache)).match(languageKey);
      if (kept) language = await kept.text();
    } catch (e) {
      // Nothing kept can be read: the phone's language decides.
    }
  }
  if (offered(language)) return language;
  for (const tag of self.navigator.languages || []) {
    const primary = String(tag).toLowerCase().split("-")[0];
    if (offered(primary)) return primary;
  }
  return settings.language;
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname.startsWith(assetPrefix)) {
    event.respondWith(asset(request));
  } else if (request.mode === "navigate" && url.pathname.startsWith(settings.base) &&
      !url.pathname.startsWith(settings.files)) {
    event.respondWith(page(event));
  }
});

// A versioned asset: from the cache, or from the server and then kept.
async function asset(request) {
  const cache = await caches.open(cacheName);
  const kept = await cache.match(request, { ignoreVary: true });
  if (kept) return kept;
  const response = await fetch(request);
  if (response.status === 200) await cache.put(request, response.clone());
  return response;
}

// A page always comes from the server; only when the server cannot be reached is the answer ours.
async function page(event) {
  try {
    const preloaded = await event.preloadResponse;
    if (preloaded) return preloaded;
    return await fetch(event.request);
  } catch (e) {
    return offlinePage(event.request.url, settings.offline[await offlineLanguage()]);
  }
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
    "'": "&#39;" })[c]);
}

// Drawn as the pages are (their style sheets come from the cache), without script: "try again"
// is a link to the address that failed.
function offlinePage(address, texts) {
  const html = "<!DOCTYPE html><html class=\"ui-mobile\" lang=\"" + escapeHtml(texts.lang) + "\"><head><meta charset=\"utf-8\">" +
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">" +
    "<title>" + escapeHtml(texts.title) + "</title>" +
    "<link rel=\"stylesheet\" href=\"" + assetPrefix + "vendor/jquery-mobile/jquery.mobile-1.4.5.min.css\">" +
    "<link rel=\"stylesheet\" href=\"" + assetPrefix + "korvel.css\"></head>" +
    "<body class=\"ui-mobile-viewport\"><div class=\"ui-page ui-page-theme-a ui-page-active\" style=\"min-height: 100vh\" id=\"kpage\" " +
    "data-kpage=\"offline\"><div class=\"ui-header ui-bar-inherit\" role=\"banner\">" +
    "<h1 class=\"ui-title\" role=\"heading\" aria-level=\"1\">" + escapeHtml(texts.title) + "</h1></div>" +
    "<div class=\"ui-content\" role=\"main\"><p>" + escapeHtml(texts.text) + "</p>" +
    "<a class=\"ui-btn ui-btn-b ui-corner-all k-offline-retry\" href=\"" + escapeHtml(address) + "\">" +
    escapeHtml(texts.retry) + "</a></div></div></body></html>";
  return new Response(html, { status: 503, statusText: "Service Unavailable", headers: {
    "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store",
    "Content-Security-Policy": "default-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'" } });
}
