// What the picture store knows, on the page: cards that have their final shape before their
// thumbnails arrive, the timeline by capture day in rows that fill the width, the viewer's
// caption with the capture time, camera and pixel size, and pages that get no details at all.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pressLoadMore, waitForGallery } from './support/browser.mjs';
import { answerPlainList, DAYS, fillStore, takenCatalogue } from './support/details.mjs';
import { BUCKET_ORIGIN } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 120_000 };
const DESKTOP = { width: 1280, height: 720 };
const PHONE = { width: 375, height: 667 };
const PHONE_CONTEXT = { hasTouch: true, isMobile: true };

// Every card in document order: its name and its box in page coordinates.
const cardBoxes = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#gallery > .item')).map((card) => {
      const r = card.getBoundingClientRect();
      const name = card.querySelector('img.thumb').alt;
      return { name, left: r.left, top: r.top + window.scrollY, width: r.width, height: r.height };
    }),
  );

// Counts every thumbnail that has loaded once, by name: the page may give a far card's picture
// up again afterwards.
function countLoads() {
  window.__kvLoaded = new Set();
  document.addEventListener(
    'load',
    (e) => {
      const img = e.target;
      if (img instanceof HTMLImageElement && img.currentSrc.includes('?imageMogr2/')) window.__kvLoaded.add(img.alt);
    },
    true,
  );
}

// Holds every picture of the bucket back until the returned function is called.
async function holdPictures(g) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  await g.context.route(`${BUCKET_ORIGIN}/**`, async (route) => {
    await gate;
    await route.fallback();
  });
  return release;
}

// Brings each card into view until every thumbnail has loaded once, then goes back to the top
// and waits until the pictures there are shown again.
async function loadEveryThumbnail(page) {
  await page.waitForFunction(
    () => {
      const pending = Array.from(document.querySelectorAll('img.thumb')).find((i) => !window.__kvLoaded.has(i.alt));
      if (pending === undefined) return true;
      pending.scrollIntoView({ block: 'center' });
      return false;
    },
    null,
    { polling: 100, timeout: 30_000 },
  );
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction(
    () =>
      Array.from(document.querySelectorAll('img.thumb'))
        .filter((i) => i.getBoundingClientRect().top < window.innerHeight)
        .every((i) => i.currentSrc.includes('?imageMogr2/') && i.complete && i.naturalWidth > 0),
    null,
    { polling: 100, timeout: 10_000 },
  );
}

// Keeps, for each card of the gallery by name, every size the browser has laid it out at from
// its insertion on ([width, height], 0×0 while the card is not shown).
function recordSizes() {
  window.__kvSizes = new Map();
  const sizes = new ResizeObserver((entries) => {
    for (const e of entries) {
      const name = e.target.querySelector('img.thumb').alt;
      const box = e.borderBoxSize[0];
      if (!window.__kvSizes.has(name)) window.__kvSizes.set(name, []);
      window.__kvSizes.get(name).push([box.inlineSize, box.blockSize]);
    }
  });
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node instanceof HTMLElement && node.classList.contains('item') && node.parentElement?.id === 'gallery') {
          sizes.observe(node);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// Two frames later: the sizes laid out by then have been recorded.
const nextFrames = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// The sizes recorded so far, the 0×0 ones before a card was first shown left out.
const sizesSeen = (page) =>
  page.evaluate(() =>
    Array.from(window.__kvSizes, ([name, list]) => {
      const shownAt = list.findIndex(([w, h]) => w > 0 || h > 0);
      return [name, shownAt < 0 ? [] : list.slice(shownAt)];
    }),
  );

// Every card shown so far has kept the size it was first shown at, and a shown card was never
// hidden again.
function assertKeptSizes(seen, what) {
  for (const [name, list] of seen) {
    for (const [w, h] of list) {
      assert.ok(Math.abs(w - list[0][0]) < 0.5 && Math.abs(h - list[0][1]) < 0.5, `${name} ${what}: ${JSON.stringify(list)}`);
    }
  }
}

function assertSameBox(now, before, what) {
  for (const side of ['left', 'top', 'width', 'height']) {
    assert.ok(Math.abs(now[side] - before[side]) < 0.5, `${now.name} ${what}: ${JSON.stringify([before, now])}`);
  }
}

// The shape the store gives the picture of `name`, as width / height.
const aspectOf = (facts, name) => {
  const d = facts.get(`photo/trip/${name}`);
  return d.w / d.h;
};

// The timeline as a reader sees it: "H:" a month heading, "D:" a day label, else a card.
const timeline = (page) =>
  page.evaluate(() =>
    Array.from(document.getElementById('gallery').children).map((el) => {
      if (el.classList.contains('month-head')) return `H:${el.textContent}`;
      if (el.classList.contains('day-head')) return `D:${el.textContent}`;
      return el.querySelector('img.thumb').alt;
    }),
  );

// The timeline's rows: the cards of each day grouped by their top, with the gallery's content
// edges.
const timelineRows = (page) =>
  page.evaluate(() => {
    const gallery = document.getElementById('gallery');
    const style = getComputedStyle(gallery);
    const box = gallery.getBoundingClientRect();
    const rows = [];
    let day = null;
    let row = null;
    for (const el of gallery.children) {
      if (el.classList.contains('day-head')) {
        day = el.textContent;
        row = null;
      } else if (el.classList.contains('item')) {
        const r = el.getBoundingClientRect();
        if (row === null || Math.abs(r.top - row.top) > 0.5) {
          row = { day, top: r.top, cards: [] };
          rows.push(row);
        }
        row.cards.push({ left: r.left, right: r.right, height: r.height });
      }
    }
    return { left: box.left + parseFloat(style.paddingLeft), right: box.right - parseFloat(style.paddingRight), rows };
  });

// Rows of one height; every row but a day's last fills the width; a day's last row is no
// taller than `target`, and one at least (a day of a single portrait) is that tall.
function assertJustified({ left, right, rows }, target) {
  assert.ok(rows.length > 5, `${rows.length} rows`);
  let atTarget = 0;
  rows.forEach((row, i) => {
    const what = `row ${i} of ${row.day}: ${JSON.stringify(row.cards)}`;
    const heights = row.cards.map((c) => c.height);
    assert.ok(Math.max(...heights) - Math.min(...heights) < 0.01, `one height in ${what}`);
    assert.ok(Math.abs(row.cards[0].left - left) < 0.5, `starts at the left edge: ${what}`);
    for (let k = 1; k < row.cards.length; k++) {
      assert.ok(row.cards[k].left >= row.cards[k - 1].right, `no overlap: ${what}`);
    }
    const end = row.cards.at(-1).right;
    const lastOfDay = i === rows.length - 1 || rows[i + 1].day !== row.day;
    if (lastOfDay) {
      assert.ok(end <= right + 0.5 && heights[0] <= target + 0.5, `a day's last row: ${what}`);
      if (Math.abs(heights[0] - target) < 0.5) atTarget += 1;
    } else {
      assert.ok(Math.abs(end - right) <= 1, `fills the width (${right}): ${what}`);
      assert.ok(heights[0] > target / 2 && heights[0] < target * 2, `near ${target} pixels high: ${what}`);
    }
  });
  assert.ok(atTarget >= 1, `some day's last row is ${target} pixels high`);
}

describe('the picture store on the page', () => {
  const suite = useGallerySuite();

  // The gallery of `catalogue` at `path`, the store holding `facts`.
  async function openWithStore(catalogue, facts, options) {
    await fillStore(suite.server, facts);
    return suite.open({ catalogue, ...options });
  }

  // The same, pictures held back until the returned release() is called.
  async function openHeld(catalogue, facts, { path = '', ...options } = {}) {
    const g = await openWithStore(catalogue, facts, { viewport: DESKTOP, ...options, goto: false });
    await g.context.addInitScript(countLoads);
    const release = await holdPictures(g);
    await g.page.goto(suite.server.url + path, { waitUntil: 'domcontentloaded' });
    return { g, release };
  }

  const SHAPE_CASES = [
    ['the masonry, 1280×720', '', DESKTOP, {}],
    ['the masonry, 375×667', '', PHONE, PHONE_CONTEXT],
    ['the timeline, 1280×720', '#view=date', DESKTOP, {}],
    ['the timeline, 375×667', '#view=date', PHONE, PHONE_CONTEXT],
  ];
  for (const [label, path, viewport, contextOptions] of SHAPE_CASES) {
    test(`${label}: each card has its picture's shape before the picture, and keeps its place`, T, async () => {
      const { catalogue, facts } = takenCatalogue();
      const { g, release } = await openHeld(catalogue, facts, { path, viewport, contextOptions });
      await waitForGallery(g.page, { count: 30, total: 30, button: '已全部加载' });
      await g.page.waitForFunction(() => document.querySelectorAll('img.thumb[src]').length > 0);
      const before = await cardBoxes(g.page);
      assert.equal(before.length, 30);
      // The thumbnails are 60 pixels wide and of other shapes than the store's sizes: a card
      // that took its thumbnail's shape would change here.
      for (const c of before) {
        const ratio = aspectOf(facts, c.name);
        assert.ok(Math.abs(c.width - c.height * ratio) <= 1, `${c.name} ${c.width}×${c.height} is not ${ratio}`);
      }
      if (path === '') {
        const columns = new Set(before.map((c) => Math.round(c.left))).size;
        assert.equal(columns, viewport === DESKTOP ? 4 : 1);
      }

      release();
      await loadEveryThumbnail(g.page);
      const after = await cardBoxes(g.page);
      assert.deepEqual(after.map((c) => c.name), before.map((c) => c.name));
      after.forEach((c, i) => assertSameBox(c, before[i], 'changed as the pictures loaded'));
      assert.deepEqual(g.pageErrors.map(String), []);
    });
  }

  test("the masonry: known sizes keep column and size while the others take their pictures' shape; a batch moves none", T, async () => {
    const days = [{ day: '2024-05-03', pictures: 50 }];
    const { catalogue, facts } = takenCatalogue({ days, unknown: (i) => i % 4 === 1 });
    // The second batch waits until the first batch's pictures have all loaded.
    let nextBatch;
    const secondBatch = new Promise((resolve) => (nextBatch = resolve));
    const { g, release } = await openHeld(catalogue, facts, {
      onCatalogue: async (route, request) => {
        if (new URL(request.url()).searchParams.get('from') === '30') await secondBatch;
        return false;
      },
    });
    await waitForGallery(g.page, { count: 30, total: 50, button: '加载更多' });
    await g.page.waitForFunction(() => document.querySelectorAll('img.thumb[src]').length > 0);
    const before = await cardBoxes(g.page);
    const known = (c) => facts.get(`photo/trip/${c.name}`) !== null;

    release();
    await loadEveryThumbnail(g.page);
    const after = await cardBoxes(g.page);
    let reshaped = 0;
    after.forEach((c, i) => {
      const was = before[i];
      assert.equal(c.name, was.name);
      assert.ok(Math.abs(c.left - was.left) < 0.5 && Math.abs(c.width - was.width) < 0.5, `${c.name} changed column`);
      if (known(c)) {
        assert.ok(Math.abs(c.height - was.height) < 0.5, `${c.name} changed its height: ${was.height} to ${c.height}`);
      } else if (Math.abs(c.height - was.height) >= 0.5) {
        reshaped += 1;
      }
    });
    assert.ok(reshaped >= 5, `${reshaped} cards of unknown size took their picture's shape`);
    // Those took the thumbnail's shape.
    const shapes = await g.page.evaluate(() =>
      Array.from(document.querySelectorAll('#gallery > .item')).map((card) => {
        const img = card.querySelector('img.thumb');
        const r = card.getBoundingClientRect();
        return { name: img.alt, ratio: img.naturalHeight / img.naturalWidth, width: r.width, height: r.height };
      }),
    );
    for (const s of shapes.filter((c) => !known(c))) {
      assert.ok(Math.abs(s.height - s.width * s.ratio) < 1, JSON.stringify(s));
    }

    // The next batch goes below: no card shown moves.
    nextBatch();
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 50, total: 50, button: '已全部加载' });
    const later = await cardBoxes(g.page);
    after.forEach((c, i) => assertSameBox(later[i], c, 'moved when the next batch came'));
  });

  test('the timeline: capture days in order under their months, rows of one height filling the width, again on resize', T, async () => {
    // Uploaded oldest first: only the capture times give the order shown.
    const { catalogue, facts } = takenCatalogue({ reversed: true });
    const want = [];
    let i = 0;
    let month = null;
    for (const { day, pictures, label } of DAYS) {
      if (day.slice(0, 7) !== month) {
        month = day.slice(0, 7);
        want.push(`H:${Number(day.slice(0, 4))}年${Number(day.slice(5, 7))}月`);
      }
      want.push(`D:${label}`);
      for (let n = 0; n < pictures; n++, i++) want.push(`p${String(i).padStart(2, '0')}.jpg`);
    }
    for (const [viewport, target, contextOptions] of [
      [DESKTOP, 200, {}],
      [PHONE, 120, PHONE_CONTEXT],
    ]) {
      const g = await openWithStore(catalogue, facts, { path: '#view=date', viewport, contextOptions });
      await waitForGallery(g.page, { count: 30, total: 30 });
      assert.deepEqual(await timeline(g.page), want);
      assertJustified(await timelineRows(g.page), target);
      await g.close();
    }

    // The month list counts the capture months, and a jump starts at the month's first day.
    const g = await openWithStore(catalogue, facts, { path: '#view=date' });
    await waitForGallery(g.page, { count: 30, total: 30 });
    const months = await g.page.evaluate(() =>
      Array.from(document.getElementById('month').options).map((o) => [o.value, o.textContent]),
    );
    assert.deepEqual(months, [
      ['2024-05', '2024年5月 (16)'],
      ['2024-04', '2024年4月 (13)'],
      ['2023-12', '2023年12月 (1)'],
    ]);
    await g.page.selectOption('#month', '2024-04');
    await waitForGallery(g.page, { count: 14, total: 30 });
    assert.deepEqual((await timeline(g.page)).slice(0, 3), ['H:2024年4月', 'D:4月30日 星期二', 'p16.jpg']);
    await g.page.locator('#loadNewer').click();
    await waitForGallery(g.page, { count: 30, total: 30 });
    assert.deepEqual(await timeline(g.page), want);
    assertJustified(await timelineRows(g.page), 200);

    // A narrower window: the rows are laid out again for its width.
    await g.page.setViewportSize({ width: 900, height: 720 });
    await g.page.waitForFunction(
      () => {
        const gallery = document.getElementById('gallery');
        const right = gallery.getBoundingClientRect().right - parseFloat(getComputedStyle(gallery).paddingRight);
        const first = gallery.querySelector('.item');
        const row = Array.from(gallery.querySelectorAll('.item')).filter(
          (c) => Math.abs(c.getBoundingClientRect().top - first.getBoundingClientRect().top) < 0.5,
        );
        return Math.abs(row.at(-1).getBoundingClientRect().right - right) <= 1;
      },
      null,
      { polling: 50, timeout: 5_000 },
    );
    const rows = await timelineRows(g.page);
    assert.ok(rows.right < 900);
    assertJustified(rows, 200);
  });

  // A day of 50 pictures: its first 30 come in the first batch, the rest in the second.
  const SPANNING_DAY = [{ day: '2024-05-03', pictures: 50 }];
  for (const failFirst of [false, true]) {
    const label = failFirst
      ? 'the timeline: when the batch that goes on with a day fails, its held row shows, and no card changes size after the retry'
      : 'the timeline: a day that goes on in the next batch changes no card, its last row held back until the order ends';
    test(label, T, async () => {
      const { catalogue, facts } = takenCatalogue({ days: SPANNING_DAY });
      let nextBatch;
      const secondBatch = new Promise((resolve) => (nextBatch = resolve));
      let failures = failFirst ? 1 : 0;
      const { g, release } = await openHeld(catalogue, facts, {
        path: '#view=date',
        onCatalogue: async (route, request) => {
          if (new URL(request.url()).searchParams.get('from') !== '30') return false;
          if (failures > 0) {
            failures -= 1;
            await route.abort('connectionrefused');
            return true;
          }
          await secondBatch;
          return false;
        },
      });
      await g.page.addInitScript(recordSizes);
      await g.page.reload({ waitUntil: 'domcontentloaded' });
      await waitForGallery(g.page, { count: 30, total: 50 });
      const shownCards = () =>
        g.page.evaluate(() =>
          Array.from(document.querySelectorAll('#gallery > .item'))
            .filter((card) => card.getBoundingClientRect().width > 0)
            .map((card) => card.querySelector('img.thumb').alt),
        );
      if (failFirst) {
        // The batch after fails: the row held back comes in at once, beside the retry.
        await pressLoadMore(g.page);
        await waitForGallery(g.page, { count: 30, button: '加载失败，重试' });
        await g.page.waitForFunction(() => document.querySelectorAll('#gallery > .item.held').length === 0);
        assert.equal((await shownCards()).length, 30);
        assertJustified(await timelineRows(g.page), 200);
      } else {
        const visible = await shownCards();
        assert.ok(visible.length >= 25 && visible.length < 30, `${visible.length} of 30 cards shown`);
        assert.deepEqual(visible, catalogue.slice(0, visible.length).map((r) => r.name));
      }
      await nextFrames(g.page);
      const first = await sizesSeen(g.page);
      assert.ok(first.filter(([, list]) => list.length > 0).length >= 25);

      nextBatch();
      await pressLoadMore(g.page);
      await waitForGallery(g.page, { count: 50, total: 50, button: '已全部加载' });
      // The order has ended: every card is shown, the day's last row at the target height.
      await g.page.waitForFunction(() => document.querySelectorAll('#gallery > .item.held').length === 0);
      assert.deepEqual(await shownCards(), catalogue.map((r) => r.name));
      if (!failFirst) assertJustified(await timelineRows(g.page), 200);
      await nextFrames(g.page);
      assertKeptSizes(await sizesSeen(g.page), 'changed size when the next batch came');

      release();
      await loadEveryThumbnail(g.page);
      const seen = await sizesSeen(g.page);
      assert.equal(seen.filter(([, list]) => list.length > 0).length, 50);
      assertKeptSizes(seen, 'changed size');
      for (const [name, list] of seen) {
        const [w, h] = list[0];
        assert.ok(Math.abs(w - h * aspectOf(facts, name)) <= 1, `${name} ${w}×${h}`);
      }
      assert.deepEqual(g.pageErrors.map(String), []);
    });
  }

  test('the timeline: newer pictures put in front of the first day change no card shown', T, async () => {
    // The jump to April starts at the 46th picture; two presses bring May's last 40 in front.
    const days = [
      { day: '2024-05-03', pictures: 45 },
      { day: '2024-04-30', pictures: 10 },
    ];
    const { catalogue, facts } = takenCatalogue({ days });
    const { g, release } = await openHeld(catalogue, facts, { path: '#view=date' });
    await g.page.addInitScript(recordSizes);
    await g.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 30, total: 55 });
    await g.page.selectOption('#month', '2024-04');
    await waitForGallery(g.page, { count: 10, total: 55, button: '已全部加载' });
    // The cards of the first showing are gone: only those shown from the month on count.
    await g.page.evaluate(() => window.__kvSizes.clear());
    for (const count of [30, 50]) {
      await g.page.locator('#loadNewer').click();
      await waitForGallery(g.page, { count, total: 55 });
      await nextFrames(g.page);
      assertKeptSizes(await sizesSeen(g.page), `changed size when ${count - 10} newer pictures came`);
    }
    const { rows } = await timelineRows(g.page);
    assert.equal(rows.filter((r) => r.day === '5月3日 星期五').flatMap((r) => r.cards).length, 40);
    release();
    await loadEveryThumbnail(g.page);
    assertKeptSizes(await sizesSeen(g.page), 'changed size');
    assert.deepEqual(g.pageErrors.map(String), []);
  });

  test('the viewer shows when a picture was taken, the camera, its pixels and its size; without details, as before', T, async () => {
    const { catalogue, facts } = takenCatalogue({ unknown: (i) => i === 29 });
    const g = await openWithStore(catalogue, facts, {
      path: '#view=date',
      contextOptions: { timezoneId: 'Asia/Shanghai' },
    });
    await waitForGallery(g.page, { count: 30, total: 30 });
    const caption = () =>
      g.page.evaluate(() => {
        const part = (id) => {
          const el = document.getElementById(id);
          return el.hidden ? null : el.textContent;
        };
        return {
          name: part('lb-name'),
          date: part('lb-date'),
          camera: part('lb-camera'),
          pixels: part('lb-pixels'),
          size: part('lb-size'),
          pos: part('lb-pos'),
          // What a reader sees, in order.
          text: document.getElementById('lb-info').innerText.replace(/\s+/g, ' ').trim(),
        };
      });

    await g.page.locator('img.thumb[alt="p00.jpg"]').click();
    await g.page.waitForFunction(() => document.getElementById('lb-name').textContent === 'p00.jpg');
    let c = await caption();
    assert.deepEqual(c, {
      name: 'p00.jpg',
      date: '2024年5月3日 23:59 (UTC+08:00)',
      camera: 'Canon EOS R5',
      pixels: '4000 × 3000',
      size: '1.0 KB',
      pos: c.pos,
      text: `p00.jpg 2024年5月3日 23:59 (UTC+08:00) Canon EOS R5 4000 × 3000 1.0 KB ${c.pos} 查看原图`,
    });
    assert.match(c.pos, /^[12] \/ 30$/);
    // Without an offset the time stands alone.
    await g.page.keyboard.press('ArrowRight');
    await g.page.waitForFunction(() => document.getElementById('lb-name').textContent === 'p01.jpg');
    c = await caption();
    assert.deepEqual(c, {
      name: 'p01.jpg',
      date: '2024年5月3日 23:58',
      camera: 'Apple iPhone 13 Pro',
      pixels: '3000 × 4000',
      size: '1.0 KB',
      pos: c.pos,
      text: `p01.jpg 2024年5月3日 23:58 Apple iPhone 13 Pro 3000 × 4000 1.0 KB ${c.pos} 查看原图`,
    });
    await g.page.keyboard.press('Escape');

    // The store knows nothing of p29: its time of change in the visitor's time, its size.
    await g.page.evaluate(() => document.querySelector('img.thumb[alt="p29.jpg"]').click());
    await g.page.waitForFunction(() => document.getElementById('lb-name').textContent === 'p29.jpg');
    const rec = catalogue[29];
    assert.equal(rec.lastModified, '2025-03-01T20:31:00.000Z');
    c = await caption();
    assert.deepEqual(
      [c.date, c.camera, c.pixels, c.size],
      ['2025-03-02 04:31', null, null, '1.0 KB'],
    );
    assert.match(c.text, /^p29\.jpg 2025-03-02 04:31 1\.0 KB \d+ \/ 30 查看原图$/);
  });

  test('a server that answers a plain list of records: placeholders, the day of the change, the caption as before', T, async () => {
    const { catalogue } = takenCatalogue();
    const g = await openWithStore(catalogue, new Map(), {
      onCatalogue: answerPlainList(),
      path: '#view=date',
      goto: false,
      contextOptions: { timezoneId: 'Asia/Shanghai' },
    });
    await g.context.route(`${BUCKET_ORIGIN}/**`, () => {}); // never answered
    await g.page.goto(`${suite.server.url}#view=date`, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 30, total: 30, button: '已全部加载' });
    const asked = g.catalogueRequests.map((u) => new URL(u).searchParams).filter((q) => q.get('part') === 'batch');
    assert.deepEqual(asked.map((q) => q.get('details')), ['1']);
    // Every picture was uploaded on 1 March 2025 (a Saturday), whenever it was taken.
    const names = catalogue.map((r) => r.name);
    assert.deepEqual(await timeline(g.page), ['H:2025年3月', 'D:3月1日 星期六', ...names]);
    // Each card has the guessed shape, 4:3, until its picture tells.
    const { rows } = await timelineRows(g.page);
    assert.ok(rows.length >= 3);
    for (const row of rows) {
      for (const card of row.cards) {
        assert.ok(Math.abs((card.right - card.left) / card.height - 4 / 3) < 0.02, JSON.stringify(row));
      }
    }

    await g.page.locator('img.thumb').first().click();
    await g.page.waitForFunction(() => document.getElementById('lb-name').textContent === 'p00.jpg');
    assert.deepEqual(
      await g.page.evaluate(() =>
        ['lb-date', 'lb-camera', 'lb-pixels', 'lb-size'].map((id) => {
          const el = document.getElementById(id);
          return el.hidden || el.textContent;
        }),
      ),
      ['2025-03-02 05:00', true, true, '1.0 KB'],
    );
    await g.page.keyboard.press('Escape');

    // The masonry: 200-pixel placeholders, as the page always had them.
    await g.page.selectOption('#view', 'random');
    await waitForGallery(g.page, { count: 30, total: 30 });
    const placeholders = await g.page.evaluate(() =>
      Array.from(document.querySelectorAll('#gallery > .item > .skeleton')).map(
        (s) => s.getBoundingClientRect().height,
      ),
    );
    assert.equal(placeholders.length, 30);
    assert.ok(placeholders.every((h) => h === 200), JSON.stringify(placeholders));
    assert.deepEqual(g.pageErrors.map(String), []);
  });

  test("on a phone the timeline's far cards give their pictures up, keep their size, and take them back", T, async () => {
    const days = Array.from({ length: 10 }, (_, d) => ({ day: `2024-05-${20 - d}`, pictures: 15 }));
    const { catalogue, facts } = takenCatalogue({ days });
    const g = await openWithStore(catalogue, facts, {
      path: '#view=date',
      viewport: PHONE,
      contextOptions: PHONE_CONTEXT,
    });
    await waitForGallery(g.page, { count: 30, total: 150 });
    for (let y = 0; y < 100_000; y += 300) {
      await g.page.evaluate((top) => window.scrollTo(0, top), y);
      await g.page.waitForTimeout(30);
      const end = await g.page.evaluate(
        () =>
          document.getElementById('count').textContent === '150' &&
          window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2,
      );
      if (end) break;
    }
    await waitForGallery(g.page, { count: 150, total: 150, button: '已全部加载' });
    const limit = -3 * PHONE.height - 1;
    await g.page.waitForFunction(
      (lim) =>
        Array.from(document.querySelectorAll('#gallery > .item'))
          .filter((card) => card.getBoundingClientRect().bottom < lim)
          .every((card) => card.classList.contains('released')),
      limit,
      { polling: 50, timeout: 10_000 },
    );
    const states = () =>
      g.page.evaluate(() =>
        Array.from(document.querySelectorAll('#gallery > .item')).map((card) => {
          const img = card.querySelector('img.thumb');
          const r = card.getBoundingClientRect();
          return {
            name: img.alt,
            src: img.getAttribute('src'),
            dataSrc: img.getAttribute('data-src'),
            released: card.classList.contains('released'),
            bottom: r.bottom,
            left: r.left,
            top: r.top + window.scrollY,
            width: r.width,
            height: r.height,
          };
        }),
      );
    const atEnd = await states();
    const far = atEnd.filter((c) => c.bottom < limit);
    assert.ok(far.length >= 40, `${far.length} cards lie far above`);
    for (const c of far) {
      assert.ok(c.released && c.src.startsWith('data:image/gif;'), `${c.name} holds its picture`);
      // The thumbnail it had, to take back: one of the widths asked for, as wide as the card.
      const m = /\?imageMogr2\/thumbnail\/(\d+)x\/format\/webp\/quality\/80$/.exec(c.dataSrc);
      assert.ok(c.dataSrc.startsWith(`${BUCKET_ORIGIN}/photo/trip/${c.name}?`) && m, c.dataSrc);
      assert.ok(Number(m[1]) >= Math.min(1280, c.width), `${c.name}: ${c.dataSrc} for ${c.width}px`);
      assert.ok(Math.abs(c.width - c.height * aspectOf(facts, c.name)) <= 1, `${c.name} lost its shape`);
    }
    for (const c of atEnd.filter((s) => s.bottom > -PHONE.height)) assert.ok(!c.released, `${c.name} is near`);

    await g.page.evaluate(() => window.scrollTo(0, 0));
    await g.page.waitForFunction(
      () =>
        Array.from(document.querySelectorAll('img.thumb'))
          .filter((i) => i.getBoundingClientRect().top < window.innerHeight)
          .every((i) => i.currentSrc.includes('?imageMogr2/') && i.complete && i.naturalWidth > 0),
      null,
      { polling: 50, timeout: 10_000 },
    );
    const back = await states();
    back.forEach((c, i) => assertSameBox(c, atEnd[i], 'moved while its picture was away'));
  });
});
