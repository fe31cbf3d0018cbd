// The page under its own Content-Security-Policy: the served nonce, the headers, and a whole
// visit (batches, auto-load, lightbox, HEIC probe) that the browser reports no violation for.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { pressLoadMore, waitForGallery } from './support/browser.mjs';
import { mixedCatalogue, record } from './support/fixtures.mjs';
import { GALLERY_HTML_PATH } from './support/server.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 60_000 };
const NONCE = /^[A-Za-z0-9_-]{22}==$/;

const cspFor = (nonce) =>
  "default-src 'self'; img-src 'self' data: https:; " +
  `script-src 'self' 'nonce-${nonce}'; style-src 'self' 'unsafe-inline'; ` +
  "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'self'; " +
  "form-action 'self'; upgrade-insecure-requests";

const SECURITY_HEADERS = {
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'x-xss-protection': '1; mode=block',
  'strict-transport-security': 'max-age=31536000; includeSubDomains',
  'referrer-policy': 'strict-origin-when-cross-origin',
  'permissions-policy':
    'geolocation=(), microphone=(), camera=(), payment=(), usb=(), magnetometer=(), gyroscope=(), accelerometer=()',
};

let clientSerial = 0;
// Each request of this file counts as a client of its own for the server's rate limit.
const get = (url) =>
  fetch(url, { headers: { 'X-Forwarded-For': `kv-csp-${process.pid}-${++clientSerial}` }, redirect: 'manual' });

function nonceOf(csp) {
  const m = /'nonce-([^']*)'/.exec(csp || '');
  return m ? m[1] : null;
}

describe(`the page under its Content-Security-Policy`, () => {
  const suite = useGallerySuite();

  test('the served page carries the nonce of its policy header and no nonce header', T, async () => {
    await suite.server.writeCatalogue([]);
    const stored = readFileSync(GALLERY_HTML_PATH, 'utf8');
    assert.equal(stored.split('<script>').length - 1, 1, 'the stored page has exactly one "<script>"');

    const nonces = [];
    for (let i = 0; i < 2; i++) {
      const res = await get(suite.server.url);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(res.headers.get('x-content-security-nonce'), null);
      const csp = res.headers.get('content-security-policy');
      const nonce = nonceOf(csp);
      assert.match(nonce, NONCE);
      assert.equal(csp, cspFor(nonce));
      for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
        assert.equal(res.headers.get(name), value, name);
      }
      const body = await res.text();
      assert.equal(body, stored.replace('<script>', `<script nonce="${nonce}">`));
      assert.equal(body.split('<script').length - 1, 1);
      nonces.push(nonce);
    }
    assert.notEqual(nonces[0], nonces[1], 'each request gets a fresh nonce');

    // HEAD: the same headers, no body.
    const head = await fetch(suite.server.url, {
      method: 'HEAD',
      headers: { 'X-Forwarded-For': `kv-csp-${process.pid}-${++clientSerial}` },
    });
    assert.equal(head.status, 200);
    assert.equal(head.headers.get('x-content-security-nonce'), null);
    assert.match(nonceOf(head.headers.get('content-security-policy')), NONCE);
    assert.equal(await head.text(), '');

    // Every other answer keeps the nonce header, equal to its own policy's nonce.
    for (const path of ['list.json', 'health', 'missing']) {
      const res = await get(suite.server.url + path);
      const nonce = res.headers.get('x-content-security-nonce');
      assert.match(nonce, NONCE, path);
      assert.equal(res.headers.get('content-security-policy'), cspFor(nonce), path);
      await res.arrayBuffer();
    }
  });

  test('a whole visit raises no CSP violation', T, async () => {
    const catalogue = [...mixedCatalogue(55), record('IMG_9.HEIC', { type: 'image/heic', index: 99 })];
    const g = await suite.open({ catalogue });
    const headers = await g.response.allHeaders();
    assert.equal(headers['x-content-security-nonce'], undefined);
    const nonce = nonceOf(headers['content-security-policy']);
    assert.match(nonce, NONCE);
    assert.equal(await g.page.evaluate(() => document.scripts[0].nonce), nonce);

    // The script ran (it only runs with the right nonce), the first batch is there.
    await waitForGallery(g.page, { count: 30, total: 56, button: '加载更多', disabled: false });
    await g.page.waitForFunction(() => document.querySelectorAll('img.thumb[src]').length > 0);
    await g.page.waitForFunction(() => Array.from(document.images).some((i) => i.complete && i.naturalWidth > 0));
    await g.page.screenshot({ path: '/tmp/kv-gallery-first.png' }).catch(() => {});

    // Auto-load by scrolling, the rest by the button, then the lightbox open and closed.
    await g.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await waitForGallery(g.page, { count: 50 });
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 56, total: 56, button: '已全部加载', disabled: true });
    await g.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await g.page.waitForTimeout(300);
    await g.page.screenshot({ path: '/tmp/kv-gallery-end.png' }).catch(() => {});
    await g.page.evaluate(() => window.scrollTo(0, 0));
    const thumb = g.page.locator('img.thumb[src]').first();
    await thumb.click();
    await g.page.waitForFunction(() => document.getElementById('lightbox').classList.contains('active'));
    await g.page.waitForFunction(() => document.getElementById('lightbox-img').complete);
    await g.page.locator('#lightbox').click({ position: { x: 3, y: 3 } });
    await g.page.waitForFunction(() => !document.getElementById('lightbox').classList.contains('active'));
    await g.page.waitForTimeout(300);

    const violations = await g.page.evaluate(() => window.__cspViolations);
    assert.deepEqual(violations, []);
    const cspConsole = g.consoleMessages.filter((m) => /content[- ]security[- ]policy/i.test(m.text));
    assert.deepEqual(cspConsole.map((m) => m.text), []);
    assert.deepEqual(g.pageErrors.map(String), []);
    assert.deepEqual(g.blocked, []);

    // The check itself works: a script element without the nonce is refused and reported.
    await g.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true;';
      document.body.appendChild(s);
    });
    await g.page.waitForFunction(() => window.__cspViolations.length > 0);
    const after = await g.page.evaluate(() => ({ v: window.__cspViolations, ran: window.__injected === true }));
    assert.equal(after.ran, false);
    assert.equal(after.v.length, 1);
    assert.match(after.v[0].directive, /^script-src/);
  });
});
