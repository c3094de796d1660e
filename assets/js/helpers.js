// Shared by every part of the page: the page's data and elements, making elements, URLs and
// names, sizes and times as shown, and notices.
//
// Every name, path and server text is put into the page through text nodes and attribute
// setters only. File names are user data: building markup from them would let a file called
// "<img onerror=...>" run code in the page of whoever lists the folder.

// A folder's item count stops at this many; the server never counts further.
const MAX_SUBPATHS_COUNT = 1000;

let DATA;
let PARAMS;
let DIR_EMPTY_NOTE;

// Page elements, looked up once.
const $ = {};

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
