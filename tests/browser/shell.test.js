// The page around the listing: its in-page questions (focus, Escape, Enter, the name chosen for a
// rename), the frame shown while files are dragged over it, Escape, the icons by kind and the
// toolbar's names, on a wide and a phone-sized screen.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, rowNames, dropPaths, ARTIFACTS } = require('./helpers');

const WIDTHS = [1440, 375];

// What the open question shows: its kind, its text, the input's text and chosen part, and
// whether focus is inside it.
function openDialog(page) {
  return page.evaluate(() => {
    const d = document.querySelector('dialog[open]');
    if (!d) return null;
    const input = d.querySelector('input');
    return {
      kind: d.dataset.kind,
      message: d.querySelector('.ask-message').textContent,
      value: input ? input.value : null,
      chosen: input ? input.value.slice(input.selectionStart, input.selectionEnd) : null,
      focusInside: d.contains(document.activeElement),
    };
  });
}

// Starts a drag of a file (or of text) over the page the way the browser reports it.
function drag(page, type, { files = true } = {}) {
  return page.evaluate(([type, files]) => {
    const data = new DataTransfer();
    if (files) data.items.add(new File(['x'], 'dragged.txt', { type: 'text/plain' }));
    else data.setData('text/plain', 'just text');
    document.querySelector('.main').dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
  }, [type, files]);
}

const dropFrameShown = (page) => page.locator('.drop-frame').isVisible();

test('page shell', async (t) => {
  failOnPageErrors(t);
  const KINDS = {
    'holiday.JPG': 'fileImage', 'song.mp3': 'fileAudio', 'clip.webm': 'fileVideo', 'backup.tar.gz': 'fileArchive',
    'main.cpp': 'fileCode', 'notes.md': 'file', 'manual.pdf': 'filePdf', 'blob.bin': 'fileOther', 'README': 'fileOther',
  };
  const LONG = 'IMG_20240817_181512_a_rather_long_camera_name_that_must_stay_readable.jpg';
  const files = { 'dir/inside.txt': 'x', [LONG]: 'x' };
  for (const name of Object.keys(KINDS)) files[name] = 'x';
  const server = await startServer(['-A'], files);
  t.after(() => server.stop());
  const readOnly = await startServer([], { 'a.txt': 'a' });
  t.after(() => readOnly.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  for (const width of WIDTHS) {
    // One page per width for its tests; it answers no question by itself.
    const { page, context, dialogs } = await newPage(browser, {
      contextOptions: { viewport: { width, height: 800 } }, answer: () => null,
    });
    t.after(() => context.close());

    await t.test(`${width} px: questions keep focus, Escape cancels, Enter confirms, rename chooses the name`, async () => {
      const name = `draft.${width}.txt`;
      fs.writeFileSync(path.join(server.root, name), 'draft\n');
      const moves = [];
      page.on('request', (r) => {
        if (r.method() === 'MOVE' || r.method() === 'DELETE') moves.push(r.method());
      });
      await page.goto(server.url('/'));
      const row = page.locator('.paths-table tbody tr', { hasText: name });
      const moveButton = row.getByRole('button', { name: 'Move & Rename' });

      await moveButton.click();
      assert.deepEqual(await openDialog(page), {
        kind: 'prompt', message: 'Enter new path', value: `/${name}`, chosen: `draft.${width}`, focusInside: true,
      });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(ARTIFACTS, `dialog-${width}-${scheme}.png`) });
      }
      await page.emulateMedia({ colorScheme: 'light' });
      // Focus goes round inside the question, never to the page behind it.
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press('Tab');
        assert.ok((await openDialog(page)).focusInside, `after ${i + 1} Tabs`);
      }
      await page.keyboard.press('Escape');
      await page.locator('dialog').waitFor({ state: 'detached' });
      assert.deepEqual(moves, []);
      assert.ok(fs.existsSync(path.join(server.root, name)));
      // Focus is back where it was.
      assert.equal(await moveButton.evaluate((b) => b === document.activeElement), true);

      // Typing replaces the chosen name and keeps the extension; Enter confirms.
      await moveButton.click();
      await page.locator('dialog[open] input').waitFor();
      await page.keyboard.type(`final ${width}`);
      await page.keyboard.press('Enter');
      await page.locator('.paths-table tbody a', { hasText: `final ${width}.txt` }).waitFor();
      assert.ok(fs.existsSync(path.join(server.root, `final ${width}.txt`)));

      // A confirmation takes Enter on its focused OK, and Escape leaves the file.
      const renamed = page.locator('.paths-table tbody tr', { hasText: `final ${width}.txt` });
      for (const [key, gone] of [['Escape', false], ['Enter', true]]) {
        await renamed.getByRole('button', { name: 'Delete' }).click();
        assert.equal((await openDialog(page)).message, `Delete \`final ${width}.txt\`?`);
        await page.keyboard.press(key);
        if (gone) await renamed.waitFor({ state: 'detached' });
        else await page.locator('dialog').waitFor({ state: 'detached' });
        assert.equal(fs.existsSync(path.join(server.root, `final ${width}.txt`)), !gone, key);
      }
      assert.deepEqual(moves, ['MOVE', 'DELETE']);
      assert.deepEqual(dialogs.map((d) => d.type), ['prompt', 'prompt', 'confirm', 'confirm']);
    });

    await t.test(`${width} px: dragged files show where they go; leaving, dropping and Escape hide it`, async () => {
      await page.goto(server.url('/'));
      await page.locator('.paths-table tbody tr').first().waitFor();
      assert.equal(await dropFrameShown(page), false);

      // Entering and leaving the elements on the way counts pairs: only the last leave hides it.
      await drag(page, 'dragenter');
      await drag(page, 'dragenter');
      assert.equal(await dropFrameShown(page), true);
      await page.screenshot({ path: path.join(ARTIFACTS, `drop-frame-${width}.png`) });
      await drag(page, 'dragleave');
      assert.equal(await dropFrameShown(page), true);
      await drag(page, 'dragleave');
      assert.equal(await dropFrameShown(page), false);

      await drag(page, 'dragenter');
      await page.keyboard.press('Escape');
      assert.equal(await dropFrameShown(page), false);

      // Text is not something to upload.
      await drag(page, 'dragenter', { files: false });
      assert.equal(await dropFrameShown(page), false);

      // A real drop hides it and uploads.
      const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-shell-'));
      t.after(() => fs.rmSync(local, { recursive: true, force: true }));
      fs.writeFileSync(path.join(local, `dropped-${width}.txt`), 'dropped\n');
      await dropPaths(page, [path.join(local, `dropped-${width}.txt`)]);
      await page.locator('.uploaders-table td.cell-status', { hasText: '✓' }).waitFor();
      assert.equal(await dropFrameShown(page), false);
      assert.equal(fs.readFileSync(path.join(server.root, `dropped-${width}.txt`), 'utf8'), 'dropped\n');

      // Where uploads are not allowed nothing invites a drop.
      await page.goto(readOnly.url('/'));
      await page.locator('.paths-table tbody tr').first().waitFor();
      await drag(page, 'dragenter');
      assert.equal(await page.locator('.drop-frame').count(), 0);
    });

    await t.test(`${width} px: Escape clears the search, and leaves search results`, async () => {
      await page.goto(server.url('/'));
      await page.locator('#search').fill('some text');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#search').inputValue(), '');
      assert.equal(page.url(), server.url('/'));

      await page.goto(server.url('/?q=inside'));
      await page.locator('.paths-table tbody tr').first().waitFor();
      await page.keyboard.press('Escape');
      await page.waitForURL(server.url('/'));
      assert.equal(await page.locator('#search').inputValue(), '');
    });

    await t.test(`${width} px: icons by kind, long names in full, toolbar names and tooltips`, async () => {
      await page.goto(server.url('/'));
      await page.locator('.paths-table tbody tr').first().waitFor();

      const iconOf = (name) => page.locator('.paths-table tbody tr', { has: page.locator(`a[title="${name}"]`) })
        .locator('td.cell-icon').evaluate((td) => [...td.classList].find((c) => c.startsWith('ic-')));
      const want = { dir: 'ic-dir' };
      for (const [name, icon] of Object.entries(KINDS)) want[name] = `ic-${icon}`;
      const got = {};
      for (const name of Object.keys(want)) got[name] = await iconOf(name);
      assert.deepEqual(got, want);
      // Every kind has a drawing of its own.
      const drawings = await page.evaluate((classes) => classes.map((c) => {
        const probe = document.createElement('span');
        probe.className = c;
        document.body.appendChild(probe);
        const d = getComputedStyle(probe).getPropertyValue('--ic');
        probe.remove();
        return d;
      }), [...new Set(Object.values(want))]);
      assert.equal(new Set(drawings).size, drawings.length);
      assert.ok(drawings.every((d) => d.includes('data:image/svg+xml')));

      // The long name is shown whole: nothing is cut, and nothing scrolls sideways.
      const longName = page.locator(`.paths-table tbody a[title="${LONG}"]`);
      assert.equal(await longName.evaluate((a) => a.scrollWidth <= a.clientWidth), true);
      assert.equal(await longName.textContent(), LONG);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

      // Each control has a tooltip; wide screens name the controls beside their icons.
      const controls = page.locator('.toolbox .control:not(.hidden)');
      const shown = await controls.evaluateAll((els) => els.map((e) => ({
        title: e.title,
        label: e.querySelector('.control-label') && e.querySelector('.control-label').checkVisibility()
          ? e.querySelector('.control-label').textContent : null,
      })));
      const labels = {
        'Download folder as a .zip file': 'Download', 'Upload files/folders': 'Upload files',
        'Upload a folder': 'Upload a folder', 'New folder': 'New folder', 'New File': 'New file',
      };
      assert.deepEqual(shown, Object.entries(labels).map(([title, label]) => ({ title, label: width > 1000 ? label : null })));
      // Uploading files and uploading a folder are drawn differently.
      const drawing = (cls) => page.locator(`.toolbox .${cls} svg`).evaluate((svg) => svg.innerHTML);
      assert.notEqual(await drawing('upload-file'), await drawing('upload-folder'));
      await page.screenshot({ path: path.join(ARTIFACTS, `kinds-${width}.png`), fullPage: true });
    });
  }

  await t.test('320 px: names wrap in full, no sideways scrolling', async () => {
    const { page, context } = await newPage(browser, { contextOptions: { viewport: { width: 320, height: 700 } } });
    t.after(() => context.close());
    await page.goto(server.url('/'));
    await page.locator('.paths-table tbody tr').first().waitFor();
    assert.ok((await rowNames(page)).includes(LONG));
    const longName = page.locator(`.paths-table tbody a[title="${LONG}"]`);
    assert.equal(await longName.evaluate((a) => a.scrollWidth <= a.clientWidth), true);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(ARTIFACTS, `listing-320-${scheme}.png`), fullPage: true });
    }
  });
});
