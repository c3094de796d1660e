// Login and logout from the page under auth rules, and downloads that carry a token instead of
// the user's credentials.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startServer, launchBrowser, newPage, rowNames } = require('./helpers');

const SECRET = 'top secret\n';

test('auth', async (t) => {
  const server = await startServer(['-A', '-a', 'admin:pw@/:rw', '-a', '@/pub'], {
    'pub/readme.txt': 'public\n',
    'secret.txt': SECRET,
  });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  await t.test('a visitor sees only the public folder, with a login button', async () => {
    const { page, context } = await newPage(browser);
    try {
      await page.goto(server.url('/'));
      await page.locator('.paths-table tbody tr').first().waitFor();
      assert.deepEqual(await rowNames(page), ['pub']);
      assert.ok(await page.locator('.login-btn').isVisible());
      assert.ok(await page.locator('.logout-btn').isHidden());
      assert.ok(await page.locator('.new-folder').isHidden());
      assert.equal((await fetch(server.url('/secret.txt'))).status, 401);

    } finally {
      await context.close();
    }
  });

  await t.test('a wrong password leaves the page logged out', async () => {
    const { page, context } = await newPage(browser, {
      contextOptions: { httpCredentials: { username: 'admin', password: 'wrong' } },
    });
    try {
      await page.goto(server.url('/'));
      await page.locator('.login-btn').waitFor();
      await Promise.all([page.waitForEvent('load'), page.locator('.login-btn').click()]);
      await page.locator('.paths-table tbody tr').first().waitFor();
      assert.ok(await page.locator('.login-btn').isVisible());
      assert.ok(await page.locator('.logout-btn').isHidden());
      assert.deepEqual(await rowNames(page), ['pub']);
    } finally {
      await context.close();
    }
  });

  const { page, context, dialogs, errors } = await newPage(browser, {
    contextOptions: { httpCredentials: { username: 'admin', password: 'pw' } },
  });
  t.after(() => context.close());

  await t.test('login shows the user, a logout button and what the user may see and do', async () => {
    await page.goto(server.url('/'));
    await page.locator('.login-btn').waitFor();
    await Promise.all([page.waitForEvent('load'), page.locator('.login-btn').click()]);
    await page.locator('.logout-btn').waitFor();
    assert.equal(await page.locator('.logout-btn .user-name').textContent(), 'admin');
    assert.ok(await page.locator('.login-btn').isHidden());
    assert.ok(await page.locator('.new-folder').isVisible());
    assert.deepEqual(await rowNames(page), ['pub', 'secret.txt']);
  });

  await t.test('a download link fetches a token and the file with it', async () => {
    const row = page.locator('.paths-table tbody tr', { hasText: 'secret.txt' });
    await row.waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      row.getByRole('link', { name: 'Download file' }).click(),
    ]);
    const url = new URL(download.url());
    assert.equal(url.pathname, '/secret.txt');
    assert.ok(url.searchParams.get('token'), download.url());
    assert.equal(await download.failure(), null);
    const saved = await download.path();
    assert.equal(fs.readFileSync(saved, 'utf8'), SECRET);

    // The token alone is the permission: the same URL works with no credentials at all, and
    // the file stays closed without it.
    const withToken = await fetch(url);
    assert.equal(withToken.status, 200);
    assert.equal(await withToken.text(), SECRET);
    const without = await fetch(server.url('/secret.txt'));
    assert.equal(without.status, 401);
  });

  await t.test('logout forgets the user', async () => {
    await page.goto(server.url('/'));
    await page.locator('.logout-btn').waitFor();
    await Promise.all([page.waitForEvent('load'), page.locator('.logout-btn').click()]);
    await page.locator('.login-btn').waitFor();
    assert.ok(await page.locator('.logout-btn').isHidden());
    assert.equal(new URL(page.url()).pathname, '/');
    assert.deepEqual(await rowNames(page), ['pub']);
  });

  await t.test('no dialog and no script error', async () => {
    assert.deepEqual(dialogs, []);
    assert.deepEqual(errors.map(String), []);
  });
});
