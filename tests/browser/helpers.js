// Shared pieces of the browser tests: a real tovu on a loopback port with its own temp folder,
// and a headless Chromium driven through playwright-core.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

// Sanitizer builds on a busy two-core machine are slow to start and to answer; these bounds only
// keep a broken server or page from hanging the run.
const START_TIMEOUT_MS = 30000;
const WAIT_MS = 20000;

const ARTIFACTS = path.resolve(__dirname, '../../build/browser-artifacts');

function binary() {
  const bin = process.env.TOVU_BINARY;
  if (!bin) throw new Error('TOVU_BINARY must name the tovu binary to test');
  return bin;
}

// A loopback port that was free a moment ago. Another process may take it before the server
// binds it, so startServer tries again with a new port when the bind fails.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function launchOnce(args, root, work) {
  return freePort().then((port) => new Promise((resolve, reject) => {
    const child = spawn(binary(), ['-b', '127.0.0.1', '-p', String(port), ...args, root], {
      cwd: work,
      stdio: ['ignore', 'pipe', 'pipe'],
      // Leak reports at exit would only add noise: the server is killed, not stopped.
      env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`tovu did not start within ${START_TIMEOUT_MS} ms\nstdout: ${out}\nstderr: ${err}`));
    }, START_TIMEOUT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Listening on')) {
        clearTimeout(timer);
        resolve({ child, port, output: () => ({ out, err }) });
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      const e = new Error(`tovu exited (${code ?? signal}) before listening\nstdout: ${out}\nstderr: ${err}`);
      e.bindFailed = /address already in use|bind/i.test(err);
      reject(e);
    });
  }));
}

// Starts tovu serving a fresh folder with |args| in front of it. |files| maps relative paths to
// contents (folders are made as needed) and is written before the server starts.
async function startServer(args = [], files = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-'));
  const root = path.join(work, 'root');
  fs.mkdirSync(root);
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, content);
  }
  const launch = async () => {
    for (let attempt = 0; ; attempt++) {
      try {
        return await launchOnce(args, root, work);
      } catch (e) {
        if (!e.bindFailed || attempt >= 4) throw e;
      }
    }
  };
  let started;
  try {
    started = await launch();
  } catch (e) {
    fs.rmSync(work, { recursive: true, force: true });
    throw e;
  }
  let { child, port, output } = started;
  const kill = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    }
  };
  return {
    root,
    get port() {
      return port;
    },
    output: () => output(),
    url: (p = '/') => `http://127.0.0.1:${port}${p}`,
    // Kills the server at once, the way a crash or a power cut ends it.
    kill,
    // Kills the server if it runs and starts it again on the same folder. The old port may still
    // be held by the connections the kill cut, so it comes back on a new one.
    async restart() {
      await kill();
      ({ child, port, output } = await launch());
    },
    async stop() {
      await kill();
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    timeout: START_TIMEOUT_MS,
  });
}

// Reports each in-page question (a <dialog> of the page's) as it opens, before the page goes on.
function watchPageDialogs() {
  let count = 0;
  new MutationObserver(() => {
    for (const d of document.querySelectorAll('dialog[open]:not([data-watched])')) {
      // Marked so that the answer goes to this question and never to a later one.
      d.dataset.watched = String(++count);
      const message = d.querySelector('.ask-message');
      window.tovuDialogOpened({ id: d.dataset.watched, type: d.dataset.kind, message: message ? message.textContent : '' });
    }
  }).observe(document, { attributes: true, attributeFilter: ['open'], subtree: true, childList: true });
}

// A page in a fresh context that records every question it asks (the page's own dialogs and the
// browser's, such as the leave-page question) and every error it throws or logs (see
// failOnPageErrors). |answer| decides each: it returns the text to enter, true to accept, false to
// dismiss, or null to leave it to the test. |nextDialog(match)| resolves with the next question
// that |match| accepts.
async function newPage(browser, { contextOptions = {}, answer = () => true } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...contextOptions });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const dialogs = [];
  const waiters = new Set();
  const record = (entry) => {
    dialogs.push(entry);
    for (const w of [...waiters]) {
      if (w.match(entry)) {
        waiters.delete(w);
        w.resolve(entry);
      }
    }
  };
  const nextDialog = (match = () => true) => new Promise((resolve) => waiters.add({ match, resolve }));
  // A question in the page is answered by clicking it, as a user would.
  await page.exposeFunction('tovuDialogOpened', ({ id, type, message }) => {
    const entry = { type, message };
    record(entry);
    const reply = answer({ type: () => type, message: () => message });
    if (reply === null) return;
    const dialog = page.locator(`dialog[open][data-watched="${id}"]`);
    (async () => {
      if (typeof reply === 'string') await dialog.locator('input').fill(reply);
      const cancel = reply === false && entry.type !== 'alert';
      await dialog.locator(cancel ? '.ask-cancel' : '.ask-ok').click();
    })().catch(() => {});
  });
  await page.addInitScript(watchPageDialogs);
  page.on('dialog', async (dialog) => {
    record({ type: dialog.type(), message: dialog.message() });
    const reply = answer(dialog);
    if (reply === false) await dialog.dismiss();
    else if (typeof reply === 'string') await dialog.accept(reply);
    else await dialog.accept();
  });
  const errors = [];
  const report = (e) => {
    errors.push(e);
    unseenErrors.push(e);
  };
  page.on('pageerror', report);
  // The page reads the status of its own requests and each test checks what it made of them, so
  // the browser's note about a 401 or 404 answer to a fetch, an upload or a visit is no fault; nor is a
  // missing /favicon.ico, which the browser asks for by itself on pages that name no icon (the
  // script-free listing). Any other error line is: a script error, a failed style sheet, script,
  // icon or frame.
  const ownRequests = new Set();
  page.on('request', (req) => {
    if (req.resourceType() === 'fetch' || req.resourceType() === 'xhr') ownRequests.add(req.url());
    // Error pages are visited on purpose; their status is what the test checks.
    if (req.isNavigationRequest() && req.frame() === page.mainFrame()) ownRequests.add(req.url());
  });
  const expectedFailure = (url) => ownRequests.has(url) || new URL(url).pathname === '/favicon.ico';
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (msg.text().startsWith('Failed to load resource') && expectedFailure(msg.location().url)) return;
    // The question watcher above is offered to every frame; a sandboxed frame refusing it is the
    // sandbox at work.
    if (/^Blocked script execution in .* the document's frame is sandboxed/.test(msg.text())) return;
    report(new Error(`console error: ${msg.text()} (${msg.location().url})`));
  });
  return { context, page, dialogs, errors, nextDialog };
}

// Errors of every page since the last check.
const unseenErrors = [];

// Makes each subtest of |t| fail when a page logged an error while it ran.
function failOnPageErrors(t) {
  t.afterEach(() => {
    assert.deepEqual(unseenErrors.splice(0).map(String), []);
  });
}

// The names in the listing, top to bottom.
async function rowNames(page) {
  return page.locator('.paths-table tbody tr .cell-name a').allTextContents();
}

// Drops files and folders from the local disk onto the page the way the browser's own drag and
// drop does, so the page sees real file-system entries and reads folders through them.
async function dropPaths(page, paths) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const data = { items: [], files: paths, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
    }
  } finally {
    await cdp.detach();
  }
}

// A relay on a loopback port in front of the server, which can break or slow an upload the way a
// poor network does. |rules| maps a decoded URL path to what happens to a PUT's body sent there:
// { cutAfter: n } forwards n bytes of it, then closes both sides; { rate: n } forwards n bytes a
// second; { stall: true } takes it in and forwards none of it, and cuts the server's side when
// the browser goes. |cuts| maps a path to the body bytes the server got from its last cut PUT; |heads|
// lists every request as method, path and body length.
async function startRelay(targetPort) {
  let target = targetPort;
  const rules = new Map();
  const cuts = new Map();
  const heads = [];
  const sockets = new Set();

  const write = async (socket, bytes) => {
    if (!socket.write(bytes)) await once(socket, 'drain');
  };

  // Walks the client's bytes request by request: a head up to its blank line, then as many body
  // bytes as its Content-Length says.
  async function relay(client, upstream) {
    let head = Buffer.alloc(0);
    let left = 0;
    let path = '';
    let rule;
    let sent = 0;
    for await (let chunk of client) {
      while (chunk.length > 0) {
        if (left === 0) {
          head = Buffer.concat([head, chunk]);
          chunk = Buffer.alloc(0);
          const end = head.indexOf('\r\n\r\n');
          if (end < 0) break;
          const text = head.subarray(0, end).toString('latin1');
          const [method, target] = text.split(' ', 2);
          path = decodeURIComponent(target.split('?')[0]);
          left = Number((/\r\ncontent-length: *(\d+)/i.exec(text) || [0, 0])[1]);
          heads.push({ method, path, contentLength: left });
          rule = method === 'PUT' && left > 0 ? rules.get(path) : undefined;
          sent = 0;
          await write(upstream, head.subarray(0, end + 4));
          chunk = head.subarray(end + 4);
          head = Buffer.alloc(0);
          continue;
        }
        let piece = chunk.subarray(0, Math.min(chunk.length, left, 64 * 1024));
        chunk = chunk.subarray(piece.length);
        if (rule && rule.cutAfter !== undefined && sent + piece.length >= rule.cutAfter) {
          piece = piece.subarray(0, rule.cutAfter - sent);
          await write(upstream, piece);
          cuts.set(path, sent + piece.length);
          // The server reads what was sent before the end of its stream; the browser only
          // sees its connection go.
          upstream.end();
          client.destroy();
          return;
        }
        if (rule && rule.rate) await new Promise((r) => setTimeout(r, (piece.length / rule.rate) * 1000));
        if (!rule || !rule.stall) await write(upstream, piece);
        sent += piece.length;
        left -= piece.length;
      }
    }
    if (rule && rule.stall && left > 0) upstream.destroy();
    else upstream.end();
  }

  const server = net.createServer((client) => {
    const upstream = net.connect(target, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    upstream.pipe(client);
    upstream.on('close', () => client.destroy());
    relay(client, upstream).catch(() => {
      client.destroy();
      upstream.destroy();
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    rules,
    cuts,
    heads,
    url: (p = '/') => `http://127.0.0.1:${port}${p}`,
    // New connections go to |newPort| from now on (a restarted server).
    retarget(newPort) {
      target = newPort;
    },
    async stop() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

module.exports = {
  startServer, launchBrowser, newPage, failOnPageErrors, rowNames, dropPaths, startRelay,
  ARTIFACTS, WAIT_MS,
};
