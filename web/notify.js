// The notification controls of the main page: the permission as the core answers it, and a
// notes-ready toast for a meeting id.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const text = (v) => (typeof v === "string" ? v : JSON.stringify(v));
  function showPermission(p) {
    $("notify-permission").textContent = text(p);
  }
  window.addEventListener("DOMContentLoaded", () => {
    zelqo.invoke("app_notifications_status").then(showPermission, showPermission);
    $("notify-request").addEventListener("click", () =>
      zelqo.invoke("app_notifications_request").then(showPermission, showPermission));
    $("notify-notes-ready").addEventListener("click", () => {
      const title = $("notify-title").value;
      zelqo.invoke("app_notify_notes_ready", { meetingId: $("notify-meeting").value, title: title === "" ? null : title })
        .then((shown) => { $("notify-result").textContent = shown ? "shown" : "not shown"; },
              (e) => { $("notify-result").textContent = text(e); });
    });
    zelqo.listen("app://navigate", (e) => { $("notify-route").textContent = text(e.payload); });
  });
})();
