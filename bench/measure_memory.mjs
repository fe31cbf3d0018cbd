// The gallery renderer's memory after showing 1,000 pictures, in a browser nobody inspects.
// bench/measure_page.mjs drives chromium through Playwright, which among other things turns on
// DevTools' network domain for every page. Under it the bytes of pictures a page has given up
// stay in the renderer after a full collection: a plain page of 600 cards that gives far
// pictures up held 74 MB of private memory (shared segments aside) after one, the same as one
// that gives nothing up (73 MB); driven here, 8 against 64 MB. This script speaks to chromium's
// DevTools endpoint itself and turns on only what it reads with (page and script evaluation,
// the heap's collection, the process list).
//
// For each window (1280x720, and a phone's 375x667), in a fresh browser: `kel-varda daemon`
// serves a catalogue of N records (default 1,000,000, as bench/make_catalogue.py writes it);
// the bucket's host is mapped to a local HTTPS server (a certificate made for the run, which the
// browser is told to accept) that answers every picture with one of five 500-pixel-wide JPEGs;
// the page is scrolled a window at a time until 1,000 thumbnails have loaded (each counted
// once). Then the renderer's private memory and its part in shared memory segments (from /proc),
// and its footprint as chromium counts it (anonymous memory and swap), again after a critical
// memory-pressure signal, and again after one full garbage collection.
//   node --experimental-websocket bench/measure_memory.mjs [N]
//   KV_PICTURES (default 1000); KV_SMALL=1 also measures the browser tests' small pictures.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { BUCKET_ORIGIN, pngBytes } from '../tests/browser/support/fixtures.mjs';
import { startServer } from '../tests/browser/support/server.mjs';
import { processMemory, thumbnailJpegs } from './renderer_memory.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const records = Number(process.argv[2] || 1_000_000);
const PICTURES = Number(process.env.KV_PICTURES || 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
if (typeof WebSocket === 'undefined') {
  console.error('needs node --experimental-websocket (or a node with WebSocket)');
  process.exit(2);
}

const tmp = mkdtempSync(path.join(os.tmpdir(), 'kv-memory-bench-'));

// The bucket, on this machine: any path answers with the current set of pictures in turn.
async function startBucket() {
  execFileSync('/usr/bin/openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=bucket',
    '-keyout', path.join(tmp, 'key.pem'), '-out', path.join(tmp, 'cert.pem'),
  ], { stdio: 'ignore' });
  const bucket = { bodies: [], type: 'image/jpeg', served: 0 };
  bucket.server = https.createServer(
    { key: readFileSync(path.join(tmp, 'key.pem')), cert: readFileSync(path.join(tmp, 'cert.pem')) },
    (req, res) => {
      bucket.served += 1;
      res.writeHead(200, { 'Content-Type': bucket.type });
      res.end(bucket.bodies[bucket.served % bucket.bodies.length]);
    },
  );
  await new Promise((resolve) => bucket.server.listen(0, '127.0.0.1', resolve));
  return bucket;
}

// A fresh chromium with its DevTools endpoint; `send(method, params, session)` speaks to it.
async function startBrowser(bucketPort, viewport) {
  const profile = mkdtempSync(path.join(tmp, 'profile-'));
  const bucketHost = new URL(BUCKET_ORIGIN).host;
  const child = spawn(CHROMIUM_PATH, [
    ...LAUNCH_ARGS,
    '--remote-debugging-port=0',
    `--user-data-dir=${profile}`,
    '--ignore-certificate-errors',
    `--window-size=${viewport.width},${viewport.height}`,
    `--host-resolver-rules=MAP ${bucketHost} 127.0.0.1:${bucketPort}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
    'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  const endpoint = await new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = /DevTools listening on (ws:\S+)/.exec(err);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error(`chromium ended: ${err}`)));
  });
  const ws = new WebSocket(endpoint);
  await new Promise((resolve, reject) => {
    ws.addEventListener('open', resolve);
    ws.addEventListener('error', reject);
  });
  let serial = 0;
  const waiting = new Map();
  ws.addEventListener('message', (e) => {
    const m = JSON.parse(e.data);
    const w = m.id && waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.error) w.reject(new Error(`${w.method}: ${JSON.stringify(m.error)}`));
    else w.resolve(m.result);
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++serial;
      waiting.set(id, { resolve, reject, method });
      ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  const close = async () => {
    // Closed as a user would close it, so that its helper processes are gone with it.
    const exited = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    await Promise.race([send('Browser.close').catch(() => {}), sleep(5000)]);
    const ended = await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)]);
    if (!ended) child.kill();
    await exited;
    ws.close();
    // The browser's helpers may still be writing as they end.
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  return { send, close };
}


// Private memory counts the shared memory segments only this process maps (the compositor's
// decoded pictures, which chromium may drop at any time); the footprint, as chromium's own
// task manager counts a process (anonymous memory and swap), leaves them out.
const line = (m) =>
  `private ${m.private.toFixed(0)} MB (shared memory segments ${m.shmem.toFixed(0)} MB), ` +
  `footprint ${m.footprint.toFixed(0)} MB`;

async function measure(url, bucket, { label, viewport, bodies, type }) {
  bucket.bodies = bodies;
  bucket.type = type;
  bucket.served = 0;
  const browser = await startBrowser(bucket.server.address().port, viewport);
  try {
    const { send } = browser;
    const blank = (await send('Target.getTargets')).targetInfos.filter((t) => t.type === 'page');
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    for (const t of blank) await send('Target.closeTarget', { targetId: t.targetId });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    // Every thumbnail that has loaded once counts as shown (the script runs only with the page
    // domain on).
    await send('Page.enable', {}, sessionId);
    await send('Page.addScriptToEvaluateOnNewDocument', {
      source: `window.__kvShown = 0;
        document.addEventListener('load', (e) => {
          const img = e.target;
          if (img instanceof HTMLImageElement && img.currentSrc.includes('?imageMogr2/') && !img.__kvShown) {
            img.__kvShown = true;
            window.__kvShown += 1;
          }
        }, true);`,
    }, sessionId);
    await send('Page.navigate', { url }, sessionId);
    const evaluate = async (expression) =>
      (await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value;
    const started = Date.now();
    while ((await evaluate(`document.querySelectorAll('#gallery > .item').length`)) < 30) {
      if (Date.now() - started > 120_000) throw new Error('the gallery showed no cards');
      await sleep(100);
    }
    for (let step = 0; step < 20_000; step++) {
      const state = await evaluate(`(() => {
        window.scrollBy(0, window.innerHeight);
        return { loaded: window.__kvShown, button: document.getElementById('loadMore').textContent,
          atEnd: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2 };
      })()`);
      if (process.env.KV_DEBUG && step % 100 === 0) console.log(`    step ${step}: ${JSON.stringify(state)}`);
      if (state.loaded >= PICTURES) break;
      await sleep(state.atEnd ? 200 : 30);
    }
    await sleep(1000);
    const shown = await evaluate(`({ cards: document.querySelectorAll('#gallery > .item').length,
      loaded: window.__kvShown,
      holding: Array.from(document.querySelectorAll('img.thumb')).filter(
        (i) => i.currentSrc.includes('?imageMogr2/') && i.complete && i.naturalWidth > 0).length })`);
    // The page's renderer: the largest one (a spare renderer may stand by).
    const { processInfo } = await send('SystemInfo.getProcessInfo');
    const pid = processInfo
      .filter((p) => p.type === 'renderer')
      .map((p) => ({ pid: p.id, ...processMemory(p.id) }))
      .sort((a, b) => b.private - a.private)[0].pid;
    console.log(
      `  ${label}: ${shown.loaded} shown (${shown.cards} cards, ${shown.holding} holding their picture, ` +
        `${bucket.served} picture requests): ${line(processMemory(pid))}`,
    );
    await send('Memory.simulatePressureNotification', { level: 'critical' }, sessionId);
    await sleep(3000);
    console.log(`    after a critical memory-pressure signal: ${line(processMemory(pid))}`);
    await send('HeapProfiler.collectGarbage', {}, sessionId);
    await sleep(3000);
    console.log(`    after a full garbage collection: ${line(processMemory(pid))}`);
  } finally {
    await browser.close();
  }
}

// A daemon of its own for each window: the rate limiter counts every request from loopback
// as one client's, and one window's visit takes about 60.
async function withDaemon(listPath, run) {
  const server = await startServer({ catalogue: [] });
  try {
    copyFileSync(listPath, path.join(server.workDir, 'data', 'list.json.tmp'));
    renameSync(path.join(server.workDir, 'data', 'list.json.tmp'), path.join(server.workDir, 'data', 'list.json'));
    const summary = await fetch(`${server.url}list.json?part=summary&folder=`).then((r) => r.json());
    if (summary.total !== records) throw new Error(`the daemon reports ${summary.total} pictures`);
    await run(server.url);
  } finally {
    await server.stop();
  }
}

const bucket = await startBucket();
try {
  const listPath = path.join(tmp, 'list.json');
  execFileSync('/usr/bin/python3', [path.join(here, 'make_catalogue.py'), String(records), listPath]);
  console.log(`catalogue: ${records} records; renderer memory after ${PICTURES} pictures shown`);
  const jpegs = thumbnailJpegs();
  const cases = [
    { label: '500-pixel JPEG thumbnails, 1280x720', viewport: { width: 1280, height: 720 }, bodies: jpegs, type: 'image/jpeg' },
    { label: '500-pixel JPEG thumbnails, 375x667', viewport: { width: 375, height: 667 }, bodies: jpegs, type: 'image/jpeg' },
  ];
  if (process.env.KV_SMALL === '1') {
    const small = [36, 52, 68, 84, 96].map((h, i) => pngBytes(60, h, [90 + i * 30, 120, 150]));
    cases.push({ label: 'small pictures, 1280x720', viewport: { width: 1280, height: 720 }, bodies: small, type: 'image/png' });
  }
  for (const c of cases) await withDaemon(listPath, (url) => measure(url, bucket, c));
} finally {
  bucket.server.close();
  rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
