// The in-page viewer: what it can show, and paging through the listing's files.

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
