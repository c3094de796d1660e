// Accessibility scans of the listing and the editor, and screenshots of both in the light and the
// dark scheme for a person to look at (build/browser-artifacts/).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser, newPage, ARTIFACTS } = require('./helpers');

const PAGES = [
  { name: 'listing', path: '/', ready: '.paths-table tbody tr' },
  { name: 'editor', path: '/notes.md?edit', ready: '#editor' },
];

// Violations a user of assistive technology cannot work around; lesser ones are left to review.
async function seriousViolations(page) {
  await page.addScriptTag({ path: require.resolve('axe-core') });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.map((n) => n.target.join(' ')).join('\n  ')}`);
}

test('look', async (t) => {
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
    contextOptions: { viewport: { width: 1000, height: 600 } },
  });
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const p of PAGES) {
      await t.test(`${p.name}, ${scheme}: no serious accessibility violation`, async () => {
        await page.goto(server.url(p.path));
        await page.locator(p.ready).first().waitFor();
        if (p.name === 'editor') {
          await page.waitForFunction(() => document.getElementById('editor').value !== '');
        }
        await page.screenshot({ path: path.join(ARTIFACTS, `${p.name}-${scheme}.png`), fullPage: true });
        assert.deepEqual(await seriousViolations(page), []);
      });
    }
  }

  await t.test('no script error', () => {
    assert.deepEqual(errors.map(String), []);
  });
});
