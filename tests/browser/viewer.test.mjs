// The viewer: browsing with buttons, keys and swipes in the gallery's own order, the picture's
// details, preloading of the neighbours, focus for keyboard users, and the phone layout.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitForGallery, waitForPictureRequests } from './support/browser.mjs';
import { pictures, renditionQuery } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 90_000 };

// What the viewer shows now.
function viewer(page) {
  return page.evaluate(() => {
    const box = document.getElementById('lightbox');
    const text = (id) => document.getElementById(id).textContent;
    const active = document.activeElement;
    return {
      open: box.classList.contains('active'),
      ariaHidden: box.getAttribute('aria-hidden'),
      src: document.getElementById('lightbox-img').getAttribute('src'),
      name: text('lb-name'),
      date: text('lb-date'),
      size: text('lb-size'),
      pos: text('lb-pos'),
      original: document.getElementById('lb-original').getAttribute('href'),
      prevDisabled: document.getElementById('lb-prev').disabled,
      nextDisabled: document.getElementById('lb-next').disabled,
      focus: active.id || (active.classList.contains('thumb') ? `thumb:${active.getAttribute('data-full')}` : active.tagName),
    };
  });
}

// The original's address of each card, in the gallery's order.
const order = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll('img.thumb')).map((i) => i.getAttribute('data-full')));

// What the viewer shows of a picture in a 1280×720 window: 92% of it, rounded up to the
// rendition sizes.
const WIDE = renditionQuery(1280, 960);

// Waits until the viewer shows the rendition of the picture whose original is `original`.
async function waitForSrc(page, original, query = WIDE) {
  await page.waitForFunction(
    (want) => document.getElementById('lightbox').classList.contains('active') &&
      document.getElementById('lightbox-img').getAttribute('src') === want,
    original + query,
    { polling: 50, timeout: 10_000 },
  );
}

async function waitClosed(page) {
  await page.waitForFunction(() => !document.getElementById('lightbox').classList.contains('active'), null, {
    polling: 50,
    timeout: 10_000,
  });
}

describe('the viewer', () => {
  const suite = useGallerySuite();

  test('buttons and arrow keys follow the gallery order past what is shown; Esc closes', T, async () => {
    const catalogue = pictures(45);
    const byUrl = new Map(catalogue.map((r) => [r.url, r]));
    const g = await suite.open({ catalogue, contextOptions: { timezoneId: 'Asia/Shanghai' } });
    await waitForGallery(g.page, { count: 30, total: 45 });
    let shown = await order(g.page);

    await g.page.locator('img.thumb').nth(0).click();
    await waitForSrc(g.page, shown[0]);
    const first = byUrl.get(shown[0]);
    const [, hh, mm] = /T(\d\d):(\d\d)/.exec(first.lastModified);
    const local = `${first.lastModified.slice(0, 10)} ${String(Number(hh) + 8).padStart(2, '0')}:${mm}`;
    assert.deepEqual(await viewer(g.page), {
      open: true,
      ariaHidden: 'false',
      src: shown[0] + WIDE,
      name: first.name,
      date: local,
      size: `${(first.size / 1024).toFixed(1)} KB`,
      pos: '1 / 45',
      original: first.url,
      prevDisabled: true,
      nextDisabled: false,
      focus: 'lb-close',
    });

    // Previous at the first picture does nothing.
    await g.page.keyboard.press('ArrowLeft');
    assert.equal((await viewer(g.page)).src, shown[0] + WIDE);

    await g.page.locator('#lb-next').click();
    await waitForSrc(g.page, shown[1]);
    await g.page.keyboard.press('ArrowRight');
    await waitForSrc(g.page, shown[2]);
    await g.page.keyboard.press('ArrowLeft');
    await waitForSrc(g.page, shown[1]);
    await g.page.locator('#lb-prev').click();
    await waitForSrc(g.page, shown[0]);
    assert.equal((await viewer(g.page)).open, true, 'the buttons do not close the viewer');
    await g.page.keyboard.press('Escape');
    await waitClosed(g.page);
    assert.equal((await viewer(g.page)).focus, `thumb:${shown[0]}`);

    // Reaching the last shown picture draws the next batch, in the gallery's order. The card is
    // clicked in place: scrolling to it may load the next batch first and move the columns
    // under a pointer click.
    await g.page.evaluate(() => document.querySelectorAll('img.thumb')[29].click());
    await waitForSrc(g.page, shown[29]);
    await waitForGallery(g.page, { count: 45, total: 45, button: '已全部加载', disabled: true });
    shown = await order(g.page);
    assert.equal(new Set(shown).size, 45);
    assert.equal((await viewer(g.page)).nextDisabled, false);
    for (let i = 30; i < 45; i++) {
      await g.page.keyboard.press('ArrowRight');
      await waitForSrc(g.page, shown[i]);
    }
    const last = await viewer(g.page);
    assert.equal(last.pos, '45 / 45');
    assert.equal(last.nextDisabled, true);
    await g.page.keyboard.press('ArrowRight');
    assert.equal((await viewer(g.page)).src, shown[44] + WIDE);

    // Focus returns to the thumbnail of the picture last viewed, not the one first opened.
    await g.page.keyboard.press('Escape');
    await waitClosed(g.page);
    const closed = await viewer(g.page);
    assert.deepEqual(
      { ariaHidden: closed.ariaHidden, src: closed.src, focus: closed.focus },
      { ariaHidden: 'true', src: null, focus: `thumb:${shown[44]}` },
    );
    assert.deepEqual(g.blocked, []);
  });

  test('the neighbours of the picture shown are loaded ahead, at the same rendition', T, async () => {
    const g = await suite.open({ catalogue: pictures(12) });
    await waitForGallery(g.page, { count: 12, total: 12 });
    const shown = await order(g.page);
    // As the browser sends it: the ">" of the query percent-encoded.
    const asked = (original) => new URL(original + WIDE).href;
    await g.page.locator('img.thumb').nth(5).click();
    await waitForSrc(g.page, shown[5]);
    for (const neighbour of [shown[4], shown[6]]) {
      for (let waited = 0; !g.pictureRequests.includes(asked(neighbour)) && waited < 10_000; waited += 50) {
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.ok(g.pictureRequests.includes(asked(neighbour)), `${neighbour} was requested before it was shown`);
    }
    assert.ok(!g.pictureRequests.includes(asked(shown[7])), 'only the direct neighbours are fetched');
    // Moving on shows the picture from the browser's cache of the preload.
    const before = g.pictureRequests.filter((u) => u === asked(shown[6])).length;
    await g.page.keyboard.press('ArrowRight');
    await waitForSrc(g.page, shown[6]);
    await g.page.waitForFunction(() => document.getElementById('lightbox-img').complete);
    await waitForPictureRequests(g, g.pictureRequests.length);
    assert.ok(g.pictureRequests.includes(asked(shown[7])), 'the new neighbour is loaded ahead');
    assert.ok(before >= 1);
    // The originals stay where they are until "查看原图" asks for one.
    assert.ok(!g.pictureRequests.some((u) => shown.includes(u)), JSON.stringify(g.pictureRequests));
  });

  test('keyboard only: Tab to a thumbnail, Enter opens, focus stays in the viewer, Esc returns', T, async () => {
    const g = await suite.open({ catalogue: pictures(5) });
    await waitForGallery(g.page, { count: 5, total: 5 });
    const shown = await order(g.page);
    // The view choice in the header comes first, then the thumbnails in the gallery's order.
    await g.page.keyboard.press('Tab');
    assert.equal((await viewer(g.page)).focus, 'view');
    await g.page.keyboard.press('Tab');
    assert.equal((await viewer(g.page)).focus, `thumb:${shown[0]}`);
    await g.page.keyboard.press('Tab');
    assert.equal((await viewer(g.page)).focus, `thumb:${shown[1]}`);
    await g.page.keyboard.press('Enter');
    await waitForSrc(g.page, shown[1]);
    assert.equal((await viewer(g.page)).focus, 'lb-close');

    const labels = await g.page.evaluate(() =>
      ['lb-prev', 'lb-next', 'lb-close'].map((id) => document.getElementById(id).getAttribute('aria-label')),
    );
    assert.deepEqual(labels, ['上一张', '下一张', '关闭']);
    assert.deepEqual(
      await g.page.evaluate(() => {
        const box = document.getElementById('lightbox');
        return [box.getAttribute('role'), box.getAttribute('aria-modal')];
      }),
      ['dialog', 'true'],
    );

    // Tab cycles through the viewer's controls and never leaves it.
    const stops = [];
    for (let i = 0; i < 5; i++) {
      await g.page.keyboard.press('Tab');
      stops.push((await viewer(g.page)).focus);
    }
    assert.deepEqual(stops, ['lb-prev', 'lb-next', 'lb-original', 'lb-close', 'lb-prev']);
    // Enter on a focused button acts on it.
    await g.page.keyboard.press('Enter');
    await waitForSrc(g.page, shown[0]);
    await g.page.keyboard.press('Escape');
    await waitClosed(g.page);
    assert.equal((await viewer(g.page)).focus, `thumb:${shown[0]}`);
  });

  test('on a phone: the layout fits 375 pixels, swipes browse, a tap closes', T, async () => {
    const g = await suite.open({
      catalogue: pictures(6),
      viewport: { width: 375, height: 667 },
      contextOptions: { hasTouch: true, isMobile: true },
    });
    await waitForGallery(g.page, { count: 6, total: 6 });
    const shown = await order(g.page);
    // 92% of 375×667, rounded up to the rendition sizes.
    const PHONE = renditionQuery(640, 640);
    const overflow = await g.page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(overflow <= 375, `page is ${overflow}px wide`);
    await g.page.locator('img.thumb').nth(2).tap();
    await waitForSrc(g.page, shown[2], PHONE);

    const boxes = await g.page.evaluate(() =>
      ['lb-prev', 'lb-next', 'lb-close', 'lb-info', 'lightbox-img'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { id, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }),
    );
    for (const b of boxes) {
      assert.ok(b.left >= 0 && b.right <= 375 && b.top >= 0 && b.bottom <= 667, JSON.stringify(b));
    }

    const cdp = await g.context.newCDPSession(g.page);
    const swipe = async (fromX, toX) => {
      const y = 300;
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: fromX, y }] });
      for (let i = 1; i <= 5; i++) {
        const x = fromX + ((toX - fromX) * i) / 5;
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] });
      }
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
    await swipe(300, 80); // to the left: the next picture
    await waitForSrc(g.page, shown[3], PHONE);
    await swipe(80, 300); // to the right: back
    await waitForSrc(g.page, shown[2], PHONE);
    await swipe(80, 300);
    await waitForSrc(g.page, shown[1], PHONE);
    // A short move is no swipe.
    await swipe(200, 215);
    await g.page.waitForTimeout(700);
    const still = await viewer(g.page);
    assert.ok(still.src === shown[1] + PHONE || !still.open, 'a small move does not browse');
    if (still.open) {
      await g.page.touchscreen.tap(187, 40);
      await waitClosed(g.page);
    }
    assert.equal((await viewer(g.page)).ariaHidden, 'true');
  });

  test('the caption shows a file name as its letters stand, whatever direction marks it holds', T, async () => {
    // U+202E would turn "gpj.exe" round to read "exe.jpg"; a right-to-left name keeps its own
    // direction without turning the caption's other parts round.
    const spoof = { ...pictures(1)[0], name: '\u202egpj.exe' };
    const arabic = { ...pictures(2)[1], name: 'صورة.jpg' };
    const g = await suite.open({ catalogue: [spoof, arabic] });
    await waitForGallery(g.page, { count: 2, total: 2 });
    const caption = async (name) => {
      await g.page.locator(`img.thumb[alt="${name}"]`).click();
      await g.page.waitForFunction((want) => document.getElementById('lb-name').textContent !== '' &&
        document.getElementById('lightbox').classList.contains('active'), name);
      const c = await g.page.evaluate(() => {
        const el = document.getElementById('lb-name');
        const text = el.firstChild;
        // Where the first and the last letter of the name stand on the screen.
        const at = (i) => {
          const r = document.createRange();
          r.setStart(text, i);
          r.setEnd(text, i + 1);
          return r.getBoundingClientRect().left;
        };
        const date = document.getElementById('lb-date').getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return {
          text: el.textContent,
          isolate: getComputedStyle(el).unicodeBidi,
          firstLeft: at(0),
          lastLeft: at(text.length - 1),
          beforeDate: box.right <= date.left + 0.5 || box.top < date.top,
        };
      });
      await g.page.keyboard.press('Escape');
      await waitClosed(g.page);
      return c;
    };
    const s = await caption(spoof.name);
    assert.equal(s.text, 'gpj.exe');
    assert.equal(s.isolate, 'isolate');
    assert.ok(s.firstLeft < s.lastLeft, `"g" at ${s.firstLeft}, "e" at ${s.lastLeft}: the name reads backwards`);
    const a = await caption(arabic.name);
    assert.equal(a.text, arabic.name);
    assert.equal(a.isolate, 'isolate');
    assert.ok(a.beforeDate, 'the name stays before the date');
  });
});
