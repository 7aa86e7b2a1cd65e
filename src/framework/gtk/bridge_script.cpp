/*
 * Supplies the page script that exposes a frozen __ZELQO_IPC__ object with invoke, on and dispatch
 * over the "zelqo" message handler.
 */
#include "framework/gtk/gtk_host.h"

namespace zelqo::gtk {

// Page side of the bridge. Every call is one message carrying JSON text; the reply is JSON text
// {"ok": bool, "value": ...}, so a rejection carries the command's own error value.
std::string_view bridge_script() {
  // The early return stops a second injection from trying to redefine the frozen object. Binary
  // arguments are sent as base64 built in 0x8000-byte slices, because fromCharCode.apply passes
  // each byte as a separate argument. Each on() call adds its own entry object, so a function
  // registered twice needs two unsubscribes. dispatch copies the set first, so a handler that
  // unsubscribes during delivery does not disturb the loop. A handler that throws is only logged.
  return R"JS((function () {
  "use strict";
  if (window.__ZELQO_IPC__) return;
  const handlers = new Map();
  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args, options) {
    const msg = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg.body_base64 = toBase64(bytes);
      msg.headers = (options && options.headers) || {};
    } else {
      msg.args = args === undefined ? {} : args;
    }
    let text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e)); }
    return window.webkit.messageHandlers.zelqo.postMessage(text).then((reply) => {
      const r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.value;
    });
  }
  function on(event, fn) {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    const entry = { fn };
    set.add(entry);
    return () => set.delete(entry);
  }
  function dispatch(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.fn({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__ZELQO_IPC__", { value: Object.freeze({ invoke, on, dispatch }) });
})();)JS";
}

}  // namespace zelqo::gtk
