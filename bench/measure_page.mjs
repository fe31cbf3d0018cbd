// Measures the gallery page in chromium against `kel-varda daemon`, for catalogues of each
// record count given (default 100,000 and 1,000,000, as bench/make_catalogue.py writes them):
//   - first thumbnail requested: from the browser sending the page's request to it sending the
//     first thumbnail's request, in a fresh browser context each run (nothing cached), on
//     loopback and through a throttled link (20 Mbit/s each way, 20 ms each way, a round trip
//     per new connection: bench/throttle.mjs), for the random view (the default) and the
//     timeline (#view=date);
//   - cards of pictures whose size the store knows that change size after insertion (target 0),
//     or column in the masonry, while the page is scrolled through KV_SHAPED pictures in a
//     1280-pixel and a 375-pixel window, in each view: every card watched by a ResizeObserver
//     from its first layout on (a card the timeline holds back, a day's last row until the
//     next batch settles it, from when it is shown). A change in the frame a batch came in
//     counts apart. The thumbnails are small PNGs of other shapes than the store's sizes;
//   - renderer memory after showing 1,000 pictures (small ones, and thumbnail-sized ones in a
//     1280-pixel window and in a phone's 375-pixel one): the page scrolled through until 1,000
//     thumbnails have loaded (each counted once, however often the page gives its picture up
//     and takes it back), then the resident and private memory of the page's renderer process
//     (from /proc), the part of it in shared memory segments (where chromium keeps decoded
//     pictures) and the JavaScript heap.
// The daemon's picture store holds a row for every record (bench/make_store_rows.py: four in
// five with facts, capture times over ten years) unless KV_STORE=0; it is filled with
// kv-store-fill (KV_STORE_FILL, default build/tests/support/kv-store-fill) before the
// catalogue is put in place, so the daemon reads both together.
// Times come from the browser's own network events (Network.requestWillBeSent), and nothing
// runs in the page while it starts, so the measuring adds no work to what is measured. Picture
// addresses resolve nowhere (host-resolver rules) except in the memory runs, where they are
// answered here with 500-pixel-wide JPEGs, about the size of the bucket's thumbnails.
//   node bench/measure_page.mjs [N ...]     (uses tests/browser/node_modules)
//   KV_RUNS (default 5): runs of each timing; KV_PICTURES (default 1000): pictures shown
//   before the memory is read; KV_SHAPED (default 300): pictures scrolled through for the
//   shapes; KV_ONLY=timing, KV_ONLY=shapes or KV_ONLY=memory: one of the measures;
//   Each memory figure is followed by the same after a critical memory-pressure signal, then
//   after a full garbage collection as well.
//   KV_BREAKDOWN=1: with each memory figure, what the renderer's own allocators hold (a
//   detailed memory-infra dump; it may itself start a collection, so the figures after the
//   pressure signal are then lower than without it).
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, renameSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { BUCKET_ORIGIN, pngBytes } from '../tests/browser/support/fixtures.mjs';
import { startServer } from '../tests/browser/support/server.mjs';
import { allocatorSizes, processMemory, rendererPid, thumbnailJpegs } from './renderer_memory.mjs';
import { startThrottle } from './throttle.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const counts = process.argv.slice(2).map(Number);
if (counts.length === 0) counts.push(100_000, 1_000_000);
const RUNS = Number(process.env.KV_RUNS || 5);
const PICTURES = Number(process.env.KV_PICTURES || 1000);
const SHAPED = Number(process.env.KV_SHAPED || 300);
const WITH_STORE = process.env.KV_STORE !== '0';
const STORE_FILL = process.env.KV_STORE_FILL || path.join(here, '..', 'build', 'tests', 'support', 'kv-store-fill');
const ONLY = process.env.KV_ONLY || '';
const BREAKDOWN = process.env.KV_BREAKDOWN === '1';
const VIEWPORT = { width: 1280, height: 720 };
const THROTTLE = { rate: 20_000_000, delay: 20 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let clientSerial = 0;
const clientKey = () => `kv-page-bench-${process.pid}-${++clientSerial}`;

const browser = await chromium.launch({
  executablePath: CHROMIUM_PATH,
  headless: true,
  args: [...LAUNCH_ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});

// What the renderer's allocators hold, from a detailed memory-infra dump, in MB: the
// garbage-collected DOM heap (committed, and its live objects), the encoded pictures in the
// page's memory cache, the compositor's decoded pictures and tiles, the buffer partition, malloc
// and V8.
async function allocatorBreakdown(pid) {
  const mb = await allocatorSizes(browser, pid);
  if (!mb) return 'no memory dump of the renderer';
  return (
    `DOM heap ${mb('blink_gc/main/heap')} MB (live ${mb('blink_gc/main/allocated_objects')}), ` +
    `encoded pictures ${mb('web_cache/Image_resources')} MB, decoded pictures ${mb('cc/image_memory')} MB, ` +
    `tiles ${mb('cc/tile_memory')} MB, buffer partition ${mb('partition_alloc/partitions/buffer')} MB, ` +
    `malloc ${mb('malloc')} MB, V8 ${mb('v8')} MB`
  );
}

// One visit in a fresh context: the time from the page's request to the first thumbnail's,
// and each request the browser sent before it with the time its answer's headers took.
async function firstThumbnail(url) {
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { 'X-Forwarded-For': clientKey() } });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const requests = new Map();
    let documentSent = null;
    let thumbSent = null;
    cdp.on('Network.requestWillBeSent', (e) => {
      if (documentSent === null && e.type === 'Document') documentSent = e.timestamp;
      if (thumbSent === null && e.request.url.includes('imageMogr2/thumbnail')) thumbSent = e.timestamp;
      if (thumbSent === null) requests.set(e.requestId, { url: e.request.url, sent: e.timestamp, answered: null });
    });
    cdp.on('Network.responseReceived', (e) => {
      const r = requests.get(e.requestId);
      if (r) r.answered = e.timestamp;
    });
    await page.goto(url, { waitUntil: 'commit', timeout: 120_000 });
    for (let waited = 0; thumbSent === null; waited += 20) {
      if (waited > 120_000) throw new Error(`no thumbnail requested within 120 s of ${url}`);
      await sleep(20);
    }
    return {
      ms: (thumbSent - documentSent) * 1000,
      requests: Array.from(requests.values()).map((r) => ({
        url: r.url,
        at: (r.sent - documentSent) * 1000,
        took: r.answered === null ? null : (r.answered - r.sent) * 1000,
      })),
    };
  } finally {
    await context.close();
  }
}

function summarise(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${(median / 1000).toFixed(2)} s (min ${(sorted[0] / 1000).toFixed(2)}, max ${(sorted.at(-1) / 1000).toFixed(2)}, ${sorted.length} runs)`;
}

async function timeFirstThumbnail(label, url) {
  const times = [];
  let shown = null;
  for (let run = 0; run < RUNS; run++) {
    const r = await firstThumbnail(url);
    times.push(r.ms);
    if (shown === null) shown = r;
  }
  console.log(`  ${label}: first thumbnail requested ${summarise(times)}`);
  // The requests before it, as the browser saw them (the throttle shows in every one of them).
  for (const r of shown.requests) {
    const where = r.url.replace(/^http:\/\/127\.0\.0\.1:\d+/, '').slice(0, 72);
    const took = r.took === null ? 'no answer before the thumbnail' : `answer headers after ${r.took.toFixed(0)} ms`;
    console.log(`      first run: ${r.at.toFixed(0).padStart(5)} ms ${where} (${took})`);
  }
}

// The browser tests' pictures: small PNGs, so what is measured is the page rather than the
// pictures' pixels.
const SMALL = [36, 52, 68, 84, 96].map((h, i) => pngBytes(60, h, [90 + i * 30, 120, 150]));

// Watches every card of the gallery from its first layout on (in the page, before its script):
// those of known size (made "sized") and the others apart. A card not shown yet (0×0) has had
// no layout.
function watchCardSizes() {
  window.__kvShapes = { cards: 0, changed: 0, changedAtBatch: 0, unknownChanged: 0, first: new Map() };
  let batchCame = false;
  const sizes = new ResizeObserver((entries) => {
    const atBatch = batchCame;
    batchCame = false;
    for (const entry of entries) {
      const card = entry.target;
      const box = entry.borderBoxSize[0];
      const seen = window.__kvShapes.first.get(card);
      if (seen === undefined && box.inlineSize === 0 && box.blockSize === 0) continue;
      if (!card.classList.contains('sized')) {
        if (seen === undefined) window.__kvShapes.first.set(card, { left: card.getBoundingClientRect().left, changed: false });
        else if (!seen.changed) {
          seen.changed = true;
          window.__kvShapes.unknownChanged += 1;
        }
      } else if (seen === undefined) {
        const left = card.getBoundingClientRect().left;
        window.__kvShapes.first.set(card, { width: box.inlineSize, height: box.blockSize, left, changed: false });
        window.__kvShapes.cards += 1;
      } else if (
        !seen.changed &&
        (Math.abs(seen.width - box.inlineSize) > 0.5 || Math.abs(seen.height - box.blockSize) > 0.5)
      ) {
        seen.changed = true;
        if (atBatch) window.__kvShapes.changedAtBatch += 1;
        else window.__kvShapes.changed += 1;
      }
    }
  });
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node instanceof HTMLElement && node.classList.contains('item')) {
          batchCame = true;
          sizes.observe(node);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// Scrolls through SHAPED pictures and reports how many cards of known size changed size after
// their first layout, and how many ended at another left edge (in the masonry: another column).
async function shapesAfterInsertion(url, { label, viewport }) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: { 'X-Forwarded-For': clientKey() } });
  try {
    let served = 0;
    await context.route(
      (u) => u.origin === BUCKET_ORIGIN,
      (route) => route.fulfill({ status: 200, contentType: 'image/png', body: SMALL[served++ % SMALL.length] }),
    );
    await context.addInitScript(watchCardSizes);
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => document.querySelectorAll('#gallery > .item').length >= 30, null, {
      timeout: 120_000,
    });
    if (url.includes('#view=date')) {
      // The timeline starts with the pictures dated by their upload (the newest dates): jump to
      // the newest month before the uploads' year: dated by capture times alone.
      const month = await page.evaluate(() => {
        const option = Array.from(document.getElementById('month').options).find((o) => o.value < '2024');
        return option === undefined ? null : option.value;
      });
      if (month !== null) {
        await page.selectOption('#month', month);
        await page.waitForFunction(
          (m) => document.querySelector('#gallery > .month-head')?.getAttribute('data-month') === m &&
            document.querySelectorAll('#gallery > .item').length >= 30,
          month,
          { timeout: 60_000 },
        );
      }
    }
    for (let step = 0; step < 5_000; step++) {
      const state = await page.evaluate(() => {
        window.scrollBy(0, window.innerHeight / 2);
        return {
          cards: document.querySelectorAll('#gallery > .item').length,
          atEnd: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2,
        };
      });
      if (state.cards >= SHAPED) break;
      await sleep(state.atEnd ? 200 : 40);
    }
    await sleep(1000);
    const seen = await page.evaluate(() => {
      const s = window.__kvShapes;
      let moved = 0;
      for (const card of document.querySelectorAll('#gallery > .item.sized')) {
        const first = s.first.get(card);
        if (first !== undefined && Math.abs(card.getBoundingClientRect().left - first.left) > 0.5) moved += 1;
      }
      return {
        cards: document.querySelectorAll('#gallery > .item').length,
        known: s.cards,
        unknownChanged: s.unknownChanged,
        days: document.querySelectorAll('#gallery > .day-head').length,
        changed: s.changed,
        changedAtBatch: s.changedAtBatch,
        moved,
      };
    });
    const days = seen.days > 0 ? ` in ${seen.days} days` : '';
    console.log(
      `  ${label}: ${seen.cards} cards${days}, ${seen.known} of known size (${served} thumbnails served): ` +
        `${seen.changed} changed size as pictures loaded, ${seen.changedAtBatch} when a batch came, ` +
        `${seen.moved} ended at another left edge; ${seen.unknownChanged} of the others took their picture's shape`,
    );
  } finally {
    await context.close();
  }
}

async function memoryAfterPictures(url, { label, type, bodies, viewport = VIEWPORT }) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: { 'X-Forwarded-For': clientKey() } });
  try {
    let served = 0;
    await context.route(
      (u) => u.origin === BUCKET_ORIGIN,
      (route) => {
        served += 1;
        return route.fulfill({ status: 200, contentType: type, body: bodies[served % bodies.length] });
      },
    );
    // Every thumbnail that has loaded once counts as shown: the page lets the pictures of
    // cards far from the window go, so those loaded right now are only the ones near it.
    await context.addInitScript(() => {
      window.__kvShown = 0;
      document.addEventListener(
        'load',
        (e) => {
          const img = e.target;
          if (img instanceof HTMLImageElement && img.currentSrc.includes('?imageMogr2/') && !img.__kvShown) {
            img.__kvShown = true;
            window.__kvShown += 1;
          }
        },
        true,
      );
    });
    const page = await context.newPage();
    page.on('crash', () => console.log('  the page crashed'));
    await page.goto(url, { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => document.querySelectorAll('#gallery > .item').length >= 30, null, {
      timeout: 120_000,
    });
    // Scroll down a window at a time, as a reader would: each thumbnail gets its address near
    // the window, and the button's observer loads the next batches.
    for (let step = 0; step < 20_000; step++) {
      const state = await page.evaluate(() => {
        window.scrollBy(0, window.innerHeight);
        return {
          loaded: window.__kvShown,
          atEnd: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2,
        };
      });
      if (state.loaded >= PICTURES) break;
      await sleep(state.atEnd ? 200 : 30);
    }
    await sleep(1000);
    const shown = await page.evaluate(() => ({
      cards: document.querySelectorAll('#gallery > .item').length,
      loaded: window.__kvShown,
      holding: Array.from(document.querySelectorAll('img.thumb')).filter(
        (i) => i.currentSrc.includes('?imageMogr2/') && i.complete && i.naturalWidth > 0,
      ).length,
    }));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1048576;
    const renderer = processMemory(await rendererPid(browser, page));
    console.log(
      `  renderer memory after ${shown.loaded} ${label} shown (${shown.cards} cards, ` +
        `${shown.holding} holding their picture, ${served} picture requests): resident ${renderer.rss.toFixed(0)} MB, ` +
        `private ${renderer.private.toFixed(0)} MB (shared memory segments ${renderer.shmem.toFixed(0)} MB), ` +
        `footprint ${renderer.footprint.toFixed(0)} MB, ` +
        `JavaScript heap ${heap.toFixed(1)} MB`,
    );
    if (BREAKDOWN) console.log(`    held by: ${await allocatorBreakdown(await rendererPid(browser, page))}`);
    // What the browser keeps beyond what the page holds is cache: the decoded pictures of its
    // compositor, which a phone's browser gives back when the system runs short of memory. The
    // same signal here shows what is left when it does: the page's own part.
    await cdp.send('Memory.simulatePressureNotification', { level: 'critical' });
    await sleep(3000);
    const pressed = processMemory(await rendererPid(browser, page));
    console.log(
      `    after a critical memory-pressure signal: resident ${pressed.rss.toFixed(0)} MB, ` +
        `private ${pressed.private.toFixed(0)} MB (shared memory segments ${pressed.shmem.toFixed(0)} MB), ` +
        `footprint ${pressed.footprint.toFixed(0)} MB`,
    );
    if (BREAKDOWN) console.log(`    held by: ${await allocatorBreakdown(await rendererPid(browser, page))}`);
    // Most of the rest is garbage waiting for the browser's next full collection (the DOM
    // heap's dead layout objects, the encoded bytes of pictures no longer shown), which the
    // browser runs when it sees fit; one run now shows what the page itself keeps alive.
    await cdp.send('HeapProfiler.collectGarbage');
    await sleep(3000);
    const collected = processMemory(await rendererPid(browser, page));
    console.log(
      `    after a full garbage collection: resident ${collected.rss.toFixed(0)} MB, ` +
        `private ${collected.private.toFixed(0)} MB (shared memory segments ${collected.shmem.toFixed(0)} MB), ` +
        `footprint ${collected.footprint.toFixed(0)} MB`,
    );
    if (BREAKDOWN) console.log(`    held by: ${await allocatorBreakdown(await rendererPid(browser, page))}`);
  } finally {
    await context.close();
  }
}

try {
  for (const records of counts) {
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'kv-page-bench-'));
    const jpegs = thumbnailJpegs();
    const server = await startServer({ catalogue: [] });
    const throttle = await startThrottle({ port: new URL(server.origin).port, ...THROTTLE });
    try {
      const listPath = path.join(tmp, 'list.json');
      execFileSync('/usr/bin/python3', [path.join(here, 'make_catalogue.py'), String(records), listPath]);
      const size = statSync(listPath).size;
      if (WITH_STORE) {
        const store = path.join(server.workDir, 'data', 'pictures.db');
        const rows = path.join(here, 'make_store_rows.py');
        execFileSync('/bin/bash', ['-c', 'set -o pipefail; /usr/bin/python3 "$1" "$2" | "$3" "$4" --catalogue-count "$2"', 'fill', rows, String(records), STORE_FILL, store], { stdio: ['ignore', 'inherit', 'inherit'] });
      }
      // In place in one rename, as generate-data writes it.
      copyFileSync(listPath, path.join(server.workDir, 'data', 'list.json.tmp'));
      renameSync(path.join(server.workDir, 'data', 'list.json.tmp'), path.join(server.workDir, 'data', 'list.json'));
      rmSync(listPath);
      // The daemon prepares a new catalogue once; the visits measure the page, not that.
      const t0 = performance.now();
      const summary = await fetch(`${server.url}list.json?part=summary&folder=`, {
        headers: { 'X-Forwarded-For': clientKey() },
      }).then((r) => r.json());
      if (summary.total !== records) throw new Error(`the daemon reports ${summary.total} pictures`);
      console.log(
        `catalogue: ${records} records, ${(size / 1048576).toFixed(0)} MB${WITH_STORE ? ', a store row for each' : ''} ` +
          `(the daemon's first summary after the new file: ${(performance.now() - t0).toFixed(0)} ms)`,
      );

      const throttled = `http://127.0.0.1:${throttle.port}/`;
      if (ONLY === '' || ONLY === 'shapes') {
        for (const [view, hash] of [['random view', ''], ['timeline', '#view=date']]) {
          for (const viewport of [VIEWPORT, { width: 375, height: 667 }]) {
            const label = `cards of known size, ${view}, ${viewport.width}×${viewport.height}`;
            await shapesAfterInsertion(server.url + hash, { label, viewport });
          }
        }
      }
      if (ONLY === '' || ONLY === 'timing') {
        await timeFirstThumbnail('loopback, random view', server.url);
        await timeFirstThumbnail('loopback, timeline', `${server.url}#view=date`);
        await timeFirstThumbnail('20 Mbit/s and 20 ms each way, random view', throttled);
      }
      if (ONLY === '' || ONLY === 'memory') {
        await memoryAfterPictures(server.url, { label: 'small pictures', type: 'image/png', bodies: SMALL });
        await memoryAfterPictures(server.url, { label: '500-pixel JPEG thumbnails', type: 'image/jpeg', bodies: jpegs });
        // A phone's window: one column, where the page gives far pictures up.
        await memoryAfterPictures(server.url, {
          label: '500-pixel JPEG thumbnails in a 375-pixel window',
          type: 'image/jpeg',
          bodies: jpegs,
          viewport: { width: 375, height: 667 },
        });
      }
    } finally {
      await throttle.close();
      await server.stop();
      rmSync(tmp, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close().catch(() => {});
}
