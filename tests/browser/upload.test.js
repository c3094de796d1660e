// Uploads through the file and folder pickers: every byte must arrive, in the right place.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, launchBrowser, newPage } = require('./helpers');

// Waits until every row of the upload table shows a tick, failing early on a cross.
async function waitUploadsDone(page, count) {
  await page.waitForFunction((n) => {
    const cells = [...document.querySelectorAll('.uploaders-table td.cell-status')];
    return cells.length === n && cells.every((c) => c.textContent === '✓' || c.textContent.startsWith('✗'));
  }, count);
  const statuses = await page.locator('.uploaders-table td.cell-status').allTextContents();
  assert.deepEqual(statuses, Array(count).fill('✓'));
}

test('upload', async (t) => {
  const server = await startServer(['-A']);
  t.after(() => server.stop());
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-local-'));
  t.after(() => fs.rmSync(local, { recursive: true, force: true }));
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const { page, dialogs, errors } = await newPage(browser);

  await t.test('picked files arrive byte for byte', async () => {
    // Larger than one read of the server and not text, so a mangled or short body shows.
    const big = crypto.randomBytes(3 * 1024 * 1024 + 17);
    const small = Buffer.from('hello, world\n');
    await page.goto(server.url('/'));
    await page.locator('#file').setInputFiles([
      { name: 'big.bin', mimeType: 'application/octet-stream', buffer: big },
      { name: 'hello world.txt', mimeType: 'text/plain', buffer: small },
    ]);
    await waitUploadsDone(page, 2);
    assert.ok(fs.readFileSync(path.join(server.root, 'big.bin')).equals(big));
    assert.ok(fs.readFileSync(path.join(server.root, 'hello world.txt')).equals(small));

    // The files are listed once the folder is opened again.
    await page.reload();
    await page.locator('.paths-table tbody a', { hasText: 'hello world.txt' }).waitFor();
  });

  await t.test('a picked folder tree keeps its structure and non-Latin names', async () => {
    const tree = {
      'album/cover.png': crypto.randomBytes(4096),
      'album/日本語/曲 1.txt': Buffer.from('первая строка\n'),
      'album/日本語/deeper/empty.txt': Buffer.alloc(0),
    };
    for (const [rel, data] of Object.entries(tree)) {
      fs.mkdirSync(path.join(local, path.dirname(rel)), { recursive: true });
      fs.writeFileSync(path.join(local, rel), data);
    }
    await page.goto(server.url('/'));
    await page.locator('#folder').setInputFiles(path.join(local, 'album'));
    await waitUploadsDone(page, Object.keys(tree).length);
    for (const [rel, data] of Object.entries(tree)) {
      assert.ok(fs.readFileSync(path.join(server.root, rel)).equals(data), rel);
    }
  });

  await t.test('no dialog and no script error', async () => {
    assert.deepEqual(dialogs, []);
    assert.deepEqual(errors.map(String), []);
  });
});
