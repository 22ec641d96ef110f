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
  // Where this tab is in the browser's history, kept in each entry the pages made: an entry
  // gone back to has a smaller depth than the one left. A page loaded by the browser is the
  // newest entry; reloaded, it keeps the depth it had.
  var depth = history.state && typeof history.state.kdepth === "number" ? history.state.kdepth :
    Math.max(history.length - 1, 0);
  try { history.replaceState({ kdepth: depth }, ""); } catch (ignore) { }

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

  // The whole form goes, and with it the page's tap number (_tap): the server runs a tap only
  // once, however often it arrives.
  // label: what the user tapped, as the page says it; a session that expired meanwhile names it
  // in saying that it was not done.
  // extra: more fields the event takes (name to value).
  function post(control, arg, label, extra) {
    if (busy) { return; }
    if (uploads) {
      // A tap would leave the page or send it: it waits for the uploads (which may be cancelled).
      uploads.tap = { control: control, arg: arg, label: label, extra: extra };
      $("#k_live").append($("<p>").text(uploads.box.attr("data-kmsgwait") || ""));
      return;
    }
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
    data.append("_label", (label || "").replace(/\s+/g, " ").trim());
    data.append("_lang", document.documentElement.lang || "");
    $.each(extra || {}, function (name, value) { data.append(name, value); });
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
      history.replaceState({ kdepth: depth }, "", url);
    } else {
      depth += 1;
      history.pushState({ kdepth: depth }, "", url);
    }
    document.title = next.title;
    document.documentElement.lang = next.documentElement.lang || document.documentElement.lang;
    // A part of a list that continues the one shown is added to it (korvel-list.js).
    if ($(document).triggerHandler("kanswer", [next]) === true) {
      busy = false;
      $.mobile.loading("hide");
      $(".k-busy").prop("hidden", true);
      return;
    }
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
    $("[data-ksave]").each(function () { kept[this.name] = this.value; });
  }

  // Sends the texts typed since the last time, as the event "save" of their edit, in a request
  // that outlives the page: the phone's Back, a reload or a closed tab does not lose them. A save
  // is no tap: it names no tap number, and may go as often as the text changes.
  function keepTyped() {
    clearTimeout(keepTimer);
    keepTimer = null;
    if (busy) { return; }
    var form = $("#kform");
    $("[data-ksave]").each(function () {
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
      var edit = $("[data-ksave]").filter(function () { return this.name === p.name; })[0];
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

  // Files are sent one after the other, each in a request of its own, as a single upload would
  // be; each has its line with its own progress bar, its own cancel control and its own outcome.
  // A file the server would refuse for its kind or its size is refused on its line before it
  // is sent. The page stays usable meanwhile; a tap waits for the uploads and then goes. The page
  // is drawn again once the last file has gone, and the lines are shown again on it.
  var uploads = null; // the uploads under way: { box, queue, outcomes, sent, redirect, cut, tap }

  function extensionOf(name) {
    return name.indexOf(".") >= 0 ? name.split(".").pop().toLowerCase() : "";
  }

  function tooLarge(box, bytes) {
    var max = parseInt(box.attr("data-kmax"), 10) || 0;
    return max > 0 && bytes > max;
  }

  // A JPEG photo may become small enough once scaled down in the browser.
  function mayShrink(box, file) {
    return (parseInt(box.attr("data-kscale"), 10) || 0) > 0 && /^image\/jpe?g$/i.test(file.type) &&
      !!window.createImageBitmap;
  }

  function upload(box, input) {
    var files = Array.prototype.slice.call(input.files || []);
    input.value = "";
    if (!files.length || busy) { return; }
    if (uploads && uploads.box[0] !== box[0]) { return; }
    var exts = (box.attr("data-kexts") || "").split(",").filter(Boolean);
    var list = box.find(".k-upload-files");
    var starting = !uploads;
    if (starting) {
      list.empty();
      uploads = { box: box, queue: [], outcomes: [], sent: 0, redirect: null, cut: false, tap: null };
    }
    var state = uploads;
    files.forEach(function (file) {
      var line = fileLine(box, file.name, file.size);
      list.append(line.item);
      if (exts.length && exts.indexOf(extensionOf(file.name)) < 0) {
        line.done(false, box.attr("data-kmsgtype"));
        state.outcomes.push(line.outcome);
      } else if (tooLarge(box, file.size) && !mayShrink(box, file)) {
        line.done(false, box.attr("data-kmsgsize"));
        state.outcomes.push(line.outcome);
      } else {
        var one = { file: file, line: line, xhr: null, cancelled: false };
        line.cancellable(function () { cancel(state, one); });
        state.queue.push(one);
      }
    });
    if (starting) { nextUpload(state); }
  }

  // A file still waiting is taken off the queue; one on its way is stopped, and the server
  // keeps nothing of a transfer that did not arrive whole.
  function cancel(state, one) {
    if (one.cancelled || one.line.outcome.ok !== null) { return; }
    one.cancelled = true;
    one.line.done(false, state.box.attr("data-kmsgcancelled"));
    var queued = state.queue.indexOf(one);
    if (queued >= 0) {
      state.queue.splice(queued, 1);
      state.outcomes.push(one.line.outcome);
    } else if (one.xhr) {
      one.xhr.abort();
    }
  }

  function nextUpload(state) {
    if (!state.queue.length) {
      finishUploads(state);
      return;
    }
    var one = state.queue.shift();
    scalePhoto(state.box, one.file, function (file) {
      if (file !== one.file) { one.line.resized(file.size); }
      if (one.cancelled) { nextUpload(state); return; }
      if (tooLarge(state.box, file.size)) {
        one.line.done(false, state.box.attr("data-kmsgsize"));
        state.outcomes.push(one.line.outcome);
        nextUpload(state);
        return;
      }
      one.xhr = send(state.box, file, one.line, function (answer, aborted) {
        state.outcomes.push(one.line.outcome);
        if (aborted) {
          // It may have arrived just before it was stopped: the page is drawn again to say.
          state.cut = true;
        } else {
          state.sent += 1;
        }
        if (answer.redirect) {
          state.redirect = answer.redirect;
          // Led elsewhere (the session ended, the page went): the rest is not sent.
          if (new URL(state.redirect, window.location.href).pathname !== window.location.pathname) {
            state.queue.forEach(function (left) { left.line.done(false, state.box.attr("data-kmsgcancelled")); });
            state.queue = [];
          }
        }
        nextUpload(state);
      });
    });
  }

  function finishUploads(state) {
    uploads = null;
    var leaving = state.redirect &&
      new URL(state.redirect, window.location.href).pathname !== window.location.pathname;
    if (state.tap && !leaving) {
      // The tap that waited goes now; its answer is the page drawn again.
      remember(state.box, state.outcomes);
      post(state.tap.control, state.tap.arg, state.tap.label, state.tap.extra);
      return;
    }
    if (state.sent && state.redirect) {
      remember(state.box, state.outcomes);
      window.location.href = state.redirect;
    } else if (state.cut) {
      remember(state.box, state.outcomes);
      window.location.reload();
    }
    // Otherwise nothing reached the server: the lines stay where they are.
  }

  function sizeText(bytes) {
    if (bytes < 1024) { return bytes + " B"; }
    if (bytes < 1024 * 1024) { return Math.max(1, Math.round(bytes / 1024)) + " KB"; }
    return (bytes / (1024 * 1024)).toFixed(1) + " MB";
  }

  // The kind of file a name says, as the attached files' list shows it ("PDF", "XML", "JPG").
  function typeText(name) {
    var ext = extensionOf(name).toUpperCase();
    if (ext === "JPEG") { ext = "JPG"; }
    return /^[A-Z0-9]{1,4}$/.test(ext) ? ext : "";
  }

  // A wrapping edit's box follows its text where the style sheet cannot make it (field-sizing).
  var fitsItself = !!(window.CSS && CSS.supports && CSS.supports("field-sizing", "content"));
  function fitTextArea(area) {
    if (fitsItself) { return; }
    area.style.height = "auto";
    area.style.height = (area.scrollHeight + area.offsetHeight - area.clientHeight) + "px";
  }
  $(document).on("pagecreate", "#kpage", function () {
    $("textarea[data-autogrow=false]").each(function () { fitTextArea(this); });
  });
  $(document).on("input", "textarea[data-autogrow=false]", function () { fitTextArea(this); });

  // A file's line: kind, name, size, progress bar and outcome. Until its outcome is known the
  // line stands where the file will show, marked as on its way.
  function fileLine(box, name, size, outcome) {
    var item = $("<li>").addClass("k-upload-file k-upload-pending");
    var sizeSpan = $("<span>").addClass("k-upload-size").text(sizeText(size));
    item.append($("<span>").addClass("k-file-type").attr("data-ktype", typeText(name)),
      $("<span>").addClass("k-upload-name").text(name), " ", sizeSpan);
    var progress = $("<progress>").addClass("k-upload-progress").attr({ max: 100, "aria-label": name }).val(0)
      .prop("hidden", true);
    var status = $("<div>").addClass("k-upload-status").attr("role", "status");
    var cancelButton = $("<button>").attr({ type: "button", "aria-label": (box.attr("data-kmsgcancel") || "") + " " + name })
      .addClass("k-upload-cancel ui-btn ui-mini ui-btn-inline ui-corner-all ui-btn-icon-left ui-icon-delete")
      .text(box.attr("data-kmsgcancel") || "").prop("hidden", true);
    item.append(progress, cancelButton, status);
    var line = {
      item: item,
      progress: progress,
      outcome: { name: name, size: size, ok: null, text: "" },
      resized: function (bytes) {
        line.outcome.size = bytes;
        sizeSpan.text(sizeText(bytes));
      },
      cancellable: function (then) {
        cancelButton.prop("hidden", false).on("click", function (e) {
          e.preventDefault();
          then();
        });
      },
      done: function (ok, text) {
        item.removeClass("k-upload-pending");
        progress.prop("hidden", true);
        cancelButton.prop("hidden", true);
        line.outcome.ok = ok;
        line.outcome.text = text;
        status.removeClass(box.attr("data-kok") + " " + box.attr("data-kfail"))
          .addClass(box.attr(ok ? "data-kok" : "data-kfail")).text(text);
      },
    };
    if (outcome && outcome.ok !== null) { line.done(outcome.ok, outcome.text); }
    return line;
  }

  function storageKey(box) { return "k-upload:" + window.location.pathname + ":" + box.attr("data-kupload"); }

  function remember(box, outcomes) {
    try { sessionStorage.setItem(storageKey(box), JSON.stringify(outcomes)); } catch (ignore) { }
  }

  // The lines of the files just sent, on the page drawn after them; shown once.
  function recall() {
    $("[data-kupload]").each(function () {
      var box = $(this);
      var saved = null;
      try {
        saved = JSON.parse(sessionStorage.getItem(storageKey(box)) || "null");
        sessionStorage.removeItem(storageKey(box));
      } catch (ignore) { }
      if (!Array.isArray(saved)) { return; }
      var list = box.find(".k-upload-files");
      saved.forEach(function (o) {
        if (o && typeof o.name === "string") { list.append(fileLine(box, o.name, +o.size || 0, o).item); }
      });
    });
  }

  // A JPEG photo larger than the box allows is drawn again at that long side before it goes;
  // anything else, or a browser that cannot, sends the file as it is.
  function scalePhoto(box, file, then) {
    var longSide = parseInt(box.attr("data-kscale"), 10) || 0;
    if (!longSide || !/^image\/jpe?g$/i.test(file.type) || !window.createImageBitmap) { then(file); return; }
    createImageBitmap(file).then(function (bitmap) {
      var scale = longSide / Math.max(bitmap.width, bitmap.height);
      if (scale >= 1) {
        bitmap.close();
        then(file);
        return;
      }
      var canvas = document.createElement("canvas");
      canvas.width = Math.round(bitmap.width * scale);
      canvas.height = Math.round(bitmap.height * scale);
      canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      bitmap.close();
      canvas.toBlob(function (blob) {
        then(blob ? new File([blob], file.name, { type: "image/jpeg", lastModified: file.lastModified }) : file);
      }, "image/jpeg", 0.85);
    }, function () { then(file); });
  }

  function send(box, file, line, then) {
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
    line.progress.prop("hidden", false).val(0);
    var xhr = new XMLHttpRequest();
    xhr.open("POST", form.attr("action"));
    // The file's name, so that a session found gone can say which file was not attached.
    xhr.setRequestHeader("X-Korvel-Label", encodeURIComponent(file.name));
    xhr.upload.onprogress = function (e) {
      if (e.lengthComputable) { line.progress.val(Math.round(100 * e.loaded / e.total)); }
    };
    xhr.onload = function () {
      var answer = {};
      try { answer = JSON.parse(xhr.responseText); } catch (ignore) { }
      if (answer.error) {
        line.done(false, answer.error);
      } else if (answer.redirect && xhr.status === 200) {
        line.done(true, box.attr("data-kmsgdone"));
      } else {
        line.done(false, box.attr("data-kmsgnoanswer"));
      }
      then(answer);
    };
    xhr.onerror = function () {
      line.done(false, box.attr("data-kmsgoffline"));
      then({});
    };
    xhr.onabort = function () { then({}, true); };
    xhr.send(data);
    return xhr;
  }

  $(document).on("click", "[data-kevent]", function (e) {
    e.preventDefault();
    var el = $(this);
    if (el.hasClass("ui-state-disabled")) { return; }
    // A button names itself by its caption; a list item is no action to name.
    post(el.attr("data-kevent"), el.attr("data-karg") || "", el.closest("ul, ol").length ? "" : el.text());
  });
  $(document).on("change", "select[data-kchange]", function () {
    post($(this).attr("data-kchange"), "change");
  });
  $(document).on("change", ".k-upload-input", function () {
    var to = $(this).closest("[data-kuploadto]");
    upload(to.length ? $(document.getElementById(to.attr("data-kuploadto"))) : $(this).closest("[data-kupload]"), this);
  });
  // Enter (the keyboard's Go) in an edit taps the page's main button, if it has one; the
  // form itself is never submitted without an event.
  $(document).on("keydown", "input[form=kform], textarea[form=kform]", function (e) {
    if (e.which !== 13) { return; }
    e.preventDefault();
    var main = $("[data-kdefault]").first();
    if (main.length && !main.hasClass("ui-state-disabled")) {
      post(main.attr("data-kevent"), main.attr("data-karg") || "", main.text());
    }
  });
  // Space taps a button as it does a native one (Enter already does).
  $(document).on("keydown", "a[role=button]", function (e) {
    if (e.which !== 32) { return; }
    e.preventDefault();
    this.click();
  });
  // Installed like an app, the service worker keeps the assets and answers a page the server
  // cannot be reached for with one saying so, in the pages' language: every page tells the worker
  // its language (one worker serves them all, so choosing another language replaces none).
  // Browsers offer it over HTTPS or on the machine itself only.
  function registerWorker() {
    var address = $("body").attr("data-kworker");
    if (!address || !("serviceWorker" in navigator)) { return; }
    var language = document.documentElement.lang || "es";
    var register = function () {
      navigator.serviceWorker.register(address, { scope: address.replace(/[^/]*$/, "") }).then(function () {
        return navigator.serviceWorker.ready;
      }).then(function (registration) {
        if (registration.active) { registration.active.postMessage({ language: language }); }
      }).catch(function () { });
    };
    // After the page's own load, which it must not slow down.
    if (document.readyState === "complete") { register(); } else { $(window).one("load", register); }
  }

  $(document).on("pagecreate", "#kpage", function () {
    registerWorker();
    fitForKeyboard();
    markKept();
    restorePending();
    recall();
    setTimeout(showMessages, 50);
  });
  // Saved a moment after typing stops, when the edit is left, and when the page goes.
  $(document).on("input", "[data-ksave]", function () {
    clearTimeout(keepTimer);
    keepTimer = setTimeout(keepTyped, 1000);
  });
  $(document).on("change", "[data-ksave]", keepTyped);
  // How much of its limit an edit uses, in the browser's own count.
  $(document).on("input", "[data-kcount]", function () {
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
  // The phone's Back leaves the page as its "Regresar" would: the page it leaves posts what
  // was typed and the address gone back to, and a page left beneath another one closes. Any
  // other move through the history (Forward, a jump, a page without the script's entries)
  // asks for the address again.
  window.addEventListener("popstate", function (e) {
    var to = e.state && typeof e.state.kdepth === "number" ? e.state.kdepth : null;
    var back = to !== null && to < depth && tapsInPlace && !busy && $("#kform input[name=_page]").length;
    if (to !== null) { depth = to; }
    if (!back) { window.location.reload(); return; }
    var caption = $("#kpage [data-role=header] a[data-karg=left]").first().text();
    post("_back", "", caption, { _to: window.location.pathname });
  });
}(jQuery));
