// One upload: its row in the uploads table, sending it (resumable, with conflicts asked), retries.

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
