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
  window.zelqoDraft.start("main");
  // Saves the draft's notes (or a line of text) as a file where the person chooses.
  $("save-file").addEventListener("click", () => {
    const notes = $("draft-notes").value || "Zelqo notes\n";
    const title = $("draft-title").value.trim() || "notes";
    $("save-result").textContent = "";
    zelqo.invoke("save_file", new TextEncoder().encode(notes), { headers: { "x-zelqo-file-name": encodeURIComponent(title + ".txt") } })
      .then((saved) => { $("save-result").textContent = saved ? "Saved." : ""; },
            (e) => { $("save-result").textContent = "Not saved: " + JSON.stringify(e); });
  });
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
