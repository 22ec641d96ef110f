// Page events: taps, list item taps, select changes and header buttons post the page's
// form (see web/README.md). While a request is in flight the page shows the loader and
// takes no input.
(function ($) {
  "use strict";
  var busy = false;
  // jQuery Mobile turns autocomplete off in every edit of a browser that knows autocorrect; the
  // edits say themselves what a password manager or the phone may fill in.
  if ($.mobile.textinput) { $.mobile.textinput.prototype._autoCorrect = function () { }; }
  // Texts of the edits that keep what is typed ([data-ksave]) as the server last got them.
  var kept = {};
  var keepTimer = null;

  function setBusy(on) {
    busy = on;
    $(".k-busy").prop("hidden", !on);
    if (on) { $.mobile.loading("show"); } else { $.mobile.loading("hide"); }
  }

  // A tap is one round trip: the script posts the form itself and the answer is the next page,
  // put in place of this one with its address in the browser's history. A browser without
  // fetch or history posts the form as it is, and follows the server's redirect.
  var tapsInPlace = typeof window.fetch === "function" && typeof window.DOMParser === "function" &&
    !!(window.history && history.pushState);

  function post(control, arg) {
    if (busy) { return; }
    var form = $("#kform");
    form.find("input[name=_event]").val(control);
    form.find("input[name=_arg]").val(arg);
    setBusy(true);
    // The post carries the edits: nothing is left to keep when the page goes.
    markKept();
    if (!tapsInPlace) { form[0].submit(); return; }
    var data = new URLSearchParams();
    new FormData(form[0]).forEach(function (value, name) {
      if (typeof value === "string") { data.append(name, value); }
    });
    fetch(form.attr("action"), { method: "POST", body: data, credentials: "same-origin",
      headers: { "X-Korvel-Tap": "1" } })
      .then(function (response) {
        return response.text().then(function (html) { showAnswer(response, html); });
      })
      // The event may have run: the page is asked for again, never posted twice.
      .catch(function () { window.location.reload(); });
  }

  function showAnswer(response, html) {
    var redirect = response.headers.get("X-Korvel-Redirect");
    if (redirect) { window.location.href = redirect; return; }
    var address = response.headers.get("X-Korvel-Address");
    var next = address ? new DOMParser().parseFromString(html, "text/html") : null;
    var nextPage = next && next.getElementById("kpage");
    if (!nextPage) {
      // One of the server's own answers (a refusal, an error): shown as it came.
      document.open();
      document.write(html);
      document.close();
      return;
    }
    var url = new URL(address, window.location.href).href;
    if (url === window.location.href) {
      history.replaceState(null, "", url);
    } else {
      history.pushState(null, "", url);
    }
    document.title = next.title;
    document.documentElement.lang = next.documentElement.lang || document.documentElement.lang;
    // The new page takes the old one's place (no id is ever found twice) and is shown as a
    // page load shows it.
    var page = $(document.importNode(nextPage, true));
    $("#kpage").replaceWith(page);
    busy = false;
    $.mobile.loading("hide");
    $("body").pagecontainer("change", page, { transition: "none", changeHash: false });
    window.scrollTo(0, 0);
  }

  function markKept() {
    $("input[data-ksave]").each(function () { kept[this.name] = this.value; });
  }

  // Sends the texts typed since the last time, as the event "save" of their edit, in a request
  // that outlives the page: the phone's Back, a reload or a closed tab does not lose them.
  function keepTyped() {
    clearTimeout(keepTimer);
    keepTimer = null;
    if (busy) { return; }
    var form = $("#kform");
    $("input[data-ksave]").each(function () {
      if (this.disabled || kept[this.name] === this.value) { return; }
      var data = new URLSearchParams();
      data.append("_token", form.find("input[name=_token]").val());
      data.append("_page", form.find("input[name=_page]").val());
      data.append("_event", $(this).attr("data-ksave"));
      data.append("_arg", "save");
      $("[form=kform]").each(function () {
        if (this.name && !this.disabled && this.type !== "password") { data.append(this.name, $(this).val()); }
      });
      notePending(form.find("input[name=_page]").val(), this.name, kept[this.name], this.value);
      kept[this.name] = this.value;
      if (navigator.sendBeacon && navigator.sendBeacon(form.attr("action"), data)) { return; }
      fetch(form.attr("action"), { method: "POST", body: data, keepalive: true, credentials: "same-origin",
        redirect: "manual" }).catch(function () { });
    });
  }

  // A save sent as the page goes may reach the server after the reload that follows has asked
  // for the page, which then comes with the text as it was. What was sent is noted for this
  // tab, and the page drawn next puts it back (and keeps it again) where it still shows the
  // text from before: what the user typed is what the user sees.
  var pendingKey = "korvel.typed";

  function notePending(pageId, name, before, typed) {
    try {
      var pending = JSON.parse(sessionStorage.getItem(pendingKey) || "[]").filter(function (p) {
        return !(p.page === pageId && p.name === name);
      });
      pending.push({ page: pageId, name: name, before: before, typed: typed });
      sessionStorage.setItem(pendingKey, JSON.stringify(pending));
    } catch (ignore) { }
  }

  function restorePending() {
    var pending = [];
    try {
      pending = JSON.parse(sessionStorage.getItem(pendingKey) || "[]");
      sessionStorage.removeItem(pendingKey);
    } catch (ignore) { }
    var pageId = $("#kform input[name=_page]").val();
    var restored = false;
    pending.forEach(function (p) {
      if (p.page !== pageId) { return; }
      var edit = $("input[data-ksave]").filter(function () { return this.name === p.name; })[0];
      if (!edit || edit.disabled || edit.readOnly || edit.value !== p.before) { return; }
      edit.value = p.typed;
      restored = true;
    });
    if (restored) { keepTyped(); }
  }

  function showMessages() {
    var alerts = $(".k-alert");
    var i = 0;
    var returnTo = document.activeElement;
    function next() {
      if (i >= alerts.length) {
        restoreFocus(returnTo);
        return;
      }
      var popup = $(alerts[i++]);
      popup.find(".k-alert-ok").one("click", function (e) {
        e.preventDefault();
        popup.popup("close");
      });
      popup.one("popupafteropen", function () { alertOpened(popup); });
      popup.one("popupafterclose", function () {
        alertClosed();
        next();
      });
      popup.popup("open");
    }
    next();
    $(".k-notify").each(function () {
      var note = $(this);
      announce(note);
      setTimeout(function () { note.fadeOut(400); }, parseInt(note.attr("data-ktimeout"), 10) || 10000);
    });
  }

  // An open alert is the only thing a reader or the keyboard reaches; its OK takes the focus.
  function alertOpened(popup) {
    $("#kpage").children().not(".ui-popup-container, .ui-popup-screen").attr("inert", "");
    popup.find(".k-alert-ok").trigger("focus");
  }

  function alertClosed() {
    $("#kpage").children("[inert]").removeAttr("inert");
  }

  // Focus goes back where it was before the alerts; on a page just loaded, to its title.
  function restoreFocus(element) {
    if (element && element !== document.body && document.contains(element) && $(element).is(":visible")) {
      element.focus();
      return;
    }
    $("#kpage .ui-header .ui-title").first().attr("tabindex", "-1").trigger("focus");
  }

  // A live region that holds text from the start is not announced: the notes' text goes into
  // the page's empty one a moment after it is shown.
  function announce(note) {
    var text = note.text();
    setTimeout(function () { $("#k_live").append($("<p>").text(text)); }, 100);
  }

  // The page container is not a stop of its own in the Tab order.
  function fitForKeyboard() {
    $("#kpage").removeAttr("tabindex");
  }

  function upload(box, input) {
    var file = input.files && input.files[0];
    if (!file || busy) { return; }
    var status = box.find(".k-upload-status");
    var exts = (box.attr("data-kexts") || "").split(",").filter(Boolean);
    var ext = file.name.indexOf(".") >= 0 ? file.name.split(".").pop().toLowerCase() : "";
    status.removeClass(box.attr("data-kok") + " " + box.attr("data-kfail")).text("");
    if (exts.length && exts.indexOf(ext) < 0) {
      status.addClass(box.attr("data-kfail")).text(box.attr("data-kmsgtype"));
      input.value = "";
      return;
    }
    var form = $("#kform");
    var data = new FormData();
    data.append("_token", form.find("input[name=_token]").val());
    data.append("_page", form.find("input[name=_page]").val());
    data.append("_event", box.attr("data-kupload"));
    data.append("_arg", "upload");
    $("[form=kform]").each(function () {
      if (this.name && !this.disabled) { data.append(this.name, $(this).val()); }
    });
    data.append("file", file, file.name);
    var progress = box.find(".k-upload-progress");
    progress.prop("hidden", false).val(0);
    setBusy(true);
    var xhr = new XMLHttpRequest();
    xhr.open("POST", form.attr("action"));
    xhr.upload.onprogress = function (e) {
      if (e.lengthComputable) { progress.val(Math.round(100 * e.loaded / e.total)); }
    };
    xhr.onload = function () {
      var answer = {};
      try { answer = JSON.parse(xhr.responseText); } catch (ignore) { }
      if (answer.error) { status.addClass(box.attr("data-kfail")).text(answer.error); }
      // The page led to shows the outcome again (a refusal, or an expired session).
      if (answer.redirect) { window.location.href = answer.redirect; return; }
      setBusy(false);
      progress.prop("hidden", true);
      if (!answer.error) {
        status.addClass(box.attr("data-kfail")).text(box.attr("data-kmsgnoanswer"));
      }
    };
    xhr.onerror = function () {
      setBusy(false);
      progress.prop("hidden", true);
      status.addClass(box.attr("data-kfail")).text(box.attr("data-kmsgoffline"));
    };
    xhr.send(data);
  }

  $(document).on("click", "[data-kevent]", function (e) {
    e.preventDefault();
    var el = $(this);
    if (el.hasClass("ui-state-disabled")) { return; }
    post(el.attr("data-kevent"), el.attr("data-karg") || "");
  });
  $(document).on("change", "select[data-kchange]", function () {
    post($(this).attr("data-kchange"), "change");
  });
  $(document).on("change", ".k-upload-input", function () {
    upload($(this).closest("[data-kupload]"), this);
  });
  // Enter (the keyboard's Go) in an edit taps the page's main button, if it has one; the
  // form itself is never submitted without an event.
  $(document).on("keydown", "input[form=kform]", function (e) {
    if (e.which !== 13) { return; }
    e.preventDefault();
    var main = $("[data-kdefault]").first();
    if (main.length && !main.hasClass("ui-state-disabled")) {
      post(main.attr("data-kevent"), main.attr("data-karg") || "");
    }
  });
  // Space taps a button as it does a native one (Enter already does).
  $(document).on("keydown", "a[role=button]", function (e) {
    if (e.which !== 32) { return; }
    e.preventDefault();
    this.click();
  });
  $(document).on("pagecreate", "#kpage", function () {
    fitForKeyboard();
    markKept();
    restorePending();
    setTimeout(showMessages, 50);
  });
  // Saved a moment after typing stops, when the edit is left, and when the page goes.
  $(document).on("input", "input[data-ksave]", function () {
    clearTimeout(keepTimer);
    keepTimer = setTimeout(keepTyped, 1000);
  });
  $(document).on("change", "input[data-ksave]", keepTyped);
  // How much of its limit an edit uses, in the browser's own count.
  $(document).on("input", "input[data-kcount]", function () {
    $(document.getElementById($(this).attr("data-kcount"))).text(this.value.length + " / " + this.maxLength);
  });
  $(window).on("beforeunload pagehide", keepTyped);
  $(document).on("visibilitychange", function () {
    if (document.visibilityState === "hidden") { keepTyped(); }
  });
  // Coming back through the browser's history shows a live page again: from the browser's
  // cache, or to an address a tap put in the history.
  $(window).on("pageshow", function (e) {
    if (e.originalEvent && e.originalEvent.persisted) { window.location.reload(); }
  });
  window.addEventListener("popstate", function () { window.location.reload(); });
}(jQuery));
