// The page without a mouse: every control in reach of Tab, with a visible focus mark, and working
// with Enter and Space; and on phone-sized screens, every control within reach without scrolling
// sideways.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors } = require('./helpers');

// What a screen reader would call the focused element, and whether focus is drawn on it (the
// search field marks its whole box instead of itself).
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const style = getComputedStyle(e);
    let marked = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    const box = e.closest('.searchbar');
    if (box) marked = getComputedStyle(box).boxShadow !== 'none';
    const label = e === document.body ? '' : e.getAttribute('aria-label') || e.textContent.trim();
    return { label, marked };
  });
}

// Tabs on to the control called |label|; focus goes round the page, so each is met in one round.
async function tabTo(page, label) {
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    if ((await focused(page)).label === label) return;
  }
  throw new Error(`Tab never reached ${label}`);
}

const LISTING_TAB_ORDER = [
  'Root', 'Download folder as a .zip file', 'Upload files/folders', 'Upload a folder', 'New folder',
  'New File', 'Searching for folders or files', 'Name', 'Last Modified', 'Size',
  'docs', 'Download folder as a .zip file', 'Move & Rename', 'Delete', 'Copy link',
  'notes.txt', 'Download file', 'Move & Rename', 'Delete', 'Edit file', 'Copy link',
];

test('keyboard and narrow screens', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A'], { 'docs/a.txt': 'a\n', 'notes.txt': 'first\n' });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  // Every question is turned down: here only the asking counts.
  const { page, dialogs, nextDialog } = await newPage(browser, { answer: () => false });
  // Keeps the file chooser caught for the whole test: Playwright turns catching it on and off as
  // listeners come and go, and a key press can beat the switch.
  page.on('filechooser', () => {});

  await t.test('Tab reaches every control of the listing in order, each visibly marked', async () => {
    await page.goto(server.url('/'));
    await page.locator('.paths-table tbody tr').first().waitFor();
    const seen = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      if (f.label === '') break;
      seen.push(f);
    }
    assert.deepEqual(seen.map((f) => f.label), LISTING_TAB_ORDER);
    assert.deepEqual(seen.filter((f) => !f.marked), []);
  });

  await t.test('Enter and Space work the listing\'s controls', async () => {
    await page.goto(server.url('/'));
    await page.locator('.paths-table tbody tr').first().waitFor();

    // Each control with the key that should work it, and the question it asks.
    const asks = [
      ['New folder', 'Enter', 'Enter folder name'],
      ['New File', ' ', 'Enter file name'],
      ['Delete', 'Enter', 'Delete `docs`?'],
      ['Move & Rename', ' ', 'Enter new path'],
    ];
    for (const [label, key, question] of asks) {
      await tabTo(page, label);
      const dialog = nextDialog();
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      assert.equal((await dialog).message, question, `${label} with ${key}`);
      // Turned down: focus is back on the page for the next Tab.
      await page.locator('dialog').waitFor({ state: 'detached' });
    }

    // Both upload controls open the file chooser, and what is chosen there is uploaded. Each
    // choice is made before the next control is tried: a page has one chooser open at a time.
    const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-keys-'));
    t.after(() => fs.rmSync(local, { recursive: true, force: true }));
    fs.mkdirSync(path.join(local, 'kept'));
    fs.writeFileSync(path.join(local, 'kept', 'folder.txt'), 'by folder\n');
    const text = (name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(`${name}\n`) });
    const picks = [
      ['Upload files/folders', 'Enter', text('enter.txt'), 'enter.txt'],
      ['Upload files/folders', 'Space', text('space.txt'), 'space.txt'],
      ['Upload a folder', 'Enter', path.join(local, 'kept'), 'kept/folder.txt'],
    ];
    for (const [label, key, pick] of picks) {
      await tabTo(page, label);
      const chooser = page.waitForEvent('filechooser');
      await page.keyboard.press(key);
      await (await chooser).setFiles(pick);
    }
    await page.waitForFunction((n) => [...document.querySelectorAll('.uploaders-table td.cell-status')]
      .filter((c) => c.textContent === '✓').length === n, picks.length);
    for (const [, , pick, stored] of picks) {
      const want = typeof pick === 'string' ? 'by folder\n' : `${stored}\n`;
      assert.equal(fs.readFileSync(path.join(server.root, stored), 'utf8'), want, stored);
    }

    await tabTo(page, 'Searching for folders or files');
    await page.keyboard.type('a.t');
    await page.keyboard.press('Enter');
    await page.waitForURL(server.url('/?q=a.t'));

    await tabTo(page, 'Size');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.searchParams.get('sort') === 'size' && u.searchParams.get('order') === 'desc');
  });

  await t.test('the editor saves with Space on its save button', async () => {
    await page.goto(server.url('/notes.txt?edit'));
    await page.waitForFunction(() => document.getElementById('editor').value === 'first\n');
    await page.locator('#editor').focus();
    await page.keyboard.press('End');
    await page.keyboard.type('second\n');
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await focused(page), { label: 'Save file', marked: true });
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Space')]);
    assert.equal(fs.readFileSync(path.join(server.root, 'notes.txt'), 'utf8'), 'first\nsecond\n');
  });

  for (const width of [375, 320]) {
    await t.test(`a ${width}-pixel screen has no sideways scrolling and every control in reach, 24 px or larger`, async () => {
      const phone = await newPage(browser, { contextOptions: { viewport: { width, height: 640 } } });
      t.after(() => phone.context.close());
      const p = phone.page;
      await p.goto(server.url('/'));
      await p.locator('.paths-table tbody tr').first().waitFor();
      assert.ok(await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

      const controls = p.locator([
        '.breadcrumb a', '.toolbox .control:not(.hidden) > label', '.toolbox .control:not(.hidden)[tabindex]',
        '.toolbox a.control:not(.hidden)', '#search', '.paths-table thead a', '.paths-table tbody a',
        '.paths-table tbody button',
      ].join(', '));
      const count = await controls.count();
      assert.ok(count >= LISTING_TAB_ORDER.length, `${count} controls`);
      for (let i = 0; i < count; i++) {
        const control = controls.nth(i);
        await control.scrollIntoViewIfNeeded();
        // In view, what a tap at its middle would hit, and big enough for a finger.
        const where = await control.evaluate((e) => {
          const r = e.getBoundingClientRect();
          const inView = r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight;
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { reachable: inView && hit !== null && (hit === e || e.contains(hit)), width: r.width, height: r.height };
        });
        const what = await control.evaluate((e) => e.outerHTML.slice(0, 120));
        assert.ok(where.reachable, what);
        assert.ok(where.width >= 24 && where.height >= 24, `${where.width}x${where.height}: ${what}`);
      }
    });
  }

  await t.test('the questions asked were the expected ones', () => {
    assert.deepEqual(dialogs.map((d) => d.message), [
      'Enter folder name', 'Enter file name', 'Delete `docs`?', 'Enter new path',
    ]);
  });
});
