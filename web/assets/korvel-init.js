// Loaded before jQuery Mobile: pages are full page loads, never Ajax navigation.
$(document).on("mobileinit", function () {
  $.mobile.ajaxEnabled = false;
  $.mobile.linkBindingEnabled = false;
  $.mobile.hashListeningEnabled = false;
  $.mobile.pushStateEnabled = false;
  $.mobile.defaultPageTransition = "none";
});
