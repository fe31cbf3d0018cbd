// Pictures sized to the screen: thumbnails as wide as their cards in device pixels, WebP where
// the browser shows it, and the viewer's rendition of its own box with the thumbnail standing
// in until it arrives.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { cards, waitForGallery, waitForPictureRequests } from './support/browser.mjs';
import { fillStore, takenCatalogue } from './support/details.mjs';
import { BUCKET_ORIGIN, pictures, pngBytes, renditionQuery, thumbQuery } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 90_000 };
const THUMB_WIDTHS = [160, 240, 320, 480, 640, 960, 1280];

const PHONE = { hasTouch: true, isMobile: true };

// The width and format a thumbnail address asks for.
function asked(address) {
  const m = /\?imageMogr2\/thumbnail\/(\d+)x\/format\/(webp|jpeg)\/quality\/80$/.exec(address ?? '');
  return m ? { width: Number(m[1]), format: m[2] } : null;
}

// Each card's width on the page and its thumbnail's address (its source, or the one it waits
// with).
function cardSizes(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#gallery > .item')).map((item) => {
      const img = item.querySelector('img.thumb');
      return {
        name: img.alt,
        width: item.getBoundingClientRect().width,
        address: img.getAttribute('data-src') ?? img.getAttribute('src'),
        loaded: img.complete && img.naturalWidth > 0 && !img.hasAttribute('data-src'),
        top: item.getBoundingClientRect().top,
      };
    }),
  );
}

// Waits until the cards on the first screen have loaded their thumbnails.
async function waitFirstScreen(page) {
  await page.waitForFunction(
    () => {
      const imgs = Array.from(document.querySelectorAll('#gallery > .item img.thumb'));
      const onScreen = imgs.filter((i) => i.closest('.item').getBoundingClientRect().top < innerHeight);
      return onScreen.length > 0 && onScreen.every((i) => i.complete && i.naturalWidth > 0 && !i.hasAttribute('data-src'));
    },
    null,
    { polling: 50, timeout: 20_000 },
  );
}

const viewerState = (page) =>
  page.evaluate(() => {
    const img = document.getElementById('lightbox-img');
    const r = img.getBoundingClientRect();
    return {
      open: document.getElementById('lightbox').classList.contains('active'),
      src: img.getAttribute('src'),
      standIn: img.classList.contains('stand-in'),
      complete: img.complete && img.naturalWidth > 0,
      width: r.width,
      height: r.height,
      original: document.getElementById('lb-original').getAttribute('href'),
    };
  });

// Requests whose address asks for a viewer's rendition: held until `release()`, then answered
// by `answer(url)` (picture bytes), by default the bucket's ordinary test picture.
async function holdRenditions(g, answer) {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const seen = [];
  await g.context.route(
    (url) => url.href.startsWith(`${BUCKET_ORIGIN}/`) && url.search.includes('%3E'),
    async (route) => {
      seen.push(route.request().url());
      g.pictureRequests.push(route.request().url());
      await held;
      const body = answer ? answer(route.request().url()) : pngBytes(40, 30);
      await route.fulfill({ status: 200, contentType: 'image/png', body }).catch(() => {});
    },
  );
  return { release, seen };
}

describe('pictures sized to the screen', () => {
  const suite = useGallerySuite();

  // The masonry's cards are one width: each window's thumbnail width is pinned, and each is
  // the smallest of the widths asked for that covers the card in device pixels (so at most
  // 1.5 times as wide, never stretched).
  const windows = [
    { name: 'a 375×667 phone at 3×', viewport: { width: 375, height: 667 }, dpr: 3, phone: true, want: 1280 },
    { name: 'a 390×844 phone at 3×', viewport: { width: 390, height: 844 }, dpr: 3, phone: true, want: 1280 },
    { name: 'a 1440×900 window at 2×', viewport: { width: 1440, height: 900 }, dpr: 2, want: 640 },
    { name: 'a 1280×720 window at 1×', viewport: { width: 1280, height: 720 }, dpr: 1, want: 320 },
  ];
  for (const w of windows) {
    test(`thumbnails fit their cards on ${w.name}`, T, async () => {
      const g = await suite.open({
        catalogue: pictures(40),
        viewport: w.viewport,
        contextOptions: { deviceScaleFactor: w.dpr, ...(w.phone ? PHONE : {}) },
      });
      await waitForGallery(g.page, { count: 30, total: 40 });
      await waitFirstScreen(g.page);
      const sizes = await cardSizes(g.page);
      assert.equal(sizes.length, 30);
      for (const c of sizes) {
        const need = c.width * w.dpr;
        const got = asked(c.address);
        assert.deepEqual(got, { width: w.want, format: 'webp' }, `${c.name}: ${c.address}`);
        assert.equal(got.width, THUMB_WIDTHS.find((x) => x >= need), `${c.name} is ${c.width}px wide`);
        assert.ok(got.width / need >= 1 && got.width / need <= 1.5, `${c.name}: ${got.width} for ${need}`);
      }
      // What the first screen loaded is what the cards asked for, nothing else.
      const loaded = sizes.filter((c) => c.loaded).map((c) => c.address);
      assert.ok(loaded.length >= 1);
      await waitForPictureRequests(g, loaded.length);
      assert.deepEqual(g.pictureRequests.slice().sort(), loaded.sort());
    });
  }

  test('the timeline\'s cards of many widths each get the width that covers them', T, async () => {
    const g = await suite.open({
      catalogue: pictures(30),
      path: '#view=date',
      viewport: { width: 390, height: 844 },
      contextOptions: { deviceScaleFactor: 3, ...PHONE },
    });
    await waitForGallery(g.page, { count: 30, total: 30 });
    await waitFirstScreen(g.page);
    // Thumbnails that told their shape have laid their rows out anew: let that settle.
    await g.page.waitForTimeout(300);
    const sizes = (await cardSizes(g.page)).filter((c) => c.width > 0);
    assert.ok(new Set(sizes.map((c) => Math.round(c.width))).size > 1, 'the rows hold cards of several widths');
    for (const c of sizes) {
      const got = asked(c.address);
      assert.ok(got !== null, c.address);
      assert.ok(got.width >= Math.min(1280, c.width * 3), `${c.name}: ${got.width} for ${c.width * 3}`);
    }
  });

  test('a card that grows gets the next width; one that shrinks keeps its own', T, async () => {
    const g = await suite.open({ catalogue: pictures(30) });
    await waitForGallery(g.page, { count: 30, total: 30 });
    await waitFirstScreen(g.page);
    const before = await cardSizes(g.page);
    assert.deepEqual(new Set(before.map((c) => asked(c.address).width)), new Set([320]));
    const loadedBefore = before.filter((c) => c.loaded).map((c) => c.name);

    // One column of about 480 pixels: every card asks for 480, those already shown at once.
    await g.page.setViewportSize({ width: 500, height: 720 });
    await g.page.waitForFunction(() => document.querySelector('#gallery > .item').getBoundingClientRect().width > 400);
    await g.page.waitForFunction(
      () => Array.from(document.querySelectorAll('img.thumb'))
        .every((i) => /thumbnail\/480x\//.test(i.getAttribute('data-src') ?? i.getAttribute('src'))),
      null,
      { polling: 50, timeout: 10_000 },
    );
    // Those shown before and still near the window load the wider picture over the one shown
    // (the others, far down the one column now, gave theirs up and wait with the wider one).
    await waitFirstScreen(g.page);
    const byName = new Map(pictures(30).map((r) => [r.name, r]));
    const reloaded = (await cardSizes(g.page)).filter((c) => c.loaded && loadedBefore.includes(c.name));
    assert.ok(reloaded.length >= 1, 'the top cards stay near the window');
    await waitForPictureRequests(g, loadedBefore.length + reloaded.length);
    for (const c of reloaded) {
      assert.equal(c.address, byName.get(c.name).url + thumbQuery(480));
      assert.ok(g.pictureRequests.includes(c.address), `${c.name} was loaded again at 480`);
    }

    // Back to four columns: the cards keep their wider thumbnails and ask for nothing more.
    const requests = g.pictureRequests.length;
    await g.page.setViewportSize({ width: 1280, height: 720 });
    await g.page.waitForFunction(() => document.querySelector('#gallery > .item').getBoundingClientRect().width < 400);
    await g.page.waitForTimeout(300);
    for (const c of await cardSizes(g.page)) assert.equal(asked(c.address).width, 480, c.name);
    assert.ok(!g.pictureRequests.slice(requests).some((u) => u.includes(thumbQuery(320))), 'nothing narrower was asked for');

    // Zoomed to 200%: the window is 640 CSS pixels wide at twice the pixels. Two columns of
    // about 305 pixels, much as wide as the four before, now need 640.
    const cdp = await g.context.newCDPSession(g.page);
    await cdp.send('Emulation.setDeviceMetricsOverride', { width: 640, height: 360, deviceScaleFactor: 2, mobile: false });
    await g.page.waitForFunction(
      () => Array.from(document.querySelectorAll('img.thumb'))
        .every((i) => /thumbnail\/640x\//.test(i.getAttribute('data-src') ?? i.getAttribute('src'))),
      null,
      { polling: 50, timeout: 10_000 },
    );
  });

  test('JPEG where the browser does not decode WebP', T, async () => {
    const g = await suite.open({ catalogue: pictures(8), goto: false });
    // The page's probe decodes a one-pixel WebP: here every WebP the page makes fails to decode.
    await g.context.addInitScript(() => {
      const desc = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
      Object.defineProperty(HTMLImageElement.prototype, 'src', {
        ...desc,
        set(value) {
          desc.set.call(this, String(value).startsWith('data:image/webp') ? 'data:image/webp;base64,AAAA' : value);
        },
      });
    });
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 8, total: 8 });
    await waitFirstScreen(g.page);
    for (const c of await cardSizes(g.page)) assert.deepEqual(asked(c.address), { width: 320, format: 'jpeg' }, c.address);

    await g.page.locator('img.thumb').first().click();
    const full = await g.page.locator('img.thumb').first().getAttribute('data-full');
    await g.page.waitForFunction(
      (want) => document.getElementById('lightbox-img').getAttribute('src') === want,
      full + renditionQuery(1280, 960, 'jpeg'),
      { polling: 50, timeout: 10_000 },
    );
  });

  test('the viewer shows its box\'s rendition; until it arrives the thumbnail stands in, scaled', T, async () => {
    const catalogue = pictures(6);
    const g = await suite.open({ catalogue });
    await waitForGallery(g.page, { count: 6, total: 6 });
    await waitFirstScreen(g.page);
    const hold = await holdRenditions(g);
    const order = (await cards(g.page)).map((c) => c.dataFull);
    const thumb = g.page.locator('img.thumb').nth(1);
    const thumbSrc = await thumb.getAttribute('src');
    const natural = await thumb.evaluate((i) => [i.naturalWidth, i.naturalHeight]);
    await thumb.click();

    // At once: the thumbnail, filling the box (92% of 1280×720) in its shape.
    await g.page.waitForFunction(() => document.getElementById('lightbox').classList.contains('active'));
    let v = await viewerState(g.page);
    assert.equal(v.src, thumbSrc);
    assert.equal(v.standIn, true);
    assert.ok(v.complete, 'the stand-in is on screen');
    const scale = Math.min((0.92 * 1280) / natural[0], (0.92 * 720) / natural[1]);
    assert.ok(Math.abs(v.width - natural[0] * scale) <= 1 && Math.abs(v.height - natural[1] * scale) <= 1,
      `${v.width}×${v.height} for ${natural} scaled by ${scale}`);
    assert.equal(v.original, order[1]);

    // The rendition for 1280×960 (the box rounded up) is asked for, and the neighbours' too.
    const want = order.slice(0, 3).map((u) => new URL(u + renditionQuery(1280, 960)).href);
    for (let waited = 0; hold.seen.length < 3 && waited < 10_000; waited += 50) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(hold.seen.slice().sort(), want.slice().sort());

    hold.release();
    await g.page.waitForFunction(
      (src) => document.getElementById('lightbox-img').getAttribute('src') === src,
      order[1] + renditionQuery(1280, 960),
      { polling: 50, timeout: 10_000 },
    );
    v = await viewerState(g.page);
    assert.equal(v.standIn, false);

    // A step to a neighbour whose rendition is in: it shows at once, no stand-in.
    await g.page.keyboard.press('ArrowRight');
    await g.page.waitForFunction(() => document.getElementById('lb-pos').textContent.startsWith('3 '));
    v = await viewerState(g.page);
    assert.deepEqual([v.src, v.standIn], [order[2] + renditionQuery(1280, 960), false]);

    // Nothing ever asked for an original: only "查看原图" does.
    assert.ok(!g.pictureRequests.some((u) => catalogue.some((r) => r.url === u)), JSON.stringify(g.pictureRequests));
    const [popup] = await Promise.all([g.context.waitForEvent('page'), g.page.locator('#lb-original').click()]);
    await popup.waitForLoadState('domcontentloaded').catch(() => {});
    assert.ok(g.pictureRequests.includes(order[2]), 'the original was fetched when asked for');
  });

  test('on a phone at 3×: the rendition for its box, the stand-in at the rendition\'s size', T, async () => {
    // The store knows each picture's size: the stand-in takes the size the rendition will
    // show at, and the rendition (answered at the size the bucket gives) lands in its place.
    const { catalogue, facts } = takenCatalogue();
    await fillStore(suite.server, facts);
    const g = await suite.open({
      catalogue,
      viewport: { width: 375, height: 667 },
      contextOptions: { deviceScaleFactor: 3, ...PHONE },
    });
    await waitForGallery(g.page, { count: 30, total: 30 });
    await waitFirstScreen(g.page);
    const byUrl = new Map(catalogue.map((r) => [r.url, facts.get(r.key)]));
    // 92% of 375×667 at 3× is 1035×1841 device pixels: the box's rendition is 1280×1920.
    const hold = await holdRenditions(g, (url) => {
      const d = byUrl.get(url.slice(0, url.indexOf('?')));
      const shrink = Math.min(1, 1280 / d.w, 1920 / d.h);
      return pngBytes(Math.round(d.w * shrink), Math.round(d.h * shrink));
    });
    const first = (await cards(g.page))[0].dataFull;
    const want = first + renditionQuery(1280, 1920);
    await g.page.locator('img.thumb').nth(0).tap();
    await g.page.waitForFunction(() => document.getElementById('lightbox').classList.contains('active'));
    const standIn = await viewerState(g.page);
    assert.equal(standIn.standIn, true);
    assert.ok(standIn.complete, 'the stand-in is on screen');
    hold.release();
    await g.page.waitForFunction(
      (src) => {
        const img = document.getElementById('lightbox-img');
        return img.getAttribute('src') === src && img.complete && img.naturalWidth > 0;
      },
      want,
      { polling: 50, timeout: 10_000 },
    );
    const final = await viewerState(g.page);
    assert.equal(final.standIn, false);
    assert.ok(final.width <= 0.92 * 375 + 0.5 && final.height <= 0.92 * 667 + 0.5, JSON.stringify(final));
    assert.ok(Math.abs(standIn.width - final.width) <= 1 && Math.abs(standIn.height - final.height) <= 1,
      `stand-in ${standIn.width}×${standIn.height}, rendition ${final.width}×${final.height}`);
    assert.ok(hold.seen.every((u) => u.includes(new URL(`${BUCKET_ORIGIN}/x${renditionQuery(1280, 1920)}`).search)), JSON.stringify(hold.seen));
  });
});
