// Shared pieces of the browser tests: a real tovu on a loopback port with its own temp folder,
// and a headless Chromium driven through playwright-core.
'use strict';

const { spawn } = require('node:child_process');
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
  let started;
  for (let attempt = 0; ; attempt++) {
    try {
      started = await launchOnce(args, root, work);
      break;
    } catch (e) {
      if (!e.bindFailed || attempt >= 4) {
        fs.rmSync(work, { recursive: true, force: true });
        throw e;
      }
    }
  }
  const { child, port, output } = started;
  return {
    root,
    port,
    output,
    url: (p = '/') => `http://127.0.0.1:${port}${p}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await exited;
      }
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

// A page in a fresh context that records every dialog it opens and script errors it throws.
// |answer| decides each dialog: it returns the text to enter, true to accept or false to dismiss.
async function newPage(browser, { contextOptions = {}, answer = () => true } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...contextOptions });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    const reply = answer(dialog);
    if (reply === false) await dialog.dismiss();
    else if (typeof reply === 'string') await dialog.accept(reply);
    else await dialog.accept();
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  return { context, page, dialogs, errors };
}

// The names in the listing, top to bottom.
async function rowNames(page) {
  return page.locator('.paths-table tbody tr .cell-name a').allTextContents();
}

module.exports = { startServer, launchBrowser, newPage, rowNames, ARTIFACTS, WAIT_MS };
