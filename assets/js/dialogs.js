// Dialogs in the page (alert, confirm, prompt), one at a time, and Escape for whatever is open.

// Questions and messages are asked in the page, one at a time, in the order they were asked.
// Each is a modal <dialog>: focus stays inside it, Escape cancels, Enter confirms, and focus goes
// back where it was when it closes. Every call returns a promise of the answer:
//   showAlert(text): resolves when the user closed it;
//   askConfirm(text): true for OK, false for Cancel or Escape;
//   askPrompt(text, value, [start, end]): the text typed (value preset, the range chosen), or
//   null for Cancel or Escape.
let dialogTurn = Promise.resolve();

function ask(kind, message, value, selection) {
  const turn = dialogTurn.then(() => new Promise((resolve) => {
    const returnFocus = document.activeElement;
    const dialog = el("dialog", {
      class: "ask", "data-kind": kind, role: kind === "alert" ? "alertdialog" : null,
      "aria-labelledby": "ask-message",
    });
    const form = el("form", { method: "dialog" });
    form.appendChild(el("p", { id: "ask-message", class: "ask-message" }, message));
    let input = null;
    if (kind === "prompt") {
      input = el("input", {
        type: "text", class: "ask-input", "aria-labelledby": "ask-message", autocomplete: "off", spellcheck: "false",
      });
      input.value = value || "";
      form.appendChild(input);
    }
    const buttons = el("div", { class: "ask-buttons" });
    if (kind !== "alert") {
      const cancel = el("button", { type: "button", class: "ask-cancel" }, "Cancel");
      cancel.addEventListener("click", () => dialog.close(""));
      buttons.appendChild(cancel);
    }
    const ok = el("button", { type: "submit", class: "ask-ok", value: "ok" }, "OK");
    buttons.appendChild(ok);
    form.appendChild(buttons);
    dialog.appendChild(form);
    // The page behind is inert already; Tab past either end comes round to the other end
    // instead of leaving for the browser's own controls.
    dialog.addEventListener("keydown", (e) => {
      if (e.key !== "Tab") return;
      const stops = [...dialog.querySelectorAll("input, button")];
      const first = stops[0];
      const last = stops[stops.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    });
    dialog.addEventListener("close", () => {
      const accepted = dialog.returnValue === "ok";
      dialog.remove();
      if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === "function") returnFocus.focus();
      if (kind === "prompt") resolve(accepted ? input.value : null);
      else resolve(kind === "confirm" ? accepted : undefined);
    });
    document.body.appendChild(dialog);
    dialog.showModal();
    if (input) {
      input.focus();
      if (selection) input.setSelectionRange(selection[0], selection[1]);
      else input.select();
    } else {
      ok.focus();
    }
  }));
  dialogTurn = turn.catch(() => {});
  return turn;
}

function showAlert(message) {
  return ask("alert", message);
}

function askConfirm(message) {
  return ask("confirm", message);
}

function askPrompt(message, value, selection) {
  return ask("prompt", message, value, selection);
}

// Escape closes what is open, the newest first: onEscape(handler) adds a handler, which returns
// true when it took the key (a viewer that closed, a search that was cleared) and false when it
// had nothing to do. An open dialog takes Escape itself before any of them.
const escapeHandlers = [];

function onEscape(handler) {
  escapeHandlers.push(handler);
}

document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented || document.querySelector("dialog[open]")) return;
  for (let i = escapeHandlers.length - 1; i >= 0; i -= 1) {
    if (escapeHandlers[i](e)) {
      e.preventDefault();
      return;
    }
  }
});
