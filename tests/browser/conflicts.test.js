// The page never replaces a file the user did not mean to replace: a new file on a taken name,
// an upload onto an existing name, a file changed by someone else meanwhile, an editor save over
// a newer version, and a retry after a server crash that must not splice two versions.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, startRelay, WAIT_MS } = require('./helpers');

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

async function until(check, what) {
  const end = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The status cell of the upload row for |name| once it shows a tick or a cross.
async function finalStatus(page, name) {
  const cell = page.locator('.uploaders-table tr', { hasText: name }).locator('td.cell-status');
  await page.waitForFunction((el) => el.textContent === '✓' || el.textContent.startsWith('✗'), await cell.elementHandle());
  return cell.textContent();
}

test('conflicts', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A'], {
    'taken.txt': 'precious\n',
    'up/one.txt': 'old one\n',
    'up/two.txt': 'old two\n',
    'up/three.txt': 'old three\n',
    'edit/notes.txt': 'version 1\n',
  });
  t.after(() => server.stop());
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-local-'));
  t.after(() => fs.rmSync(local, { recursive: true, force: true }));
  const browser = await launchBrowser();
  t.after(() => browser.close());

  // Each dialog is answered from |answers| by its message (true accepts, false dismisses, a
  // string is typed into a prompt); an unexpected one fails the test when the log is checked.
  const answers = new Map();
  const { page, dialogs, nextDialog } = await newPage(browser, {
    answer: (d) => (answers.has(d.message()) ? answers.get(d.message()) : false),
  });
  const asked = () => dialogs.splice(0).map((d) => `${d.type}: ${d.message}`);
  const stored = (rel) => fs.readFileSync(path.join(server.root, rel));

  await t.test('new file on a taken name says so and writes nothing', async () => {
    answers.set('Enter file name', 'taken.txt');
    await page.goto(server.url('/'));
    const alert = nextDialog((d) => d.type === 'alert');
    await page.locator('.new-file').click();
    assert.equal((await alert).message, 'Cannot create file `taken.txt`, Already exists');
    assert.equal(stored('taken.txt').toString(), 'precious\n');
    assert.equal(page.url(), server.url('/'));
    assert.deepEqual(asked(), ['prompt: Enter file name', 'alert: Cannot create file `taken.txt`, Already exists']);
  });

  await t.test('an upload onto an existing name asks first; no keeps the file', async () => {
    await page.goto(server.url('/up/'));
    await page.locator('#file').setInputFiles({ name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('new one\n') });
    assert.match(await finalStatus(page, 'one.txt'), /^✗/);
    assert.equal(stored('up/one.txt').toString(), 'old one\n');
    assert.deepEqual(asked(), ['confirm: Override existing file `one.txt`?']);
  });

  await t.test('one yes may cover the rest of the batch', async () => {
    answers.set('Override existing file `one.txt`?', true);
    answers.set('Override the other existing files of this upload too?', true);
    await page.goto(server.url('/up/'));
    await page.locator('#file').setInputFiles(['one', 'two', 'three', 'four'].map((n) => (
      { name: `${n}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`new ${n}\n`) })));
    for (const n of ['one', 'two', 'three', 'four']) {
      assert.equal(await finalStatus(page, `${n}.txt`), '✓', n);
      assert.equal(stored(`up/${n}.txt`).toString(), `new ${n}\n`, n);
    }
    assert.deepEqual(asked(), [
      'confirm: Override existing file `one.txt`?',
      'confirm: Override the other existing files of this upload too?',
    ]);
  });

  await t.test('a file changed after the page showed it is not replaced unasked', async () => {
    answers.set('Override existing file `two.txt`?', true);
    await page.goto(server.url('/up/'));
    // Someone else stores another version after the listing was made.
    fs.writeFileSync(path.join(server.root, 'up', 'two.txt'), 'someone else\'s newer two\n');
    await page.locator('#file').setInputFiles({ name: 'two.txt', mimeType: 'text/plain', buffer: Buffer.from('mine\n') });
    assert.match(await finalStatus(page, 'two.txt'), /^✗/);
    assert.equal(stored('up/two.txt').toString(), 'someone else\'s newer two\n');
    assert.deepEqual(asked(), [
      'confirm: Override existing file `two.txt`?',
      'confirm: `two.txt` changed on the server meanwhile. Override it?',
    ]);
  });

  await t.test('a name in a subfolder the listing does not show is asked about too', async () => {
    fs.mkdirSync(path.join(local, 'tree', 'up'), { recursive: true });
    fs.writeFileSync(path.join(local, 'tree', 'up', 'three.txt'), 'from the folder\n');
    await page.goto(server.url('/'));
    await page.locator('#folder').setInputFiles(path.join(local, 'tree', 'up'));
    assert.match(await finalStatus(page, 'up/three.txt'), /^✗/);
    assert.equal(stored('up/three.txt').toString(), 'new three\n');
    assert.deepEqual(asked(), ['confirm: Override existing file `up/three.txt`?']);
  });

  await t.test('the editor does not save over a version saved elsewhere', async () => {
    await page.goto(server.url('/edit/notes.txt?edit'));
    const editor = page.locator('#editor');
    await page.waitForFunction(() => document.getElementById('editor').value === 'version 1\n');
    fs.writeFileSync(path.join(server.root, 'edit', 'notes.txt'), 'version 2, saved elsewhere\n');
    await editor.fill('my version\n');

    // Neither overwrite nor reload: the text stays for the user to copy.
    await page.locator('.save-btn').click();
    await until(() => dialogs.length >= 2, 'the questions');
    assert.deepEqual(asked(), [
      'confirm: The file changed elsewhere since it was opened. Overwrite it with your text?',
      'confirm: Reload the file? Your changes will be lost.',
    ]);
    assert.equal(stored('edit/notes.txt').toString(), 'version 2, saved elsewhere\n');
    assert.equal(await editor.inputValue(), 'my version\n');

    // Overwrite, as the user now chooses.
    answers.set('The file changed elsewhere since it was opened. Overwrite it with your text?', true);
    await Promise.all([page.waitForEvent('load'), page.locator('.save-btn').click()]);
    await page.waitForFunction(() => document.getElementById('editor').value === 'my version\n');
    assert.equal(stored('edit/notes.txt').toString(), 'my version\n');
    assert.deepEqual(asked(), ['confirm: The file changed elsewhere since it was opened. Overwrite it with your text?']);
  });

  await t.test('the editor asks before unsaved edits are left, and only then', async () => {
    const { page: other, dialogs: otherDialogs } = await newPage(browser, { answer: () => false });
    await other.goto(server.url('/edit/notes.txt?edit'));
    await other.waitForFunction(() => document.getElementById('editor').value === 'my version\n');
    await other.locator('#editor').click();
    await other.keyboard.type('unsaved ');
    const question = other.waitForEvent('dialog', (d) => d.type() === 'beforeunload');
    await other.close({ runBeforeUnload: true });
    await question;
    assert.ok(!other.isClosed());
    assert.deepEqual(otherDialogs.map((d) => d.type), ['beforeunload']);
    // The text stays in the page that was not left.
    assert.ok((await other.locator('#editor').inputValue()).includes('unsaved '));
    await other.context().close();
  });

  await t.test('a retry after a crash sends the new file whole, never onto the old one', async () => {
    // The old file is shorter than the new one, so its size alone looks like a start of it.
    const old = crypto.randomBytes(1024 * 1024 + 3);
    fs.writeFileSync(path.join(server.root, 'report.bin'), old);
    const fresh = crypto.randomBytes(6 * 1024 * 1024 + 11);
    const source = path.join(local, 'report.bin');
    fs.writeFileSync(source, fresh);
    answers.set('Override existing file `report.bin`?', true);

    const relay = await startRelay(server.port);
    t.after(() => relay.stop());
    relay.rules.set('/report.bin', { rate: 1024 * 1024 });
    const requests = [];
    page.on('request', (req) => {
      if (req.url().endsWith('/report.bin')) requests.push([req.method(), req.headers()['x-update-range']]);
    });
    await page.goto(relay.url('/'));
    await page.locator('#file').setInputFiles(source);
    // The server has taken part of the new file, then dies.
    const workFile = () => fs.readdirSync(server.root).find((n) => n.startsWith('.tovu-part-'));
    await until(() => workFile() && fs.statSync(path.join(server.root, workFile())).size >= 2 * 1024 * 1024,
      'part of the upload on disk');
    await server.kill();
    assert.match(await finalStatus(page, 'report.bin'), /^✗/);
    assert.ok(stored('report.bin').equals(old));

    await server.restart();
    relay.retarget(server.port);
    relay.rules.delete('/report.bin');
    requests.length = 0;
    await page.locator('.uploaders-table tr', { hasText: 'report.bin' }).getByRole('button', { name: 'Retry' }).click();
    assert.equal(await finalStatus(page, 'report.bin'), '✓');
    assert.equal(sha256(stored('report.bin')), sha256(fresh));
    // It looked at the old file's tail, saw no start of the new file, and sent it whole.
    assert.deepEqual(requests, [['HEAD', undefined], ['GET', undefined], ['PUT', undefined]]);
    assert.deepEqual(asked(), ['confirm: Override existing file `report.bin`?']);
  });
});
