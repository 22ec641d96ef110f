// Page events: taps, list item taps, select changes and header buttons post the page's
// form (see web/README.md). While a request is in flight the page shows the loader and
// takes no input.
(function ($) {
  "use strict";
  var busy = false;

  function setBusy(on) {
    busy = on;
    $(".k-busy").prop("hidden", !on);
    if (on) { $.mobile.loading("show"); } else { $.mobile.loading("hide"); }
  }

  function post(control, arg) {
    if (busy) { return; }
    var form = $("#kform");
    form.find("input[name=_event]").val(control);
    form.find("input[name=_arg]").val(arg);
    setBusy(true);
    form[0].submit();
  }

  function showMessages() {
    var alerts = $(".k-alert");
    var i = 0;
    function next() {
      if (i >= alerts.length) { return; }
      var popup = $(alerts[i++]);
      popup.find(".k-alert-ok").one("click", function (e) {
        e.preventDefault();
        popup.popup("close");
      });
      popup.one("popupafterclose", next);
      popup.popup("open");
    }
    next();
    $(".k-notify").each(function () {
      var note = $(this);
      setTimeout(function () { note.fadeOut(400); }, parseInt(note.attr("data-ktimeout"), 10) || 10000);
    });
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
        status.addClass(box.attr("data-kfail")).text("El servidor no pudo recibir el archivo; intente de nuevo.");
      }
    };
    xhr.onerror = function () {
      setBusy(false);
      progress.prop("hidden", true);
      status.addClass(box.attr("data-kfail")).text("La conexión con el servidor falló.");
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
  // Enter in an edit does not submit a half-filled form.
  $(document).on("keydown", "input[form=kform]", function (e) {
    if (e.which === 13) { e.preventDefault(); }
  });
  $(document).on("pagecreate", "#kpage", function () {
    setTimeout(showMessages, 50);
  });
  // Coming back through the browser's history shows a live page again.
  $(window).on("pageshow", function (e) {
    if (e.originalEvent && e.originalEvent.persisted) { window.location.reload(); }
  });
}(jQuery));
