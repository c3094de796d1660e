// The viewer inside the listing page: a file's name opens it, it pages through the folder's
// viewable files by keys, buttons and swipes, fetching only the file shown, and it leaves by
// Escape or its close button. Also which rows get the editor's pencil and which a view link.
// Each at a desktop and a phone width.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, ARTIFACTS } = require('./helpers');

// The icon's own picture: a real 256 by 256 PNG, stored after the ICO's 22-byte header.
const PNG = fs.readFileSync(path.join(__dirname, '../../assets/favicon.ico')).subarray(22);
const PDF = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n' +
  '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

// A tenth of a second of silence as 8-bit mono WAV, which every browser plays.
function wav() {
  const samples = 800;
  const b = Buffer.alloc(44 + samples, 128);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(8000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples, 40);
  return b;
}

const FILES = {
  // The folder paged through, in the listing's order; g.bin is of a kind the viewer leaves to
  // the browser.
  'photos/a.png': PNG,
  'photos/b.png': PNG,
  'photos/c.pdf': PDF,
  'photos/d.wav': wav(),
  'photos/e.webm': Buffer.from('not really a video'),
  'photos/f.txt': 'first line\nsecond line\n',
  'photos/g.bin': Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3]),
  // Rows with and without the pencil.
  'edit/notes.txt': 'text\n',
  'edit/README': 'read me\n',
  'edit/photo.PNG': PNG,
  'edit/doc.pdf': PDF,
  'edit/tool.bin': Buffer.from([0, 1, 2, 3]),
  'edit/huge.log': 'x'.repeat(4 * 1024 * 1024 + 1),
};

const VIEWPORTS = [
  { name: '1440px', width: 1440, height: 900 },
  { name: '375px', width: 375, height: 667 },
];

// A finger moving |dx| pixels sideways across the middle of the screen.
async function swipe(page, dx) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { width, height } = page.viewportSize();
    const x = width / 2 - dx / 2;
    const y = height / 2;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + dx / 2, y: y + 3 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + dx, y: y + 5 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  } finally {
    await cdp.detach();
  }
  // The browser drops mouse clicks that come right after a touch, taking them for the touch's
  // own; a person does not click that fast after a swipe.
  await page.waitForTimeout(500);
}

test('viewer overlay', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A'], FILES);
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  for (const vp of VIEWPORTS) {
    const { page, context, dialogs } = await newPage(browser, {
      contextOptions: { viewport: { width: vp.width, height: vp.height }, hasTouch: true },
    });
    t.after(() => context.close());
    // The files the page fetched, by name.
    const fetched = [];
    page.on('request', (req) => {
      const p = new URL(req.url()).pathname;
      if (p.startsWith('/photos/') && p !== '/photos/') fetched.push(path.basename(p));
    });
    const viewer = page.locator('.viewer');
    const shown = async () => ({
      title: await viewer.locator('.viewer-title').textContent(),
      count: await viewer.locator('.viewer-count').textContent(),
    });

    await t.test(`${vp.name}: a name opens the viewer, which pages by keys, buttons and swipes`, async () => {
      await page.goto(server.url('/photos/'));
      await page.locator('.paths-table tbody a', { hasText: 'a.png' }).click();
      await viewer.waitFor();
      const img = viewer.locator('.viewer-stage img');
      await page.waitForFunction(() => document.querySelector('.viewer-stage img').naturalWidth === 256);
      assert.equal(await img.getAttribute('src'), server.url('/photos/a.png'));
      assert.deepEqual(await shown(), { title: 'a.png', count: '1 / 6' });
      // The file itself is one click away, and nothing else of the folder was fetched.
      assert.equal(await viewer.locator('a.viewer-download').getAttribute('href'), server.url('/photos/a.png'));
      assert.equal(await viewer.locator('a.viewer-download').getAttribute('download'), '');
      assert.deepEqual(fetched, ['a.png']);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(ARTIFACTS, `viewer-${vp.name}-${scheme}.png`) });
      }

      const steps = [
        // [how, then shown, element in the stage]
        ['ArrowRight', 'b.png', 'img'],
        // Swiped over the picture: players and frames take touches on themselves for their own use.
        ['swipe right', 'a.png', 'img'],
        ['swipe left', 'b.png', 'img'],
        ['ArrowRight', 'c.pdf', 'iframe'],
        ['next button', 'd.wav', 'audio'],
        ['ArrowRight', 'e.webm', 'video'],
        ['next button', 'f.txt', 'pre'],
        // The last file: there is no next.
        ['ArrowRight', 'f.txt', 'pre'],
        ['previous button', 'e.webm', 'video'],
        ['ArrowLeft', 'd.wav', 'audio'],
      ];
      for (const [how, name, tag] of steps) {
        if (how.startsWith('Arrow')) await page.keyboard.press(how);
        else if (how === 'next button') await viewer.getByRole('button', { name: 'Next file' }).click();
        else if (how === 'previous button') await viewer.getByRole('button', { name: 'Previous file' }).click();
        else await swipe(page, how === 'swipe left' ? -200 : 200);
        await viewer.locator('.viewer-title', { hasText: name }).waitFor();
        const element = viewer.locator(`.viewer-stage ${tag}`);
        assert.equal(await element.count(), 1, `${how} to ${name}`);
        if (tag !== 'pre') assert.equal(await element.getAttribute('src'), server.url(`/photos/${name}`), name);
        if (name === 'f.txt') {
          await viewer.locator('.viewer-stage pre', { hasText: 'second line' }).waitFor();
          // The server reads it as text, so the editor is offered for it too.
          assert.equal(await viewer.locator('a.viewer-edit').getAttribute('href'), server.url('/photos/f.txt?edit'));
          assert.ok(await viewer.locator('.viewer-next').isDisabled());
          for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await page.screenshot({ path: path.join(ARTIFACTS, `viewer-text-${vp.name}-${scheme}.png`) });
          }
        }
      }
      // Each file was fetched once it was shown, never ahead.
      assert.deepEqual([...new Set(fetched)].sort(), ['a.png', 'b.png', 'c.pdf', 'd.wav', 'e.webm', 'f.txt']);

      // Tab goes round the viewer's controls and never reaches the page behind it.
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
        assert.ok(await page.evaluate(() => document.activeElement.closest('.viewer') !== null), `Tab ${i}`);
      }

      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'hidden' });
      assert.equal(await page.locator('.viewer-stage *').count(), 0);
      // The focus is back where it was, on the name that opened the viewer.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'a.png');
      // Escape closed only the viewer; the page stayed.
      assert.equal(page.url(), server.url('/photos/'));
    });

    await t.test(`${vp.name}: a modified click, a kind the viewer cannot show and the sort link lead where they point`, async () => {
      await page.goto(server.url('/photos/'));
      // The browser follows the link itself, into a new tab (where g.bin becomes a download).
      for (const [name, modifiers] of [['b.png', ['Control']], ['g.bin', []]]) {
        const [opened] = await Promise.all([
          context.waitForEvent('page'),
          page.locator('.paths-table tbody a', { hasText: name }).click({ modifiers }),
        ]);
        if (name === 'b.png') {
          await opened.waitForLoadState();
          assert.equal(opened.url(), server.url(`/photos/${name}`));
        }
        assert.ok(await viewer.isHidden(), name);
      }
      for (const other of context.pages()) if (other !== page) await other.close();
      // The head's Name link sorts, though the first row is a picture.
      await page.locator('.paths-table thead a', { hasText: 'Name' }).click();
      await page.waitForURL((u) => u.searchParams.get('sort') === 'name');
      assert.ok(await viewer.isHidden());
      // The close button leaves as Escape does.
      await page.locator('.paths-table tbody a', { hasText: 'f.txt' }).click();
      await viewer.locator('.viewer-stage pre', { hasText: 'first line' }).waitFor();
      await viewer.getByRole('button', { name: 'Close' }).click();
      await viewer.waitFor({ state: 'hidden' });
    });

    await t.test(`${vp.name}: only what the editor can take gets the pencil, the rest a view link`, async () => {
      await page.goto(server.url('/edit/'));
      await page.locator('.paths-table tbody tr').first().waitFor();
      const editRow = ['Download file', 'Move & Rename', 'Delete', 'Edit file', 'Copy link'];
      const viewRow = ['Download file', 'View file', 'Move & Rename', 'Delete', 'Copy link'];
      const rows = [
        ['notes.txt', editRow],
        ['README', editRow],
        ['photo.PNG', viewRow],
        ['doc.pdf', viewRow],
        ['tool.bin', viewRow],
        // Text, but more than the editor takes.
        ['huge.log', viewRow],
      ];
      for (const [name, actions] of rows) {
        const row = page.locator('.paths-table tbody tr', { has: page.locator('.cell-name a', { hasText: name }) });
        const labels = await row.locator('.cell-actions > *').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
        assert.deepEqual(labels, actions, name);
      }
      assert.deepEqual(dialogs, []);
    });
  }
});
