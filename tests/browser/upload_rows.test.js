// What the uploader's rows tell and do: finished uploads join the listing in place; a cancel stops
// an upload and says what the server kept; a failure and each retry say why in words; clearing
// takes the finished rows away. Each at a desktop and a phone width.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startServer, launchBrowser, newPage, failOnPageErrors, rowNames, startRelay, ARTIFACTS, WAIT_MS,
} = require('./helpers');

const MiB = 1024 * 1024;
const VIEWPORTS = [
  { name: '1440px', width: 1440, height: 900 },
  { name: '375px', width: 375, height: 667 },
];

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Waits until |check| holds, for things outside the page (the server's files).
async function until(check, what) {
  const end = Date.now() + WAIT_MS;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The upload row of |name| (the first cell's link names it exactly).
function uploadRow(page, name) {
  return page.locator('.uploaders-table tr.uploader', { has: page.getByRole('link', { name, exact: true }) });
}

async function statusOf(page, name) {
  const cell = uploadRow(page, name).locator('td.cell-status');
  await page.waitForFunction((el) => el.textContent === '✓' || el.textContent.startsWith('✗'), await cell.elementHandle());
  return cell.textContent();
}

test('upload rows', async (t) => {
  failOnPageErrors(t);
  const listed = {};
  for (let i = 1; i <= 60; i++) listed[`list/f-${String(i).padStart(2, '0')}.txt`] = `${i}\n`;
  const server = await startServer(['-A'], listed);
  t.after(() => server.stop());
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-browser-rows-'));
  t.after(() => fs.rmSync(local, { recursive: true, force: true }));
  const browser = await launchBrowser();
  t.after(() => browser.close());
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  for (const vp of VIEWPORTS) {
    const answers = new Map();
    const { page, context, dialogs } = await newPage(browser, {
      contextOptions: { viewport: { width: vp.width, height: vp.height } },
      answer: (d) => answers.get(d.message()) ?? false,
    });
    t.after(() => context.close());
    const stored = (rel) => path.join(server.root, rel);
    // A folder of its own for each width, so both start from the same listing.
    const dir = `w${vp.width}`;
    fs.cpSync(stored('list'), stored(dir), { recursive: true });

    await t.test(`${vp.name}: finished uploads join the listing where it is sorted, without a reload`, async () => {
      await page.goto(server.url(`/${dir}/`));
      await page.locator('.paths-table tbody tr').first().waitFor();
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const scrolled = await page.evaluate(() => window.scrollY);
      assert.ok(scrolled > 0);

      fs.mkdirSync(path.join(local, vp.name, 'new folder'), { recursive: true });
      fs.writeFileSync(path.join(local, vp.name, 'new folder', 'inside.txt'), 'inside\n');
      await page.locator('#file').setInputFiles({ name: 'f-30a.txt', mimeType: 'text/plain', buffer: Buffer.from('mine\n') });
      await page.locator('#folder').setInputFiles(path.join(local, vp.name, 'new folder'));
      assert.equal(await statusOf(page, 'f-30a.txt'), '✓');
      assert.equal(await statusOf(page, 'new folder/inside.txt'), '✓');
      await page.locator('.paths-table tbody a', { hasText: 'new folder' }).waitFor();
      await page.locator('.paths-table tbody a', { hasText: 'f-30a.txt' }).waitFor();

      const names = Object.keys(listed).map((p) => path.basename(p));
      names.splice(30, 0, 'f-30a.txt');
      assert.deepEqual(await rowNames(page), ['new folder', ...names]);
      // The page stayed where it was scrolled to (the rows of the uploads above only push it on).
      assert.ok(await page.evaluate(() => window.scrollY) >= scrolled);
      const row = page.locator('.paths-table tbody tr', { has: page.locator('.cell-name a', { hasText: 'f-30a.txt' }) });
      assert.equal(await row.locator('.cell-name a').getAttribute('href'), server.url(`/${dir}/f-30a.txt`));
      assert.equal(await row.locator('.cell-size').textContent(), '5 B');
      assert.equal(await page.locator('.paths-table tbody tr', { hasText: 'new folder' }).locator('.cell-size').textContent(), ' 1 item');

      // The listed row knows no version of the new file: sending the name again asks before it
      // replaces anything, and no keeps the file.
      await page.locator('#file').setInputFiles({ name: 'f-30a.txt', mimeType: 'text/plain', buffer: Buffer.from('again\n') });
      await page.waitForFunction(() => document.querySelectorAll('.uploaders-table td.cell-status')[2]?.textContent.startsWith('✗'));
      assert.equal(fs.readFileSync(stored(`${dir}/f-30a.txt`), 'utf8'), 'mine\n');
      assert.deepEqual(dialogs.splice(0).map((d) => d.message), ['Override existing file `f-30a.txt`?']);
    });

    await t.test(`${vp.name}: a cancel stops an upload and says what the server kept; clearing takes finished rows`, async () => {
      const relay = await startRelay(server.port);
      t.after(() => relay.stop());
      // What the server keeps of a large upload does not depend on the screen: that case runs at
      // the first width only.
      const large = vp === VIEWPORTS[0];
      const files = {
        'slow.bin': crypto.randomBytes(1.5 * MiB),
        'waiting.txt': Buffer.from('never sent\n'),
        'small.bin': crypto.randomBytes(MiB / 2),
        ...(large ? { 'large.bin': crypto.randomBytes(30 * MiB + 5) } : {}),
        'cut.bin': crypto.randomBytes(64 * 1024),
      };
      const up = `up${vp.width}`;
      relay.rules.set(`/${up}/slow.bin`, { rate: MiB });
      relay.rules.set(`/${up}/small.bin`, { stall: true });
      relay.rules.set(`/${up}/large.bin`, { rate: 6 * MiB });
      relay.rules.set(`/${up}/cut.bin`, { cutAfter: 1000 });
      for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(local, name), data);
      const note = (name) => uploadRow(page, name).locator('.upload-note');
      const cancel = (name) => uploadRow(page, name).getByRole('button', { name: `Cancel upload of ${name}` }).click();

      await page.goto(relay.url(`/${up}/`));
      await page.locator('#file').setInputFiles(Object.keys(files).map((n) => path.join(local, n)));
      // One waiting its turn: it never reaches the server.
      await cancel('waiting.txt');
      await note('waiting.txt').filter({ hasText: 'Cancelled before anything was sent' }).waitFor();
      assert.equal(await statusOf(page, 'slow.bin'), '✓');

      // A small one on its way (the browser has sent it all; the server got none): the server
      // drops what it got.
      await until(() => relay.heads.some((h) => h.method === 'PUT' && h.path === `/${up}/small.bin`), 'small.bin sent');
      await cancel('small.bin');
      await note('small.bin').filter({ hasText: 'Cancelled; nothing was kept' }).waitFor();

      // A large one past the size the server keeps: its part takes the free name, and a retry
      // completes it from there.
      // (The relay may still be feeding the server what the browser had sent of small.bin.)
      const parts = () => fs.readdirSync(stored(up)).filter((n) => n.startsWith('.tovu-part-'))
        .map((n) => fs.statSync(path.join(stored(up), n)).size);
      if (large) {
        await until(() => parts().some((size) => size >= 21 * MiB), 'a large part on disk');
        await cancel('large.bin');
        await note('large.bin').filter({ hasText: /^Cancelled; the server keeps 2\d\.\d\/30\.0 MB of it under its name: ↻ resumes$/ }).waitFor();
        const kept = fs.statSync(stored(`${up}/large.bin`)).size;
        assert.ok(kept >= 21 * MiB && kept < files['large.bin'].length, String(kept));
      }
      assert.match(await statusOf(page, 'cut.bin'), /^✗/);
      // Whether the browser counted bytes out before the cut decides which.
      assert.match(await note('cut.bin').textContent(), /^Connection (lost during the upload|to the server failed)$/);
      assert.ok(!fs.existsSync(stored(`${up}/waiting.txt`)));
      assert.ok(!fs.existsSync(stored(`${up}/small.bin`)));
      await page.evaluate(() => window.scrollTo(0, 0));
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(ARTIFACTS, `uploader-${vp.name}-${scheme}.png`) });
      }

      if (large) {
        relay.rules.delete(`/${up}/large.bin`);
        const requests = [];
        page.on('request', (req) => {
          if (req.url().endsWith('/large.bin')) requests.push([req.method(), req.headers()['x-update-range']]);
        });
        await uploadRow(page, 'large.bin').getByRole('button', { name: 'Retry' }).click();
        assert.equal(await statusOf(page, 'large.bin'), '✓');
        assert.deepEqual(requests, [['HEAD', undefined], ['GET', undefined], ['PATCH', 'append'], ['HEAD', undefined]]);
        assert.equal(sha256(fs.readFileSync(stored(`${up}/large.bin`))), sha256(files['large.bin']));
      }
      // Nothing of the cancelled ones is left behind either.
      await until(() => parts().length === 0, 'no part left');

      await page.getByRole('button', { name: 'Clear finished' }).click();
      const left = await page.locator('.uploaders-table tr.uploader .cell-name a').allTextContents();
      assert.deepEqual(left, ['cut.bin']);
      assert.deepEqual(dialogs.splice(0), []);
    });

    await t.test(`${vp.name}: a refused upload and each failed retry say why`, async () => {
      const other = await startServer(['-A'], { 'fail/blocker': 'a file, not a folder\n' });
      t.after(() => other.stop());
      fs.mkdirSync(path.join(local, vp.name, 'blocker'), { recursive: true });
      fs.writeFileSync(path.join(local, vp.name, 'blocker', 'x.txt'), 'x\n');
      await page.goto(other.url('/fail/'));
      await page.locator('#folder').setInputFiles(path.join(local, vp.name, 'blocker'));
      const name = 'blocker/x.txt';
      assert.match(await statusOf(page, name), /^✗/);
      assert.equal(await uploadRow(page, name).locator('.upload-note').textContent(), '409 Conflict');
      assert.equal(await uploadRow(page, name).locator('td.cell-status span').getAttribute('title'), '409 Conflict');

      // Every text the note shows from now on, in order.
      await uploadRow(page, name).locator('.upload-note').evaluate((n) => {
        window.noteTexts = [];
        new MutationObserver(() => window.noteTexts.push(n.textContent)).observe(n, { childList: true, characterData: true, subtree: true });
      });
      await other.kill();
      for (const attempt of [1, 2]) {
        await uploadRow(page, name).getByRole('button', { name: 'Retry' }).click();
        await page.waitForFunction((a) => window.noteTexts.includes(`Retry ${a} failed: Connection to the server failed`), attempt);
      }
      assert.deepEqual(await page.evaluate(() => window.noteTexts), [
        'Retrying…', 'Retry 1 failed: Connection to the server failed',
        'Retrying (attempt 2)…', 'Retry 2 failed: Connection to the server failed',
      ]);
      assert.deepEqual(dialogs, []);
    });
  }
});
