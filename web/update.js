// The update card of the main page: the updater's status as "updater://status" brings it, a
// check and an install of the found update.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const text = (v) => (typeof v === "string" ? v : JSON.stringify(v));
  function describe(s) {
    switch (s.phase) {
      case "checking": return "Checking for updates…";
      case "upToDate": return "Zelqo is up to date.";
      case "checkFailed": return s.message;
      case "available": return "Zelqo " + s.version + " is available." + (s.notes ? " " + s.notes : "");
      case "downloading": {
        const part = s.total ? " (" + Math.floor((100 * s.downloaded) / s.total) + " %)" : " (" + s.downloaded + " bytes)";
        return "Downloading Zelqo " + s.version + part;
      }
      case "installing": return "Installing Zelqo " + s.version + "; Zelqo restarts.";
      case "failed": return s.message;
      default: return "";
    }
  }
  function show(s) {
    $("update-version").textContent = s.currentVersion;
    $("update-status").textContent = describe(s);
    $("update-install").disabled = !(s.phase === "available" || s.phase === "failed");
    $("update-check").disabled = s.phase === "checking" || s.phase === "downloading" || s.phase === "installing";
  }
  function refused(e) {
    $("update-status").textContent = text(e);
  }
  window.addEventListener("DOMContentLoaded", () => {
    zelqo.listen("updater://status", (e) => show(e.payload));
    zelqo.invoke("app_update_status").then(show, refused);
    $("update-check").addEventListener("click", () => zelqo.invoke("app_update_check").catch(refused));
    $("update-install").addEventListener("click", () => zelqo.invoke("app_update_install").catch(refused));
  });
})();
