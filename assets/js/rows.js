// The listing's rows: drawn in groups as they scroll into view, with their links and buttons, and
// the copy-link button.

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
