// The account card of the main page: whether someone is signed in, a sign-in with the e-mail
// address and the one-time code the service sent, a sign-in in the browser, and the sign-out.
// The session may change outside the card (a browser sign-in ended by the program's link after
// the page was reloaded, a session the service ended): the card asks again whenever the window
// comes back to the front, as the program brings it after a link, and when the meeting status
// says otherwise.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const texts = {
    keychain: "The credential store is unavailable.",
    network: "Could not reach the server.",
    expired: "The session has expired.",
    bad_response: "Unexpected response from the server.",
    cancelled: "Sign-in was cancelled.",
    timeout: "Sign-in took too long.",
    denied: "The browser sign-in did not complete.",
  };
  function describe(e) {
    if (typeof e === "string") return e;
    if (!e || typeof e !== "object") return JSON.stringify(e);
    if (e.code === "api") {
      const b = e.body || {};
      const why = (b.error && b.error.message) || b.message;
      return "The server rejected the sign-in (" + e.status + ")" + (why ? ": " + why : ".");
    }
    return texts[e.code] || JSON.stringify(e);
  }
  function say(text) {
    $("account-message").textContent = text;
  }
  // What the card shows: true, false, or null while not known.
  let shown = null;
  // signedIn: true, false or null (not known); who: the user as the service answered it.
  function show(signedIn, who) {
    shown = signedIn;
    const state = $("account-state");
    state.dataset.signedIn = String(signedIn);
    state.textContent = signedIn === null ? "unknown" : signedIn ? "signed in" : "signed out";
    if (signedIn && who && typeof who.email === "string") state.textContent += " as " + who.email;
    $("sign-in").hidden = signedIn !== false;
    $("sign-out").hidden = signedIn !== true;
    // Not known (the credential store failed): the way forward is to ask again.
    $("account-retry").hidden = signedIn !== null;
  }
  // While a sign-in runs its buttons wait; a browser sign-in can be cancelled meanwhile.
  function busy(on, browser) {
    for (const id of ["sign-in-submit", "sign-in-google", "sign-in-apple"]) $(id).disabled = on;
    $("sign-in-cancel").hidden = !(on && browser);
  }
  function signedInAs(answer) {
    $("sign-in-code").value = "";
    say("");
    show(true, answer && answer.user);
  }
  // Asks the program again; a known state that did not change keeps what the card shows (the
  // e-mail address of a sign-in made here).
  function refresh() {
    zelqo.invoke("auth_has_session").then((s) => {
      const now = s === true;
      if (shown === now) return;
      if (shown === null) say("");
      show(now);
    }, (e) => {
      show(null);
      say(describe(e));
    });
  }
  function browserSignIn(provider) {
    say("Finish signing in in the browser window that opened.");
    busy(true, true);
    zelqo.invoke("auth_oauth_start", { provider })
      .then(signedInAs, (e) => say(describe(e)))
      .finally(() => busy(false));
  }
  window.addEventListener("DOMContentLoaded", () => {
    refresh();
    $("sign-in").addEventListener("submit", (e) => {
      e.preventDefault();
      say("");
      busy(true, false);
      zelqo.invoke("auth_verify_otp", { email: $("sign-in-email").value, code: $("sign-in-code").value })
        .then(signedInAs, (err) => say(describe(err)))
        .finally(() => busy(false));
    });
    $("sign-in-google").addEventListener("click", () => browserSignIn("google"));
    $("sign-in-apple").addEventListener("click", () => browserSignIn("apple"));
    $("sign-in-cancel").addEventListener("click", () => {
      zelqo.invoke("auth_oauth_cancel").catch((e) => say(describe(e)));
    });
    $("account-retry").addEventListener("click", () => {
      say("");
      refresh();
    });
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") refresh();
    });
    zelqo.listen("meeting://status", (e) => {
      const p = e.payload;
      if (p && typeof p.signedIn === "boolean" && p.signedIn !== shown) refresh();
    }).catch(() => {});
    $("sign-out").addEventListener("click", () => {
      say("");
      zelqo.invoke("auth_sign_out").then(() => show(false), (e) => say(describe(e)));
    });
  });
})();
