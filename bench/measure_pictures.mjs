// Measures how sharp the gallery's pictures are and what they cost, in chromium, against
// `kel-varda daemon` and the COS emulator's own resizing, on the demo's photo-like pictures
// (tests/support/make_pictures.py: camera JPEGs of 12 megapixels, some PNGs) in a private
// bucket, as the demo sets it up:
//   - sharpness: for each card on the first screen, its thumbnail's width in pixels divided by
//     the card's width in device pixels (below 1 the browser stretches it, above 1 it sends
//     more than is shown), on a 375×667 and a 390×844 phone at 3×, a 1440×900 window at 2×
//     and a 1280×720 window at 1×; the lowest and the highest;
//   - bytes: of the first screen's thumbnails on each of those, and of the first 30 thumbnails
//     in the 1280×720 window (the first batch, scrolled through);
//   - the viewer in the 1280×720 window, on the camera JPEGs: bytes per picture shown, against
//     the original's;
//   - a step in the viewer (ArrowRight, what a swipe does) to its picture decoded and on
//     screen: a second after the step before (the neighbour had time to load) and straight
//     after it;
//   - a clean load: console errors and warnings, and answers of 400 and above.
// Picture bytes are the bodies of the answers the browser received (after the server's
// signed redirect, from the emulator). Every measure runs in a fresh browser context, the
// masonry showing the pictures in the catalogue's order (its random batches asked for as the
// timeline's), so that runs and daemons compare picture for picture.
//   node bench/measure_pictures.mjs [--pictures DIR]      (uses tests/browser/node_modules)
//   KV_BINARY (default build/kel-varda): the daemon measured; KV_BEFORE: another build's
//   daemon, measured the same way against the same emulator and pictures, and printed first
//   (an older page, say). KV_STEPS (default 10): viewer steps timed in each way.
import { spawn, spawnSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { REPO_ROOT, binaryPath, startServer } from '../tests/browser/support/server.mjs';

const PYTHON = '/usr/bin/python3';
const SECRET_ID = 'AKIDexampleSecretId0123456789';
const SECRET_KEY = 'exampleSecretKey+/=0123456789abc';
const BUCKET = 'examplebucket-1250000000';
const PICTURES = 40;
const STEPS = Number(process.env.KV_STEPS || 10);

const WINDOWS = [
  { name: '375×667 phone at 3×', viewport: { width: 375, height: 667 }, dpr: 3, phone: true },
  { name: '390×844 phone at 3×', viewport: { width: 390, height: 844 }, dpr: 3, phone: true },
  { name: '1440×900 window at 2×', viewport: { width: 1440, height: 900 }, dpr: 2 },
  { name: '1280×720 window at 1×', viewport: { width: 1280, height: 720 }, dpr: 1 },
];
const DESKTOP = WINDOWS[3];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const kb = (bytes) => `${(bytes / 1024).toFixed(0)} KB`;
let clientSerial = 0;

function argValue(name) {
  const at = process.argv.indexOf(name);
  return at < 0 ? null : process.argv[at + 1];
}

// The emulator serving `dir` as a private bucket: {origin, stop()}.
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
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^PORT (\d+)\n/.exec(out);
      if (m) resolve({ origin: `http://127.0.0.1:${m[1]}`, stop });
    });
    child.once('exit', () => reject(new Error(`emulator ended: ${err}`)));
  });
}

// The catalogue as the demo builds it: generate-data against the emulator.
async function buildCatalogue(root, emulatorOrigin, bucketLines) {
  const build = path.join(root, 'build');
  await mkdir(path.join(build, 'config'), { recursive: true });
  await mkdir(path.join(build, 'home'), { recursive: true });
  await writeFile(
    path.join(build, 'config', 'config.toml'),
    [
      `secret_id = "${SECRET_ID}"`, `secret_key = "${SECRET_KEY}"`, `bucket = "${BUCKET}"`,
      'region = "ap-guangzhou"', 'prefix = "photo/"', 'enable_web_server = true',
      'listen_addr = "127.0.0.1:1"', 'base_path = "/"', 'test_mode = false',
      'check_connection = true', ...bucketLines, '',
    ].join('\n'),
  );
  const run = spawnSync(binaryPath(), ['generate-data'], { cwd: build, env: { ...process.env, HOME: path.join(build, 'home') } });
  if (run.status !== 0) throw new Error(`generate-data: ${run.stdout}${run.stderr}`);
  return readFile(path.join(build, 'data', 'list.json'), 'utf8');
}

// A fresh context on `w` whose picture answers are counted: bytes by the address the page
// asked for (the server's photo/ address, before its redirect).
async function openPage(browser, server, w, fragment = '') {
  clientSerial += 1;
  const context = await browser.newContext({
    viewport: w.viewport,
    deviceScaleFactor: w.dpr,
    isMobile: Boolean(w.phone),
    hasTouch: Boolean(w.phone),
    extraHTTPHeaders: { 'X-Forwarded-For': `kv-pictures-bench-${process.pid}-${clientSerial}` },
  });
  // The random view's batches asked for in the catalogue's order, so that each run and each
  // daemon shows the same pictures in the same places.
  await context.route(
    (url) => url.pathname.endsWith('/list.json') && url.searchParams.get('view') === 'random',
    (route) => {
      const url = new URL(route.request().url());
      url.searchParams.set('view', 'date');
      return route.continue({ url: url.href });
    },
  );
  const page = await context.newPage();
  const bytes = new Map();
  const failed = [];
  const consoleLines = [];
  const pending = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') consoleLines.push(m.text());
  });
  page.on('response', (response) => {
    if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
    if (response.status() !== 200 || response.request().resourceType() !== 'image') return;
    let first = response.request();
    while (first.redirectedFrom()) first = first.redirectedFrom();
    pending.push(
      response.body().then(
        (body) => bytes.set(first.url(), body.length),
        () => {},
      ),
    );
  });
  await page.goto(server.url + fragment, { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => document.querySelectorAll('img.thumb').length >= 30, null, { timeout: 60_000 });
  return {
    context,
    page,
    bytes,
    failed,
    consoleLines,
    settle: () => Promise.all(pending.splice(0)),
    close: () => context.close(),
  };
}

// Waits until the thumbnails of the cards on the first screen are decoded.
async function waitFirstScreen(page) {
  await page.waitForFunction(
    () => {
      const imgs = Array.from(document.querySelectorAll('#gallery > .item img.thumb'))
        .filter((i) => i.closest('.item').getBoundingClientRect().top < innerHeight);
      return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0 && !i.hasAttribute('data-src'));
    },
    null,
    { polling: 100, timeout: 180_000 },
  );
}

// Sharpness and bytes of the first screen on `w`.
async function firstScreen(browser, server, w) {
  const p = await openPage(browser, server, w);
  try {
    await waitFirstScreen(p.page);
    await p.settle();
    const cards = await p.page.evaluate((dpr) =>
      Array.from(document.querySelectorAll('#gallery > .item'))
        .filter((c) => c.getBoundingClientRect().top < innerHeight)
        .map((c) => {
          const img = c.querySelector('img.thumb');
          return { src: img.currentSrc, ratio: img.naturalWidth / (c.getBoundingClientRect().width * dpr) };
        }), w.dpr);
    const ratios = cards.map((c) => c.ratio);
    const bytes = cards.reduce((sum, c) => sum + (p.bytes.get(c.src) ?? 0), 0);
    return { cards: cards.length, min: Math.min(...ratios), max: Math.max(...ratios), bytes };
  } finally {
    await p.close();
  }
}

// Bytes of the first 30 thumbnails in the 1280×720 window, each brought into view in turn.
async function firstBatchBytes(browser, server) {
  const p = await openPage(browser, server, DESKTOP);
  try {
    await p.page.waitForFunction(
      () => {
        const imgs = Array.from(document.querySelectorAll('img.thumb')).slice(0, 30);
        const waiting = imgs.find((i) => !(i.complete && i.naturalWidth > 0 && !i.hasAttribute('data-src')));
        if (waiting) waiting.scrollIntoView();
        return !waiting;
      },
      null,
      { polling: 100, timeout: 300_000 },
    );
    await p.settle();
    const srcs = await p.page.evaluate(() => Array.from(document.querySelectorAll('img.thumb')).slice(0, 30).map((i) => i.currentSrc));
    const missing = srcs.filter((s) => !p.bytes.has(s)).length;
    return { bytes: srcs.reduce((sum, s) => sum + (p.bytes.get(s) ?? 0), 0), missing };
  } finally {
    await p.close();
  }
}

// The viewer in the 1280×720 window on each camera JPEG among the first 30 cards: bytes of
// what it showed, against the originals' sizes from the catalogue.
async function viewerBytes(browser, server, catalogue) {
  const sizeOf = new Map(catalogue.map((r) => [r.name, r.size]));
  const p = await openPage(browser, server, DESKTOP);
  try {
    const targets = await p.page.evaluate(() =>
      Array.from(document.querySelectorAll('img.thumb')).slice(0, 30)
        .map((img, i) => ({ i, name: img.alt }))
        .filter((t) => /\.jpe?g$/i.test(t.name)));
    const chosen = targets.filter((t) => sizeOf.get(t.name) > 1_000_000).slice(0, 6);
    const shown = [];
    for (const t of chosen) {
      await p.page.evaluate((i) => document.querySelectorAll('img.thumb')[i].click(), t.i);
      await p.page.waitForFunction(
        () => {
          const img = document.getElementById('lightbox-img');
          return !img.classList.contains('stand-in') && img.complete && img.naturalWidth > 0;
        },
        null,
        { polling: 100, timeout: 120_000 },
      );
      const src = await p.page.evaluate(() => document.getElementById('lightbox-img').currentSrc);
      await p.settle();
      shown.push({ name: t.name, bytes: p.bytes.get(src) ?? NaN, original: sizeOf.get(t.name) });
      await p.page.keyboard.press('Escape');
      await p.page.waitForFunction(() => !document.getElementById('lightbox').classList.contains('active'));
    }
    return shown;
  } finally {
    await p.close();
  }
}

// Steps through the viewer in the 1280×720 window: for each, the time from the key to its
// picture decoded and a frame drawn with it, after `pause` milliseconds on the one before.
async function stepTimes(browser, server, pause) {
  const p = await openPage(browser, server, DESKTOP);
  try {
    await waitFirstScreen(p.page);
    await p.page.locator('img.thumb').first().click();
    await p.page.waitForFunction(() => {
      const img = document.getElementById('lightbox-img');
      return document.getElementById('lightbox').classList.contains('active') && img.complete && img.naturalWidth > 0;
    }, null, { timeout: 120_000 });
    const times = [];
    for (let i = 0; i < STEPS; i++) {
      if (pause > 0) await sleep(pause);
      times.push(
        await p.page.evaluate(async () => {
          const img = document.getElementById('lightbox-img');
          const before = img.getAttribute('src');
          const start = performance.now();
          document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
          if (img.getAttribute('src') === before) return NaN;
          await img.decode().catch(() => {});
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          return performance.now() - start;
        }),
      );
    }
    return times;
  } finally {
    await p.close();
  }
}

async function cleanLoad(browser, server) {
  const p = await openPage(browser, server, DESKTOP);
  try {
    await waitFirstScreen(p.page);
    await sleep(2000);
    return { console: p.consoleLines.slice(), failed: p.failed.slice() };
  } finally {
    await p.close();
  }
}

function stats(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms (${sorted.length} steps)`;
}

async function measure(label, browser, server, catalogue) {
  console.log(`\n${label}`);
  for (const w of WINDOWS) {
    const r = await firstScreen(browser, server, w);
    console.log(`  ${w.name}: ${r.cards} cards on the first screen, thumbnail width ÷ shown width ` +
      `${r.min.toFixed(2)}-${r.max.toFixed(2)}, their thumbnails ${kb(r.bytes)}`);
  }
  const batch = await firstBatchBytes(browser, server);
  console.log(`  first 30 thumbnails at 1280×720: ${kb(batch.bytes)}${batch.missing ? ` (${batch.missing} not counted)` : ''}`);
  const shown = await viewerBytes(browser, server, catalogue);
  const sum = (list, key) => list.reduce((s, x) => s + x[key], 0);
  const worst = Math.max(...shown.map((s) => s.bytes / s.original));
  console.log(`  viewer at 1280×720, ${shown.length} camera JPEGs: ${kb(sum(shown, 'bytes') / shown.length)} a picture ` +
    `against ${kb(sum(shown, 'original') / shown.length)} originals: ${((100 * sum(shown, 'bytes')) / sum(shown, 'original')).toFixed(1)} % ` +
    `(at most ${(100 * worst).toFixed(1)} %)`);
  console.log(`  viewer step to its picture on screen, a second after the last: ${stats(await stepTimes(browser, server, 1000))}`);
  console.log(`  viewer step to its picture on screen, straight after the last: ${stats(await stepTimes(browser, server, 0))}`);
  const clean = await cleanLoad(browser, server);
  console.log(`  clean load: ${clean.console.length} console errors and warnings, ${clean.failed.length} failed answers` +
    `${clean.console.length + clean.failed.length ? `: ${JSON.stringify([...clean.console, ...clean.failed])}` : ''}`);
}

const root = await mkdtemp(path.join(os.tmpdir(), 'kv-pictures-bench-'));
let emulator = null;
const servers = [];
const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: LAUNCH_ARGS });
try {
  let pictures = argValue('--pictures');
  if (pictures === null) {
    pictures = path.join(root, 'bucket');
    const made = spawnSync(PYTHON, [path.join(REPO_ROOT, 'tests', 'support', 'make_pictures.py'), pictures, String(PICTURES)]);
    if (made.status !== 0) throw new Error(`make_pictures.py: ${made.stderr}`);
  }
  emulator = await startEmulator(pictures);
  const bucketLines = [`bucket_url = "${emulator.origin}"`, 'private_bucket = true'];
  const catalogueText = await buildCatalogue(root, emulator.origin, bucketLines);
  const catalogue = JSON.parse(catalogueText);
  console.log(`${catalogue.length} pictures from ${pictures}; emulator ${emulator.origin}`);

  const runs = [];
  if (process.env.KV_BEFORE) runs.push(['before', process.env.KV_BEFORE]);
  runs.push(['after', binaryPath()]);
  const own = process.env.KV_BINARY;
  for (const [label, binary] of runs) {
    process.env.KV_BINARY = binary;
    const server = await startServer({ catalogue: catalogueText, configLines: bucketLines });
    servers.push(server);
    await measure(`${label}: ${binary}`, browser, server, catalogue);
  }
  if (own === undefined) delete process.env.KV_BINARY;
  else process.env.KV_BINARY = own;
} finally {
  await browser.close().catch(() => {});
  for (const s of servers) await s.stop();
  await emulator?.stop();
  await rm(root, { recursive: true, force: true });
}
