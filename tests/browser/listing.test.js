// The listing: names, the server's sort orders reached through the column links, search, and
// file names that look like markup.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, rowNames } = require('./helpers');

const XSS_NAME = '<img src=x onerror=alert(1)>.txt';

// Sizes and times are chosen so that no two orders agree: each sort is told apart from the others.
const FILES = [
  { name: 'alpha.txt', size: 300, year: 2021 },
  { name: 'beta9.txt', size: 2000, year: 2020 },
  { name: 'beta10.txt', size: 10, year: 2023 },
  { name: XSS_NAME, size: 5, year: 2022 },
];

test('listing', async (t) => {
  failOnPageErrors(t);
  const files = { 'docs/beta-notes.md': 'notes\n' };
  for (const f of FILES) files[f.name] = 'x'.repeat(f.size);
  const server = await startServer(['--allow-search'], files);
  t.after(() => server.stop());
  for (const f of FILES) {
    const when = new Date(Date.UTC(f.year, 5, 1));
    fs.utimesSync(path.join(server.root, f.name), when, when);
  }
  // Folders stay first in every order, so one is enough to check that.
  const when = new Date(Date.UTC(2024, 0, 1));
  fs.utimesSync(path.join(server.root, 'docs'), when, when);

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const { page, dialogs, errors } = await newPage(browser);

  await t.test('names show as text, markup in a name stays inert', async () => {
    await page.goto(server.url('/'));
    await page.locator('.paths-table tbody tr').first().waitFor();
    assert.deepEqual(await rowNames(page),
      ['docs', XSS_NAME, 'alpha.txt', 'beta9.txt', 'beta10.txt']);
    assert.equal(await page.locator('.paths-table img, .breadcrumb img').count(), 0);
    const link = page.locator('.paths-table tbody a', { hasText: XSS_NAME }).first();
    assert.equal(await link.getAttribute('title'), XSS_NAME);
    assert.ok((await link.getAttribute('href')).endsWith(encodeURIComponent(XSS_NAME)));
    assert.match(await page.title(), /^Index of \//);
  });

  await t.test('column links sort the way the server sorts, both ways', async () => {
    const byName = ['docs', XSS_NAME, 'alpha.txt', 'beta9.txt', 'beta10.txt'];
    const byTime = ['docs', 'beta9.txt', 'alpha.txt', XSS_NAME, 'beta10.txt'];
    const bySize = ['docs', XSS_NAME, 'beta10.txt', 'alpha.txt', 'beta9.txt'];
    const desc = (order) => [order[0], ...order.slice(1).reverse()];
    const steps = [
      ['Name', 'name', 'desc', desc(byName)],
      ['Name', 'name', 'asc', byName],
      ['Last Modified', 'mtime', 'desc', desc(byTime)],
      ['Last Modified', 'mtime', 'asc', byTime],
      ['Size', 'size', 'desc', desc(bySize)],
      ['Size', 'size', 'asc', bySize],
    ];
    for (const [label, sort, order, expected] of steps) {
      await page.locator('.paths-table thead a', { hasText: label }).click();
      await page.waitForURL((u) => u.searchParams.get('sort') === sort && u.searchParams.get('order') === order);
      await page.locator('.paths-table tbody tr').first().waitFor();
      assert.deepEqual(await rowNames(page), expected, `${sort} ${order}`);
      const th = page.locator(`.paths-table thead th.cell-${sort}`);
      assert.equal(await th.getAttribute('aria-sort'), order === 'asc' ? 'ascending' : 'descending');
    }
  });

  await t.test('search lists matches from sub-folders and says when there are none', async () => {
    await page.goto(server.url('/'));
    await page.locator('#search').fill('beta');
    await page.locator('#search').press('Enter');
    await page.waitForURL((u) => u.searchParams.get('q') === 'beta');
    await page.locator('.paths-table tbody tr').first().waitFor();
    assert.deepEqual((await rowNames(page)).sort(), ['beta10.txt', 'beta9.txt', 'docs/beta-notes.md']);
    assert.equal(await page.locator('#search').inputValue(), 'beta');

    await page.locator('#search').fill('no such thing');
    await page.locator('#search').press('Enter');
    await page.waitForURL((u) => u.searchParams.get('q') === 'no such thing');
    await page.locator('.empty-folder', { hasText: 'No results' }).waitFor();
    assert.ok(await page.locator('.paths-table').isHidden());
  });

  await t.test('without scripts the page turns into the script-free listing of the same folder', async () => {
    const plain = await newPage(browser, { contextOptions: { javaScriptEnabled: false } });
    try {
      await plain.page.goto(server.url('/docs/'));
      await plain.page.waitForURL(server.url('/docs/?noscript'));
      await plain.page.locator('a', { hasText: 'beta-notes.md' }).waitFor();
      assert.deepEqual(await plain.page.locator('a').allTextContents(), ['../', 'beta-notes.md']);
      // Its links lead on without scripts, and names stay text there too.
      await plain.page.locator('a', { hasText: '../' }).click();
      await plain.page.waitForURL(server.url('/?noscript'));
      await plain.page.locator('a', { hasText: XSS_NAME }).waitFor();
      assert.equal(await plain.page.locator('img').count(), 0);
    } finally {
      await plain.context.close();
    }
  });

  await t.test('a long folder lists every row, and each row has its links once it is drawn', async () => {
    // Rows past the first screen get their addresses when the browser first draws them.
    const count = 400;
    const many = {};
    for (let i = 0; i < count; i++) many[`file-${String(i).padStart(4, '0')}.txt`] = `${i}\n`;
    const other = await startServer([], many);
    try {
      await page.goto(other.url('/'));
      const last = page.locator(`#addPath${count - 1}`);
      await last.waitFor({ state: 'attached' });
      assert.equal(await page.locator('.paths-table tbody tr').count(), count);
      await last.scrollIntoViewIfNeeded();
      await page.waitForFunction((id) => document.querySelector(`#${id} .cell-name a`).hasAttribute('href'), `addPath${count - 1}`);
      const hrefs = await last.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
      const url = other.url('/file-0399.txt');
      assert.deepEqual(hrefs, [url, url, `${url}?view`]);
    } finally {
      await other.stop();
    }
  });

  await t.test('no dialog opened and no script error on the way', async () => {
    assert.deepEqual(dialogs, []);
    assert.deepEqual(errors.map(String), []);
  });
});
