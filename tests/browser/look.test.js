// Accessibility scans of the listing, the editor, the viewer, the not-found page and the uploader at work, and
// screenshots of them on a wide and a phone-sized screen in the light and the dark scheme for a
// person to look at (build/browser-artifacts/).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, startRelay, ARTIFACTS } = require('./helpers');

const PAGES = [
  { name: 'listing', path: '/', ready: '.paths-table tbody tr' },
  { name: 'editor', path: '/notes.md?edit', ready: '#editor' },
  // The viewer over its folder's listing, opened by a click on a picture's name.
  { name: 'viewer', path: '/photos/2024/', ready: '.paths-table tbody tr', open: 'a.jpg' },
  { name: 'not-found', path: '/photos/2023/missing.jpg', ready: '.error-page' },
];

// Violations that get in the way of a user of assistive technology; minor ones are left to review.
async function seriousViolations(page) {
  await page.addScriptTag({ path: require.resolve('axe-core') });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations
    .filter((v) => v.impact === 'moderate' || v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.map((n) => n.target.join(' ')).join('\n  ')}`);
}

test('look', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A'], {
    'photos/2024/a.jpg': 'not really a picture',
    'music/track.mp3': 'x',
    'notes.md': '# Notes\n\nSome text to edit.\n',
    'report with a rather long name, to see how the listing wraps it.pdf': 'x'.repeat(123456),
    'data.json': '{"a": 1}\n',
  });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const { page, errors } = await newPage(browser, {
    contextOptions: { viewport: { width: 1440, height: 900 } },
  });
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  // Each page on a wide and a phone-sized screen in both schemes; the scans cover both widths
  // and both schemes without repeating every pairing.
  const VIEWS = [[1440, 'light', true], [1440, 'dark', false], [375, 'light', false], [375, 'dark', true]];

  for (const p of PAGES) {
    await t.test(`${p.name}, wide and narrow, light and dark: no accessibility violation of moderate impact or worse`, async () => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(server.url(p.path));
      await page.locator(p.ready).first().waitFor();
      if (p.name === 'editor') {
        await page.waitForFunction(() => document.getElementById('editor').value !== '');
      }
      if (p.open) {
        await page.locator('.paths-table tbody a', { hasText: p.open }).click();
        await page.locator('.viewer').waitFor();
      }
      for (const [width, scheme, scan] of VIEWS) {
        await page.setViewportSize({ width, height: 900 });
        await page.emulateMedia({ colorScheme: scheme });
        // The search box fades to the new colours; the picture is of the page after that.
        await page.waitForFunction(() => document.getAnimations().length === 0);
        await page.screenshot({ path: path.join(ARTIFACTS, `${p.name}-${width}-${scheme}.png`), fullPage: true });
        if (scan) assert.deepEqual(await seriousViolations(page), [], `${width} px, ${scheme}`);
      }
    });
  }

  await t.test('uploader at work, wide and narrow, light and dark: no accessibility violation of moderate impact or worse', async () => {
    // One upload done, one broken, one on its way through a slow link and one waiting its turn.
    const relay = await startRelay(server.port);
    t.after(() => relay.stop());
    relay.rules.set('/broken.bin', { cutAfter: 1000 });
    relay.rules.set('/slow.bin', { rate: 2 * 1024 * 1024 });
    const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-look-'));
    t.after(() => fs.rmSync(local, { recursive: true, force: true }));
    const files = {
      'done.txt': Buffer.alloc(1536, 'x'),
      'broken.bin': crypto.randomBytes(64 * 1024),
      // Larger than what the system's socket buffers swallow at once, so progress is gradual.
      'slow.bin': crypto.randomBytes(48 * 1024 * 1024),
      'waiting for its turn.txt': Buffer.from('later\n'),
    };
    for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(local, name), data);

    const up = await newPage(browser, { contextOptions: { viewport: { width: 1000, height: 600 } } });
    try {
      await up.page.goto(relay.url('/'));
      await up.page.locator('#file').setInputFiles(Object.keys(files).map((n) => path.join(local, n)));
      await up.page.locator('#uploadStatus1 .retry-btn').waitFor();
      // The third upload has a measured speed and an estimate of the time left.
      await up.page.waitForFunction(() => /^\d\d:\d\d$/.test(document.getElementById('uploadEta2').textContent));
      assert.equal(await up.page.locator('#uploadStatus0').textContent(), '✓');
      assert.equal(await up.page.locator('#uploadStatus2').textContent(), '↑');
      assert.equal(await up.page.locator('#uploadStatus3').textContent(), '-');
      for (const [width, scheme, scan] of VIEWS) {
        await up.page.setViewportSize({ width, height: 600 });
        await up.page.emulateMedia({ colorScheme: scheme });
        await up.page.waitForFunction(() => document.getAnimations().length === 0);
        await up.page.screenshot({ path: path.join(ARTIFACTS, `uploader-${width}-${scheme}.png`), fullPage: true });
        if (scan) assert.deepEqual(await seriousViolations(up.page), [], `${width} px, ${scheme}`);
      }
    } finally {
      await up.context.close();
    }
  });

  await t.test('no script error', () => {
    assert.deepEqual(errors.map(String), []);
  });
});
