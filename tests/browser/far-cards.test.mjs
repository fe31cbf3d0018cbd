// On a phone (the masonry one column) cards far from the window give their pictures up and keep
// their size; near the window again they load the same address as the first time, shimmering
// until it is back; a picture still on its way when its card goes far is let finish and given
// up on arrival; the viewer works for a card whose picture is gone. With several columns every
// card keeps its picture. (The timeline's rows: see details.test.mjs.)
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitForGallery } from './support/browser.mjs';
import { pictureFor, pictures, record, renditionQuery, thumbQuery } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 120_000 };
const WINDOW = { width: 390, height: 700 };
// One column of 370 pixels: 480-pixel thumbnails, the HEIC one converted like the others.
const THUMB = thumbQuery(480);

// Newest first: a HEIC picture, then 59 others. The masonry shows them in this order (see
// inCatalogueOrder), so the HEIC card is the first.
const catalogue = () => [record('first.heic', { index: 0 }), ...pictures(59, { start: 1 })];

// The page's random batches answered with the timeline's, the catalogue's order: the masonry
// then shows a known card at each place.
async function inCatalogueOrder(route, request) {
  const url = new URL(request.url());
  if (url.searchParams.get('view') !== 'random') return false;
  url.searchParams.set('view', 'date');
  await route.continue({ url: url.href });
  return true;
}

const thumbnailOf = (rec) => rec.url + THUMB;

// Each card in document order: its picture's state, its classes and its box in page
// coordinates.
const cardStates = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#gallery > .item')).map((card) => {
      const img = card.querySelector('img.thumb');
      const box = card.getBoundingClientRect();
      return {
        name: img.alt,
        src: img.getAttribute('src'),
        dataSrc: img.getAttribute('data-src'),
        loaded: img.currentSrc.includes('?imageMogr2/') && img.complete && img.naturalWidth > 0,
        released: card.classList.contains('released'),
        skeleton: card.querySelector('.skeleton') !== null,
        top: box.top + window.scrollY,
        left: box.left,
        height: box.height,
        bottom: box.bottom,
      };
    }),
  );

// The page coordinates of a card when its picture had loaded, by name.
function sameBox(now, first) {
  assert.ok(first, `${now.name} was seen with its picture`);
  assert.ok(
    Math.abs(now.top - first.top) < 0.5 && Math.abs(now.height - first.height) < 0.5,
    `${now.name} moved or changed its size: ${JSON.stringify([first, now])}`,
  );
}

describe('cards far from the window', () => {
  const suite = useGallerySuite();

  test('give their pictures up, keep their size, and take the same pictures back near the window', T, async () => {
    const records = catalogue();
    // One column: loading a further batch moves no earlier card.
    const g = await suite.open({ catalogue: records, onCatalogue: inCatalogueOrder, viewport: WINDOW });
    await waitForGallery(g.page, { count: 30, total: 60 });

    // Down to the end a step at a time, noting each card's box once its picture has loaded.
    const firstSeen = new Map();
    for (let y = 0; y < 200_000; y += 350) {
      await g.page.evaluate((top) => window.scrollTo(0, top), y);
      await g.page.waitForTimeout(40);
      for (const c of await cardStates(g.page)) {
        if (c.loaded && !c.skeleton && !firstSeen.has(c.name)) firstSeen.set(c.name, c);
      }
      const end = await g.page.evaluate(
        () => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2,
      );
      if (end && firstSeen.size === 60) break;
    }
    await waitForGallery(g.page, { count: 60, total: 60, button: '已全部加载', disabled: true });
    assert.equal(firstSeen.size, 60, 'every picture loaded on the way down');

    // More than three windows above: no picture, the address kept for later, the same box.
    const far = (c) => c.bottom < -3 * WINDOW.height - 1;
    await g.page.waitForFunction(
      (limit) =>
        Array.from(document.querySelectorAll('#gallery > .item'))
          .filter((card) => card.getBoundingClientRect().bottom < limit)
          .every((card) => card.classList.contains('released')),
      -3 * WINDOW.height - 1,
      { polling: 50, timeout: 10_000 },
    );
    const atEnd = await cardStates(g.page);
    const released = atEnd.filter(far);
    assert.ok(released.length >= 20, `${released.length} cards lie far above the window`);
    for (const c of released) {
      const rec = records.find((r) => r.name === c.name);
      assert.deepEqual(
        [c.src.startsWith('data:image/gif;'), c.dataSrc, c.loaded, c.released, c.skeleton],
        [true, thumbnailOf(rec), false, true, false],
        c.name,
      );
      sameBox(c, firstSeen.get(c.name));
    }
    // Those within the window and the next one keep theirs.
    for (const c of atEnd.filter((c) => c.bottom > -WINDOW.height)) {
      assert.ok(c.loaded && !c.released, `${c.name} near the window holds its picture`);
    }

    // Back at the top the pictures return from the same addresses, each card in its place.
    await g.page.evaluate(() => window.scrollTo(0, 0));
    await g.page.waitForFunction(
      (height) =>
        Array.from(document.querySelectorAll('#gallery > .item'))
          .filter((card) => card.getBoundingClientRect().top < height)
          .every((card) => {
            const img = card.querySelector('img.thumb');
            return (
              img.currentSrc.includes('?imageMogr2/') &&
              img.complete &&
              img.naturalWidth > 0 &&
              card.querySelector('.skeleton') === null
            );
          }),
      WINDOW.height,
      { polling: 50, timeout: 10_000 },
    );
    const top = (await cardStates(g.page)).filter((c) => c.top < WINDOW.height);
    assert.ok(top.length >= 1);
    for (const c of top) {
      const rec = records.find((r) => r.name === c.name);
      assert.deepEqual([c.src, c.dataSrc, c.loaded, c.released], [thumbnailOf(rec), null, true, false], c.name);
      sameBox(c, firstSeen.get(c.name));
    }
    assert.equal(await g.page.evaluate(() => window.scrollY), 0);
  });

  test('a picture still on its way when its card goes far arrives, then is given up; the card never changes size', T, async () => {
    const records = catalogue();
    const held = thumbnailOf(records[1]);
    const g = await suite.open({ catalogue: records, onCatalogue: inCatalogueOrder, viewport: WINDOW, goto: false });
    // The second card's thumbnail is answered only when the test says so.
    let answer;
    const answered = new Promise((resolve) => {
      answer = resolve;
    });
    let asked = false;
    await g.context.route(
      (u) => u.href === held,
      async (route) => {
        asked = true;
        await answered;
        await route.fulfill({ status: 200, contentType: 'image/png', body: pictureFor(held) });
      },
    );
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 30, total: 60 });
    await g.page.waitForFunction((src) => document.querySelectorAll('img.thumb')[1].getAttribute('src') === src, held);
    assert.ok(asked, 'the held thumbnail was asked for');
    const waiting = (await cardStates(g.page))[1];
    assert.deepEqual([waiting.name, waiting.loaded, waiting.skeleton], [records[1].name, false, true]);

    // Far down the page its card is far, but the picture is not taken from under it.
    for (let y = 0; y <= 12 * WINDOW.height; y += 350) {
      await g.page.evaluate((top) => window.scrollTo(0, top), y);
      await g.page.waitForTimeout(40);
    }
    await g.page.waitForFunction(() => document.querySelector('#gallery > .item').classList.contains('released'));
    const far = (await cardStates(g.page))[1];
    assert.ok(far.bottom < -3 * WINDOW.height, `the card lies far above: ${far.bottom}`);
    assert.deepEqual([far.src, far.dataSrc, far.released, far.skeleton], [held, null, false, true]);
    sameBox(far, waiting);

    // Once it arrives, the card takes the picture's shape and gives the picture up.
    answer();
    await g.page.waitForFunction(() => document.querySelectorAll('#gallery > .item')[1].classList.contains('released'));
    const released = (await cardStates(g.page))[1];
    assert.deepEqual(
      [released.src.startsWith('data:image/gif;'), released.dataSrc, released.loaded, released.skeleton],
      [true, held, false, false],
    );
    // 60 by 36 to 95 pixels, shown at the column's width.
    const width = await g.page.evaluate(() => document.querySelectorAll('#gallery > .item')[1].getBoundingClientRect().width);
    const png = pictureFor(held);
    const ratio = png.readUInt32BE(20) / png.readUInt32BE(16);
    assert.ok(Math.abs(released.height - width * ratio) < 1, `${released.height} against ${width * ratio}`);

    // Back at the top it is loaded again from the same address.
    await g.page.evaluate(() => window.scrollTo(0, 0));
    await g.page.waitForFunction(() => {
      const img = document.querySelectorAll('img.thumb')[1];
      return img.currentSrc.includes('?imageMogr2/') && img.complete && img.naturalWidth > 0;
    });
    const back = (await cardStates(g.page))[1];
    assert.deepEqual([back.src, back.dataSrc, back.released], [held, null, false]);
    assert.ok(Math.abs(back.height - released.height) < 0.5, `${back.height} against ${released.height}`);
  });

  test('the viewer opens on a card whose picture is gone; closing it brings the picture back', T, async () => {
    const records = catalogue();
    const g = await suite.open({ catalogue: records, onCatalogue: inCatalogueOrder, viewport: WINDOW });
    await waitForGallery(g.page, { count: 30, total: 60 });
    await g.page.waitForFunction(() => document.querySelector('img.thumb').naturalWidth > 0);
    const before = (await cardStates(g.page))[0];
    assert.equal(before.name, 'first.heic');

    // Far down the page the first card lets its picture go.
    for (let y = 0; y <= 12 * WINDOW.height; y += 350) {
      await g.page.evaluate((top) => window.scrollTo(0, top), y);
      await g.page.waitForTimeout(40);
    }
    await g.page.waitForFunction(() => document.querySelector('#gallery > .item').classList.contains('released'));
    assert.deepEqual(
      await g.page.evaluate(() => {
        const img = document.querySelector('img.thumb');
        return [img.getAttribute('src').slice(0, 15), img.getAttribute('data-src')];
      }),
      ['data:image/gif;', thumbnailOf(records[0])],
    );

    // A click on it (here without scrolling to it) opens the viewer on its record.
    await g.page.evaluate(() => document.querySelector('img.thumb').click());
    await g.page.waitForFunction(() => document.getElementById('lightbox').classList.contains('active'));
    const viewer = () =>
      g.page.evaluate(() => ({
        name: document.getElementById('lb-name').textContent,
        pos: document.getElementById('lb-pos').textContent,
        src: document.getElementById('lightbox-img').getAttribute('src'),
        original: document.getElementById('lb-original').getAttribute('href'),
      }));
    assert.deepEqual(await viewer(), {
      name: 'first.heic',
      pos: '1 / 60',
      // No thumbnail to stand in: the rendition for 92% of 390×700, rounded up.
      src: `${records[0].url}${renditionQuery(640, 960)}`,
      // The browser under test decodes no HEIC: "查看原图" opens it converted.
      original: `${records[0].url}?imageMogr2/format/jpeg`,
    });
    await g.page.keyboard.press('ArrowRight');
    await g.page.waitForFunction(() => document.getElementById('lb-pos').textContent === '2 / 60');
    assert.equal((await viewer()).name, records[1].name);
    await g.page.keyboard.press('ArrowLeft');
    await g.page.waitForFunction(() => document.getElementById('lb-pos').textContent === '1 / 60');

    // Closing returns the focus to the card, which comes into view and loads its picture again
    // from the same address: as the address goes back, its placeholder fills the card,
    // shimmering, until the picture is there. (Chromium may answer it from memory at once, so
    // the card is seen as the address changes.)
    await g.page.evaluate(() => {
      const card = document.querySelector('#gallery > .item');
      const img = card.querySelector('img.thumb');
      window.__kvReturn = null;
      const watch = new MutationObserver(() => {
        if (window.__kvReturn !== null || !img.getAttribute('src').includes('?imageMogr2/')) return;
        const skeleton = card.querySelector('.skeleton');
        window.__kvReturn = {
          src: img.getAttribute('src'),
          height: card.getBoundingClientRect().height,
          skeleton: skeleton === null ? null : skeleton.getBoundingClientRect().height,
          shimmer: skeleton === null ? null : getComputedStyle(skeleton).animationName,
        };
        watch.disconnect();
      });
      watch.observe(img, { attributes: true, attributeFilter: ['src'] });
    });
    await g.page.keyboard.press('Escape');
    await g.page.waitForFunction(() => document.activeElement === document.querySelector('img.thumb'));
    await g.page.waitForFunction(() => window.__kvReturn !== null);
    assert.deepEqual(await g.page.evaluate(() => window.__kvReturn), {
      src: thumbnailOf(records[0]),
      height: before.height,
      skeleton: before.height,
      shimmer: 'shimmer',
    });
    await g.page.waitForFunction(() => {
      const card = document.querySelector('#gallery > .item');
      const img = card.querySelector('img.thumb');
      const box = card.getBoundingClientRect();
      return img.currentSrc.includes('?imageMogr2/') && img.complete && img.naturalWidth > 0 &&
        card.querySelector('.skeleton') === null && box.bottom > 0 && box.top < window.innerHeight;
    });
    const after = (await cardStates(g.page))[0];
    assert.deepEqual([after.src, after.released], [thumbnailOf(records[0]), false]);
    assert.ok(Math.abs(after.height - before.height) < 0.5, `${after.height} against ${before.height}`);
  });

  test('with several columns every card keeps its picture', T, async () => {
    const g = await suite.open({
      catalogue: catalogue(),
      onCatalogue: inCatalogueOrder,
      viewport: { width: 1280, height: 500 },
    });
    await waitForGallery(g.page, { count: 30, total: 60 });
    for (let y = 0; y < 100_000; y += 400) {
      await g.page.evaluate((top) => window.scrollTo(0, top), y);
      await g.page.waitForTimeout(40);
      const done = await g.page.evaluate(
        () =>
          document.getElementById('count').textContent === '60' &&
          window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2,
      );
      if (done) break;
    }
    await waitForGallery(g.page, { count: 60, total: 60, button: '已全部加载', disabled: true });
    await g.page.waitForTimeout(300);
    const states = await cardStates(g.page);
    assert.ok(new Set(states.map((c) => Math.round(c.left))).size >= 3, 'several columns');
    const far = states.filter((c) => c.bottom < -3 * 500 - 1);
    assert.ok(far.filter((c) => c.loaded).length >= 5, 'pictures shown far above the window');
    for (const c of states) {
      assert.deepEqual([c.released, (c.src || '').startsWith('data:')], [false, false], c.name);
    }
  });
});
