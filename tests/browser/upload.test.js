// Uploads through the file and folder pickers and by dropping a folder tree, and a broken upload
// resumed where the server's copy ends: every byte must arrive, in the right place.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startServer, launchBrowser, newPage, failOnPageErrors, dropPaths, startRelay, WAIT_MS,
} = require('./helpers');

// Writes |tree| (relative path → bytes) below |dir|.
function writeTree(dir, tree) {
  for (const [rel, data] of Object.entries(tree)) {
    fs.mkdirSync(path.join(dir, path.dirname(rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), data);
  }
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Waits until |check| holds, for things outside the page (the server's files).
async function until(check, what) {
  const end = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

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
  failOnPageErrors(t);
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
    writeTree(local, tree);
    await page.goto(server.url('/'));
    await page.locator('#folder').setInputFiles(path.join(local, 'album'));
    await waitUploadsDone(page, Object.keys(tree).length);
    for (const [rel, data] of Object.entries(tree)) {
      assert.ok(fs.readFileSync(path.join(server.root, rel)).equals(data), rel);
    }
  });

  await t.test('a dropped folder tree arrives below the listed folder, byte for byte', async () => {
    const tree = {
      'Пример/日本/файл.txt': Buffer.from('строка, 行\n'),
      'Пример/данные.bin': crypto.randomBytes(300 * 1024 + 5),
      'Пример/пусто.txt': Buffer.alloc(0),
      'loose #1?.txt': Buffer.from('a name that needs escaping\n'),
    };
    // More children than the browser hands over in one batch.
    for (let i = 0; i < 105; i++) tree[`Пример/many/${i}.txt`] = Buffer.from(`${i}\n`);
    const drop = path.join(local, 'drop');
    writeTree(drop, tree);
    fs.mkdirSync(path.join(drop, 'Пример', 'empty folder'));

    // A folder that does not exist yet: the uploads make it.
    await page.goto(server.url('/inbox/'));
    await page.locator('.empty-folder', { hasText: 'Folder will be created when a file is uploaded' }).waitFor();
    await dropPaths(page, [path.join(drop, 'Пример'), path.join(drop, 'loose #1?.txt')]);
    await waitUploadsDone(page, Object.keys(tree).length);
    for (const [rel, data] of Object.entries(tree)) {
      assert.ok(fs.readFileSync(path.join(server.root, 'inbox', rel)).equals(data), rel);
    }
    assert.ok(!fs.existsSync(path.join(server.root, 'inbox', 'Пример', 'empty folder')));
  });

  await t.test('a broken upload is resumed from the size the server holds', async () => {
    const relay = await startRelay(server.port);
    t.after(() => relay.stop());
    // The server keeps what a broken PUT wrote only from 20 MiB on.
    const source = path.join(local, 'large.bin');
    fs.writeFileSync(source, crypto.randomBytes(28 * 1024 * 1024 + 321));
    const stored = path.join(server.root, 'large.bin');
    const cutAfter = 22 * 1024 * 1024 + 7;
    relay.rules.set('/large.bin', { cutAfter });

    const requests = [];
    page.on('request', (req) => {
      if (req.url().endsWith('/large.bin')) requests.push([req.method(), req.headers()['x-update-range']]);
    });
    await page.goto(relay.url('/'));
    await page.locator('#file').setInputFiles(source);
    const status = page.locator('.uploaders-table td.cell-status');
    await status.getByRole('button', { name: 'Retry' }).waitFor();
    assert.equal(await status.locator('span').textContent(), '✗');
    // What the server got before the break is on disk, and nothing after it.
    await until(() => fs.existsSync(stored) && fs.statSync(stored).size === relay.cuts.get('/large.bin'),
      'the partial file');
    assert.equal(relay.cuts.get('/large.bin'), cutAfter);

    relay.rules.delete('/large.bin');
    requests.length = 0;
    await status.getByRole('button', { name: 'Retry' }).click();
    await waitUploadsDone(page, 1);
    // The held bytes are checked to be this file's start before anything is appended, and the
    // size the server holds afterwards before the tick.
    assert.deepEqual(requests, [['HEAD', undefined], ['GET', undefined], ['PATCH', 'append'], ['HEAD', undefined]]);
    const patch = relay.heads.find((h) => h.method === 'PATCH');
    assert.equal(patch.contentLength, fs.statSync(source).size - cutAfter);
    assert.equal(sha256(stored), sha256(source));
    assert.equal(await page.locator('.uploaders-table td.cell-percent').textContent(), '100%');
  });

  await t.test('a retry sends the whole file again when the server holds none of it or something else', async () => {
    const relay = await startRelay(server.port);
    t.after(() => relay.stop());
    const cases = [
      // A broken PUT this small leaves nothing behind.
      { name: 'gone.bin', meanwhile: () => {} },
      // Someone stored a larger, different file under the name: it is no start of this one, and
      // it is replaced only once the user agrees.
      { name: 'replaced.bin', meanwhile: (file) => fs.writeFileSync(file, crypto.randomBytes(200 * 1024)) },
    ];
    for (const c of cases) {
      c.source = path.join(local, c.name);
      fs.writeFileSync(c.source, crypto.randomBytes(64 * 1024));
      relay.rules.set(`/again/${c.name}`, { cutAfter: 1000 });
    }
    const requests = [];
    page.on('request', (req) => requests.push([req.method(), new URL(req.url()).pathname]));
    await page.goto(relay.url('/again/'));
    await page.locator('#file').setInputFiles(cases.map((c) => c.source));
    for (const c of cases) {
      const row = page.locator('.uploaders-table tr', { hasText: c.name });
      await row.getByRole('button', { name: 'Retry' }).waitFor();
      const stored = path.join(server.root, 'again', c.name);
      await until(() => !fs.existsSync(stored), `the server to drop the partial ${c.name}`);
      c.meanwhile(stored);
      relay.rules.delete(`/again/${c.name}`);
      requests.length = 0;
      await row.getByRole('button', { name: 'Retry' }).click();
      await row.locator('td.cell-status', { hasText: '✓' }).waitFor();
      assert.deepEqual(requests, [['HEAD', `/again/${c.name}`], ['PUT', `/again/${c.name}`]], c.name);
      assert.equal(sha256(stored), sha256(c.source), c.name);
    }
  });

  await t.test('no question but about files found under the name, and no script error', async () => {
    // The browser itself sends a PUT again when the connection it reused breaks under it; when
    // the relay cuts large.bin, that second PUT finds the part the first one left and the page
    // asks before replacing it, again if the part grew meanwhile. Whether and how often the
    // browser resends depends on its connection reuse.
    const aboutLarge = new Set(['Override existing file `large.bin`?', '`large.bin` changed on the server meanwhile. Override it?']);
    const questions = dialogs.filter((d) => !aboutLarge.has(d.message) || d.type !== 'confirm');
    assert.deepEqual(questions, [{ type: 'confirm', message: 'Override existing file `replaced.bin`?' }]);
    assert.deepEqual(errors.map(String), []);
  });
});
