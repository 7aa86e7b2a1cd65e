// The draft of the running recording in the element with the id "draft": title, folder, notes and
// attachments, kept in step with the other window through "recorder://draft".
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  let label = "main";
  let sessionId = null;
  function showError(e) {
    const el = $("draft-message");
    if (el) el.textContent = typeof e === "string" ? e : e && e.message ? e.message : JSON.stringify(e);
  }
  function setField(id, value) {
    const el = $(id);
    if (el && document.activeElement !== el) el.value = value || "";
  }
  function show(d, fromHere) {
    const form = $("draft");
    if (!form) return;
    if (!d) {
      sessionId = null;
      form.hidden = true;
      return;
    }
    sessionId = d.sessionId;
    form.hidden = false;
    form.dataset.sessionId = d.sessionId;
    // A change this window made is already in its fields.
    if (!fromHere) {
      setField("draft-title", d.title);
      setField("draft-folder", d.folderId);
      setField("draft-notes", d.userNotes);
    }
    const list = $("draft-attachments");
    list.textContent = "";
    for (const a of d.attachments || []) {
      const li = document.createElement("li");
      li.dataset.id = a.id;
      li.textContent = a.name + " (" + a.sizeBytes + " bytes) ";
      const remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = "Remove";
      remove.addEventListener("click", () =>
        zelqo.invoke("recorder_remove_attachment", { sessionId, attachmentId: a.id }).then((x) => show(x), showError));
      li.appendChild(remove);
      list.appendChild(li);
    }
    list.dataset.count = String((d.attachments || []).length);
  }
  function change(key, value) {
    if (!sessionId) return;
    const draft = { sessionId };
    draft[key] = value;
    zelqo.invoke("recorder_set_draft", { draft }).catch(showError);
  }
  window.zelqoDraft = {
    start(windowLabel) {
      label = windowLabel;
      if (!$("draft")) return;
      zelqo.listen("recorder://draft", (e) => show(e.payload, e.payload && e.payload.origin === label));
      zelqo.listen("recorder://state", (e) => {
        if (e.payload && e.payload.state === "idle") show(null);
      });
      zelqo.invoke("recorder_draft").then((d) => show(d), () => show(null));
      $("draft-title").addEventListener("change", (e) => change("title", e.target.value));
      $("draft-folder").addEventListener("change", (e) => change("folderId", e.target.value || null));
      $("draft-notes").addEventListener("input", (e) => change("userNotes", e.target.value));
      $("draft-attach").addEventListener("click", () => {
        showError("");
        zelqo.invoke("recorder_add_attachments", { sessionId }).then((d) => show(d), showError);
      });
    },
  };
})();
