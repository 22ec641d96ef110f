// Lists drawn a part at a time (a list with data-kfirst continues the one shown): the next part
// comes when the user reaches the list's end or taps its "more" button, and is added below the
// items shown. The list's place is kept while a request is open, and items whose status changed
// since this phone last showed them are marked.
(function ($) {
  "use strict";
  var placeKey = "korvel.place:";

  function store(kind) {
    try { return window[kind]; } catch (ignore) { return null; }
  }

  function read(kind, key, fallback) {
    var s = store(kind);
    try { return (s && JSON.parse(s.getItem(key) || "null")) || fallback; } catch (ignore) { return fallback; }
  }

  function write(kind, key, value) {
    var s = store(kind);
    try {
      if (s) { s.setItem(key, JSON.stringify(value)); }
    } catch (ignore) { }
  }

  function pageId() { return $("#kform input[name=_page]").val(); }

  // Marks the items whose status is not the one this phone saw last, and notes what it shows now.
  function markUpdated(list, items) {
    var kind = list.attr("data-kseen");
    if (!kind) { return; }
    var key = "korvel.seen:" + kind;
    var seen = read("localStorage", key, {});
    var word = list.attr("data-kupdated") || "";
    items.filter("[data-kid]").each(function () {
      var item = $(this);
      var id = item.attr("data-kid"), status = item.attr("data-kstatus");
      if (Object.prototype.hasOwnProperty.call(seen, id) && seen[id] !== status) {
        item.addClass("k-item-updated");
        item.find(".k-item-desc").first().append($("<p>").append($("<span>").addClass("k-updated").text(word)));
      }
      delete seen[id];
      seen[id] = status; // the latest at the end: the oldest notes go first when there are too many
    });
    var ids = Object.keys(seen);
    for (var i = 0; i < ids.length - 5000; ++i) { delete seen[ids[i]]; }
    write("localStorage", key, seen);
    var count = list.find("li.k-item-updated").length;
    var header = $("#kpage .ui-header h1").first();
    header.find(".k-updated-count").remove();
    if (count) {
      header.append(" ", $("<span>").addClass("k-updated-count")
        .text((list.attr("data-kupdatedcount") || "%1").replace("%1", count)));
    }
  }

  // The next part: shown below the items of the list it continues. Anything else the answer
  // brings (an alert, another page) is drawn as a page is.
  $(document).on("kanswer", function (e, next) {
    var incoming = $(next.querySelectorAll("ul[data-kfirst]"));
    if (incoming.length !== 1 || next.querySelector(".k-alert")) { return undefined; }
    var list = $(document.getElementById(incoming.attr("id")));
    if (!list.length) { return undefined; }
    if (list.children("li").length !== parseInt(incoming.attr("data-kfirst"), 10)) {
      // The browser shows another state of the list than the server: the page is asked for whole.
      window.location.reload();
      return true;
    }
    $("#kform").replaceWith(document.importNode(next.getElementById("kform"), true));
    var items = $(document.importNode(incoming[0], true)).children("li");
    list.append(items).listview("refresh");
    markUpdated(list, items);
    // The list's "more" button stays while more may follow.
    var more = list.attr("data-kmore");
    if (more && !next.getElementById(more)) { $(document.getElementById(more)).remove(); }
    watchEnd();
    return true;
  });

  // Reaching the end of the list asks for the next part, as a tap on its button would.
  var watcher = null;
  function watchEnd() {
    if (watcher) { watcher.disconnect(); }
    var more = $("ul[data-kmore]").attr("data-kmore");
    var button = more && document.getElementById(more);
    if (!button || !window.IntersectionObserver) { return; }
    watcher = new IntersectionObserver(function (entries) {
      if (entries.some(function (entry) { return entry.isIntersecting; })) { button.click(); }
    });
    watcher.observe(button);
  }

  function moreButtons() {
    return $("ul[data-kmore]").map(function () { return document.getElementById($(this).attr("data-kmore")); });
  }

  // The place in the list is kept when a request is opened from it or the page goes (the phone's
  // Back, a reload); any other tap on the page shows the list from its start.
  function keepPlace() {
    if (!$("ul[data-kseen]").length) { return; }
    write("sessionStorage", placeKey + window.location.pathname,
      { page: pageId(), y: window.scrollY, items: $("ul[data-kseen]").children("li").length });
  }

  $(document).on("click", "[data-kevent]", function () {
    if (!$("ul[data-kseen]").length) { return; }
    if ($(this).closest("ul[data-kseen]").length) {
      keepPlace();
    } else if (!$(this).is(moreButtons())) {
      var s = store("sessionStorage");
      try { if (s) { s.removeItem(placeKey + window.location.pathname); } } catch (ignore) { }
    }
  });
  window.addEventListener("pagehide", keepPlace);

  function restorePlace() {
    var key = placeKey + window.location.pathname;
    var place = read("sessionStorage", key, null);
    if (!place || place.page !== pageId() || !$("ul[data-kseen]").length) { return; }
    var s = store("sessionStorage");
    try { if (s) { s.removeItem(key); } } catch (ignore) { }
    // The page may still be growing, or the toolkit scrolling it to its top after a load: the place
    // is set again for a second, until the user moves the page.
    var tries = 0, moved = false;
    var stop = function () { moved = true; };
    $(window).one("touchstart wheel keydown mousedown", stop);
    (function scroll() {
      if (moved) { return; }
      if (Math.abs(window.scrollY - place.y) >= 1) { window.scrollTo(0, place.y); }
      if (++tries < 20) { setTimeout(scroll, 50); } else { $(window).off("touchstart wheel keydown mousedown", stop); }
    }());
  }

  $(document).on("pagecreate", "#kpage", function () {
    // A list keeps its place itself; the browser's own restoring would move it afterwards.
    if ("scrollRestoration" in history) { history.scrollRestoration = $("ul[data-kseen]").length ? "manual" : "auto"; }
    $("ul[data-kseen]").each(function () { markUpdated($(this), $(this).children("li")); });
  });
  // After the toolkit's own scrolling of a page it has just shown.
  $(document).on("pagecontainershow", function () {
    setTimeout(function () {
      restorePlace();
      watchEnd();
    }, 50);
  });
}(jQuery));
