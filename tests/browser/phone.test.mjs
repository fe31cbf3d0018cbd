// The page on a phone: a header that never breaks inside a word or a number (the choices on a
// row of their own where the three parts do not fit in one), targets a finger can hit, and a
// clean load with nothing refused and nothing in the console.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitForGallery } from './support/browser.mjs';
import { recordAtKey } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 90_000 };
const TOUCH = { hasTouch: true, isMobile: true, deviceScaleFactor: 3 };

// 36 pictures over two months, in two folders with long names.
function catalogue() {
  const out = [];
  for (let i = 0; i < 36; i++) {
    const folder = i % 2 ? '2024 春节 家庭聚会' : '2024 夏天 海边旅行';
    out.push({
      ...recordAtKey(`photo/${folder}/p${i}.jpg`, { index: i }),
      lastModified: `2024-${i < 20 ? '08' : '02'}-${String(28 - (i % 20)).padStart(2, '0')}T08:00:00.000Z`,
    });
  }
  return out;
}

// The header's parts, each with its box and the lines its text takes.
const headerParts = (page) =>
  page.evaluate(() => {
    // The tops of the lines a text is laid out on: one entry per line.
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    };
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    const header = document.querySelector('header');
    const selects = Array.from(header.querySelectorAll('select')).filter((s) => s.getBoundingClientRect().width > 0);
    return {
      pageWidth: document.documentElement.scrollWidth,
      title: { ...box(header.querySelector('strong')), lines: lines(header.querySelector('strong')) },
      meta: { ...box(header.querySelector('.meta')), lines: lines(header.querySelector('.meta')) },
      picks: box(header.querySelector('.picks')),
      selects: selects.map((s) => ({ id: s.id, ...box(s), fits: s.scrollWidth <= s.clientWidth + 1 })),
    };
  });

describe('the page on a phone', () => {
  const suite = useGallerySuite();

  for (const width of [320, 430]) {
    for (const path of ['', '#view=date']) {
      test(`the header at ${width} pixels${path ? ' in the timeline' : ''}: no word broken, the choices on their own row when needed`, T, async () => {
        const g = await suite.open({ catalogue: catalogue(), path, viewport: { width, height: 700 }, contextOptions: TOUCH });
        await waitForGallery(g.page, { count: 30, total: 36 });
        await g.page.waitForFunction(() => document.getElementById('folder').options.length === 3);
        await g.page.waitForTimeout(100);
        const h = await headerParts(g.page);
        assert.ok(h.pageWidth <= width, `the page is ${h.pageWidth} pixels wide`);
        assert.equal(h.title.lines, 1, `"相册" takes ${h.title.lines} lines`);
        assert.equal(h.meta.lines, 1, `"30 / 36" takes ${h.meta.lines} lines`);
        assert.equal(h.selects.length, path ? 3 : 2);
        for (const s of h.selects) assert.ok(s.left >= 0 && s.right <= width, JSON.stringify(s));
        // The title and the count share the first row; the choices are beside them between the
        // two, or on a row of their own below both.
        assert.ok(Math.abs(h.title.top + h.title.height / 2 - (h.meta.top + h.meta.height / 2)) <= 2, JSON.stringify(h));
        const oneRow = h.picks.top < h.title.bottom;
        if (oneRow) {
          assert.ok(h.title.right <= h.picks.left && h.picks.right <= h.meta.left, JSON.stringify(h));
        } else {
          assert.ok(h.picks.top >= Math.max(h.title.bottom, h.meta.bottom), JSON.stringify(h));
        }
        if (width === 320 && path) assert.equal(oneRow, false, 'three choices and the count do not fit in 320 pixels');
      });
    }
  }

  test('targets a finger can hit: 44 pixels and more each way on a touch screen', T, async () => {
    const g = await suite.open({
      catalogue: catalogue(),
      path: '#view=date',
      viewport: { width: 375, height: 667 },
      contextOptions: TOUCH,
    });
    await waitForGallery(g.page, { count: 30, total: 36 });
    assert.equal(await g.page.evaluate(() => matchMedia('(pointer: coarse)').matches), true);
    // The older month: the button for the newer pictures shows above it.
    await g.page.selectOption('#month', '2024-02');
    await waitForGallery(g.page, { count: 16, total: 36 });
    await g.page.locator('img.thumb').first().tap();
    await g.page.waitForFunction(() => document.getElementById('lightbox').classList.contains('active'));
    const sizes = await g.page.evaluate(() =>
      ['folder', 'view', 'month', 'loadMore', 'loadNewer', 'lb-prev', 'lb-next', 'lb-close', 'lb-original'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { id, width: r.width, height: r.height };
      }),
    );
    for (const s of sizes) assert.ok(s.width >= 44 && s.height >= 44, JSON.stringify(s));
  });

  test('a clean load: the page\'s icon is its own, nothing refused, nothing in the console', T, async () => {
    const g = await suite.open({ catalogue: catalogue(), viewport: { width: 375, height: 667 }, contextOptions: TOUCH, goto: false });
    const responses = [];
    g.page.on('response', (r) => responses.push([r.status(), r.url()]));
    await g.page.goto(suite.server.url, { waitUntil: 'load' });
    await waitForGallery(g.page, { count: 30, total: 36 });
    await g.page.waitForFunction(() => document.querySelector('img.thumb').naturalWidth > 0);
    // The browser's own request for an icon comes a moment after the load.
    await g.page.waitForTimeout(1000);
    assert.deepEqual(g.consoleMessages.filter((m) => m.type === 'error' || m.type === 'warning').map((m) => m.text), []);
    assert.deepEqual(responses.filter(([status]) => status >= 400), []);
    assert.deepEqual(g.blocked, []);
    assert.deepEqual(g.pageErrors.map(String), []);
    const icon = await g.page.evaluate(async () => {
      const link = document.querySelector('link[rel="icon"]');
      const img = new Image();
      img.src = link.href;
      await img.decode();
      return [link.href.slice(0, 22), img.naturalWidth, img.naturalHeight];
    });
    assert.deepEqual(icon, ['data:image/png;base64,', 32, 32]);
  });
});
