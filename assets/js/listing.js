// The listing page and error pages: breadcrumb, heading, search, the table's head, the toolbar's
// actions (delete, move, new folder, new file), and the order names are listed in.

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
