// Writing from the page: a new folder, a new file written in the editor, renames and moves from
// the listing and from the editor, and a delete, each checked on disk as well as on the page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, rowNames } = require('./helpers');

test('editing', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A']);
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  const replies = {
    'Enter folder name': 'projects',
    'Enter file name': 'read me.md',
    'Enter new path': '/projects/guide.md',
  };
  const { page, dialogs, errors, nextDialog } = await newPage(browser, {
    answer: (d) => (d.type() === 'prompt' ? replies[d.message()] ?? false : true),
  });
  const text = 'First line\nsecond line with ünïcödé\n';

  await t.test('new folder opens the empty folder', async () => {
    await page.goto(server.url('/'));
    await page.locator('.new-folder').click();
    await page.waitForURL(server.url('/projects'));
    await page.locator('.empty-folder', { hasText: 'Empty folder' }).waitFor();
    assert.ok(fs.statSync(path.join(server.root, 'projects')).isDirectory());
  });

  await t.test('new file opens the editor; the saved text is there after a reload', async () => {
    await page.goto(server.url('/projects/'));
    await page.locator('.new-file').click();
    await page.waitForURL(server.url('/projects/read%20me.md?edit'));
    const editor = page.locator('#editor');
    await editor.waitFor();
    assert.equal(await editor.inputValue(), '');
    await editor.click();
    await page.keyboard.type(text);
    await Promise.all([page.waitForEvent('load'), page.locator('.save-btn').click()]);
    await page.waitForFunction((want) => document.getElementById('editor').value === want, text);
    assert.equal(fs.readFileSync(path.join(server.root, 'projects', 'read me.md'), 'utf8'), text);
  });

  await t.test('rename from the listing moves the file', async () => {
    await page.goto(server.url('/projects/'));
    await page.locator('.paths-table tbody tr').first().waitFor();
    assert.deepEqual(await rowNames(page), ['read me.md']);
    await page.locator('.paths-table tbody tr', { hasText: 'read me.md' }).getByRole('button', { name: 'Move & Rename' }).click();
    await page.locator('.paths-table tbody a', { hasText: 'guide.md' }).waitFor();
    assert.deepEqual(await rowNames(page), ['guide.md']);
    assert.equal(fs.readFileSync(path.join(server.root, 'projects', 'guide.md'), 'utf8'), text);
    assert.ok(!fs.existsSync(path.join(server.root, 'projects', 'read me.md')));
  });

  await t.test('deleting the last row shows the empty-folder note', async () => {
    await page.locator('.paths-table tbody tr', { hasText: 'guide.md' }).getByRole('button', { name: 'Delete' }).click();
    await page.locator('.empty-folder', { hasText: 'Empty folder' }).waitFor();
    assert.ok(await page.locator('.paths-table').isHidden());
    assert.deepEqual(fs.readdirSync(path.join(server.root, 'projects')), []);
  });

  await t.test('rename from the editor keeps the editor open at the new address', async () => {
    fs.mkdirSync(path.join(server.root, 'notes'));
    fs.writeFileSync(path.join(server.root, 'notes', 'todo.txt'), 'milk\n');
    replies['Enter new path'] = '/notes/todo list.txt';
    await page.goto(server.url('/notes/todo.txt?edit'));
    await page.waitForFunction(() => document.getElementById('editor').value === 'milk\n');
    await page.locator('.move-file').click();
    await page.waitForURL(server.url('/notes/todo%20list.txt?edit'));
    await page.waitForFunction(() => document.getElementById('editor').value === 'milk\n');
    assert.deepEqual(fs.readdirSync(path.join(server.root, 'notes')), ['todo list.txt']);
  });

  await t.test('move from the listing into another folder replaces a file there once confirmed', async () => {
    fs.mkdirSync(path.join(server.root, 'archive'));
    fs.writeFileSync(path.join(server.root, 'archive', 'todo list.txt'), 'an older list\n');
    replies['Enter new path'] = 'archive/todo list.txt';
    await page.goto(server.url('/notes/'));
    await page.locator('.paths-table tbody tr', { hasText: 'todo list.txt' }).getByRole('button', { name: 'Move & Rename' }).click();
    await page.waitForURL(server.url('/archive/'));
    await page.locator('.paths-table tbody tr').first().waitFor();
    assert.deepEqual(await rowNames(page), ['todo list.txt']);
    assert.equal(fs.readFileSync(path.join(server.root, 'archive', 'todo list.txt'), 'utf8'), 'milk\n');
    assert.deepEqual(fs.readdirSync(path.join(server.root, 'notes')), []);
  });

  await t.test('a failed save says so and keeps the typed text', async () => {
    fs.mkdirSync(path.join(server.root, 'drafts'));
    fs.writeFileSync(path.join(server.root, 'drafts', 'plan.txt'), 'old\n');
    await page.goto(server.url('/drafts/plan.txt?edit'));
    const editor = page.locator('#editor');
    await page.waitForFunction(() => document.getElementById('editor').value === 'old\n');
    await editor.fill('new text that must not be lost\n');
    // Someone replaces the folder with a file meanwhile: the text has nowhere to go (409).
    fs.rmSync(path.join(server.root, 'drafts'), { recursive: true });
    fs.writeFileSync(path.join(server.root, 'drafts'), '');
    const alert = nextDialog((d) => d.type === 'alert');
    await page.locator('.save-btn').click();
    assert.match((await alert).message, /^Failed to save file, /);
    assert.equal(await editor.inputValue(), 'new text that must not be lost\n');
  });

  await t.test('only the expected questions were asked', async () => {
    assert.deepEqual(dialogs.map((d) => d.type + ': ' + d.message), [
      'prompt: Enter folder name',
      'prompt: Enter file name',
      'prompt: Enter new path',
      'confirm: Delete `guide.md`?',
      'prompt: Enter new path',
      'prompt: Enter new path',
      'confirm: Override existing file?',
      // The file the text came from is gone: the user is asked before the save creates it anew.
      'confirm: The file changed elsewhere since it was opened. Overwrite it with your text?',
      'alert: Failed to save file, Invalid status 409',
    ]);
    assert.deepEqual(errors.map(String), []);
  });
});
