(function () {
  "use strict";
  const rec = window.zelqoRecorder;
  rec.start();
  window.zelqoMeeting.start();
  window.zelqoDraft.start("dock");
  document.getElementById("stop").addEventListener("click", () =>
    zelqo.invoke("recorder_stop").then(rec.showSnapshot, rec.showError));
})();
