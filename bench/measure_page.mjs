// Measures the gallery page in chromium against `kel-varda daemon` with a catalogue of N
// records (default 100,000, as bench/make_catalogue.py writes them):
//   - with the network throttled to 20 Mbit/s and 20 ms latency: the time from navigation to
//     the first thumbnail request, and the catalogue's bytes on the wire for the first visit
//     and for a reload with the catalogue unchanged;
//   - unthrottled: the page's main-thread time from navigation until the first 30 cards show
//     (everything the page's main thread ran: the document, its script, the folder list, the
//     first batch and their layout; the catalogue itself is read in the page's worker), the
//     long tasks within that span, and the wall time to the first 30.
// Picture addresses resolve nowhere (host-resolver rules), so nothing leaves the machine.
//   node bench/measure_page.mjs [N]    (uses tests/browser/node_modules)
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { startServer } from '../tests/browser/support/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const records = Number(process.argv[2] || 100_000);
const tmp = mkdtempSync(path.join(os.tmpdir(), 'kv-page-bench-'));
const listPath = path.join(tmp, 'list.json');
execFileSync('/usr/bin/python3', [path.join(here, 'make_catalogue.py'), String(records), listPath]);
const text = readFileSync(listPath, 'utf8');

const server = await startServer({ catalogue: text });
const browser = await chromium.launch({
  executablePath: CHROMIUM_PATH,
  headless: true,
  args: [...LAUNCH_ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});

async function session({ throttle }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  // The network domain keeps copies of bodies in the renderer: only where bytes are counted.
  if (throttle) await cdp.send('Network.enable');
  if (throttle) {
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 20,
      downloadThroughput: (20 * 1000 * 1000) / 8,
      uploadThroughput: (20 * 1000 * 1000) / 8,
    });
  }
  const events = { start: 0, firstThumb: null, catalogue: [] };
  cdp.on('Network.requestWillBeSent', (e) => {
    if (events.firstThumb === null && e.request.url.includes('imageMogr2/thumbnail')) {
      events.firstThumb = performance.now();
    }
  });
  // The worker asks for the catalogue: its requests reach playwright's events, not this session.
  page.on('requestfinished', async (request) => {
    if (!request.url().endsWith('/list.json')) return;
    const sizes = await request.sizes();
    events.catalogue.push(sizes.responseHeadersSize + sizes.responseBodySize);
  });
  return { context, page, cdp, events };
}

const waitFirstBatch = (page) =>
  page.waitForFunction(() => document.querySelectorAll('#gallery > .item').length >= 30, null, {
    timeout: 120_000,
    polling: 20,
  });

try {
  console.log(`catalogue: ${records} records, ${(text.length / 1048576).toFixed(1)} MB`);

  // Throttled: first visit, then a reload with the catalogue unchanged.
  {
    const s = await session({ throttle: true });
    s.events.start = performance.now();
    await s.page.goto(server.url, { waitUntil: 'commit' });
    await waitFirstBatch(s.page);
    for (let i = 0; i < 400 && s.events.firstThumb === null; i++) await new Promise((r) => setTimeout(r, 25));
    const firstThumb = (s.events.firstThumb - s.events.start) / 1000;
    const waitBytes = async (n) => {
      for (let i = 0; i < 400 && s.events.catalogue.length < n; i++) await new Promise((r) => setTimeout(r, 25));
    };
    await waitBytes(1);
    console.log(`throttled 20 Mbit/s, 20 ms: first thumbnail requested ${firstThumb.toFixed(2)} s after navigation`);
    console.log(`throttled: catalogue on the wire, first visit: ${s.events.catalogue[0]} bytes`);
    await s.page.reload({ waitUntil: 'commit' });
    await waitFirstBatch(s.page);
    await waitBytes(2);
    console.log(`throttled: catalogue on the wire, reload unchanged: ${s.events.catalogue[1]} bytes`);
    await s.context.close();
  }

  // Unthrottled, three runs: everything the page's main thread ran from navigation until the
  // first 30 cards are in the document (chromium's own task accounting), the long tasks within
  // that span, and the wall time.
  for (let run = 1; run <= 3; run++) {
    const s = await session({ throttle: false });
    await s.cdp.send('Performance.enable', { timeMethod: 'threadTicks' });
    await s.context.addInitScript(() => {
      window.__long = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]);
      }).observe({ type: 'longtask', buffered: true });
      new MutationObserver(() => {
        if (window.__shownAt === undefined && document.querySelectorAll('#gallery > .item').length >= 30) {
          window.__shownAt = performance.now();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const metric = async (name) =>
      (await s.cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value;
    const before = await metric('TaskDuration');
    await s.page.goto(server.url, { waitUntil: 'commit' });
    // Polling from here would itself run on the page's main thread: wait outside it.
    await s.page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 120_000, polling: 250 });
    const m = await s.page.evaluate(() => ({ to: window.__shownAt, long: window.__long }));
    const tasks = (await metric('TaskDuration')) - before;
    const inside = m.long.filter(([start]) => start < m.to);
    console.log(
      `run ${run}: first 30 shown ${m.to.toFixed(0)} ms after navigation; main thread busy ` +
        `${(tasks * 1000).toFixed(0)} ms up to then (incl. the waits' own polling); long tasks ` +
        `${inside.length ? inside.map(([, d]) => d.toFixed(0)).join(' + ') : 'none'}`,
    );
    await s.context.close();
  }
} finally {
  await browser.close().catch(() => {});
  await server.stop();
  rmSync(tmp, { recursive: true, force: true });
}
