// Login and logout from the page under auth rules, with Digest (offered while no password is
// hashed, and preferred by the browser) and with Basic (the only scheme offered once a password
// is hashed), and downloads of a file and of a folder archive that carry a token instead of the
// user's credentials.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { startServer, launchBrowser, newPage, failOnPageErrors, rowNames } = require('./helpers');

const SECRET = 'top secret\n';
const FILES = {
  'pub/readme.txt': 'public\n',
  'secret.txt': SECRET,
  'reports/q1.txt': 'first quarter\n',
  'reports/2024/année.csv': 'a,b\n1,2\n',
};

// "secret" under SHA-512-crypt.
const SECRET_HASH =
  '$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.';

const SCHEMES = [
  { scheme: 'Digest', password: 'pw', rule: 'admin:pw@/:rw' },
  { scheme: 'Basic', password: 'secret', rule: `admin:${SECRET_HASH}@/:rw` },
];

// The scheme of the credentials that came with the login button's request, from the access log.
function loginScheme(server) {
  const line = server.output().out.split('\n').find((l) => l.startsWith('CHECKAUTH /?login ') && !l.endsWith(' -'));
  return line && line.split(' ')[2];
}

// The names in a ZIP archive, after unzip has checked every entry against its CRC.
function zipNames(file) {
  execFileSync('unzip', ['-tq', file]);
  return execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n').filter((n) => n);
}

test('auth', async (t) => {
  failOnPageErrors(t);
  const browser = await launchBrowser();
  t.after(() => browser.close());

  for (const { scheme, password, rule } of SCHEMES) {
    await t.test(`${scheme} rules`, async (s) => {
      const server = await startServer(
        ['-A', '-a', rule, '-a', '@/pub', '--log-format', '$request_method $request_uri $http_authorization'],
        FILES,
      );
      s.after(() => server.stop());

      await s.test('a visitor sees only the public folder, with a login button', async () => {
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

      await s.test('a wrong password says so and leaves the page logged out', async () => {
        const { page, context, nextDialog, dialogs } = await newPage(browser, {
          contextOptions: { httpCredentials: { username: 'admin', password: 'wrong' } },
        });
        try {
          await page.goto(server.url('/'));
          await page.locator('.login-btn').waitFor();
          const told = nextDialog();
          await page.locator('.login-btn').click();
          assert.deepEqual(await told, {
            type: 'alert', message: 'Login failed: the user name or password was not accepted.',
          });
          await page.locator('dialog').waitFor({ state: 'detached' });
          assert.equal(dialogs.length, 1);
          assert.ok(await page.locator('.login-btn').isVisible());
          assert.ok(await page.locator('.logout-btn').isHidden());
          assert.deepEqual(await rowNames(page), ['pub']);
        } finally {
          await context.close();
        }
      });

      const { page, context, dialogs } = await newPage(browser, {
        contextOptions: { httpCredentials: { username: 'admin', password } },
      });
      s.after(() => context.close());

      await s.test(`login with ${scheme} shows the user, a logout button and what the user may do`, async () => {
        await page.goto(server.url('/'));
        await page.locator('.login-btn').waitFor();
        await Promise.all([page.waitForEvent('load'), page.locator('.login-btn').click()]);
        await page.locator('.logout-btn').waitFor();
        assert.equal(await page.locator('.logout-btn .user-name').textContent(), 'admin');
        assert.ok(await page.locator('.login-btn').isHidden());
        assert.ok(await page.locator('.new-folder').isVisible());
        assert.deepEqual(await rowNames(page), ['pub', 'reports', 'secret.txt']);
        assert.equal(loginScheme(server), scheme);
      });

      await s.test('a download link fetches a token and the file with it', async () => {
        const row = page.locator('.paths-table tbody tr', { hasText: 'secret.txt' });
        const [download] = await Promise.all([
          page.waitForEvent('download'),
          row.getByRole('link', { name: 'Download file' }).click(),
        ]);
        const url = new URL(download.url());
        assert.equal(url.pathname, '/secret.txt');
        assert.ok(url.searchParams.get('token'), download.url());
        assert.equal(await download.failure(), null);
        assert.equal(fs.readFileSync(await download.path(), 'utf8'), SECRET);

        // The token alone is the permission: the same URL works with no credentials at all, and
        // the file stays closed without it.
        const withToken = await fetch(url);
        assert.equal(withToken.status, 200);
        assert.equal(await withToken.text(), SECRET);
        assert.equal((await fetch(server.url('/secret.txt'))).status, 401);
      });

      await s.test('a folder\'s archive link fetches a token and a whole, valid archive', async () => {
        const row = page.locator('.paths-table tbody tr', { hasText: 'reports' });
        const [download] = await Promise.all([
          page.waitForEvent('download'),
          row.getByRole('link', { name: 'Download folder as a .zip file' }).click(),
        ]);
        const url = new URL(download.url());
        assert.equal(url.pathname, '/reports/');
        assert.ok(url.searchParams.has('zip'), download.url());
        assert.ok(url.searchParams.get('token'), download.url());
        assert.equal(await download.failure(), null);
        const saved = await download.path();
        assert.deepEqual(zipNames(saved).sort(), ['2024/', '2024/année.csv', 'q1.txt']);
        assert.equal(execFileSync('unzip', ['-p', saved, '2024/année.csv'], { encoding: 'utf8' }),
          FILES['reports/2024/année.csv']);
        assert.equal((await fetch(server.url('/reports/?zip'))).status, 401);
      });

      await s.test('logout forgets the user', async () => {
        await page.goto(server.url('/'));
        await page.locator('.logout-btn').waitFor();
        await Promise.all([page.waitForEvent('load'), page.locator('.logout-btn').click()]);
        await page.locator('.login-btn').waitFor();
        assert.ok(await page.locator('.logout-btn').isHidden());
        assert.equal(new URL(page.url()).pathname, '/');
        assert.deepEqual(await rowNames(page), ['pub']);
        // A reload must not bring the user back from credentials the browser kept.
        await page.reload();
        await page.locator('.login-btn').waitFor();
        assert.deepEqual(await rowNames(page), ['pub']);
      });

      await s.test('no dialog opened', () => {
        assert.deepEqual(dialogs, []);
      });
    });
  }
});
