// Files the editor cannot take: a note for large or binary files, a sandboxed frame for images
// and documents the browser shows by itself; and the read-only viewer of a text file.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors } = require('./helpers');

const NOTE = 'Cannot edit because file is too large or binary.';

// The icon's own picture: a real 256 by 256 PNG, stored after the ICO's 22-byte header.
const PNG = fs.readFileSync(path.join(__dirname, '../../assets/favicon.ico')).subarray(22);
const PDF = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n' +
  '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

test('viewer', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A'], {
    // One byte over the size the editor takes, and text all the way.
    'big.txt': 'a line of text\n'.repeat(Math.ceil((4 * 1024 * 1024 + 1) / 15)),
    'tools/blob.bin': Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3, 0, 0, 0xff, 0xfe]),
    'picture.png': PNG,
    'LOUD.PNG': PNG,
    'doc.pdf': PDF,
    'readme.txt': 'just text\n',
  });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const { page, dialogs } = await newPage(browser, {
    contextOptions: { viewport: { width: 1000, height: 600 } },
  });

  await t.test('a large text file, a binary file and an upper-case image name get the note', async () => {
    for (const p of ['/big.txt?edit', '/tools/blob.bin?edit', '/LOUD.PNG?edit', '/tools/blob.bin?view']) {
      await page.goto(server.url(p));
      await page.locator('.not-editable', { hasText: NOTE }).waitFor();
      assert.equal(await page.locator('iframe').count(), 0, p);
      assert.ok(await page.locator('#editor').isHidden(), p);
      assert.ok(await page.locator('.save-btn').isHidden(), p);
      // The file can still be taken away.
      assert.equal(await page.locator('.toolbox .download').getAttribute('href'), server.url(p.split('?')[0]));
    }
  });

  await t.test('an image and a PDF are shown in a frame without any permission', async () => {
    for (const p of ['/picture.png?edit', '/doc.pdf?view']) {
      await page.goto(server.url(p));
      const frame = page.locator('.not-editable + iframe');
      await frame.waitFor();
      assert.equal(await frame.getAttribute('sandbox'), '', p);
      assert.equal(await frame.getAttribute('src'), server.url(p.split('?')[0]), p);
      const box = await frame.boundingBox();
      assert.equal(box.width, await page.locator('.editor-page').evaluate((e) => e.clientWidth));
      assert.equal(box.height, 600 - 100);
      assert.ok(await page.locator('.not-editable').isHidden(), p);
      assert.ok(await page.locator('#editor').isHidden(), p);
    }
    // The picture really shows inside the frame.
    await page.goto(server.url('/picture.png?view'));
    const img = page.frameLocator('.not-editable + iframe').locator('img');
    await page.waitForFunction(() => document.querySelector('iframe') !== null);
    await img.waitFor();
    assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth), 256);
  });

  await t.test('a text file opened for viewing is read-only, with nothing to save, move or delete', async () => {
    await page.goto(server.url('/readme.txt?view'));
    await page.waitForFunction(() => document.getElementById('editor').value === 'just text\n');
    assert.equal(await page.title(), 'View /readme.txt - Tovu');
    assert.ok(await page.locator('#editor').evaluate((e) => e.readOnly));
    for (const control of ['.save-btn', '.move-file', '.delete-file']) {
      assert.ok(await page.locator(control).isHidden(), control);
    }
    assert.ok(await page.locator('.toolbox .download').isVisible());
  });

  await t.test('no dialog opened', () => {
    assert.deepEqual(dialogs, []);
  });
});
