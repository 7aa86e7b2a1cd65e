// Meeting detection on the pages: the status and the settings on the main page, the offer to
// record a detected call in the dock.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  function showStatus(s) {
    const el = $("meeting-status");
    if (!el || !s) return;
    el.textContent = s.phase + (s.app ? " · " + s.app.name : "") + (s.recording ? " · recording" : "") +
      (s.enabled ? "" : " · off") + (s.signedIn ? "" : " · signed out") +
      (s.microphone === "denied" ? " · microphone blocked" : "");
  }
  function showSettings(s) {
    if (!s || !$("meeting-mode")) return;
    $("meeting-mode").value = s.mode;
    $("meeting-grace").value = s.endGraceMinutes;
    $("meeting-silence").value = s.silenceStopMinutes;
  }
  function showPrompt(p) {
    const box = $("meeting-prompt");
    if (!box) return;
    box.hidden = !p;
    if (!p) return;
    box.dataset.meetingId = p.meetingId;
    $("meeting-app").textContent = p.appName + (p.needsPermission ? " (allow the microphone first)" : "");
  }
  function respond(action) {
    const id = $("meeting-prompt").dataset.meetingId;
    zelqo.invoke("meeting_respond", { meetingId: id, action }).then(() => showPrompt(null), (e) => {
      $("meeting-app").textContent = e && e.message ? e.message : JSON.stringify(e);
    });
  }
  window.zelqoMeeting = {
    start() {
      zelqo.listen("meeting://status", (e) => {
        showStatus(e.payload);
        if ($("meeting-prompt")) showPrompt(e.payload && e.payload.prompt);
      });
      zelqo.listen("meeting://prompt", (e) => showPrompt(e.payload));
      zelqo.listen("meeting://settings", (e) => showSettings(e.payload));
      zelqo.invoke("meeting_status").then((s) => {
        showStatus(s);
        if ($("meeting-prompt")) showPrompt(s.prompt);
      }, () => {});
      if ($("meeting-mode")) {
        zelqo.invoke("meeting_settings_get").then(showSettings, () => {});
        $("meeting-save").addEventListener("click", () => {
          const patch = {
            mode: $("meeting-mode").value,
            endGraceMinutes: Number($("meeting-grace").value),
            silenceStopMinutes: Number($("meeting-silence").value),
          };
          zelqo.invoke("meeting_settings_set", { patch }).then(showSettings, (e) => {
            $("meeting-status").textContent = typeof e === "string" ? e : JSON.stringify(e);
          });
        });
      }
      for (const action of ["start", "dismiss", "never"]) {
        const b = $("meeting-" + action);
        if (b) b.addEventListener("click", () => respond(action));
      }
    },
  };
})();
