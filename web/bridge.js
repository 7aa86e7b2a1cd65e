// The pages' side of the command bridge: invoke(name, args) answers with a promise that
// resolves with the command's value or rejects with its error value; listen(event, handler)
// calls handler({event, payload}) for each event and resolves with a function that stops it.
(function () {
  "use strict";
  const ipc = window.__ZELQO_IPC__;
  function invoke(name, args, options) {
    if (!ipc) return Promise.reject("the command bridge is not available");
    return ipc.invoke(name, args === undefined ? {} : args, options);
  }
  async function listen(event, handler) {
    await invoke("event.listen", { event });
    const off = ipc.on(event, handler);
    return () => {
      off();
      invoke("event.unlisten", { event }).catch(() => {});
    };
  }
  window.zelqo = Object.freeze({ invoke, listen });
})();
