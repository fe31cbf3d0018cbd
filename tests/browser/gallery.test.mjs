// The gallery's batches, counters, button states, lazy thumbnails and the picture filter, in
// chromium against the server (see support/server.mjs for which one).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  cards,
  galleryState,
  pressLoadMore,
  waitForGallery,
  waitForPictureRequests,
} from './support/browser.mjs';
import { BUCKET_ORIGIN, mixedCatalogue, nonPictures, pictures, thumbQuery } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 60_000 };
// Four columns of about 308 pixels in the 1280-pixel window: thumbnails 320 pixels wide.
const THUMB = thumbQuery(320);

// One loadNext that showed records: disable, "加载中…", enable, then the text it ends on.
const BATCH_MORE = [
  ['disabled', true],
  ['text', '加载中…'],
  ['disabled', false],
  ['text', '加载更多'],
];
const BATCH_LAST = [
  ['disabled', true],
  ['text', '加载中…'],
  ['disabled', false],
  ['text', '已全部加载'],
  ['disabled', true],
];
const NOTHING_LEFT = [
  ['text', '已全部加载'],
  ['disabled', true],
];

const buttonLog = (page) => page.evaluate(() => window.__buttonLog.slice());

// The page's list.json requests as [part, from, count], the summary first, then in position
// order (the first batch is asked for together with the summary).
function catalogueParts(g) {
  const parts = g.catalogueRequests.map((u) => {
    const q = new URL(u).searchParams;
    return [q.get('part'), q.get('from'), q.get('count')];
  });
  return parts.sort((a, b) => (a[0] === b[0] ? Number(a[1]) - Number(b[1]) : a[0] === 'summary' ? -1 : 1));
}

// Scrolls to the end of the page as a reader would, again and again, until the gallery shows
// `want`. The observer reports only when the button comes into range, and pictures that
// finish loading move it, so one scroll can land while it is already in range.
async function scrollToButtonUntil(page, want) {
  let lastError;
  for (let attempt = 0; attempt < 20; attempt++) {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
    );
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    try {
      await waitForGallery(page, { ...want, timeout: 2_000 });
      return;
    } catch (err) {
      lastError = err;
    }
  }
  throw lastError;
}

describe(`gallery batches and counters`, () => {
  const suite = useGallerySuite();

  // Opens the gallery with its list.json request held back until `release()` is called.
  async function openWithHeldCatalogue(catalogue) {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const g = await suite.open({
      catalogue,
      onCatalogue: async (route) => {
        await held;
        await route.continue();
        return true;
      },
    });
    return { g, release };
  }

  test('the page skeleton before the script changes anything', T, async () => {
    const g = await suite.open({ catalogue: [], goto: false });
    // Hold the catalogue so the initial state stays on screen.
    await g.context.route((url) => url.pathname === '/list.json', () => {});
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    const dom = await g.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      title: document.title,
      headers: document.querySelectorAll('header').length,
      headerText: document.querySelector('header').textContent.replace(/\s+/g, ' ').trim(),
      meta: document.querySelector('header .meta').textContent,
      gallery: document.getElementById('gallery').className,
      galleryChildren: document.getElementById('gallery').children.length,
      buttonParent: document.getElementById('loadMore').parentElement.className,
      button: document.getElementById('loadMore').textContent,
      buttonDisabled: document.getElementById('loadMore').disabled,
      lightboxClass: document.getElementById('lightbox').className,
      lightboxHidden: document.getElementById('lightbox').getAttribute('aria-hidden'),
      lightboxImgAlt: document.getElementById('lightbox-img').getAttribute('alt'),
      lightboxImgSrc: document.getElementById('lightbox-img').getAttribute('src'),
      scripts: document.scripts.length,
      // It asks for the catalogue while the browser is still reading the page.
      scriptInHead: document.scripts[0].parentElement === document.head,
      order: Array.from(document.body.children)
        .map((e) => e.id || e.className || e.tagName.toLowerCase())
        .join(','),
    }));
    assert.deepEqual(dom, {
      lang: 'zh',
      charset: 'UTF-8',
      viewport: 'width=device-width,initial-scale=1',
      title: '相册',
      headers: 1,
      headerText: '相册 随机 时间线 0 / 0',
      meta: '0 / 0',
      gallery: 'gallery',
      galleryChildren: 0,
      buttonParent: 'load-wrap',
      button: '加载更多',
      buttonDisabled: false,
      lightboxClass: 'lightbox',
      lightboxHidden: 'true',
      lightboxImgAlt: '',
      lightboxImgSrc: null,
      scripts: 1,
      order: 'header,newer-wrap,gallery,empty,load-wrap,lightbox',
      scriptInHead: true,
    });
  });

  test('30 pictures first, then 20 per press, counting only image records', T, async () => {
    const catalogue = mixedCatalogue(55);
    const g = await suite.open({ catalogue });
    await waitForGallery(g.page, { count: 30, total: 55, button: '加载更多', disabled: false });
    assert.equal((await cards(g.page)).length, 30);
    assert.deepEqual(await buttonLog(g.page), BATCH_MORE);

    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 50, total: 55, button: '加载更多', disabled: false });
    assert.equal((await cards(g.page)).length, 50);
    assert.deepEqual(await buttonLog(g.page), [...BATCH_MORE, ...BATCH_MORE]);

    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 55, total: 55, button: '已全部加载', disabled: true });
    assert.deepEqual(await buttonLog(g.page), [...BATCH_MORE, ...BATCH_MORE, ...BATCH_LAST]);

    // Every picture record exactly once; nothing else.
    const shown = await cards(g.page);
    const wanted = catalogue.filter((r) => typeof r.type === 'string' && r.type.startsWith('image'));
    assert.equal(wanted.length, 55);
    assert.deepEqual(shown.map((c) => c.alt).sort(), wanted.map((r) => r.name).sort());
    assert.deepEqual(shown.map((c) => c.dataFull).sort(), wanted.map((r) => r.url).sort());
    for (const other of nonPictures()) {
      assert.ok(!shown.some((c) => c.alt === other.name), `${other.name} (${other.type}) is shown`);
    }

    // A disabled button does nothing more, and scrolling to it loads nothing more.
    await pressLoadMore(g.page);
    await g.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await g.page.waitForTimeout(300);
    assert.deepEqual(await galleryState(g.page), {
      count: '55',
      total: '55',
      button: '已全部加载',
      disabled: true,
      cards: 55,
    });
    assert.deepEqual(await buttonLog(g.page), [...BATCH_MORE, ...BATCH_MORE, ...BATCH_LAST]);
    assert.deepEqual(g.blocked, []);
    // The summary and three batches: never the whole catalogue.
    assert.deepEqual(catalogueParts(g), [
      ['summary', null, null],
      ['batch', '0', '30'],
      ['batch', '30', '20'],
      ['batch', '50', '5'],
    ]);
  });

  test('cards: placeholder then thumbnail with lazy loading and both addresses', T, async () => {
    const catalogue = pictures(3);
    const g = await suite.open({ catalogue });
    await waitForGallery(g.page, { count: 3, total: 3, button: '已全部加载', disabled: true });
    // Hold no picture back: each thumbnail is in view, gets its source and drops its placeholder.
    await g.page.waitForFunction(() => document.querySelectorAll('.skeleton').length === 0);
    const shown = await cards(g.page);
    for (const c of shown) {
      const rec = catalogue.find((r) => r.name === c.alt);
      assert.ok(rec, `card ${c.alt} matches a record`);
      assert.deepEqual(c, {
        alt: rec.name,
        src: rec.url + THUMB,
        dataSrc: null,
        dataFull: rec.url,
        loading: 'lazy',
        skeleton: false,
        children: ['thumb'],
      });
    }
    assert.deepEqual(g.pictureRequests.slice().sort(), catalogue.map((r) => r.url + THUMB).sort());
  });

  test('a card keeps its 200px placeholder while its picture has not arrived', T, async () => {
    const g = await suite.open({ catalogue: pictures(2), goto: false });
    await g.context.route(`${BUCKET_ORIGIN}/**`, () => {}); // never answered
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 2, total: 2, button: '已全部加载', disabled: true });
    await g.page.waitForFunction(() => document.querySelectorAll('img.thumb[src]').length === 2);
    const layout = await g.page.evaluate(() =>
      Array.from(document.querySelectorAll('#gallery > .item')).map((item) => {
        const sk = item.firstElementChild;
        return [item.children.length, sk.className, sk.style.height, sk.getBoundingClientRect().height];
      }),
    );
    assert.deepEqual(layout, [
      [2, 'skeleton', '200px', 200],
      [2, 'skeleton', '200px', 200],
    ]);
  });

  test('a picture that fails to load keeps its placeholder', T, async () => {
    const g = await suite.open({ catalogue: pictures(1), goto: false });
    await g.context.route(`${BUCKET_ORIGIN}/**`, (route) => route.fulfill({ status: 404, body: 'no' }));
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 1, total: 1, button: '已全部加载', disabled: true });
    await g.page.waitForFunction(() => {
      const img = document.querySelector('img.thumb');
      return img.hasAttribute('src') && img.complete;
    });
    assert.equal(await g.page.locator('#gallery .item .skeleton').count(), 1);
    assert.deepEqual(await galleryState(g.page), {
      count: '1',
      total: '1',
      button: '已全部加载',
      disabled: true,
      cards: 1,
    });
  });

  test('thumbnails far below the fold get no source until scrolled near', T, async () => {
    // One column: the first batch is several screens long.
    const g = await suite.open({ catalogue: pictures(40), viewport: { width: 390, height: 700 } });
    await waitForGallery(g.page, { count: 30, total: 40, button: '加载更多', disabled: false });
    await g.page.waitForTimeout(500);

    const state = await g.page.evaluate(() =>
      Array.from(document.querySelectorAll('img.thumb')).map((img) => ({
        src: img.getAttribute('src'),
        dataSrc: img.getAttribute('data-src'),
        top: img.closest('.item').getBoundingClientRect().top,
      })),
    );
    const withSrc = state.filter((s) => s.src !== null);
    const lazy = state.filter((s) => s.src === null);
    assert.ok(withSrc.length >= 1, 'the first cards have their thumbnails');
    assert.ok(lazy.length >= 20, `most of the 30 cards wait (${lazy.length} wait)`);
    for (const s of withSrc) assert.equal(s.dataSrc, null);
    for (const s of lazy) {
      // One column of 370 pixels: 480-pixel thumbnails.
      assert.ok(s.dataSrc.startsWith('https://') && s.dataSrc.endsWith(thumbQuery(480)), s.dataSrc);
      assert.ok(s.top > 700 + 200, `a card without a source at ${s.top}px lies beyond the 200px margin`);
    }
    // Only the thumbnails with a source were requested.
    await waitForPictureRequests(g, withSrc.length);
    assert.deepEqual(g.pictureRequests.slice().sort(), withSrc.map((s) => s.src).sort());

    // Scrolling down the first batch gives each thumbnail its source in turn (those left far
    // behind give theirs up again on the way: one column, as on a phone).
    const given = new Set();
    for (let y = 0; y < 30 * 700 && given.size < 30; y += 500) {
      await g.page.evaluate((top) => window.scrollTo(0, top), y);
      await g.page.waitForTimeout(30);
      const now = await g.page.evaluate(() =>
        Array.from(document.querySelectorAll('#gallery > .item:nth-child(-n+30) img.thumb'))
          .filter((img) => (img.getAttribute('src') || '').includes('?imageMogr2/'))
          .map((img) => img.alt),
      );
      for (const name of now) given.add(name);
    }
    assert.equal(given.size, 30, `${given.size} of the first 30 thumbnails got their source`);
    // No picture was requested twice.
    assert.equal(new Set(g.pictureRequests).size, g.pictureRequests.length);
  });

  test('scrolling near the button loads the next batches by itself', T, async () => {
    const g = await suite.open({ catalogue: mixedCatalogue(55) });
    await waitForGallery(g.page, { count: 30, total: 55, button: '加载更多', disabled: false });
    await scrollToButtonUntil(g.page, { count: 50, total: 55 });
    await scrollToButtonUntil(g.page, { count: 55, total: 55, button: '已全部加载', disabled: true });
    const shown = await cards(g.page);
    assert.equal(shown.length, 55);
    assert.equal(new Set(shown.map((c) => c.dataFull)).size, 55, 'no picture shown twice');
    assert.deepEqual(await buttonLog(g.page), [...BATCH_MORE, ...BATCH_MORE, ...BATCH_LAST]);
  });

  test('while the button stays near the window after a batch, the next batch follows', T, async () => {
    // A tall window and pictures that never arrive: every card keeps its 200px placeholder, so
    // the first two batches leave the button within reach, the third pushes it out.
    const g = await suite.open({ catalogue: pictures(200), goto: false, viewport: { width: 1280, height: 2600 } });
    await g.context.route(`${BUCKET_ORIGIN}/**`, () => {});
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 70, total: 200, button: '加载更多', disabled: false });
    await g.page.waitForTimeout(500);
    const state = await g.page.evaluate(() => ({
      count: document.getElementById('count').textContent,
      buttonTop: document.getElementById('loadMore').getBoundingClientRect().top,
    }));
    assert.equal(state.count, '70');
    assert.ok(state.buttonTop > 2600 + 400, `the button at ${state.buttonTop}px is out of reach`);
  });

  test('a catalogue without pictures shows nothing and "已全部加载"', T, async () => {
    const g = await suite.open({ catalogue: nonPictures() });
    await waitForGallery(g.page, { count: 0, total: 0, button: '已全部加载', disabled: true });
    assert.equal((await cards(g.page)).length, 0);
    assert.deepEqual(g.pictureRequests, []);
    // With nothing to show, loadNext never enters "加载中…".
    const log = await buttonLog(g.page);
    assert.ok(!log.some(([, v]) => v === '加载中…'), JSON.stringify(log));
    assert.deepEqual(log.slice(0, 2), NOTHING_LEFT);
  });

  test('an empty catalogue says so and what to run, in place of the button', T, async () => {
    const notice = (page) =>
      page.evaluate(() => {
        const el = document.getElementById('empty');
        return {
          shown: !el.hidden && el.getBoundingClientRect().height > 0,
          text: el.textContent.replace(/\s+/g, ' ').trim(),
          button: document.getElementById('loadMore').getBoundingClientRect().height > 0,
        };
      });
    const g = await suite.open({ catalogue: [] });
    await waitForGallery(g.page, { count: 0, total: 0, button: '已全部加载', disabled: true });
    assert.equal((await cards(g.page)).length, 0);
    assert.deepEqual(await notice(g.page), {
      shown: true,
      text: '还没有图片 把图片上传到存储桶后，运行 kel-varda generate-data 生成图片目录（后台服务每天 03:00 也会自动生成），然后刷新本页。',
      button: false,
    });

    // Pictures once there, the notice goes and the button is back.
    await suite.server.writeCatalogue(pictures(3));
    await g.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 3, total: 3, button: '已全部加载', disabled: true });
    const after = await notice(g.page);
    assert.deepEqual([after.shown, after.button], [false, true]);
  });

  test('a press before the catalogue arrives, then the first batch', T, async () => {
    const { g, release } = await openWithHeldCatalogue(pictures(35));
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 0, total: 0, button: '已全部加载', disabled: true });
    release();
    await waitForGallery(g.page, { count: 30, total: 35, button: '加载更多', disabled: false });
    assert.deepEqual(await buttonLog(g.page), [...NOTHING_LEFT, ...BATCH_MORE]);
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 35, total: 35, button: '已全部加载', disabled: true });
  });

  test('a press before a catalogue that is shown whole at once', T, async () => {
    const { g, release } = await openWithHeldCatalogue(pictures(12));
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 0, total: 0, button: '已全部加载', disabled: true });
    release();
    await waitForGallery(g.page, { count: 12, total: 12, button: '已全部加载', disabled: true });
    assert.equal((await cards(g.page)).length, 12);
  });

  test('random batches never repeat or skip a picture; a reload gives another order', T, async () => {
    const catalogue = pictures(250);
    const g = await suite.open({ catalogue });
    await waitForGallery(g.page, { count: 30, total: 250 });
    for (let count = 50; count <= 250; count += 20) {
      await pressLoadMore(g.page);
      await waitForGallery(g.page, { count, total: 250 });
    }
    await waitForGallery(g.page, { count: 250, button: '已全部加载', disabled: true });
    const firstOrder = (await cards(g.page)).map((c) => c.alt);
    assert.deepEqual(firstOrder.slice().sort(), catalogue.map((r) => r.name).sort());
    // Twelve batches, each asked for where the one before ended, all with this visit's seed.
    const batches = g.catalogueRequests.map((u) => new URL(u).searchParams).filter((q) => q.get('part') === 'batch');
    assert.equal(batches.length, 12);
    assert.equal(new Set(batches.map((q) => q.get('seed'))).size, 1);
    assert.equal(new Set(batches.map((q) => q.get('view'))).size, 1);
    assert.equal(batches[0].get('view'), 'random');

    await g.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 30, total: 250 });
    const again = (await cards(g.page)).map((c) => c.alt);
    assert.notDeepEqual(again, firstOrder.slice(0, 30));
    assert.equal(new Set(again).size, 30);
  });

  test('the batches come in random order', T, async () => {
    const catalogue = pictures(30);
    const orders = new Set();
    for (let i = 0; i < 3; i++) {
      const g = await suite.open({ catalogue });
      await waitForGallery(g.page, { count: 30, total: 30 });
      orders.add((await cards(g.page)).map((c) => c.alt).join(','));
      await g.close();
    }
    // Three equal orders of 30 would happen by chance once in (30!)^2.
    assert.ok(orders.size > 1, 'three page loads showed the same order');
  });
});
