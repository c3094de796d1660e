// The editor page: loading the text, saving it over the version it came from, conflicts.

// Files that the browser can show by itself are embedded when they cannot be edited.
const IFRAME_FORMATS = [
  ".pdf",
  ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg",
  ".mp4", ".mov", ".avi", ".wmv", ".flv", ".webm",
  ".mp3", ".ogg", ".wav", ".m4a",
];

// The editor: the tag of the version its text came from (a save replaces only that version),
// and whether the text has changes not yet saved.
let editorTag = null;
let editorDirty = false;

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
