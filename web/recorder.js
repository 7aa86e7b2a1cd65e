// Shows the recorder's state and ticks in the elements with the ids "state", "elapsed", "mic"
// and "system", where the page has them.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  function set(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }
  function showSnapshot(s) {
    if (!s) return;
    set("state", s.state);
    if (typeof s.elapsedSeconds === "number") set("elapsed", s.elapsedSeconds.toFixed(1));
  }
  function showError(e) {
    set("message", typeof e === "string" ? e : e && e.message ? e.message : JSON.stringify(e));
  }
  window.zelqoRecorder = {
    showSnapshot,
    showError,
    start() {
      zelqo.listen("recorder://state", (e) => showSnapshot(e.payload));
      zelqo.listen("recorder://tick", (e) => {
        const t = e.payload || {};
        if (typeof t.elapsedSeconds === "number") set("elapsed", t.elapsedSeconds.toFixed(1));
        if (typeof t.micDb === "number") set("mic", t.micDb.toFixed(0));
        if (typeof t.systemDb === "number") set("system", t.systemDb.toFixed(0));
      });
      zelqo.listen("recorder://event", (e) => {
        const p = e.payload || {};
        if (p.message) set("message", p.message);
      });
      zelqo.invoke("recorder_status").then(showSnapshot, () => {});
    },
  };
})();
