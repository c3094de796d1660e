// The page script for listings, the editor and the viewer.
//
// Every name, path and server text is put into the page through text nodes and attribute
// setters only. File names are user data: building markup from them would let a file called
// "<img onerror=...>" run code in the page of whoever lists the folder.
"use strict";

(function () {
  // A folder's item count stops at this many; the server never counts further.
  const MAX_SUBPATHS_COUNT = 1000;

  // Uploads are sent one after another: parallel requests only split the same bandwidth and
  // make a broken connection cost more partial files.
  const TOVU_MAX_UPLOADINGS = 1;

  // Files that the browser can show by itself are embedded when they cannot be edited.
  const IFRAME_FORMATS = [
    ".pdf",
    ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg",
    ".mp4", ".mov", ".avi", ".wmv", ".flv", ".webm",
    ".mp3", ".ogg", ".wav", ".m4a",
  ];

  // The editor takes files up to this size; the server says the same of its ?edit page.
  const MAX_EDITABLE_SIZE = 4 * 1024 * 1024;

  // Extensions of files the editor can take: text the listing can tell by its name alone. Names
  // without an extension (README, Makefile, .gitignore) count as text too; anything else is only
  // viewed, and the editor page itself still checks the bytes.
  const TEXT_EXTENSIONS = new Set([
    ".txt", ".text", ".md", ".markdown", ".rst", ".adoc", ".org", ".csv", ".tsv", ".json", ".jsonl",
    ".yaml", ".yml", ".toml", ".ini", ".cfg", ".conf", ".config", ".env", ".properties", ".xml",
    ".html", ".htm", ".xhtml", ".css", ".scss", ".sass", ".less", ".js", ".mjs", ".cjs", ".ts",
    ".tsx", ".jsx", ".vue", ".svelte", ".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx",
    ".cs", ".java", ".kt", ".kts", ".scala", ".go", ".rs", ".py", ".rb", ".php", ".pl", ".pm",
    ".lua", ".r", ".jl", ".swift", ".m", ".mm", ".sh", ".bash", ".zsh", ".fish", ".ps1", ".bat",
    ".cmd", ".sql", ".graphql", ".proto", ".tex", ".bib", ".log", ".diff", ".patch", ".srt", ".vtt",
    ".mk", ".cmake", ".gradle", ".dockerfile", ".gitignore", ".lock", ".sum", ".mod", ".nix",
  ]);

  // What the in-page viewer shows, by extension in any letter case. Kinds the browser cannot play
  // by itself (.avi, .wmv, .flv) are left to the browser's own handling of the raw file.
  const VIEW_KINDS = new Map([
    ...[".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg", ".webp", ".avif", ".ico"].map((e) => [e, "image"]),
    ...[".mp3", ".ogg", ".oga", ".opus", ".wav", ".m4a", ".flac", ".aac"].map((e) => [e, "audio"]),
    ...[".mp4", ".webm", ".mov", ".m4v", ".ogv"].map((e) => [e, "video"]),
    [".pdf", "pdf"],
  ]);

  const SVG_NS = "http://www.w3.org/2000/svg";

  // The outline of a page with a folded corner, the hole inside it left empty; kind icons draw
  // into the hole.
  const PAGE = "M0 1h7.5L12 5.5V15H0zM1.5 2.5v11h9V6.5H6.5v-4z";

  // What a file is, by its extension (lower-cased, without the dot), for its icon.
  const FILE_KINDS = new Map();
  for (const [kind, exts] of Object.entries({
    Image: "jpg jpeg png gif bmp svg webp avif ico tif tiff heic heif",
    Audio: "mp3 ogg oga wav m4a flac aac opus wma mid midi",
    Video: "mp4 m4v mov avi wmv flv webm mkv mpg mpeg 3gp ogv",
    Archive: "zip tar gz tgz bz2 tbz xz txz 7z rar zst lz lzma cab iso deb rpm jar",
    Code: "js mjs cjs ts tsx jsx json c h cc cpp cxx hpp hh py rb go rs java kt kts scala sh bash zsh fish " +
      "ps1 bat php html htm css scss sass less xml xsl yaml yml toml sql lua pl pm swift cs vb r dart " +
      "ini cfg conf cmake mk makefile dockerfile vue svelte wasm",
    Text: "txt text md markdown rst log csv tsv tex org adoc nfo rtf",
    Pdf: "pdf",
  })) {
    for (const ext of exts.split(" ")) FILE_KINDS.set(ext, kind);
  }

  // The icon of a plain file called |name|; names without a known extension get the blank page.
  function fileIcon(name) {
    const dot = name.lastIndexOf(".");
    const ext = (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
    const kind = FILE_KINDS.get(ext);
    return kind === "Text" ? "file" : `file${kind || "Other"}`;
  }

  // Icon drawings: [width, height, path data, evenodd?].
  const ICONS = {
    dir: [14, 16, "M0 3h5.5L7 4.5h7V14H0z"],
    symlinkDir: [14, 16, "M0 3h5.5L7 4.5h7V14H0zM3.5 12.5c0-3 1.8-4.6 4.8-4.6V6L11.5 9l-3.2 3V10c-2 0-3.4.7-4.8 2.5z", true],
    file: [12, 16, "M0 1h7.5L12 5.5V15H0zM1.5 2.5v11h9V6.5H6.5v-4zM3 7h3v1H3zM3 9h6v1H3zM3 11h6v1H3z", true],
    symlinkFile: [12, 16, "M0 1h7.5L12 5.5V15H0zM1.5 2.5v11h9V6.5H6.5v-4zM2.8 12.8c0-2.6 1.5-4.1 4-4.1V7.2l2.9 2.7-2.9 2.7v-1.5c-1.6 0-2.8.6-4 1.7z", true],
    download: [16, 16, "M1 10h2v3h10v-3h2v5H1zM7 1h2v6h2.5L8 10.5 4.5 7H7z"],
    move: [16, 16, "M2 2h2v7h7.5V6.2L15.3 10l-3.8 3.8V11H2z"],
    edit: [16, 16, "M11.3 1.3a1 1 0 0 1 1.4 0l2 2a1 1 0 0 1 0 1.4L5.5 13.9l-4 .6.6-4zM10.5 4.2L3.6 11.1l-.2 1.5 1.5-.2 6.9-6.9z", true],
    delete: [16, 16, "M3 1h6.5L13 4.5V15H3zM4.5 2.5v11h7V5.2H9.3V2.5zM5.4 7.6l.9-.9L8 8.4l1.7-1.7.9.9L8.9 9.3l1.7 1.7-.9.9L8 10.2l-1.7 1.7-.9-.9 1.7-1.7z", true],
    view: [16, 16, "M3 1h6.5L13 4.5V15H3zM4.5 2.5v11h7V5.2H9.3V2.5z", true],
    // Files by kind: the same page outline with what sets the kind apart drawn inside it.
    fileImage: [12, 16, `${PAGE}M2.5 12.5l2.3-3.3 1.6 2 1.3-1.4 1.8 2.7zM4 4.2a1 1 0 1 1 0 2 1 1 0 0 1 0-2z`, true],
    fileAudio: [12, 16, `${PAGE}M5.5 7h3.5v1.5H7v3.7a1.7 1.7 0 1 1-1.5-1.7z`, true],
    fileVideo: [12, 16, `${PAGE}M3.5 7.5v5.5L8.5 10.25z`, true],
    fileArchive: [12, 16, `${PAGE}M3 3h1.5v1H3zM4.5 4H6v1H4.5zM3 5h1.5v1H3zM4.5 6H6v1H4.5zM3 7h1.5v1H3zM3 9h3v3.5H3z`, true],
    fileCode: [12, 16, `${PAGE}M4.2 7.6l.9.9-1.5 1.5 1.5 1.5-.9.9L1.8 10zM7.8 7.6l2.4 2.4-2.4 2.4-.9-.9 1.5-1.5-1.5-1.5z`, true],
    filePdf: [12, 16, `${PAGE}M2.5 8.5h7v4.5h-7zM3 3.5h3v1H3zM3 5.5h3v1H3z`, true],
    fileOther: [12, 16, PAGE, true],
    // Toolbar: files going up, a folder going up.
    uploadFiles: [16, 16, "M3 1h6.5L13 4.5V15H3zM4.5 2.5v11h7V5.2H9.3V2.5zM8 6l3 3H9v3.5H7V9H5z", true],
    link: [16, 16, "M7.1 4.3l1.8-1.8a3.2 3.2 0 0 1 4.6 4.6l-1.8 1.8-1.1-1.1 1.8-1.8a1.7 1.7 0 0 0-2.4-2.4L8.2 5.4zM8.9 11.7l-1.8 1.8a3.2 3.2 0 0 1-4.6-4.6l1.8-1.8 1.1 1.1-1.8 1.8a1.7 1.7 0 0 0 2.4 2.4l1.8-1.8zM5.5 9.4l3.9-3.9 1.1 1.1-3.9 3.9z"],
    home: [16, 16, "M8 1.5l7 6.2-1 1.1-1-.9V15H9.5v-4h-3v4H3V7.9l-1 .9-1-1.1z"],
    sortUp: [16, 16, "M8 3l4 5H9v5H7V8H4z"],
    sortDown: [16, 16, "M8 13l4-5H9V3H7v5H4z"],
    sortBoth: [16, 16, "M8 2l3.5 4.5h-7zM8 14l3.5-4.5h-7z"],
  };

  let DATA;
  let PARAMS;
  let DIR_EMPTY_NOTE;

  // Page elements, looked up once.
  const $ = {};

  // Upload bookkeeping, shared by every upload of the page.
  const failUploaders = new Map();

  // The editor: the tag of the version its text came from (a save replaces only that version),
  // and whether the text has changes not yet saved.
  let editorTag = null;
  let editorDirty = false;

  // ---------------------------------------------------------------- helpers

  function icon(name) {
    const [w, h, d, evenodd] = ICONS[name];
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("width", String(w));
    svg.setAttribute("height", String(h));
    svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
    svg.setAttribute("aria-hidden", "true");
    const path = document.createElementNS(SVG_NS, "path");
    if (evenodd) path.setAttribute("fill-rule", "evenodd");
    path.setAttribute("d", d);
    svg.appendChild(path);
    return svg;
  }

  // The listing's icons are drawn by the style sheet (one rule per icon, made here from the same
  // drawings) rather than by an SVG element in every row: a folder of thousands of entries would
  // otherwise carry tens of thousands of extra elements.
  function installIconRules() {
    const rules = [];
    for (const [name, [w, h, d, evenodd]] of Object.entries(ICONS)) {
      const svg = `<svg xmlns="${SVG_NS}" viewBox="0 0 ${w} ${h}"><path ${evenodd ? 'fill-rule="evenodd" ' : ""}d="${d}"/></svg>`;
      rules.push(`.ic-${name}{--ic:url("data:image/svg+xml,${encodeURIComponent(svg)}");--ic-w:${w}px;--ic-h:${h}px}`);
    }
    const style = document.createElement("style");
    style.textContent = rules.join("\n");
    document.head.appendChild(style);
  }

  // Makes an element with optional attributes and text; attributes go through setAttribute.
  function el(tag, attrs, text) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : String(v));
      }
    }
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function show(node) {
    node.classList.remove("hidden");
  }

  function hide(node) {
    node.classList.add("hidden");
  }

  function baseUrl() {
    return location.href.split(/[?#]/)[0];
  }

  function newUrl(name) {
    let url = baseUrl();
    if (!url.endsWith("/")) url += "/";
    return url + name.split("/").map(encodeURIComponent).join("/");
  }

  function safeDecode(text) {
    try {
      return decodeURIComponent(text);
    } catch (_) {
      return text;
    }
  }

  function baseName(url) {
    const parts = url.split("/").filter((p) => p !== "");
    return safeDecode(parts.length ? parts[parts.length - 1] : "");
  }

  function extName(filename) {
    const dot = filename.lastIndexOf(".");
    if (dot <= 0 || dot === filename.length - 1) return "";
    return filename.slice(dot);
  }

  // The URL one level up, as a folder URL.
  function parentUrl(url) {
    const trimmed = url.endsWith("/") ? url.slice(0, -1) : url;
    return trimmed.slice(0, trimmed.lastIndexOf("/") + 1);
  }

  async function assertResOK(res) {
    if (res.status >= 200 && res.status < 300) return;
    let body = "";
    try {
      body = await res.text();
    } catch (_) {
      // The status alone still says what went wrong.
    }
    throw new Error(body || `Invalid status ${res.status}`);
  }

  function padZero(value, width) {
    return ("0".repeat(width) + value).slice(-width);
  }

  function formatFileSize(size, unit) {
    const units = ["B", "KB", "MB", "GB", "TB"];
    let i;
    if (unit !== undefined) {
      i = Math.max(0, units.indexOf(unit));
    } else {
      i = size > 0 ? Math.floor(Math.log(size) / Math.log(1024)) : 0;
      i = Math.min(Math.max(i, 0), units.length - 1);
      // Floating-point logs can land one step too high right below a power of 1024.
      while (i > 0 && size < Math.pow(1024, i)) i -= 1;
    }
    const value = size / Math.pow(1024, i);
    return [i === 0 ? String(Math.round(value)) : value.toFixed(1), units[i]];
  }

  function formatDirSize(size) {
    const count = size >= MAX_SUBPATHS_COUNT ? `>${MAX_SUBPATHS_COUNT - 1}` : String(size);
    return ` ${count} ${size === 1 ? "item" : "items"}`;
  }

  function formatMtime(mtime) {
    if (!mtime) return "";
    const d = new Date(mtime);
    return `${d.getFullYear()}-${padZero(d.getMonth() + 1, 2)}-${padZero(d.getDate(), 2)} ` +
      `${padZero(d.getHours(), 2)}:${padZero(d.getMinutes(), 2)}`;
  }

  function formatPercent(p) {
    return `${Math.round(p)}%`;
  }

  function formatDuration(seconds) {
    if (!Number.isFinite(seconds) || !(seconds > 0)) return "--:--";
    const total = Math.ceil(seconds);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return h > 0 ? `${padZero(h, 2)}:${padZero(m, 2)}:${padZero(s, 2)}` : `${padZero(m, 2)}:${padZero(s, 2)}`;
  }

  function formatUploadSize(uploaded, total) {
    const [, unit] = formatFileSize(total);
    const [a] = formatFileSize(uploaded, unit);
    const [b] = formatFileSize(total, unit);
    return `${a}/${b} ${unit}`;
  }

  function getEncoding(contentType) {
    const parts = (contentType || "").split(";");
    const param = parts.length > 1 ? parts[1] : "";
    if (/charset/i.test(param)) {
      const value = (param.split("=")[1] || "").trim().toLowerCase();
      if (value) return value;
    }
    return "utf-8";
  }

  // Elements that act as buttons without being <button>s answer Enter and Space too.
  function makeActivatable(node, handler) {
    node.addEventListener("click", handler);
    node.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        handler(e);
      }
    });
  }

  async function checkAuth(variant) {
    if (!DATA.auth) return;
    const url = baseUrl() + (variant ? `?${variant}` : "");
    const res = await fetch(url, { method: "CHECKAUTH" });
    await assertResOK(res);
    const user = await res.text();
    hide($.loginBtn);
    show($.logoutBtn);
    $.userName.textContent = user;
  }

  function logout() {
    if (!DATA.auth) return;
    // Sending the user name with an empty password replaces the credentials the browser keeps
    // for this site, which is as close to forgetting them as a page can get.
    const xhr = new XMLHttpRequest();
    xhr.open("LOGOUT", baseUrl(), true, DATA.user || "", "");
    xhr.onloadend = () => {
      location.href = baseUrl();
    };
    xhr.send();
  }

  // ---------------------------------------------------------------- dialogs and keys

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

  // While files are dragged over a page that takes uploads, a frame shows where they can go.
  // Entering and leaving child elements fires pairs of events, so the frame counts them.
  function setupDropFrame() {
    const frame = el("div", { class: "drop-frame hidden", "aria-hidden": "true" });
    frame.appendChild(el("div", { class: "drop-frame-note" }, "Drop files or folders to upload them here"));
    document.body.appendChild(frame);
    let depth = 0;
    const carriesFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files");
    const close = () => {
      depth = 0;
      hide(frame);
    };
    document.addEventListener("dragenter", (e) => {
      if (!carriesFiles(e)) return;
      depth += 1;
      show(frame);
    });
    document.addEventListener("dragleave", (e) => {
      if (!carriesFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) hide(frame);
    });
    document.addEventListener("drop", close);
    document.addEventListener("dragend", close);
    onEscape(() => {
      if (frame.classList.contains("hidden")) return false;
      close();
      return true;
    });
  }

  // Asks the browser for credentials (the server refuses "?login" until it gets some) at |url|,
  // the listed folder by default, and reloads once they are accepted; refused ones are said in
  // the page.
  async function login(url) {
    let res;
    try {
      res = await fetch(`${typeof url === "string" ? url : baseUrl()}?login`, { method: "CHECKAUTH" });
    } catch (err) {
      await showAlert(`Login failed, ${err.message}`);
      return;
    }
    if (res.status === 401) {
      await showAlert("Login failed: the user name or password was not accepted.");
      return;
    }
    location.reload();
  }

  // Logs out, then asks for new credentials: the credentials the browser keeps are replaced by
  // the user name with an empty password first, so it asks again instead of sending them. The
  // login is checked at the top, where every user may look; the reload then shows this page as
  // the new user may see it.
  function loginAsAnother() {
    const xhr = new XMLHttpRequest();
    xhr.open("LOGOUT", baseUrl(), true, DATA.user || "", "");
    xhr.onloadend = () => login(new URL(DATA.uri_prefix || "/", location.href).href);
    xhr.send();
  }

  // ---------------------------------------------------------------- notices and file kinds

  // How long a notice stays up; several at once stack.
  const NOTICE_MS = 6000;

  // A short message that needs no answer, read out by screen readers as it appears.
  function notify(text) {
    if (!$.notices) {
      $.notices = el("div", { class: "notices", role: "status", "aria-live": "polite" });
      document.body.appendChild($.notices);
    }
    const notice = $.notices.appendChild(el("div", { class: "notice" }, text));
    setTimeout(() => notice.remove(), NOTICE_MS);
  }

  // What the viewer shows |file| as, or null when it leaves the file to the browser.
  function viewKind(file) {
    if (!file || String(file.path_type).endsWith("Dir")) return null;
    const ext = extName(file.name.slice(file.name.lastIndexOf("/") + 1)).toLowerCase();
    const kind = VIEW_KINDS.get(ext);
    if (kind) return kind;
    return file.size <= MAX_EDITABLE_SIZE && (ext === "" || TEXT_EXTENSIONS.has(ext)) ? "text" : null;
  }

  // Whether the editor can take |file|, going by its name and size.
  function isEditable(file) {
    return viewKind(file) === "text";
  }

  // Whether a content type the server sent is one of text the editor and viewer can show.
  function isTextType(contentType) {
    const type = (contentType || "").split(";")[0].trim().toLowerCase();
    return type.startsWith("text/") || /^application\/(json|xml|javascript|ecmascript|x-sh|toml|yaml|x-yaml|[\w.+-]*\+(json|xml))$/.test(type);
  }

  // ---------------------------------------------------------------- start-up

  function ready() {
    const dataEl = document.getElementById("index-data");
    if (!dataEl) {
      showAlert("No data");
      return;
    }
    const encoded = (dataEl.content ? dataEl.content.textContent : dataEl.textContent) || "";
    let bytes;
    if (Uint8Array.fromBase64) {
      bytes = Uint8Array.fromBase64(encoded.trim());
    } else {
      const binary = atob(encoded.trim());
      bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    }
    DATA = JSON.parse(new TextDecoder("utf-8").decode(bytes));

    PARAMS = {};
    for (const [k, v] of new URLSearchParams(location.search)) PARAMS[k] = v;

    if (PARAMS.q) DIR_EMPTY_NOTE = "No results";
    else if (DATA.dir_exists) DIR_EMPTY_NOTE = "Empty folder";
    else DIR_EMPTY_NOTE = "Folder will be created when a file is uploaded";

    const q = (s) => document.querySelector(s);
    $.breadcrumb = q(".breadcrumb");
    $.download = q(".toolbox .download");
    $.moveFile = q(".move-file");
    $.deleteFile = q(".delete-file");
    $.uploadFile = q(".upload-file");
    $.uploadFolder = q(".upload-folder");
    $.newFolder = q(".new-folder");
    $.newFile = q(".new-file");
    $.searchbar = q(".searchbar");
    $.search = document.getElementById("search");
    $.fileInput = document.getElementById("file");
    $.folderInput = document.getElementById("folder");
    $.loginBtn = q(".login-btn");
    $.logoutBtn = q(".logout-btn");
    $.userName = q(".user-name");
    $.saveBtn = q(".save-btn");
    $.indexPage = q(".index-page");
    $.emptyFolder = q(".empty-folder");
    $.uploadersTable = q(".uploaders-table");
    $.pathsTable = q(".paths-table");
    $.pathsHead = q(".paths-table thead");
    $.pathsBody = q(".paths-table tbody");
    $.editorPage = q(".editor-page");
    $.notEditable = q(".not-editable");
    $.editor = q(".editor");

    window.addEventListener("beforeunload", (e) => {
      if (editorDirty || pendingUploads.length > 0 || Uploader.queues.length > 0 || Uploader.runnings > 0) {
        e.preventDefault();
        e.returnValue = "";
        return "";
      }
      return undefined;
    });

    installIconRules();
    setupBreadcrumb();

    if (DATA.kind === "Index") {
      document.title = `Index of ${DATA.href} - Tovu`;
      show($.indexPage);
      setupIndexPage();
    } else if (DATA.kind === "Edit" || DATA.kind === "View") {
      document.title = `${DATA.kind === "Edit" ? "Edit" : "View"} ${DATA.href} - Tovu`;
      show($.editorPage);
      setupEditorPage();
    } else if (DATA.kind === "Error") {
      setupErrorPage();
    }
    setPageHeading();
  }

  function setupBreadcrumb() {
    const href = DATA.href || "/";
    const segments = href === "/" ? [""] : href.split("/");
    let url = DATA.uri_prefix || "/";
    const bc = $.breadcrumb;
    segments.forEach((segment, i) => {
      const last = i === segments.length - 1;
      if (i > 0) {
        if (!url.endsWith("/")) url += "/";
        url += encodeURIComponent(segment);
      }
      if (i === 0) {
        const a = el("a", { href: url, title: "Root", "aria-label": "Root" });
        a.appendChild(icon("home"));
        bc.appendChild(a);
      } else if (last) {
        bc.appendChild(el("b", null, segment));
      } else {
        bc.appendChild(el("a", { href: url }, segment));
      }
      if (!last) bc.appendChild(el("span", { class: "separator" }, "/"));
    });
  }

  // The heading of the page for assistive technology: the title without the program's name. An
  // error page shows its own heading instead.
  function setPageHeading() {
    if (DATA.kind === "Error") return;
    const main = document.querySelector(".main");
    main.insertBefore(el("h1", { class: "visually-hidden" }, document.title.replace(/ - Tovu$/, "")), main.firstChild);
  }

  // ---------------------------------------------------------------- error pages

  const ERROR_TITLES = { 401: "Login required", 403: "Access denied", 404: "Not found" };

  // A refused or missing path, shown in the page's look: what happened, the way back to the
  // folder above and to the top, and for refusals a way to log in (as someone else).
  function setupErrorPage() {
    const status = DATA.status;
    const title = ERROR_TITLES[status] || `Error ${status}`;
    document.title = `${title} - Tovu`;
    const page = el("div", { class: "error-page" });
    page.appendChild(el("h1", null, title));
    const texts = [];
    if (status === 401) {
      if (DATA.refused) texts.push("The user name or password was not accepted.");
      texts.push(`Log in to open ${DATA.href}.`);
    } else if (status === 403) {
      texts.push(DATA.user ? `The user ${DATA.user} may not open ${DATA.href}.` : `${DATA.href} may not be opened.`);
    } else {
      texts.push(`There is nothing at ${DATA.href}.`);
    }
    for (const text of texts) page.appendChild(el("p", { class: "error-text" }, text));

    const actions = el("p", { class: "error-actions" });
    const home = DATA.uri_prefix || "/";
    const up = parentUrl(baseUrl());
    if (new URL(up).pathname !== home) actions.appendChild(el("a", { href: up, class: "error-back" }, "Back to the folder"));
    actions.appendChild(el("a", { href: home, class: "error-home" }, "Home"));
    if (DATA.auth && (status === 401 || status === 403)) {
      const label = DATA.user ? "Log in as another user" : "Log in";
      const button = el("button", { type: "button", class: "error-login" }, label);
      button.addEventListener("click", DATA.user ? loginAsAnother : () => login(new URL(home, location.href).href));
      actions.appendChild(button);
    }
    page.appendChild(actions);
    document.querySelector(".main").appendChild(page);
  }

  // ---------------------------------------------------------------- listing page

  function setupIndexPage() {
    if (DATA.allow_archive) {
      $.download.setAttribute("href", baseUrl() + "?zip");
      $.download.setAttribute("title", "Download folder as a .zip file");
      $.download.setAttribute("aria-label", "Download folder as a .zip file");
      $.download.classList.add("dlwt");
      show($.download);
    }

    if (DATA.allow_upload) {
      setupDropzone();
      setupDropFrame();
      setupUploadFile();
      setupNewFolder();
      setupNewFile();
    }

    if (DATA.auth) {
      if (DATA.user) {
        $.userName.textContent = DATA.user;
        show($.logoutBtn);
        makeActivatable($.logoutBtn, logout);
      } else {
        show($.loginBtn);
        makeActivatable($.loginBtn, login);
      }
    }

    if (DATA.allow_search) setupSearch();

    renderPathsTableHead();
    renderPathsTableBody();
    setupRowActions();

    if (DATA.user) setupDownloadWithToken();
  }

  function setupSearch() {
    show($.searchbar);
    if (PARAMS.q !== undefined) $.search.value = PARAMS.q;
    const go = () => {
      const text = $.search.value;
      // Encoded so that "&", "#" or "+" in the text stay part of the search.
      location.href = text ? `${baseUrl()}?q=${encodeURIComponent(text)}` : baseUrl();
    };
    $.searchbar.addEventListener("submit", (e) => {
      e.preventDefault();
      go();
    });
    $.searchbar.querySelector(".icon").addEventListener("click", go);
    // Escape empties the field; on a page of search results it also goes back to the folder.
    onEscape(() => {
      if ($.search.value === "" && PARAMS.q === undefined) return false;
      $.search.value = "";
      if (PARAMS.q !== undefined) location.href = baseUrl();
      return true;
    });
  }

  // The query string with |updates| applied: keys already present keep their place and their
  // neighbours keep their original encoding; new keys are appended.
  function queryWith(updates) {
    const raw = location.search.startsWith("?") ? location.search.slice(1) : location.search;
    const pairs = raw ? raw.split("&").filter((p) => p !== "").map((p) => {
      const eq = p.indexOf("=");
      return eq < 0 ? [p, null] : [p.slice(0, eq), p.slice(eq + 1)];
    }) : [];
    for (const [key, value] of updates) {
      const found = pairs.filter((p) => safeDecode(p[0]) === key);
      if (found.length) found.forEach((p) => { p[1] = encodeURIComponent(value); });
      else pairs.push([encodeURIComponent(key), encodeURIComponent(value)]);
    }
    return pairs.map(([k, v]) => (v === null ? k : `${k}=${v}`)).join("&");
  }

  function renderPathsTableHead() {
    const columns = [
      { key: "name", label: "Name", colspan: 2 },
      { key: "mtime", label: "Last Modified" },
      { key: "size", label: "Size" },
    ];
    const tr = el("tr", { role: "row" });
    for (const col of columns) {
      let order = "desc";
      let iconName = "sortBoth";
      if (PARAMS.sort === col.key) {
        if (PARAMS.order === "desc") {
          order = "asc";
          iconName = "sortDown";
        } else {
          iconName = "sortUp";
        }
      }
      const th = el("th", { class: `cell-${col.key}`, colspan: col.colspan, role: "columnheader" });
      if (PARAMS.sort === col.key) th.setAttribute("aria-sort", PARAMS.order === "desc" ? "descending" : "ascending");
      const a = el("a", { href: "?" + queryWith([["order", order], ["sort", col.key]]) }, col.label);
      a.appendChild(icon(iconName));
      th.appendChild(a);
      tr.appendChild(th);
    }
    tr.appendChild(el("th", { class: "cell-actions", role: "columnheader" }, "Actions"));
    $.pathsHead.appendChild(tr);
  }

  const ROW_GROUP = 25;
  const ROW_HEIGHT_GUESS = 28;
  // Rows that get their links at once, enough for the first screen of a tall window.
  const LINKED_ROWS = 4 * ROW_GROUP;

  function renderPathsTableBody() {
    const paths = DATA.paths || [];
    if (paths.length === 0) {
      $.emptyFolder.textContent = DIR_EMPTY_NOTE;
      show($.emptyFolder);
      return;
    }
    show($.pathsTable);
    hide($.emptyFolder);
    // A folder can hold tens of thousands of entries: each row is a clone of a prototype for its
    // kind, filled in by position, and all rows go into the table at once, so the browser lays
    // the table out once and the page stays quick. The rows come in groups of ROW_GROUP, one row
    // group each, and the browser skips laying out and painting the groups out of sight (see the
    // style sheet): one group to check per ROW_GROUP rows rather than every row.
    //
    // Links cost the browser most per row: each one is tracked from the moment it gets its
    // address. So the rows of a group after the first few get their addresses only when the
    // group is first drawn (scrolled to, searched in the page, or reached by keyboard), where the
    // browser says when that happens; elsewhere every row gets them at once.
    let base = baseUrl();
    if (!base.endsWith("/")) base += "/";
    const prototypes = new Map();
    const protoOf = (file) => {
      const type = String(file.path_type);
      // Plain files get the icon of their kind; the rest are told apart by type alone.
      const iconName = type === "File" ? fileIcon(file.name) : "";
      const editable = isEditable(file);
      const key = type + iconName + (editable ? "+edit" : "");
      let proto = prototypes.get(key);
      if (!proto) {
        proto = rowPrototype(type, iconName, editable);
        prototypes.set(key, proto);
      }
      return proto;
    };
    const linkLater = "ContentVisibilityAutoStateChangeEvent" in window;
    const linkGroup = (e) => {
      if (e.skipped) return;
      const group = e.currentTarget;
      group.removeEventListener("contentvisibilityautostatechange", linkGroup);
      for (let tr = group.firstChild; tr; tr = tr.nextSibling) {
        const file = DATA.paths[Number(tr.id.slice("addPath".length))];
        if (!file) continue;
        const proto = protoOf(file);
        setRowLinks(tr, proto, rowUrl(file, proto, base));
      }
    };
    const groups = document.createDocumentFragment();
    let group = $.pathsBody;
    let linked = true;
    paths.forEach((file, index) => {
      if (index % ROW_GROUP === 0) {
        if (index > 0) group = groups.appendChild(el("tbody", { role: "rowgroup" }));
        // Until a group has been drawn once, its height is a guess from its row count.
        group.style.containIntrinsicSize = `auto ${Math.min(ROW_GROUP, paths.length - index) * ROW_HEIGHT_GUESS}px`;
        linked = !linkLater || index < LINKED_ROWS;
        if (!linked) group.addEventListener("contentvisibilityautostatechange", linkGroup);
      }
      group.appendChild(fillRow(protoOf(file), file, index, base, linked));
    });
    $.pathsTable.appendChild(groups);
  }

  // One listener for the buttons of every row, made once: rows are drawn again as uploads land.
  function setupRowActions() {
    $.pathsTable.addEventListener("click", (e) => {
      if (openInViewer(e)) return;
      const button = e.target.closest("button.action-btn");
      if (!button) return;
      const move = /^moveBtn(\d+)$/.exec(button.id);
      const del = /^deleteBtn(\d+)$/.exec(button.id);
      const copy = button.classList.contains("copy-btn") && /^addPath(\d+)$/.exec(button.closest("tr").id);
      if (move) {
        const item = DATA.paths[Number(move[1])];
        if (item) movePath(newUrl(item.name));
      } else if (del) {
        deletePath(Number(del[1]));
      } else if (copy) {
        copyLink(Number(copy[1]));
      }
    });
    // A signed link takes a request to make: it is asked for as soon as the pointer or the
    // keyboard reaches the button, so the click usually finds it ready.
    if (DATA.user) {
      const early = (e) => {
        const button = e.target.closest && e.target.closest("button.copy-btn");
        const copy = button && /^addPath(\d+)$/.exec(button.closest("tr").id);
        const item = copy && DATA.paths[Number(copy[1])];
        if (item) signedLink(itemUrl(item)).catch(() => {});
      };
      $.pathsTable.addEventListener("pointerover", early);
      $.pathsTable.addEventListener("focusin", early);
    }
  }

  // The row of one kind of entry without its name, times and sizes; |links| lists, for each of its
  // action links, what follows the entry's URL in its href, and |buttons| the prefixes of its
  // buttons' ids.
  function rowPrototype(type, fileIconName, editable) {
    const isDir = type.endsWith("Dir");
    const canModify = DATA.allow_delete && DATA.allow_upload;
    const tr = el("tr", { role: "row" });

    let iconName = fileIconName || "file";
    if (type === "Dir") iconName = "dir";
    else if (type === "SymlinkFile") iconName = "symlinkFile";
    else if (type === "SymlinkDir") iconName = "symlinkDir";
    tr.appendChild(el("td", { class: `path cell-icon ic ic-${iconName}`, role: "cell" }));

    const nameCell = el("td", { class: "path cell-name", role: "cell" });
    nameCell.appendChild(el("a", { target: isDir ? null : "_blank" }));
    tr.appendChild(nameCell);
    tr.appendChild(el("td", { class: "cell-mtime", role: "cell" }));
    tr.appendChild(el("td", { class: "cell-size", role: "cell" }));

    const actions = el("td", { class: "cell-actions", role: "cell" });
    const links = [];
    const buttons = [];
    const addLink = (suffix, attrs, iconName) => {
      actions.appendChild(el("a", { ...attrs, class: `${attrs.class} ic ic-${iconName}` }));
      links.push(suffix);
      buttons.push(null);
    };
    const addButton = (prefix, title, iconName) => {
      actions.appendChild(el("button", { type: "button", class: `action-btn ic ic-${iconName}`, title, "aria-label": title }));
      links.push(null);
      buttons.push(prefix);
    };
    if (!isDir) {
      addLink("", { class: "action-btn dlwt", download: true, title: "Download file", "aria-label": "Download file" }, "download");
    } else if (DATA.allow_archive) {
      addLink("?zip", {
        class: "action-btn dlwt", download: true,
        title: "Download folder as a .zip file", "aria-label": "Download folder as a .zip file",
      }, "download");
    }
    // Only what the editor can take gets the pencil; everything else is viewed.
    const edit = !isDir && canModify && editable;
    if (!isDir && !edit) {
      addLink("?view", { class: "action-btn", target: "_blank", title: "View file", "aria-label": "View file" }, "view");
    }
    if (canModify) addButton("moveBtn", "Move & Rename", "move");
    if (DATA.allow_delete) addButton("deleteBtn", "Delete", "delete");
    if (edit) {
      addLink("?edit", { class: "action-btn", target: "_blank", title: "Edit file", "aria-label": "Edit file" }, "edit");
    }
    tr.appendChild(actions);
    return { tr, isDir, links, buttons };
  }

  // The row's address: search results name paths below this folder, and each of their segments
  // is encoded on its own.
  function rowUrl(file, proto, base) {
    const name = file.name;
    const url = base + (name.includes("/") ? name.split("/").map(encodeURIComponent).join("/") : encodeURIComponent(name));
    return proto.isDir ? `${url}/` : url;
  }

  // Rows are walked by sibling: cheaper than the children collections, objects made per row.
  function setRowLinks(tr, proto, url) {
    const nameCell = tr.firstChild.nextSibling;
    nameCell.firstChild.href = url;
    const actions = nameCell.nextSibling.nextSibling.nextSibling;
    let action = actions.firstChild;
    for (let i = 0; action; i += 1, action = action.nextSibling) {
      if (proto.links[i] !== null) action.href = url + proto.links[i];
    }
    // The copy button comes with the links: a row out of sight costs nothing for it.
    actions.appendChild(COPY_BUTTON.cloneNode(true));
  }

  // The copy button of every row; the row's id says which entry it copies.
  const COPY_BUTTON = el("button", { type: "button", class: "action-btn copy-btn ic ic-link", title: "Copy link", "aria-label": "Copy link" });

  function fillRow(proto, file, index, base, linked) {
    const tr = proto.tr.cloneNode(true);
    tr.id = `addPath${index}`;
    const nameCell = tr.firstChild.nextSibling;
    const name = nameCell.firstChild;
    name.title = file.name;
    name.textContent = file.name;
    const mtimeCell = nameCell.nextSibling;
    mtimeCell.textContent = formatMtime(file.mtime);
    const sizeCell = mtimeCell.nextSibling;
    sizeCell.textContent = proto.isDir ? formatDirSize(file.size) : formatFileSize(file.size).join(" ");
    let action = sizeCell.nextSibling.firstChild;
    for (let i = 0; action; i += 1, action = action.nextSibling) {
      if (proto.buttons[i] !== null) action.id = proto.buttons[i] + index;
    }
    if (linked) setRowLinks(tr, proto, rowUrl(file, proto, base));
    return tr;
  }

  // One listener for every download link, the listing's rows and the toolbar's alike.
  function setupDownloadWithToken() {
    document.addEventListener("click", async (e) => {
      const link = e.target.closest("a.dlwt");
      if (!link) return;
      e.preventDefault();
      try {
        const genUrl = new URL(link.href);
        genUrl.searchParams.set("tokengen", "");
        const res = await fetch(genUrl);
        if (!(res.status >= 200 && res.status < 300)) throw new Error("Failed to fetch token");
        const token = await res.text();
        const dlUrl = new URL(link.href);
        dlUrl.searchParams.set("token", token);
        const tmp = el("a", { href: dlUrl.href, download: true, class: "hidden" });
        document.body.appendChild(tmp);
        tmp.click();
        document.body.removeChild(tmp);
      } catch (err) {
        showAlert(`Failed to download, ${err.message}`);
      }
    });
  }

  async function doDeletePath(name, url, done) {
    if (!(await askConfirm(`Delete \`${name}\`?`))) return;
    try {
      await checkAuth();
      const res = await fetch(url, { method: "DELETE" });
      await assertResOK(res);
      done();
    } catch (err) {
      showAlert(`Cannot delete \`${name}\`, ${err.message}`);
    }
  }

  function deletePath(index) {
    const file = DATA.paths[index];
    if (!file) return;
    doDeletePath(file.name, newUrl(file.name), () => {
      const row = document.getElementById(`addPath${index}`);
      if (row) row.remove();
      DATA.paths[index] = null;
      if (!DATA.paths.some((p) => p !== null)) {
        hide($.pathsTable);
        $.emptyFolder.textContent = DIR_EMPTY_NOTE;
        show($.emptyFolder);
      }
    });
  }

  // Asks for a new path and moves |fileUrl| there. Returns the new URL, or nothing when the
  // user gave up or the move failed (the failure has been reported by then).
  async function doMovePath(fileUrl) {
    const prefix = (DATA.uri_prefix || "/").slice(0, -1);
    const fileUrlObj = new URL(fileUrl);
    const filePath = safeDecode(fileUrlObj.pathname.slice(prefix.length));

    // The name is chosen for a rename, without its extension; the whole path stays editable for a
    // move elsewhere.
    const nameStart = filePath.lastIndexOf("/") + 1;
    const ext = extName(filePath.slice(nameStart));
    let newPath = await askPrompt("Enter new path", filePath, [nameStart, filePath.length - ext.length]);
    if (!newPath) return undefined;
    if (!newPath.startsWith("/")) newPath = "/" + newPath;
    if (filePath === newPath) return undefined;
    const newFileUrl = fileUrlObj.origin + prefix + newPath.split("/").map(encodeURIComponent).join("/");

    try {
      await checkAuth();
      const head = await fetch(newFileUrl, { method: "HEAD" });
      if (head.status === 200 && !(await askConfirm("Override existing file?"))) return undefined;
      const res = await fetch(fileUrl, { method: "MOVE", headers: { Destination: newFileUrl } });
      await assertResOK(res);
      return newFileUrl;
    } catch (err) {
      showAlert(`Cannot move \`${filePath}\` to \`${newPath}\`, ${err.message}`);
      return undefined;
    }
  }

  async function movePath(fileUrl) {
    const newFileUrl = await doMovePath(fileUrl);
    if (newFileUrl) location.href = parentUrl(newFileUrl);
  }

  function setupNewFolder() {
    show($.newFolder);
    makeActivatable($.newFolder, async () => {
      const name = await askPrompt("Enter folder name");
      if (!name) return;
      try {
        await checkAuth();
        const url = newUrl(name);
        const res = await fetch(url, { method: "MKCOL" });
        await assertResOK(res);
        location.href = url;
      } catch (err) {
        showAlert(`Cannot create folder \`${name}\`, ${err.message}`);
      }
    });
  }

  function setupNewFile() {
    show($.newFile);
    makeActivatable($.newFile, async () => {
      const name = await askPrompt("Enter file name");
      if (!name) return;
      try {
        await checkAuth();
        const url = newUrl(name);
        // Create only: a name that is taken keeps its file.
        const res = await fetch(url, { method: "PUT", body: "", headers: { "If-None-Match": "*" } });
        if (res.status === 412) throw new Error("Already exists");
        await assertResOK(res);
        location.href = url + "?edit";
      } catch (err) {
        showAlert(`Cannot create file \`${name}\`, ${err.message}`);
      }
    });
  }

  // ---------------------------------------------------------------- copy link

  // The absolute address of a listed item; folders end in "/".
  function itemUrl(item) {
    const url = newUrl(item.name);
    return String(item.path_type).endsWith("Dir") ? `${url}/` : url;
  }

  // Signed links asked for on this page, by address: each is a promise of { url, expires }.
  const signedLinks = new Map();

  // The item's address with a token that opens it without the user's credentials, as the
  // download links use. The token's bytes 64 to 71 hold its expiry in milliseconds.
  function signedLink(url) {
    let link = signedLinks.get(url);
    if (!link) {
      link = (async () => {
        const genUrl = new URL(url);
        genUrl.searchParams.set("tokengen", "");
        const res = await fetch(genUrl, { cache: "no-store" });
        if (!(res.status >= 200 && res.status < 300)) throw new Error("Failed to fetch token");
        const token = (await res.text()).trim();
        const withToken = new URL(url);
        withToken.searchParams.set("token", token);
        const expires = /^[0-9a-f]{144,}$/i.test(token) ? Number(BigInt(`0x${token.slice(128, 144)}`)) : null;
        return { url: withToken.href, expires };
      })();
      signedLinks.set(url, link);
      // A failed request is asked again next time.
      link.catch(() => signedLinks.delete(url));
    }
    return link;
  }

  // Copies through a selected text field, for pages the clipboard interface is closed to (plain
  // HTTP on another host than this one).
  function copyBySelection(text) {
    const field = el("textarea", { class: "copy-field", "aria-hidden": "true", readonly: true });
    field.value = text;
    document.body.appendChild(field);
    field.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch (_) {
      copied = false;
    }
    field.remove();
    return copied;
  }

  // Puts the text |link| promises on the clipboard. The clipboard interface takes the promise
  // itself, so the click's permission to write holds while the token is still on its way.
  async function writeClipboard(link) {
    if (navigator.clipboard && window.ClipboardItem) {
      try {
        const blob = link.then((l) => new Blob([l.url], { type: "text/plain" }));
        await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
        return true;
      } catch (_) {
        // Refused, or no promised data here: the text field below may still do.
      }
    }
    return copyBySelection((await link).url);
  }

  async function copyLink(index) {
    const item = DATA.paths[index];
    if (!item) return;
    const url = itemUrl(item);
    const link = DATA.user ? signedLink(url) : Promise.resolve({ url, expires: null });
    let copied;
    try {
      copied = await writeClipboard(link);
    } catch (err) {
      notify(`Cannot copy the link, ${err.message}`);
      return;
    }
    const { url: text, expires } = await link;
    if (!copied) {
      notify(`Cannot copy here; the link is ${text}`);
    } else if (DATA.user) {
      notify(`Link copied. It carries a signed token of ${DATA.user}` +
        (expires ? `, valid until ${formatMtime(expires)}` : "") + ".");
    } else {
      notify("Link copied");
    }
  }

  // ---------------------------------------------------------------- viewer

  // The viewer's parts once made, and what it shows: the listing's index of the file and the
  // element the focus goes back to when it closes.
  const viewer = { current: -1, returnFocus: null };

  // Listing indexes of the files the viewer pages through, in the listing's order.
  function viewableIndexes() {
    const out = [];
    (DATA.paths || []).forEach((p, i) => {
      if (viewKind(p)) out.push(i);
    });
    return out;
  }

  // A plain click on a viewable file's name opens the viewer; a click with a modifier, the middle
  // button or a file the viewer cannot show follows the link to the raw file.
  function openInViewer(e) {
    // Only a row's name: the head's Name cell holds the sort link.
    const link = e.target.closest("tbody .cell-name a");
    const row = link && link.closest("tr[id^='addPath']");
    if (!row || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return false;
    const index = Number(row.id.slice("addPath".length));
    if (!viewKind(DATA.paths[index])) return false;
    e.preventDefault();
    openViewer(index);
    return true;
  }

  function buildViewer() {
    const button = (cls, label, text) => el("button", { type: "button", class: `viewer-btn ${cls}`, title: label, "aria-label": label }, text);
    const root = el("div", { class: "viewer hidden", role: "dialog", "aria-modal": "true", tabindex: "-1" });
    const bar = el("div", { class: "viewer-bar" });
    viewer.title = el("span", { class: "viewer-title" });
    viewer.count = el("span", { class: "viewer-count" });
    viewer.open = el("a", { class: "viewer-btn viewer-open", target: "_blank", rel: "noopener", title: "Open the file itself", "aria-label": "Open the file itself" });
    viewer.open.appendChild(icon("view"));
    viewer.download = el("a", { class: "viewer-btn viewer-download dlwt", download: true, title: "Download file", "aria-label": "Download file" });
    viewer.download.appendChild(icon("download"));
    viewer.edit = el("a", { class: "viewer-btn viewer-edit hidden", target: "_blank", title: "Edit file", "aria-label": "Edit file" });
    viewer.edit.appendChild(icon("edit"));
    viewer.close = button("viewer-close", "Close", "✕");
    bar.append(viewer.title, viewer.count, viewer.edit, viewer.open, viewer.download, viewer.close);
    viewer.stage = el("div", { class: "viewer-stage" });
    viewer.prev = button("viewer-prev", "Previous file", "‹");
    viewer.next = button("viewer-next", "Next file", "›");
    root.append(bar, viewer.stage, viewer.prev, viewer.next);
    document.body.appendChild(root);
    viewer.root = root;

    viewer.close.addEventListener("click", closeViewer);
    viewer.prev.addEventListener("click", () => stepViewer(-1));
    viewer.next.addEventListener("click", () => stepViewer(1));
    root.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        // The viewer is what Escape closes while it is open, nothing behind it.
        e.preventDefault();
        e.stopPropagation();
        closeViewer();
        return;
      }
      if (e.key === "Tab") {
        keepFocusInViewer(e);
        return;
      }
      // Arrow keys belong to a player's own controls while one has the focus.
      if (e.target.closest("video, audio, input, textarea") || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        e.stopPropagation();
        stepViewer(e.key === "ArrowLeft" ? -1 : 1);
      }
    });
    // A sideways swipe pages; a mostly upright one is left to scrolling.
    let touch = null;
    root.addEventListener("touchstart", (e) => {
      touch = e.touches.length === 1 ? { x: e.touches[0].clientX, y: e.touches[0].clientY } : null;
    }, { passive: true });
    root.addEventListener("touchend", (e) => {
      if (!touch || e.changedTouches.length !== 1) return;
      const dx = e.changedTouches[0].clientX - touch.x;
      const dy = e.changedTouches[0].clientY - touch.y;
      touch = null;
      if (Math.abs(dx) >= 50 && Math.abs(dx) > 2 * Math.abs(dy)) stepViewer(dx < 0 ? 1 : -1);
    }, { passive: true });
  }

  // Tab goes round the viewer's own controls while it is open: the page behind is out of reach.
  function keepFocusInViewer(e) {
    const stops = [...viewer.root.querySelectorAll("a[href], button:not(:disabled), video, audio, iframe, [tabindex='0']")]
      .filter((n) => !n.closest(".hidden"));
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const at = stops.indexOf(document.activeElement);
    if (e.shiftKey && (at <= 0)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === -1 || at === stops.length - 1)) {
      e.preventDefault();
      first.focus();
    }
  }

  function openViewer(index) {
    if (!viewer.root) buildViewer();
    if (viewer.current < 0) {
      viewer.returnFocus = document.activeElement;
      document.documentElement.classList.add("viewer-open");
      show(viewer.root);
    }
    showInViewer(index);
    viewer.root.focus();
  }

  function closeViewer() {
    if (viewer.current < 0) return;
    viewer.current = -1;
    // Players stop and their requests end with their elements.
    viewer.stage.replaceChildren();
    hide(viewer.root);
    document.documentElement.classList.remove("viewer-open");
    if (viewer.returnFocus && viewer.returnFocus.isConnected) viewer.returnFocus.focus();
    viewer.returnFocus = null;
  }

  function stepViewer(step) {
    const list = viewableIndexes();
    const at = list.indexOf(viewer.current);
    const to = at + step;
    if (at < 0 || to < 0 || to >= list.length) return;
    showInViewer(list[to]);
  }

  // Shows the file at listing index |index|. Only this one file is fetched: paging through a
  // folder of photos loads each when it is reached.
  function showInViewer(index) {
    const file = DATA.paths[index];
    const kind = viewKind(file);
    if (!kind) return;
    viewer.current = index;
    const url = itemUrl(file);
    const list = viewableIndexes();
    const at = list.indexOf(index);
    viewer.root.setAttribute("aria-label", file.name);
    viewer.title.textContent = file.name;
    viewer.title.title = file.name;
    viewer.count.textContent = `${at + 1} / ${list.length}`;
    viewer.prev.disabled = at <= 0;
    viewer.next.disabled = at >= list.length - 1;
    viewer.open.href = url;
    viewer.download.href = url;
    hide(viewer.edit);

    let content;
    if (kind === "image") {
      content = el("img", { src: url, alt: file.name });
    } else if (kind === "audio" || kind === "video") {
      content = el(kind, { src: url, controls: true, preload: "metadata" });
      content.textContent = "This browser cannot play the file; download it instead.";
    } else if (kind === "pdf") {
      content = el("iframe", { src: url, title: file.name });
    } else {
      content = el("pre", { class: "viewer-text", tabindex: "0" }, "Loading…");
      loadViewerText(index, file, url, content);
    }
    viewer.stage.replaceChildren(content);
  }

  async function loadViewerText(index, file, url, pre) {
    let text;
    // What the server reads as text the editor can take, where the user may write.
    let editable = DATA.allow_upload && DATA.allow_delete && file.size <= MAX_EDITABLE_SIZE;
    try {
      const res = await fetch(url, { cache: "no-store" });
      await assertResOK(res);
      const type = res.headers.get("content-type");
      if (isTextType(type)) {
        text = new TextDecoder(getEncoding(type)).decode(await res.arrayBuffer());
      } else {
        text = "This file is not text. Download it or open it in the browser.";
        editable = false;
      }
    } catch (err) {
      text = `Failed to get file, ${err.message}`;
      editable = false;
    }
    // Paged on or closed meanwhile: the text belongs to no file shown.
    if (viewer.current !== index || !pre.isConnected) return;
    pre.textContent = text;
    if (editable) {
      viewer.edit.href = `${url}?edit`;
      show(viewer.edit);
    }
  }

  // ---------------------------------------------------------------- uploader

  // An upload whose name is not in this page's listing asks the server first when the file is
  // larger than this: a refused upload should not have sent megabytes for nothing.
  const ASK_FIRST_SIZE = 256 * 1024;
  // The tail of what the server holds that a resumed upload compares with the file.
  const RESUME_CHECK_SIZE = 64 * 1024;
  // Conflicts one attempt may meet before it gives up: a file changing all the time.
  const MAX_CONFLICTS = 5;
  // A broken upload of this many bytes or more may leave its part on the server; smaller ones
  // leave nothing.
  const PART_KEPT_SIZE = 20 * 1024 * 1024;

  // Why a request got no answer, in words. The browser tells no more than that the connection
  // failed (the server down and the network gone look alike); whether bytes got out hints where.
  function networkReason(sent) {
    if (navigator.onLine === false) return "No network connection";
    return sent > 0 ? "Connection lost during the upload" : "Connection to the server failed";
  }

  // Why a request was refused, in words: the status and what the server said about it.
  function statusReason(xhr) {
    const status = `${xhr.status} ${xhr.statusText}`.trim();
    let body = "";
    try {
      body = (xhr.responseText || "").trim().split("\n")[0].slice(0, 200);
    } catch (_) {
      body = "";
    }
    return body && body !== xhr.statusText ? `${status}: ${body}` : status;
  }

  // The tags of the files this listing shows, by name, in the form the server sends as ETag.
  let listedTags;
  // Names this page uploaded and added to its listing: the listing does not know their tags.
  const uploadedNames = new Set();

  // What the listing says about |name|: its file's tag, null when the listing covers the name
  // and holds no file by it, undefined when the listing cannot tell (a name in a subfolder, a
  // search).
  function listedTag(name) {
    if (!DATA.paths || PARAMS.q !== undefined || uploadedNames.has(name)) return undefined;
    if (!listedTags) {
      listedTags = new Map();
      for (const p of DATA.paths) {
        if (p && !String(p.path_type).endsWith("Dir")) listedTags.set(p.name, `"${p.mtime}-${p.size}"`);
      }
    }
    if (listedTags.has(name)) return listedTags.get(name);
    return name.includes("/") ? undefined : null;
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) {
      if (a[i] !== b[i]) return false;
    }
    return true;
  }

  class Uploader {
    constructor(file, dirs, batch) {
      this.file = file;
      // The uploads chosen or dropped together: one answer may cover all their existing names.
      this.batch = batch;
      this.name = [...dirs, file.name].join("/");
      this.idx = Uploader.globalIdx++;
      this.url = newUrl(this.name);
      this.uploadOffset = 0;
      this.startTime = 0;
      this.lastUptime = 0;
      this.speedRecords = 0;
      this.speedAmounts = new Array(6).fill(0);
      this.speedTimes = new Array(6).fill(0);
      this.currentSpeed = 0;
      this.pending = 0;
      this.requestId = 0;
      // The tag of the existing file the user agreed to replace; null: the name must be free.
      this.replaceTag = null;
      // The tag of what the server held when a resumed upload checked it was this file's start.
      this.heldTag = null;
      this.conflicts = 0;
      // queued, running, done, failed or cancelled; a failed or cancelled one runs again on retry.
      this.state = "queued";
      this.retries = 0;
      // The request in flight and the bytes of its body the browser has sent so far.
      this.xhr = null;
      this.sent = 0;
    }

    upload() {
      const idx = this.idx;
      const tr = el("tr", { id: `upload${idx}`, class: "uploader", role: "row" });
      tr.appendChild(el("td", { class: "path cell-icon ic ic-file", role: "cell" }));
      const nameCell = el("td", { class: "path cell-name", role: "cell" });
      nameCell.appendChild(el("a", { href: this.url, title: this.name }, this.name));
      // What happened, in words: why it failed, that it is retrying, what a cancel left behind.
      this.$note = nameCell.appendChild(el("div", { class: "upload-note" }));
      tr.appendChild(nameCell);
      this.$status = el("td", { id: `uploadStatus${idx}`, class: "cell-status", role: "cell" });
      this.$size = el("td", { id: `uploadSize${idx}`, class: "cell-size", role: "cell" });
      this.$percent = el("td", { id: `uploadPercent${idx}`, class: "cell-percent", role: "cell" });
      this.$speed = el("td", { id: `uploadSpeed${idx}`, class: "cell-speed", role: "cell" });
      this.$eta = el("td", { id: `uploadEta${idx}`, class: "cell-eta", role: "cell" });
      this.$cancel = el("td", { class: "cell-cancel", role: "cell" });
      this.$cancel.appendChild(el("button", {
        type: "button", class: "cancel-btn", id: `cancel${idx}`, title: "Cancel upload", "aria-label": `Cancel upload of ${this.name}`,
      }, "✕"));
      this.$cancel.firstChild.addEventListener("click", () => this.cancel());
      tr.append(this.$status, this.$size, this.$percent, this.$speed, this.$eta, this.$cancel);
      this.$row = tr;
      Uploader.rows.add(this);
      $.uploadersTable.appendChild(tr);
      show($.uploadersTable);
      hide($.emptyFolder);

      this.$status.textContent = "-";
      this.$percent.textContent = "0%";
      this.$size.textContent = formatUploadSize(0, this.file.size);

      this.$status.addEventListener("click", (e) => {
        const target = e.target.closest("[id]");
        const m = target && /^retry(\d+)$/.exec(target.id);
        if (!m) return;
        const upload = failUploaders.get(Number(m[1]));
        if (upload) upload.retry();
      });

      Uploader.queues.push(this);
      Uploader.runQueue();
    }

    ajax() {
      // Cancelled while it asked the server what it holds.
      if (this.state === "cancelled") return;
      this.state = "running";
      this.sent = 0;
      const now = Date.now();
      this.startTime = now;
      this.lastUptime = now;
      this.speedRecords = 1;
      this.speedAmounts[0] = 0;
      this.speedTimes[0] = 0;
      this.currentSpeed = 0;
      this.$status.textContent = "↑";

      const body = this.uploadOffset > 0 ? this.file.slice(this.uploadOffset) : this.file;
      this.pending = body.size;
      // Events of an abandoned request must not touch the current one.
      const id = ++this.requestId;
      let settled = false;
      const settle = (fn) => {
        if (settled || id !== this.requestId) return;
        settled = true;
        fn();
      };

      const appending = this.uploadOffset > 0;
      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      xhr.upload.addEventListener("progress", (e) => {
        if (id === this.requestId && !settled) {
          this.sent = e.loaded;
          this.progress(e);
        }
      });
      xhr.addEventListener("readystatechange", () => {
        if (xhr.readyState !== 4 || xhr.status === 0) return;
        if (xhr.status >= 200 && xhr.status < 300) settle(() => (appending ? this.verify() : this.complete()));
        // The server holds something other than what this upload was told: look again.
        else if (xhr.status === 412) settle(() => this.resume(appending));
        else settle(() => this.fail(statusReason(xhr)));
      });
      xhr.addEventListener("error", () => settle(() => this.fail(networkReason(this.sent))));
      xhr.addEventListener("abort", () => settle(() => this.fail("The browser stopped the upload")));
      // Every request says what it expects to find, so it never writes over anything else: the
      // start it checked when it appends, the file the user agreed to replace, or nothing at all.
      if (appending) {
        xhr.open("PATCH", this.url);
        xhr.setRequestHeader("X-Update-Range", "append");
        if (this.heldTag) xhr.setRequestHeader("If-Match", this.heldTag);
      } else {
        xhr.open("PUT", this.url);
        if (this.replaceTag) xhr.setRequestHeader("If-Match", this.replaceTag);
        else xhr.setRequestHeader("If-None-Match", "*");
      }
      xhr.send(body);
    }

    // The first attempt: a name the listing shows is confirmed before anything is sent.
    async start() {
      this.batch.waiting -= 1;
      if (this.state === "cancelled") return;
      this.conflicts = 0;
      this.heldTag = null;
      this.uploadOffset = 0;
      const listed = listedTag(this.name);
      if (listed === undefined && this.file.size > ASK_FIRST_SIZE) {
        this.resume(false);
        return;
      }
      if (typeof listed === "string") {
        if (!(await this.confirmReplace(false))) {
          this.fail("Already exists");
          return;
        }
        this.replaceTag = listed;
      }
      this.ajax();
    }

    // Asks the server what it holds and sends accordingly. With |mayAppend|, a held copy that is
    // the start of this file (a broken attempt of this upload) is completed with PATCH; anything
    // else there is replaced whole, and only with the user's consent.
    async resume(mayAppend) {
      this.$status.textContent = "↑";
      this.conflicts += 1;
      if (this.conflicts > MAX_CONFLICTS) {
        this.fail("The file keeps changing on the server");
        return;
      }
      this.uploadOffset = 0;
      this.heldTag = null;
      const held = await this.held();
      const resumable = held && mayAppend && held.size > 0 && (await this.holdsStartOfFile(held));
      if (this.state === "cancelled") return;
      if (resumable) {
        this.uploadOffset = held.size;
        this.heldTag = held.tag;
        this.ajax();
        return;
      }
      if (!held) {
        this.replaceTag = null;
      } else if (held.tag !== this.replaceTag) {
        // A file the user agreed to replace has changed since: that needs a new answer.
        if (!(await this.confirmReplace(this.replaceTag !== null))) {
          this.fail("Already exists");
          return;
        }
        this.replaceTag = held.tag;
      }
      this.ajax();
    }

    // What the server holds under the name: its size and tag, or null for nothing (or nothing
    // it would tell; the conditional request then finds out).
    async held() {
      try {
        const res = await fetch(this.url, { method: "HEAD", cache: "no-store" });
        if (res.status !== 200) return null;
        const n = parseInt(res.headers.get("content-length") || "", 10);
        return { size: Number.isFinite(n) && n > 0 ? n : 0, tag: res.headers.get("etag") };
      } catch (_) {
        return null;
      }
    }

    // Whether |held| can be the start of this file: no longer than it, and its last bytes equal
    // the file's bytes at the same place. Anything else (an older version, someone else's file)
    // must not be appended to, or the stored file would splice two versions.
    async holdsStartOfFile(held) {
      if (held.size > this.file.size) return false;
      const from = Math.max(0, held.size - RESUME_CHECK_SIZE);
      try {
        const headers = { Range: `bytes=${from}-${held.size - 1}` };
        if (held.tag) headers["If-Match"] = held.tag;
        const res = await fetch(this.url, { headers, cache: "no-store" });
        if (res.status !== 206) return false;
        const theirs = new Uint8Array(await res.arrayBuffer());
        const ours = new Uint8Array(await this.file.slice(from, held.size).arrayBuffer());
        return sameBytes(theirs, ours);
      } catch (_) {
        return false;
      }
    }

    // Asks whether the existing file may be replaced. The first yes while more files of its batch
    // wait may cover those too; a file that changed after a yes is always asked about.
    async confirmReplace(changed) {
      const batch = this.batch;
      if (changed) return askConfirm(`\`${this.name}\` changed on the server meanwhile. Override it?`);
      if (batch.overrideAll) return true;
      if (!(await askConfirm(`Override existing file \`${this.name}\`?`))) return false;
      if (batch.waiting > 0 && !batch.asked) {
        batch.asked = true;
        batch.overrideAll = await askConfirm("Override the other existing files of this upload too?");
      }
      return true;
    }

    // A resumed upload is done only when the server holds exactly the file's size.
    async verify() {
      const held = await this.held();
      if (this.state === "cancelled") return;
      if (held && held.size === this.file.size) this.complete();
      else this.fail(`The server holds ${held ? held.size : 0} of ${this.file.size} bytes`);
    }

    progress(e) {
      const now = Date.now();
      this.calcSpeed(now - this.startTime, e.loaded);
      if (now - this.lastUptime < 300) return;
      this.lastUptime = now;
      const uploaded = e.loaded + this.uploadOffset;
      const total = this.file.size;
      this.$status.textContent = "↑";
      this.$percent.textContent = formatPercent(total > 0 ? (uploaded / total) * 100 : 100);
      this.$size.textContent = formatUploadSize(uploaded, total);
      const [speedValue, speedUnit] = formatFileSize(this.currentSpeed);
      this.$speed.textContent = `${speedValue} ${speedUnit}/s`;
      const toSend = (e.lengthComputable ? e.total : this.pending) - e.loaded;
      this.$eta.textContent = formatDuration(this.currentSpeed > 0 ? toSend / this.currentSpeed : Infinity);
    }

    // A ring of six records taken at most once a second: the speed over the last five seconds.
    calcSpeed(elapsed, bytes) {
      const next = this.speedRecords % 6;
      const latest = next === 0 ? 5 : next - 1;
      if (elapsed - this.speedTimes[latest] < 1000) return;
      this.speedRecords += 1;
      this.speedAmounts[next] = bytes;
      this.speedTimes[next] = elapsed;
      const oldest = this.speedRecords < 6 ? 0 : (next + 1) % 6;
      const duration = this.speedTimes[next] - this.speedTimes[oldest];
      const delta = this.speedAmounts[next] - this.speedAmounts[oldest];
      this.currentSpeed = duration > 0 ? (delta / duration) * 1000 : 0;
    }

    complete() {
      if (this.state === "cancelled") return;
      this.state = "done";
      this.xhr = null;
      this.$note.textContent = "";
      this.$cancel.replaceChildren();
      this.$status.textContent = "✓";
      this.$percent.textContent = "100%";
      this.$size.textContent = formatUploadSize(this.file.size, this.file.size);
      this.$speed.textContent = "";
      this.$eta.textContent = "";
      failUploaders.delete(this.idx);
      Uploader.runnings -= 1;
      Uploader.runQueue();
      listUpload(this);
    }

    fail(reason = "") {
      if (this.state === "cancelled") return;
      this.state = "failed";
      this.xhr = null;
      this.$cancel.replaceChildren();
      // A retry that fails again says so, so the click visibly did something.
      this.$note.textContent = this.retries > 0 ? `Retry ${this.retries} failed: ${reason}` : reason;
      this.$status.replaceChildren(
        el("span", { title: reason }, "✗"),
        el("button", { type: "button", class: "retry-btn", id: `retry${this.idx}`, title: "Retry", "aria-label": "Retry" }, "↻"),
      );
      this.$speed.textContent = "";
      this.$eta.textContent = "";
      failUploaders.set(this.idx, this);
      Uploader.runnings -= 1;
      Uploader.runQueue();
    }

    retry() {
      // Only one retry at a time for the same upload: it leaves the failed set until it fails again.
      failUploaders.delete(this.idx);
      Uploader.runnings += 1;
      this.conflicts = 0;
      this.retries += 1;
      this.state = "running";
      this.$status.textContent = "↑";
      this.$note.textContent = this.retries > 1 ? `Retrying (attempt ${this.retries})…` : "Retrying…";
      this.$cancel.replaceChildren(el("button", {
        type: "button", class: "cancel-btn", id: `cancel${this.idx}`, title: "Cancel upload", "aria-label": `Cancel upload of ${this.name}`,
      }, "✕"));
      this.$cancel.firstChild.addEventListener("click", () => this.cancel());
      this.resume(true);
    }

    // Stops a waiting or running upload. The server drops what a cancelled upload sent, or keeps
    // the part of a large one under its name while the name is free; the row says which.
    cancel() {
      if (this.state !== "queued" && this.state !== "running") return;
      const running = this.state === "running";
      const queued = Uploader.queues.indexOf(this);
      if (queued >= 0) {
        Uploader.queues.splice(queued, 1);
        this.batch.waiting -= 1;
      }
      this.state = "cancelled";
      // Events of the aborted request must find it settled.
      this.requestId += 1;
      const xhr = this.xhr;
      this.xhr = null;
      const appending = this.uploadOffset > 0;
      if (xhr) xhr.abort();
      this.$cancel.replaceChildren();
      this.$speed.textContent = "";
      this.$eta.textContent = "";
      this.$status.replaceChildren(
        el("span", { title: "Cancelled" }, "✗"),
        el("button", { type: "button", class: "retry-btn", id: `retry${this.idx}`, title: "Retry", "aria-label": "Retry" }, "↻"),
      );
      this.$note.textContent = "Cancelled";
      failUploaders.set(this.idx, this);
      if (running) {
        Uploader.runnings -= 1;
        Uploader.runQueue();
      }
      // A request under way may have delivered anything up to the whole file: the server says what.
      if (xhr) this.explainCancel(appending);
      else this.$note.textContent = "Cancelled before anything was sent";
    }

    // Finds out what the cancelled request left on the server and says it in the row.
    async explainCancel(appending) {
      const total = this.file.size;
      const before = appending ? this.heldTag : this.replaceTag;
      const words = (held) => {
        if (!held || held.tag === before && !appending) {
          return this.replaceTag && !appending ? "Cancelled; the file on the server is unchanged" : "Cancelled; nothing was kept";
        }
        if (held.size >= total) return "Cancelled too late: the whole file was stored";
        return `Cancelled; the server keeps ${formatUploadSize(held.size, total)} of it under its name: ↻ resumes`;
      };
      // A small PUT's part is always dropped. A large one may take the name, and a body the
      // browser had wholly sent may still arrive and be stored; the server settles either once
      // the connection is gone, so look a few times before saying nothing stayed.
      const unsure = !appending && (total >= PART_KEPT_SIZE || this.sent >= this.pending);
      let held = await this.held();
      if (unsure) {
        for (let i = 0; i < 8 && (!held || held.tag === before); i += 1) {
          await new Promise((r) => setTimeout(r, 250));
          held = await this.held();
        }
      }
      if (this.state === "cancelled") this.$note.textContent = words(held);
    }

    static runQueue() {
      if (Uploader.runnings >= TOVU_MAX_UPLOADINGS) return;
      if (Uploader.queues.length === 0) return;
      Uploader.runnings += 1;
      const upload = Uploader.queues.shift();
      upload.state = "running";
      const start = () => upload.start();
      if (!Uploader.auth) {
        Uploader.auth = true;
        checkAuth().catch(() => {
          Uploader.auth = false;
        }).finally(start);
      } else {
        start();
      }
    }
  }
  Uploader.globalIdx = 0;
  Uploader.rows = new Set();
  Uploader.runnings = 0;
  Uploader.auth = false;
  Uploader.queues = [];

  // Takes the rows of uploads that are done or were cancelled off the table; failed ones stay
  // until they are retried.
  function clearFinishedUploads() {
    for (const upload of Uploader.rows) {
      if (upload.state !== "done" && upload.state !== "cancelled") continue;
      upload.$row.remove();
      Uploader.rows.delete(upload);
      failUploaders.delete(upload.idx);
    }
    if (Uploader.rows.size === 0) {
      hide($.uploadersTable);
      if (!(DATA.paths || []).some((p) => p !== null)) {
        $.emptyFolder.textContent = DIR_EMPTY_NOTE;
        show($.emptyFolder);
      }
    }
  }

  // ---------------------------------------------------------------- listing kept up to date

  // Order of names as the server sorts them: case left aside, runs of digits by their value.
  function naturalCompare(a, b) {
    const x = a.toLowerCase();
    const y = b.toLowerCase();
    let i = 0;
    let j = 0;
    const digit = (c) => c >= "0" && c <= "9";
    while (i < x.length && j < y.length) {
      if (digit(x[i]) && digit(y[j])) {
        let ei = i;
        while (ei < x.length && digit(x[ei])) ei += 1;
        let ej = j;
        while (ej < y.length && digit(y[ej])) ej += 1;
        const nx = x.slice(i, ei).replace(/^0+/, "");
        const ny = y.slice(j, ej).replace(/^0+/, "");
        if (nx.length !== ny.length) return nx.length - ny.length;
        if (nx !== ny) return nx < ny ? -1 : 1;
        i = ei;
        j = ej;
        continue;
      }
      const cx = x.codePointAt(i);
      const cy = y.codePointAt(j);
      if (cx !== cy) return cx - cy;
      i += cx > 0xffff ? 2 : 1;
      j += cy > 0xffff ? 2 : 1;
    }
    return (x.length - i) - (y.length - j);
  }

  // Where |item| goes in a listing sorted the way this page asked the server: folders first in
  // every order, then by the sort key, ties by name.
  function listingCompare(a, b) {
    const dirA = String(a.path_type).endsWith("Dir");
    const dirB = String(b.path_type).endsWith("Dir");
    if (dirA !== dirB) return dirA ? -1 : 1;
    let order = 0;
    if (PARAMS.sort === "mtime") order = a.mtime - b.mtime;
    else if (PARAMS.sort === "size") order = a.size - b.size;
    if (order === 0) order = naturalCompare(a.name, b.name);
    return PARAMS.order === "desc" ? -order : order;
  }

  // Puts |item| into the listing data: in place of the entry of the same name, else where the
  // sort puts it.
  function placeInListing(item) {
    const paths = DATA.paths || (DATA.paths = []);
    const same = paths.findIndex((p) => p && p.name === item.name);
    if (same >= 0) {
      paths[same] = item;
      return;
    }
    let at = paths.findIndex((p) => p && listingCompare(item, p) < 0);
    if (at < 0) at = paths.length;
    paths.splice(at, 0, item);
  }

  // Folders that uploads made here, by name: the names below each, for their item count.
  const uploadedFolders = new Map();
  let listingRedraw = 0;

  // A finished upload shows up in the listing when it landed in the folder shown (or made a
  // folder there), without a reload. A search lists other things; it is left alone.
  function listUpload(upload) {
    if (DATA.kind !== "Index" || PARAMS.q !== undefined) return;
    const slash = upload.name.indexOf("/");
    if (slash >= 0) {
      const folder = upload.name.slice(0, slash);
      const listed = (DATA.paths || []).find((p) => p && p.name === folder);
      if (listed && !uploadedFolders.has(folder)) return;
      const names = uploadedFolders.get(folder) || new Set();
      uploadedFolders.set(folder, names);
      names.add(upload.name.slice(slash + 1).split("/")[0]);
      placeInListing({ path_type: "Dir", name: folder, mtime: listed ? listed.mtime : Date.now(), size: names.size });
    } else {
      // The time is this browser's: the server's own is learnt only by asking, and the next
      // upload of the name asks anyway (see listedTag).
      uploadedNames.add(upload.name);
      placeInListing({ path_type: "File", name: upload.name, mtime: Date.now(), size: upload.file.size });
    }
    // Many uploads finish close together: the listing is drawn again once for all of them.
    if (!listingRedraw) listingRedraw = setTimeout(redrawListing, 150);
  }

  // Draws the listing's rows again from the data, where the page was scrolled to.
  function redrawListing() {
    listingRedraw = 0;
    const x = window.scrollX;
    const y = window.scrollY;
    const shown = viewer.current >= 0 ? DATA.paths[viewer.current] : null;
    DATA.paths = DATA.paths.filter((p) => p !== null);
    // The viewer keeps showing its file under the file's new number.
    if (shown) viewer.current = DATA.paths.indexOf(shown);
    for (const group of [...$.pathsTable.tBodies]) {
      if (group !== $.pathsBody) group.remove();
    }
    $.pathsBody.replaceChildren();
    renderPathsTableBody();
    window.scrollTo(x, y);
  }

  // Files waiting for their row and their place in the queue. A dropped folder hands over
  // thousands of files in one go; their rows are made a batch per task so the page keeps
  // answering in between.
  const UPLOAD_BATCH = 50;
  const pendingUploads = [];

  // The files chosen or dropped together; |waiting| counts those not started yet.
  function newBatch() {
    return { waiting: 0, asked: false, overrideAll: false };
  }

  function startUpload(file, dirs, batch) {
    batch.waiting += 1;
    pendingUploads.push([file, dirs, batch]);
    if (pendingUploads.length === 1) setTimeout(startPendingUploads);
  }

  function startPendingUploads() {
    for (const [file, dirs, batch] of pendingUploads.splice(0, UPLOAD_BATCH)) new Uploader(file, dirs, batch).upload();
    if (pendingUploads.length > 0) setTimeout(startPendingUploads);
  }

  function setupDropzone() {
    for (const type of ["drag", "dragstart", "dragend", "dragover", "dragenter", "dragleave", "drop"]) {
      document.addEventListener(type, (e) => {
        e.preventDefault();
        e.stopPropagation();
      }, false);
    }
    document.addEventListener("drop", (e) => {
      const dt = e.dataTransfer;
      if (!dt) return;
      const items = dt.items;
      // Entries must be taken while the event runs; the data transfer empties afterwards.
      const entries = [];
      if (items && items.length && items[0].webkitGetAsEntry) {
        for (const item of items) {
          const entry = item.webkitGetAsEntry();
          if (entry) entries.push(entry);
        }
      }
      const batch = newBatch();
      if (entries.length === 0) {
        // Without entries folders cannot be read; they show up as empty files and are skipped.
        for (const file of dt.files) {
          if (file.size > 0) startUpload(file, [], batch);
        }
        return;
      }
      walkEntries(entries, [], batch);
    });
  }

  // |uploads| is the batch the walked files join.
  function walkEntries(entries, dirs, uploads) {
    for (const entry of entries) {
      if (entry.isFile) {
        entry.file((file) => startUpload(file, dirs, uploads));
      } else if (entry.isDirectory) {
        const reader = entry.createReader();
        const childDirs = [...dirs, entry.name];
        const readBatch = () => {
          reader.readEntries((batch) => {
            if (batch.length === 0) return;
            walkEntries(batch, childDirs, uploads);
            readBatch();
          });
        };
        readBatch();
      }
    }
  }

  function setupUploadFile() {
    show($.uploadFile);
    const clear = el("button", { type: "button", class: "clear-btn", title: "Clear finished uploads" }, "Clear finished");
    clear.addEventListener("click", clearFinishedUploads);
    $.uploadersTable.querySelector("thead th.cell-name").appendChild(clear);
    const label = $.uploadFile.querySelector("label");
    label.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        $.fileInput.click();
      }
    });
    $.fileInput.addEventListener("change", () => {
      const batch = newBatch();
      for (const file of $.fileInput.files) startUpload(file, [], batch);
      $.fileInput.value = "";
    });

    // A folder chooser, for browsers where dragging is awkward (phones, keyboards).
    if ($.uploadFolder && $.folderInput && "webkitdirectory" in $.folderInput) {
      show($.uploadFolder);
      const folderLabel = $.uploadFolder.querySelector("label");
      folderLabel.addEventListener("keydown", (e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          $.folderInput.click();
        }
      });
      $.folderInput.addEventListener("change", () => {
        const batch = newBatch();
        for (const file of $.folderInput.files) {
          const rel = (file.webkitRelativePath || file.name).split("/");
          rel.pop();
          startUpload(file, rel, batch);
        }
        $.folderInput.value = "";
      });
    }
  }

  // ---------------------------------------------------------------- editor and viewer

  function setupEditorPage() {
    const url = baseUrl();
    $.download.setAttribute("href", url);
    show($.download);

    if (DATA.kind === "Edit") {
      show($.moveFile);
      makeActivatable($.moveFile, async () => {
        const query = location.href.slice(url.length);
        const newFileUrl = await doMovePath(url);
        if (newFileUrl) location.href = newFileUrl + query;
      });

      show($.deleteFile);
      makeActivatable($.deleteFile, () => {
        const name = baseName(url);
        doDeletePath(name, url, () => {
          location.href = parentUrl(baseUrl());
        });
      });

      if (DATA.editable) {
        show($.saveBtn);
        makeActivatable($.saveBtn, () => saveChange());
      }
    } else {
      $.editor.readOnly = true;
    }

    if (!DATA.editable) {
      const ext = extName(baseName(url));
      if (IFRAME_FORMATS.includes(ext)) {
        const frame = el("iframe", { src: url, sandbox: true, width: "100%", title: baseName(url) });
        frame.style.width = "100%";
        frame.style.height = `${Math.max(window.innerHeight - 100, 100)}px`;
        $.notEditable.insertAdjacentElement("afterend", frame);
      } else {
        $.notEditable.textContent = "Cannot edit because file is too large or binary.";
        show($.notEditable);
      }
      return;
    }

    show($.editor);
    if (DATA.kind === "Edit") {
      $.editor.addEventListener("input", () => {
        editorDirty = true;
      });
    }
    loadText(url);
  }

  async function loadText(url) {
    try {
      const res = await fetch(url, { cache: "no-store" });
      await assertResOK(res);
      editorTag = res.headers.get("etag");
      const encoding = getEncoding(res.headers.get("content-type"));
      let text;
      if (encoding === "utf-8") {
        text = await res.text();
      } else {
        const buf = await res.arrayBuffer();
        text = new TextDecoder(encoding).decode(buf);
      }
      $.editor.value = text;
    } catch (err) {
      showAlert(`Failed to get file, ${err.message}`);
    }
  }

  // The condition of a save over the version with |tag|.
  function replacing(tag) {
    return tag ? { "If-Match": tag } : {};
  }

  // Saves the text over the version it was loaded from, or as |headers| say once the user chose
  // to overwrite what was saved elsewhere.
  async function saveChange(headers = replacing(editorTag)) {
    try {
      // A refused save must not reload: that would throw away the text the server did not take.
      const res = await fetch(baseUrl(), { method: "PUT", body: $.editor.value, headers });
      if (res.status === 412) {
        await saveConflict();
        return;
      }
      await assertResOK(res);
      editorDirty = false;
      location.reload();
    } catch (err) {
      showAlert(`Failed to save file, ${err.message}`);
    }
  }

  // Someone saved the file (or removed it) after this page loaded it: the user chooses between
  // their text and the stored one; either way nothing is replaced unasked.
  async function saveConflict() {
    if (await askConfirm("The file changed elsewhere since it was opened. Overwrite it with your text?")) {
      const res = await fetch(baseUrl(), { method: "HEAD", cache: "no-store" });
      // Gone meanwhile: the save may only create it again.
      if (res.status === 404) await saveChange({ "If-None-Match": "*" });
      else await saveChange(replacing(res.headers.get("etag")));
      return;
    }
    if (await askConfirm("Reload the file? Your changes will be lost.")) {
      editorDirty = false;
      location.reload();
    }
  }

  // Ctrl+S / Cmd+S saves in the editor instead of saving the page.
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s" && DATA && DATA.kind === "Edit" && DATA.editable) {
      e.preventDefault();
      saveChange();
    }
  });

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();
