// Does chromium let a picture's decoded pixels go when the page gives the picture up? A plain
// page (not the gallery) of N + 200 cards, each a 500-pixel-wide JPEG of its own address, scrolled
// through a window at a time; cards more than three windows from the window give their picture
// up in one of these ways, and come back as the first time when near again; the scrolling
// stops once N pictures have loaded:
//   keep     nothing is given up (the reference)
//   src      the <img> loses its src attribute
//   element  the <img> is taken out of the card (and dropped)
//   pixel    the <img> gets a shared 1x1 data: GIF as its source
// Then the renderer process's private memory and its part in shared memory segments (where
// chromium's compositor keeps decoded pictures), once right after and once ten seconds later.
//   node bench/measure_release.mjs [keep|src|element|pixel ...]   (uses tests/browser/node_modules)
//   KV_PICTURES (default 1000).
import http from 'node:http';

import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { allocatorSizes, processMemory, rendererPid, thumbnailJpegs } from './renderer_memory.mjs';

const ways = process.argv.slice(2);
if (ways.length === 0) ways.push('keep', 'src', 'element', 'pixel');
const PICTURES = Number(process.env.KV_PICTURES || 1000);
const HEIGHTS = [300, 340, 375, 420, 500];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page: a masonry of cards whose shape is known from the start, so that giving a picture
// up never moves a card.
function pageFor(way) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><style>
.g { column-width: 250px; column-gap: 10px; padding: 10px; }
.item { break-inside: avoid; margin-bottom: 10px; background: #eee; }
.item img { width: 100%; display: block; }
</style></head><body><div class="g" id="g"></div><script>
const WAY = ${JSON.stringify(way)};
const PIXEL = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
window.__shown = new Set();
function give(card) {
  const img = card.__img;
  if (!img || WAY === 'keep') return;
  if (WAY === 'src') img.removeAttribute('src');
  if (WAY === 'pixel') img.src = PIXEL;
  if (WAY === 'element') { img.remove(); card.__img = null; }
}
function take(card) {
  let img = card.__img;
  if (!img) {
    img = card.__img = document.createElement('img');
    img.alt = 'picture ' + card.dataset.src;
    img.addEventListener('load', () => { if (img.src.includes('/p/')) window.__shown.add(card); });
    card.appendChild(img);
  }
  if (img.getAttribute('src') !== card.dataset.src) img.src = card.dataset.src;
}
const near = new IntersectionObserver((es) => es.forEach((e) => e.isIntersecting && take(e.target)),
  { rootMargin: '200px 0px' });
const far = new IntersectionObserver((es) => es.forEach((e) => !e.isIntersecting && give(e.target)),
  { rootMargin: '300% 0px' });
const g = document.getElementById('g');
for (let k = 0; k < ${PICTURES + 200}; k++) {
  const card = document.createElement('div');
  card.className = 'item';
  card.style.aspectRatio = '500 / ' + ${JSON.stringify(HEIGHTS)}[k % 5];
  card.dataset.src = '/p/' + k + '.jpg';
  g.appendChild(card);
  near.observe(card);
  far.observe(card);
}
</script></body></html>`;
}

const memory = (pid) => {
  const m = processMemory(pid);
  return `private ${m.private.toFixed(0)} MB (shared memory segments ${m.shmem.toFixed(0)} MB)`;
};

// The renderer's encoded pictures (Blink's memory cache of image resources) and its DOM heap.
async function heldBy(browser, pid) {
  const mb = await allocatorSizes(browser, pid);
  if (!mb) return 'no memory dump of the renderer';
  return `encoded pictures ${mb('web_cache/Image_resources')} MB, DOM heap ${mb('blink_gc/main/heap')} MB`;
}

const bodies = thumbnailJpegs();
let page = '';
const server = http.createServer((req, res) => {
  const k = /^\/p\/(\d+)\.jpg$/.exec(req.url);
  if (k) {
    res.writeHead(200, { 'Content-Type': 'image/jpeg' });
    res.end(bodies[Number(k[1]) % bodies.length]);
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

try {
  for (const way of ways) {
    page = pageFor(way);
    // A browser of its own for each way: the caches measured are the browser's, not the page's.
    const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: LAUNCH_ARGS });
    try {
      const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
      const tab = await context.newPage();
      await tab.goto(`http://127.0.0.1:${server.address().port}/`);
      for (let step = 0; step < 20_000; step++) {
        const state = await tab.evaluate(() => {
          window.scrollBy(0, window.innerHeight);
          return {
            shown: window.__shown.size,
            atEnd: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2,
          };
        });
        if (state.shown >= PICTURES) break;
        await sleep(state.atEnd ? 200 : 30);
      }
      await sleep(1000);
      const shown = await tab.evaluate(() => window.__shown.size);
      const pid = await rendererPid(browser, tab);
      console.log(`${way}: ${shown} pictures shown; renderer ${memory(pid)}`);
      await sleep(9000);
      console.log(`${way}: ten seconds later, renderer ${memory(pid)}`);
      // Then one full garbage collection: what stays is what the renderer keeps alive.
      const cdp = await context.newCDPSession(tab);
      await cdp.send('HeapProfiler.collectGarbage');
      await sleep(3000);
      console.log(`${way}: after a full garbage collection, renderer ${memory(pid)}; ${await heldBy(browser, pid)}`);
    } finally {
      await browser.close().catch(() => {});
    }
  }
} finally {
  server.close();
}
