// Refused and missing paths in a browser: the page's own look, the way back, a login (as another
// user), a refused password said on the page, on a wide and a phone-sized screen, light and dark.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startServer, launchBrowser, newPage, failOnPageErrors, ARTIFACTS } = require('./helpers');

// Violations of moderate impact or worse.
async function violations(page) {
  await page.addScriptTag({ path: require.resolve('axe-core') });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations
    .filter((v) => ['moderate', 'serious', 'critical'].includes(v.impact))
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.map((n) => n.target.join(' ')).join('\n  ')}`);
}

// What the error page shows.
function shown(page) {
  return page.evaluate(() => ({
    heading: document.querySelector('.error-page h1').textContent,
    texts: [...document.querySelectorAll('.error-text')].map((p) => p.textContent),
    links: [...document.querySelectorAll('.error-actions a')].map((a) => [a.textContent, new URL(a.href).pathname]),
    button: (document.querySelector('.error-login') || {}).textContent || null,
  }));
}

// A person who dismisses the browser's login question sees the page that came with the 401. A
// headless browser with no credentials to give fails the visit instead, so the answer reaches it
// without its challenges (which the end-to-end tests check) until |undo| is called.
async function dismissLogins(page) {
  const handler = async (route) => {
    const response = await route.fetch();
    const headers = { ...response.headers() };
    if (response.status() === 401) delete headers['www-authenticate'];
    await route.fulfill({ response, headers });
  };
  const privatePaths = (u) => u.pathname.startsWith('/private/');
  await page.route(privatePaths, handler);
  return () => page.unroute(privatePaths, handler);
}

test('error pages', async (t) => {
  failOnPageErrors(t);
  const server = await startServer(['-a', 'admin:pw@/:rw', '-a', 'guest:pw@/pub', '-a', '@/pub'], {
    'pub/readme.txt': 'public\n',
    'private/secret.txt': 'top secret\n',
  });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  const CASES = [
    {
      name: 'not-found', path: '/pub/gone/missing.txt', status: 404, scan: true,
      want: {
        heading: 'Not found', texts: ['There is nothing at /pub/gone/missing.txt.'],
        links: [['Back to the folder', '/pub/gone/'], ['Home', '/']], button: null,
      },
    },
    {
      name: 'login-required', path: '/private/secret.txt', status: 401,
      want: {
        heading: 'Login required', texts: ['Log in to open /private/secret.txt.'],
        links: [['Back to the folder', '/private/'], ['Home', '/']], button: 'Log in',
      },
    },
    {
      name: 'wrong-password', path: '/private/secret.txt', status: 401, credentials: { username: 'admin', password: 'nope' },
      want: {
        heading: 'Login required',
        texts: ['The user name or password was not accepted.', 'Log in to open /private/secret.txt.'],
        links: [['Back to the folder', '/private/'], ['Home', '/']], button: 'Log in',
      },
    },
    {
      name: 'access-denied', path: '/private/secret.txt', status: 403, scan: true,
      credentials: { username: 'guest', password: 'pw' },
      want: {
        heading: 'Access denied', texts: ['The user guest may not open /private/secret.txt.'],
        links: [['Back to the folder', '/private/'], ['Home', '/']], button: 'Log in as another user',
      },
    },
  ];

  // Each view on a wide and a phone-sized screen in both schemes; the scans cover both widths
  // and both schemes without repeating every pairing, on the two kinds of error page (the login
  // pages differ from the refusal only in their words).
  const VIEWS = [[1440, 'light', true], [1440, 'dark', false], [375, 'light', false], [375, 'dark', true]];

  for (const c of CASES) {
    await t.test(`${c.name}: status ${c.status}, the page's look, a way back`, async () => {
      const { page, context } = await newPage(browser, {
        contextOptions: { viewport: { width: 1440, height: 900 }, httpCredentials: c.credentials },
      });
      if (c.status === 401 && !c.credentials) await dismissLogins(page);
      try {
        const res = await page.goto(server.url(c.path));
        assert.equal(res.status(), c.status);
        await page.locator('.error-page').waitFor();
        assert.deepEqual(await shown(page), c.want);
        for (const [width, scheme, scan] of VIEWS) {
          await page.setViewportSize({ width, height: 900 });
          await page.emulateMedia({ colorScheme: scheme });
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
          await page.screenshot({ path: path.join(ARTIFACTS, `error-${c.name}-${width}-${scheme}.png`), fullPage: true });
          if (scan && c.scan) assert.deepEqual(await violations(page), [], `${width} px, ${scheme}`);
        }
        // The way back leads somewhere that exists for this client.
        if (c.status === 403) {
          await page.getByRole('link', { name: 'Home' }).click();
          await page.locator('.paths-table tbody tr').first().waitFor();
        }
      } finally {
        await context.close();
      }
    });
  }

  await t.test('"Log in" on the 401 page logs in and shows the file', async () => {
    const { page, context } = await newPage(browser);
    try {
      const undo = await dismissLogins(page);
      await page.goto(server.url('/private/secret.txt'));
      await page.locator('.error-login').waitFor();
      await undo();
      await context.setHTTPCredentials({ username: 'admin', password: 'pw' });
      await Promise.all([page.waitForEvent('load'), page.locator('.error-login').click()]);
      await page.waitForFunction(() => document.body && document.body.textContent.includes('top secret'));
    } finally {
      await context.close();
    }
  });

  await t.test('"Log in as another user" on the 403 page forgets the user and logs in anew', async () => {
    const { page, context } = await newPage(browser, {
      contextOptions: { httpCredentials: { username: 'guest', password: 'pw' } },
    });
    try {
      const sent = [];
      page.on('request', (r) => {
        if (r.resourceType() === 'xhr' || r.resourceType() === 'fetch') sent.push(`${r.method()} ${new URL(r.url()).pathname}${new URL(r.url()).search}`);
      });
      await page.goto(server.url('/private/secret.txt'));
      await page.locator('.error-login', { hasText: 'Log in as another user' }).waitFor();
      await context.setHTTPCredentials({ username: 'admin', password: 'pw' });
      await Promise.all([page.waitForEvent('load'), page.locator('.error-login').click()]);
      await page.waitForFunction(() => document.body && document.body.textContent.includes('top secret'));
      assert.deepEqual(sent, ['LOGOUT /private/secret.txt', 'CHECKAUTH /?login']);
    } finally {
      await context.close();
    }
  });
});
