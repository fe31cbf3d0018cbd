// The lightbox, and the addresses of thumbnails and full-size pictures, HEIC included.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { cards, waitForGallery, waitForPictureRequests } from './support/browser.mjs';
import { BUCKET_ORIGIN, pictures, record, renditionQuery, thumbQuery } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 60_000 };
// In the 1280×720 window: thumbnails for cards of about 308 pixels, and the viewer's rendition
// for its box of 92% of the window, both rounded up to the sizes the page asks for.
const THUMB = thumbQuery(320);
const VIEW = renditionQuery(1280, 960);

function lightboxState(page) {
  return page.evaluate(() => {
    const box = document.getElementById('lightbox');
    const img = document.getElementById('lightbox-img');
    const style = getComputedStyle(box);
    return {
      className: box.className,
      ariaHidden: box.getAttribute('aria-hidden'),
      src: img.getAttribute('src'),
      visibility: style.visibility,
    };
  });
}

async function waitForLightbox(page, active) {
  await page.waitForFunction(
    (want) => {
      const box = document.getElementById('lightbox');
      return box.classList.contains('active') === want && getComputedStyle(box).opacity === (want ? '1' : '0');
    },
    active,
    { polling: 50 },
  );
}

describe(`lightbox and picture addresses`, () => {
  const suite = useGallerySuite();

  test('a click on a thumbnail opens its picture; a click closes it', T, async () => {
    const catalogue = pictures(8);
    const g = await suite.open({ catalogue });
    await waitForGallery(g.page, { count: 8, total: 8 });
    await g.page.waitForFunction(() => document.querySelectorAll('.skeleton').length === 0);
    assert.deepEqual(await lightboxState(g.page), {
      className: 'lightbox',
      ariaHidden: 'true',
      src: null,
      visibility: 'hidden',
    });

    const thumb = g.page.locator('img.thumb').nth(2);
    const full = await thumb.getAttribute('data-full');
    assert.ok(catalogue.some((r) => r.url === full), `data-full ${full} is a record's address`);
    await thumb.click();
    await waitForLightbox(g.page, true);
    await g.page.waitForFunction((want) => document.getElementById('lightbox-img').getAttribute('src') === want,
      full + VIEW);
    assert.deepEqual(await lightboxState(g.page), {
      className: 'lightbox active',
      ariaHidden: 'false',
      src: full + VIEW,
      visibility: 'visible',
    });
    await g.page.waitForFunction(() => document.getElementById('lightbox-img').naturalWidth > 0);
    assert.ok(g.pictureRequests.includes(new URL(full + VIEW).href), 'the rendition was requested');
    await g.page.screenshot({ path: '/tmp/kv-gallery-lightbox.png' }).catch(() => {});

    // The picture fits within 92% of the window both ways, centred.
    const box = await g.page.locator('#lightbox-img').boundingBox();
    assert.ok(box.width <= 1280 * 0.92 + 0.5 && box.height <= 720 * 0.92 + 0.5, JSON.stringify(box));
    assert.ok(Math.abs(box.x + box.width / 2 - 640) <= 1 && Math.abs(box.y + box.height / 2 - 360) <= 1);

    // A click on the backdrop closes it.
    await g.page.mouse.click(5, 5);
    await waitForLightbox(g.page, false);
    assert.deepEqual(await lightboxState(g.page), {
      className: 'lightbox',
      ariaHidden: 'true',
      src: null,
      visibility: 'hidden',
    });

    // Open another; a click on the picture itself closes it too (Esc as well: see the viewer's tests).
    const other = g.page.locator('img.thumb').nth(5);
    const otherFull = await other.getAttribute('data-full');
    await other.click();
    await waitForLightbox(g.page, true);
    await g.page.waitForFunction((want) => document.getElementById('lightbox-img').getAttribute('src') === want,
      otherFull + VIEW);
    await g.page.locator('#lightbox-img').click();
    await waitForLightbox(g.page, false);
    assert.deepEqual(await lightboxState(g.page), {
      className: 'lightbox',
      ariaHidden: 'true',
      src: null,
      visibility: 'hidden',
    });
    assert.deepEqual(g.blocked, []);
  });

  test('a record without an address does not open the lightbox', T, async () => {
    const noUrl = { name: 'lost.jpg', key: 'photo/lost.jpg', type: 'image/jpeg', size: 1, lastModified: '2025-03-01T09:00:00.000Z' };
    const g = await suite.open({ catalogue: [noUrl] });
    await waitForGallery(g.page, { count: 1, total: 1, button: '已全部加载', disabled: true });
    const [card] = await cards(g.page);
    assert.equal(card.dataFull, '');
    await g.page.locator('img.thumb').click({ force: true });
    await g.page.waitForTimeout(300);
    const box = await lightboxState(g.page);
    assert.equal(box.className, 'lightbox');
    assert.equal(box.ariaHidden, 'true');
  });

  test('HEIC pictures are converted like all others; the original as JPEG when the browser lacks HEIC', T, async () => {
    const catalogue = [
      record('IMG_0001.HEIC', { type: 'image/heic', index: 1 }),
      record('IMG_0002.heic', { type: 'image/heic', index: 2 }),
      record('photo.heic.jpg', { index: 3 }),
      record('plain.png', { index: 4 }),
      record('no-name-type.JPG', { index: 5 }),
    ];
    const g = await suite.open({ catalogue });
    await waitForGallery(g.page, { count: 5, total: 5, button: '已全部加载', disabled: true });
    await g.page.waitForFunction(() => document.querySelectorAll('img.thumb[data-src]').length === 0);

    const heicSupported = await g.page.evaluate(() => heicSupported);
    // Headless chromium decodes no HEIC; should a build ever do, the unconverted form applies.
    assert.equal(heicSupported, false, 'headless chromium reports HEIC support');

    const byName = Object.fromEntries((await cards(g.page)).map((c) => [c.alt, c]));
    // Every thumbnail names its format, so HEIC ones convert; the original opened by
    // "查看原图" is converted where the browser shows no HEIC.
    const heic = (name) => ({
      src: `${BUCKET_ORIGIN}/photo/${name}${THUMB}`,
      full: `${BUCKET_ORIGIN}/photo/${name}?imageMogr2/format/jpeg`,
    });
    const plain = (name) => ({
      src: `${BUCKET_ORIGIN}/photo/${name}${THUMB}`,
      full: `${BUCKET_ORIGIN}/photo/${name}`,
    });
    const want = {
      'IMG_0001.HEIC': heic('IMG_0001.HEIC'),
      'IMG_0002.heic': heic('IMG_0002.heic'),
      'photo.heic.jpg': plain('photo.heic.jpg'),
      'plain.png': plain('plain.png'),
      'no-name-type.JPG': plain('no-name-type.JPG'),
    };
    for (const [name, w] of Object.entries(want)) {
      assert.deepEqual({ src: byName[name].src, full: byName[name].dataFull }, w, name);
    }
    await waitForPictureRequests(g, 5);
    assert.deepEqual(g.pictureRequests.slice().sort(), Object.values(want).map((w) => w.src).sort());

    await g.page.locator('img.thumb[alt="IMG_0001.HEIC"]').click();
    await waitForLightbox(g.page, true);
    const rendition = `${BUCKET_ORIGIN}/photo/IMG_0001.HEIC${VIEW}`;
    await g.page.waitForFunction((src) => document.getElementById('lightbox-img').getAttribute('src') === src, rendition);
    await g.page.waitForFunction(() => document.getElementById('lightbox-img').complete);
    assert.ok(g.pictureRequests.includes(new URL(rendition).href));
    assert.equal(await g.page.locator('#lb-original').getAttribute('href'), want['IMG_0001.HEIC'].full);
    assert.ok(!g.pictureRequests.includes(want['IMG_0001.HEIC'].full), 'the original waits for "查看原图"');
  });

  test('an address that already holds a query gets the processing query appended as it stands', T, async () => {
    const rec = record('q.jpg', { index: 1 });
    rec.url += '?v=2';
    const g = await suite.open({ catalogue: [rec] });
    await waitForGallery(g.page, { count: 1, total: 1 });
    const [card] = await cards(g.page);
    assert.equal(card.dataFull, `${BUCKET_ORIGIN}/photo/q.jpg?v=2`);
    assert.equal(card.dataSrc ?? card.src, `${BUCKET_ORIGIN}/photo/q.jpg?v=2${THUMB}`);
  });
});
