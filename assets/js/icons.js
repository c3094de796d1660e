// Icons: file kinds by extension, and the drawings the page and the listing's style rules use.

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
