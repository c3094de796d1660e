// The browser side of bench/page.sh: drives the page in headless Chromium against a running tovu
// and prints one table of medians. Run by page.sh, pinned to the client CPU, with
//   node bench/page_client.js URL ROOT ENTRIES BIG_FILE DROP_DIR ROUNDS OUT_DIR
// ROOT is the folder the server serves: ROOT/big holds ENTRIES files, uploads go to ROOT/up and
// drops to ROOT/drop. Every upload is checked byte for byte; a failed check ends the run with an
// error, since a figure for a broken upload is worthless.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// Playwright's library and the launch and drop helpers of the browser tests, from their lock file.
const { launchBrowser, dropPaths } = require('../tests/browser/helpers');

const [url, root, entriesArg, bigFile, dropDir, roundsArg, outDir] = process.argv.slice(2);
const entries = Number(entriesArg);
const rounds = Number(roundsArg);
// Long enough for a gigabyte on a busy machine; these bound only a hung run.
const WAIT_MS = 30 * 60 * 1000;

function fail(message) {
  console.error(`page_client: ${message}`);
  process.exit(1);
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

// Runs before the page's script in every document of the big folder (and nowhere else, so it
// costs the other pages nothing): resolves window.benchReady with the milliseconds from the start
// (a click or submit that stored its time, else the navigation) until the last listing row
// exists, a frame with it has been drawn and the main thread is free again, which is when a click
// would be answered.
function readyProbe({ folder, lastRowId }) {
  if (location.pathname !== folder) return;
  const stored = Number(sessionStorage.getItem('benchStart'));
  sessionStorage.removeItem('benchStart');
  const start = stored || performance.timeOrigin;
  window.benchReady = new Promise((resolve) => {
    const check = () => {
      if (document.getElementById(lastRowId)) {
        requestAnimationFrame(() => setTimeout(() => resolve(Date.now() - start)));
      } else {
        setTimeout(check, 2);
      }
    };
    check();
  });
}

// Milliseconds from a click on the last row's delete button to its question (a dialog in the page).
async function clickLatency(page) {
  // The page notes the moment its question opens; polling for it from here would add its own delay.
  await page.evaluate(() => {
    window.benchAsked = new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (document.querySelector('dialog[open]')) {
          seen.disconnect();
          resolve(Date.now());
        }
      });
      seen.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['open'] });
    });
  });
  const start = Date.now();
  await page.locator(`#deleteBtn${entries - 1}`).click();
  const ms = (await page.evaluate(() => window.benchAsked)) - start;
  const dialog = page.locator('dialog[open]');
  const message = await dialog.locator('.ask-message').textContent();
  if (!message.startsWith('Delete `')) fail(`unexpected question: ${message}`);
  await dialog.locator('.ask-cancel').click();
  await dialog.waitFor({ state: 'detached' });
  return ms;
}

async function listing(page) {
  const readyMs = async () => {
    const ms = Math.round(await page.evaluate(() => window.benchReady));
    const rows = await page.locator('.paths-table tbody tr').count();
    if (rows !== entries) fail(`${rows} rows listed, ${entries} expected (${page.url()})`);
    return ms;
  };
  await page.goto(`${url}/big/`, { waitUntil: 'commit' });
  await page.waitForFunction(() => window.benchReady !== undefined);
  const open = await readyMs();
  const click = await clickLatency(page);

  await page.evaluate(() => {
    sessionStorage.setItem('benchStart', String(Date.now()));
    document.querySelector('.paths-table thead th.cell-name a').click();
  });
  await page.waitForURL((u) => u.searchParams.get('sort') === 'name');
  const sort = await readyMs();

  await page.evaluate(() => {
    sessionStorage.setItem('benchStart', String(Date.now()));
    document.getElementById('search').value = 'entry';
    document.querySelector('.searchbar').requestSubmit();
  });
  await page.waitForURL((u) => u.searchParams.get('q') === 'entry');
  const search = await readyMs();
  return { open, click, sort, search };
}

// Stops the run unless |stored| holds exactly the bytes of |sent|.
function checkSame(sent, stored, what) {
  if (!fs.existsSync(stored)) fail(`${what}: nothing stored at ${stored}`);
  const a = fs.statSync(sent).size;
  const b = fs.statSync(stored).size;
  if (a !== b) fail(`${what}: stored ${b} bytes of ${a}`);
  try {
    execFileSync('cmp', ['-s', sent, stored]);
  } catch (_) {
    fail(`${what}: the stored bytes differ from those sent`);
  }
}

// MiB/s of one upload through the page's uploader, timed by the browser from the request's start
// to the end of the answer.
async function pageUpload(page) {
  const stored = path.join(root, 'up', path.basename(bigFile));
  fs.rmSync(stored, { force: true });
  await page.goto(`${url}/up/`);
  const answered = page.waitForEvent('requestfinished', { predicate: (r) => r.method() === 'PUT', timeout: WAIT_MS });
  await page.locator('#file').setInputFiles(bigFile);
  const request = await answered;
  const status = (await request.response()).status();
  if (status !== 201 && status !== 204) fail(`page upload answered ${status}`);
  await page.locator('#uploadStatus0', { hasText: '✓' }).waitFor({ timeout: WAIT_MS });
  checkSame(bigFile, stored, 'page upload');
  fs.rmSync(stored);
  const seconds = request.timing().responseEnd / 1000;
  return fs.statSync(bigFile).size / 1048576 / seconds;
}

// MiB/s of the browser's own upload path with no page code: one XMLHttpRequest PUT of the same
// File from a file input added to the page, timed in the page. The page's uploader cannot beat
// this, so it shows how much of the gap to curl belongs to the browser.
async function bareUpload(page) {
  const stored = path.join(root, 'up', 'bare.bin');
  fs.rmSync(stored, { force: true });
  await page.goto(`${url}/up/`);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-bare';
    document.body.appendChild(input);
  });
  await page.locator('#bench-bare').setInputFiles(bigFile);
  const { status, ms } = await page.evaluate(() => new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    const start = performance.now();
    xhr.onloadend = () => resolve({ status: xhr.status, ms: performance.now() - start });
    xhr.open('PUT', 'bare.bin');
    xhr.send(document.getElementById('bench-bare').files[0]);
  }));
  if (status !== 201 && status !== 204) fail(`bare upload answered ${status}`);
  checkSame(bigFile, stored, 'bare upload');
  fs.rmSync(stored);
  return fs.statSync(bigFile).size / 1048576 / (ms / 1000);
}

// MiB/s of `curl -T` of the same file to the same server.
function curlUpload() {
  const stored = path.join(root, 'up', 'curl.bin');
  fs.rmSync(stored, { force: true });
  const out = execFileSync('curl', [
    '-sS', '-o', '/dev/null', '-H', 'Expect:', '-T', bigFile, '-w', '%{http_code} %{time_total}',
    `${url}/up/curl.bin`,
  ], { encoding: 'utf8' });
  const [status, seconds] = out.trim().split(' ');
  if (status !== '201' && status !== '204') fail(`curl upload answered ${status}`);
  checkSame(bigFile, stored, 'curl upload');
  fs.rmSync(stored);
  return fs.statSync(bigFile).size / 1048576 / Number(seconds);
}

// Drops the folder DROP_DIR onto the page: seconds until every upload shows its tick, and the
// longest gap between the ticks of a 10 ms timer in the page meanwhile (how long the main thread
// was busy in one go).
async function drop(page) {
  const target = path.join(root, 'drop');
  fs.rmSync(target, { recursive: true, force: true });
  const names = fs.readdirSync(dropDir);
  await page.goto(`${url}/drop/`);
  await page.evaluate(() => {
    window.benchGap = 0;
    let last = performance.now();
    window.benchTimer = setInterval(() => {
      const now = performance.now();
      window.benchGap = Math.max(window.benchGap, now - last);
      last = now;
    }, 10);
  });
  const start = Date.now();
  await dropPaths(page, [dropDir]);
  await page.waitForFunction((n) => {
    const cells = document.querySelectorAll('.uploaders-table td.cell-status');
    if (cells.length !== n) return false;
    for (const c of cells) if (c.textContent !== '✓' && !c.textContent.startsWith('✗')) return false;
    return true;
  }, names.length, { polling: 250, timeout: WAIT_MS });
  const seconds = (Date.now() - start) / 1000;
  const gap = await page.evaluate(() => {
    clearInterval(window.benchTimer);
    return window.benchGap;
  });
  const failed = await page.locator('.uploaders-table td.cell-status', { hasText: '✗' }).count();
  if (failed) fail(`${failed} of ${names.length} dropped files failed to upload`);
  const arrived = fs.readdirSync(path.join(target, path.basename(dropDir)));
  if (arrived.length !== names.length) fail(`${arrived.length} of ${names.length} dropped files arrived`);
  for (const name of names) {
    const sent = fs.readFileSync(path.join(dropDir, name));
    const got = fs.readFileSync(path.join(target, path.basename(dropDir), name));
    if (!sent.equals(got)) fail(`dropped file ${name} arrived with other bytes`);
  }
  return { seconds, perSecond: names.length / seconds, gap };
}

async function main() {
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(readyProbe, { folder: '/big/', lastRowId: `addPath${entries - 1}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });

  const runs = { open: [], click: [], sort: [], search: [], page: [], bare: [], curl: [], dropSeconds: [], dropRate: [], gap: [] };
  const log = (text) => console.error(text);
  // Not counted: the browser's first pages pay for starting its renderer and loading fonts.
  await listing(page);
  for (let round = 1; round <= rounds; round++) {
    const l = await listing(page);
    runs.open.push(l.open);
    runs.click.push(l.click);
    runs.sort.push(l.sort);
    runs.search.push(l.search);
    log(`  round ${round}/${rounds}  listing: open ${l.open} ms, click ${l.click} ms, sort ${l.sort} ms, search ${l.search} ms`);
    // The uploads take turns, in a different order each round.
    const uploads = [['page', () => pageUpload(page)], ['bare', () => bareUpload(page)], ['curl', curlUpload]];
    const turn = [0, 1, 2].map((i) => uploads[(i + round) % 3]);
    for (const [name, run] of turn) {
      const speed = await run();
      runs[name].push(speed);
      log(`  round ${round}/${rounds}  upload ${name}: ${speed.toFixed(0)} MiB/s`);
    }
    const d = await drop(page);
    runs.dropSeconds.push(d.seconds);
    runs.dropRate.push(d.perSecond);
    runs.gap.push(d.gap);
    log(`  round ${round}/${rounds}  drop: ${d.seconds.toFixed(1)} s, longest stall ${d.gap.toFixed(0)} ms`);
  }
  await browser.close();
  if (errors.length) fail(`the page logged errors:\n  ${errors.join('\n  ')}`);

  const files = fs.readdirSync(dropDir).length;
  const mib = fs.statSync(bigFile).size / 1048576;
  const line = (label, value, note = '') => `  ${label.padEnd(52)} ${String(value).padStart(10)}  ${note}`;
  const ms = (v) => `${median(v).toFixed(0)} ms`;
  const ratio = median(runs.page) / median(runs.curl);
  const lines = [
    '',
    `The page in headless Chromium, median of ${rounds} rounds`,
    `A folder of ${entries} files (from the start to the last row drawn and the page free):`,
    line('open the folder (from navigation)', ms(runs.open), '(target < 1000 ms)'),
    line('click on the last row\'s delete button to its question', ms(runs.click)),
    line('Name sort link (from the click)', ms(runs.sort), '(target < 1000 ms)'),
    line(`search matching all ${entries} (from the submit)`, ms(runs.search), '(target < 1000 ms)'),
    `One ${mib.toFixed(0)} MiB upload to the same server, MiB/s:`,
    line('page uploader (browser-timed request)', median(runs.page).toFixed(0)),
    line('the browser alone (one bare request, no page code)', median(runs.bare).toFixed(0)),
    line('curl -T', median(runs.curl).toFixed(0)),
    line('page / curl', ratio.toFixed(2), '(target >= 0.80)'),
    line('page / the browser alone', (median(runs.page) / median(runs.bare)).toFixed(2)),
    line('the browser alone / curl', (median(runs.bare) / median(runs.curl)).toFixed(2)),
    `${files} small files dropped at once as one folder (every file checked):`,
    line('until every upload shows its tick', `${median(runs.dropSeconds).toFixed(1)} s`),
    line('files per second', median(runs.dropRate).toFixed(0)),
    line('longest main-thread stall meanwhile', ms(runs.gap)),
    `raw outputs: ${outDir}`,
  ];
  const text = lines.join('\n');
  console.log(text);
  fs.writeFileSync(path.join(outDir, 'summary.txt'), `${text}\n`);
}

main().catch((e) => fail(e.stack || String(e)));
