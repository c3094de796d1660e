// Copy link on a listing row: the item's absolute address for a visitor, and for a logged-in user
// an address with a signed token that opens the item without credentials, made before the click.
// Each at a desktop and a phone width.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launchBrowser, newPage, failOnPageErrors } = require('./helpers');

const SECRET = 'top secret\n';
const VIEWPORTS = [
  { name: '1440px', width: 1440, height: 900 },
  { name: '375px', width: 375, height: 667 },
];
// How long a token lasts.
const TOKEN_LIFE_MS = 72 * 3600 * 1000;

test('copy link', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-A', '-a', 'admin:pw@/:rw', '-a', '@/pub'], {
    'pub/read me.txt': 'public\n',
    'pub/docs/a.txt': 'a\n',
    'secret.txt': SECRET,
    'reports/q1.txt': 'first quarter\n',
  });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  for (const vp of VIEWPORTS) {
    const open = async (credentials) => {
      const made = await newPage(browser, {
        contextOptions: {
          viewport: { width: vp.width, height: vp.height },
          ...(credentials ? { httpCredentials: credentials } : {}),
        },
      });
      t.after(() => made.context.close());
      await made.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url('/').slice(0, -1) });
      return made;
    };
    const copy = async (page, name) => {
      const row = page.locator('.paths-table tbody tr', { has: page.locator('.cell-name a', { hasText: name }) });
      await row.getByRole('button', { name: 'Copy link' }).click();
      const notice = page.locator('.notices[role="status"] .notice').last();
      await notice.waitFor();
      return { copied: await page.evaluate(() => navigator.clipboard.readText()), notice: await notice.textContent() };
    };

    await t.test(`${vp.name}: a visitor copies the plain address of a file or a folder`, async () => {
      const { page, dialogs } = await open(null);
      await page.goto(server.url('/pub/'));
      await page.locator('.paths-table tbody tr').first().waitFor();
      const cases = [
        ['read me.txt', server.url('/pub/read%20me.txt')],
        ['docs', server.url('/pub/docs/')],
      ];
      for (const [name, url] of cases) {
        assert.deepEqual(await copy(page, name), { copied: url, notice: 'Link copied' }, name);
      }
      assert.deepEqual(dialogs, []);
    });

    await t.test(`${vp.name}: a logged-in user's link carries a token made before the click`, async () => {
      const { page, dialogs } = await open({ username: 'admin', password: 'pw' });
      const tokenRequests = [];
      page.on('request', (req) => {
        if (new URL(req.url()).searchParams.has('tokengen')) tokenRequests.push(new URL(req.url()).pathname);
      });
      await page.goto(server.url('/'));
      await Promise.all([page.waitForEvent('load'), page.locator('.login-btn').click()]);
      await page.locator('.logout-btn').waitFor();

      const cases = [
        ['secret.txt', '/secret.txt', SECRET],
        ['reports', '/reports/', null],
      ];
      for (const [name, pathname, body] of cases) {
        const button = page.locator('.paths-table tbody tr', { has: page.locator('.cell-name a', { hasText: name }) })
          .getByRole('button', { name: 'Copy link' });
        // Reaching the button asks for the token; the click then finds it ready.
        await button.hover();
        await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('tokengen')));
        const before = Date.now();
        const { copied, notice } = await copy(page, name);
        const url = new URL(copied);
        assert.equal(url.origin + url.pathname, server.url(pathname), name);
        assert.ok(url.searchParams.get('token'), copied);

        // The notice says what the link carries and until when (a minute's rounding either way).
        const m = /^Link copied\. It carries a signed token of admin, valid until (\d{4}-\d\d-\d\d) (\d\d:\d\d)\.$/.exec(notice);
        assert.ok(m, notice);
        const until = new Date(`${m[1]}T${m[2]}`).getTime();
        assert.ok(Math.abs(until - (before + TOKEN_LIFE_MS)) < 2 * 60 * 1000, notice);

        // The link alone opens the item; without its token the item stays closed.
        const res = await fetch(copied);
        assert.equal(res.status, 200, name);
        if (body) assert.equal(await res.text(), body);
        assert.equal((await fetch(server.url(pathname))).status, 401);
        await page.evaluate(() => performance.clearResourceTimings());
      }
      assert.deepEqual(tokenRequests, ['/secret.txt', '/reports/']);
      assert.deepEqual(dialogs, []);
    });
  }
});
