// Start-up: reads the page's data, finds its elements, and sets up the page it is.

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

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
else ready();
