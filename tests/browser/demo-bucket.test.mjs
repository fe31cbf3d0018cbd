// The demo's private bucket in a real browser: generated pictures in the COS emulator, which
// refuses unsigned reads; the catalogue built from it by generate-data; the page loading every
// thumbnail and the viewer's picture through the server's signed redirects, decoded.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openGallery, pressLoadMore, waitForGallery } from './support/browser.mjs';
import { REPO_ROOT, binaryPath, startServer } from './support/server.mjs';

const T = { timeout: 120_000 };
const PYTHON = process.env.KV_PYTHON || '/usr/bin/python3';
const SECRET_ID = 'AKIDexampleSecretId0123456789';
const SECRET_KEY = 'exampleSecretKey+/=0123456789abc';
const BUCKET = 'examplebucket-1250000000';
const PICTURES = 36;

// Starts the emulator on the pictures below `dir`; resolves to {origin, stop()}.
function startEmulator(dir) {
  const child = spawn(
    PYTHON,
    [
      path.join(REPO_ROOT, 'tests', 'support', 'cos_emulator.py'),
      '--bucket', BUCKET, '--secret-id', SECRET_ID, '--secret-key', SECRET_KEY,
      '--pictures', dir, '--private',
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`emulator did not announce its port: ${err}`));
    }, 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^PORT (\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ origin: `http://127.0.0.1:${m[1]}`, stop });
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`emulator ended: ${err}`));
    });
  });
}

describe('the demo bucket: real pictures from a private bucket', () => {
  let root;
  let emulator;
  let server;
  let browser;

  before(async () => {
    root = await mkdtemp(path.join(os.tmpdir(), 'kv-demo-bucket-'));
    const pictures = path.join(root, 'bucket');
    const made = spawnSync(PYTHON, [path.join(REPO_ROOT, 'tests', 'support', 'make_pictures.py'), pictures, String(PICTURES)]);
    assert.equal(made.status, 0, String(made.stderr));
    emulator = await startEmulator(pictures);

    // The catalogue as the demo builds it: generate-data against the emulator.
    const build = path.join(root, 'build');
    await mkdir(path.join(build, 'config'), { recursive: true });
    await mkdir(path.join(build, 'home'), { recursive: true });
    const bucketLines = [`bucket_url = "${emulator.origin}"`, 'private_bucket = true'];
    await writeFile(
      path.join(build, 'config', 'config.toml'),
      [
        `secret_id = "${SECRET_ID}"`, `secret_key = "${SECRET_KEY}"`, `bucket = "${BUCKET}"`,
        'region = "ap-guangzhou"', 'prefix = "photo/"', 'enable_web_server = true',
        'listen_addr = "127.0.0.1:1"', 'base_path = "/"', 'test_mode = false',
        'check_connection = true', ...bucketLines, '',
      ].join('\n'),
    );
    const generated = spawnSync(binaryPath(), ['generate-data'], {
      cwd: build,
      env: { ...process.env, HOME: path.join(build, 'home') },
    });
    assert.equal(generated.status, 0, `${generated.stdout}${generated.stderr}`);
    const catalogue = await readFile(path.join(build, 'data', 'list.json'), 'utf8');
    assert.equal(JSON.parse(catalogue).length, PICTURES);

    server = await startServer({ catalogue, configLines: bucketLines });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await server?.stop();
    await emulator?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  test('the bucket refuses a read without a signature', T, async () => {
    const catalogue = JSON.parse(await readFile(path.join(server.workDir, 'data', 'list.json'), 'utf8'));
    const res = await fetch(catalogue[0].url);
    assert.equal(res.status, 403);
    assert.match(await res.text(), /<Code>AccessDenied<\/Code>/);
  });

  test('thumbnails, loading more and the viewer show decoded pictures', T, async () => {
    const g = await openGallery(browser, server, { passOrigins: [emulator.origin] });
    try {
      await waitForGallery(g.page, { count: 30, total: PICTURES, button: '加载更多' });
      // Waits until `n` thumbnails are decoded, bringing each one still pending into view (the
      // page only gives a thumbnail its address near the visible area).
      const waitDecoded = (n) =>
        g.page.waitForFunction(
          (want) => {
            const imgs = Array.from(document.querySelectorAll('img.thumb'));
            const pending = imgs.find((i) => !(i.complete && i.naturalWidth > 0));
            if (pending) pending.scrollIntoView();
            return imgs.length >= want && imgs.filter((i) => i.complete && i.naturalWidth > 0).length >= want;
          },
          n,
          { timeout: 60_000, polling: 100 },
        );
      await waitDecoded(30);
      await g.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await pressLoadMore(g.page);
      await waitForGallery(g.page, { count: PICTURES, total: PICTURES, button: '已全部加载', disabled: true });
      await waitDecoded(PICTURES);

      // Thumbnails come through photo/, scaled by the bucket to the width of the cards (about
      // 308 pixels in the 1280-pixel window: 320) and sent as WebP.
      const thumbs = await g.page.evaluate(() =>
        Array.from(document.querySelectorAll('img.thumb')).map((i) => [i.getAttribute('src'), i.naturalWidth]));
      for (const [src, width] of thumbs) {
        assert.match(src, /^photo\/photo\/.+\?imageMogr2\/thumbnail\/320x\/format\/webp\/quality\/80$/);
        assert.equal(width, 320, src);
      }
      // Each is a redirect to a signed address of the bucket.
      const res = await fetch(new URL(thumbs[0][0], server.url), {
        redirect: 'manual',
        headers: { 'X-Forwarded-For': `kv-demo-${process.pid}` },
      });
      assert.equal(res.status, 302);
      const location = new URL(res.headers.get('location'));
      assert.equal(location.origin, emulator.origin);
      assert.ok(location.searchParams.has('q-signature'));

      // The viewer: the rendition for its box (1280×960 at most), larger than the thumbnail,
      // through the signed redirect too.
      await g.page.evaluate(() => window.scrollTo(0, 0));
      await g.page.locator('img.thumb').first().click();
      await g.page.waitForFunction(() => {
        const img = document.getElementById('lightbox-img');
        return document.getElementById('lightbox').classList.contains('active') && img.complete &&
          img.naturalWidth > 320 && img.getAttribute('src').endsWith('?imageMogr2/thumbnail/1280x960>/format/webp/quality/85');
      }, null, { timeout: 30_000 });
      const shown = await g.page.evaluate(() => {
        const img = document.getElementById('lightbox-img');
        return [img.naturalWidth, img.naturalHeight];
      });
      assert.ok(shown[0] <= 1280 && shown[1] <= 960 && (shown[0] === 1280 || shown[1] === 960), `${shown}`);
      await g.page.screenshot({ path: '/tmp/kv-demo-bucket.png' }).catch(() => {});

      assert.deepEqual(await g.page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(g.pageErrors.map(String), []);
      assert.deepEqual(g.blocked, []);
    } finally {
      await g.close();
    }
  });
});
