// Uploads as a whole: how failures are put, picking files and folders (input, drop), sending them
// in batches, and the listing kept up to date as they finish.

// Uploads are sent one after another: parallel requests only split the same bandwidth and
// make a broken connection cost more partial files.
const TOVU_MAX_UPLOADINGS = 1;

// Upload bookkeeping, shared by every upload of the page.
const failUploaders = new Map();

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
