// The catalogue on the wire: the whole of it for other clients (gzip for those that take it,
// validators, 304 on revalidation), and in chromium a page that asks only for what it shows.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, test } from 'node:test';
import { gunzipSync } from 'node:zlib';

import { VIEWPORT, waitForGallery } from './support/browser.mjs';
import { pictures } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 90_000 };
let clientSerial = 0;

// One raw request: the headers as sent and the body bytes as they came, undecoded.
function request(server, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${server.origin}/list.json`,
      { method, headers: { 'X-Forwarded-For': `kv-cat-${process.pid}-${++clientSerial}`, ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

describe('the catalogue on the wire', () => {
  const suite = useGallerySuite();

  test('gzip when accepted, the bytes as they are otherwise; HEAD answers as GET', T, async () => {
    const text = `${JSON.stringify(pictures(400), null, 2)}\n`;
    await suite.server.writeCatalogue(text);

    const plain = await request(suite.server);
    assert.equal(plain.status, 200);
    assert.equal(plain.body.toString(), text);
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.equal(plain.headers.vary, 'Accept-Encoding');
    assert.equal(plain.headers['cache-control'], 'public, max-age=300');
    assert.match(plain.headers.etag, /^"[^"]+"$/);
    assert.equal(plain.headers['last-modified'], plain.headers['last-modified'] && new Date(plain.headers['last-modified']).toUTCString());

    const gz = await request(suite.server, { headers: { 'Accept-Encoding': 'gzip, deflate, br' } });
    assert.equal(gz.status, 200);
    assert.equal(gz.headers['content-encoding'], 'gzip');
    assert.equal(gz.headers.vary, 'Accept-Encoding');
    assert.notEqual(gz.headers.etag, plain.headers.etag);
    assert.equal(Number(gz.headers['content-length']), gz.body.length);
    assert.ok(gz.body.length < text.length * 0.15, `${gz.body.length} of ${text.length}`);
    assert.equal(gunzipSync(gz.body).toString(), text);

    const head = await request(suite.server, { method: 'HEAD', headers: { 'Accept-Encoding': 'gzip' } });
    assert.equal(head.status, 200);
    assert.equal(head.body.length, 0);
    for (const name of ['content-encoding', 'content-length', 'etag', 'last-modified', 'vary', 'content-type']) {
      assert.equal(head.headers[name], gz.headers[name], name);
    }
  });

  test('If-None-Match on an unchanged catalogue is 304 without a body; cross-origin headers stay', T, async () => {
    await suite.server.writeCatalogue(pictures(50));
    const first = await request(suite.server, { headers: { 'Accept-Encoding': 'gzip' } });
    const origin = 'http://localhost:3000';
    const again = await request(suite.server, {
      headers: { 'Accept-Encoding': 'gzip', 'If-None-Match': first.headers.etag, Origin: origin },
    });
    assert.equal(again.status, 304);
    assert.equal(again.body.length, 0);
    assert.equal(again.headers['content-length'], undefined);
    assert.equal(again.headers.etag, first.headers.etag);
    assert.equal(again.headers['access-control-allow-origin'], origin);
    assert.equal(again.headers['access-control-allow-methods'], 'GET, HEAD');

    await suite.server.writeCatalogue(pictures(51));
    const changed = await request(suite.server, {
      headers: { 'Accept-Encoding': 'gzip', 'If-None-Match': first.headers.etag },
    });
    assert.equal(changed.status, 200);
    assert.equal(JSON.parse(gunzipSync(changed.body)).length, 51);

    // Error answers are as they always were: no validators, no encoding.
    await suite.server.removeCatalogue();
    const missing = await request(suite.server, { headers: { 'Accept-Encoding': 'gzip', 'If-None-Match': '*' } });
    assert.equal(missing.status, 404);
    assert.equal(missing.body.toString(), '{"error": "图片列表数据不存在，请先运行程序生成"}\n');
    for (const name of ['etag', 'vary', 'content-encoding', 'last-modified']) {
      assert.equal(missing.headers[name], undefined, name);
    }
  });

  test('a visit moves what it shows, not the catalogue; a reload sees a changed catalogue', T, async () => {
    // Picture addresses on the server itself (answered 404), so this page needs no
    // interception: interception would switch chromium's HTTP cache off.
    const catalogue = pictures(3000).map((r) => ({ ...r, url: `${suite.server.origin}/nope/${r.name}` }));
    await suite.server.writeCatalogue(catalogue);
    const context = await suite.browser.newContext({
      viewport: VIEWPORT,
      extraHTTPHeaders: { 'X-Forwarded-For': `kv-cat-${process.pid}-${++clientSerial}` },
    });
    try {
      const page = await context.newPage();
      const done = [];
      page.on('requestfinished', async (request) => {
        const url = new URL(request.url());
        if (url.pathname !== '/list.json') return;
        const sizes = await request.sizes();
        done.push({ part: url.searchParams.get('part'), bytes: sizes.responseHeadersSize + sizes.responseBodySize });
      });
      const settle = async (n) => {
        for (let waited = 0; done.length < n && waited < 10_000; waited += 50) {
          await new Promise((r) => setTimeout(r, 50));
        }
        return done.splice(0);
      };

      await page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
      await waitForGallery(page, { count: 30, total: 3000 });
      const visit = await settle(2);
      assert.deepEqual(visit.map((d) => d.part).sort(), ['batch', 'summary']);
      const size = Buffer.byteLength(`${JSON.stringify(catalogue, null, 2)}\n`);
      const moved = visit.reduce((sum, d) => sum + d.bytes, 0);
      assert.ok(moved < 30_000, `the visit moved ${moved} bytes of list.json for a catalogue of ${size}`);

      await suite.server.writeCatalogue(catalogue.slice(0, 2999));
      await page.reload({ waitUntil: 'domcontentloaded' });
      await waitForGallery(page, { count: 30, total: 2999 });
      assert.deepEqual((await settle(2)).map((d) => d.part).sort(), ['batch', 'summary']);
    } finally {
      await context.close();
    }
  });
});
