(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const rec = window.zelqoRecorder;
  zelqo.invoke("app_config").then(
    (config) => {
      $("config").textContent = JSON.stringify(config);
      $("config").dataset.loaded = "true";
    },
    (e) => {
      $("config").textContent = "error: " + JSON.stringify(e);
      $("config").dataset.loaded = "error";
    });
  rec.start();
  window.zelqoMeeting.start();
  $("start").addEventListener("click", () => {
    rec.showError("");
    zelqo.invoke("recorder_start", { options: { title: null, captureSystem: $("capture-system").checked } })
      .then(rec.showSnapshot, rec.showError);
  });
  $("stop").addEventListener("click", () => zelqo.invoke("recorder_stop").then(rec.showSnapshot, rec.showError));
  $("close").addEventListener("click", () => zelqo.invoke("window.close").catch(rec.showError));
  // The window has no system frame: the caption moves it.
  document.querySelector(".caption").addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target.tagName !== "BUTTON") zelqo.invoke("window.start_dragging").catch(() => {});
  });
})();
