// The timeline: newest first with a heading at each month, the month list with its counts and
// its jumps, the newer pictures brought back in front, and the view kept in the address with
// the folder.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pressLoadMore, waitForGallery } from './support/browser.mjs';
import { recordAtKey } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 90_000 };

// Newest first, as the catalogue is written: 25 pictures of March 2025, 12 of February (and a
// video), 40 of December 2024. The folder trip/ holds m1-m5 and d1-d4, home/ the rest.
function timelineCatalogue() {
  const out = [];
  let index = 0;
  const add = (key, month, day) =>
    out.push({
      ...recordAtKey(`gallery/${key}`, { index: index++ }),
      lastModified: `${month}-${String(day).padStart(2, '0')}T08:00:00.000Z`,
    });
  for (let i = 1; i <= 25; i++) add(`${i <= 5 ? 'trip' : 'home'}/m${i}.jpg`, '2025-03', 28 - i);
  add('home/clip.mp4', '2025-02', 28);
  for (let i = 1; i <= 12; i++) add(`home/f${i}.jpg`, '2025-02', 27 - i);
  for (let i = 1; i <= 40; i++) add(`${i <= 4 ? 'trip' : 'home'}/d${i}.jpg`, '2024-12', 30 - Math.floor(i * 0.7));
  return out;
}

const names = (prefix, from, to) => Array.from({ length: to - from + 1 }, (_, i) => `${prefix}${from + i}.jpg`);

// The gallery as a reader sees it: "H:<heading>" for each month heading, the picture's name
// for each card, in document order (the day labels between them are left out here).
const layout = (page) =>
  page.evaluate(() =>
    Array.from(document.getElementById('gallery').children)
      .filter((el) => !el.classList.contains('day-head'))
      .map((el) => (el.classList.contains('month-head') ? `H:${el.textContent}` : el.querySelector('img.thumb').alt)),
  );

const picks = (page) =>
  page.evaluate(() => {
    const month = document.getElementById('month');
    return {
      view: document.getElementById('view').value,
      folder: document.getElementById('folder').value,
      hash: location.hash,
      monthsShown: !month.closest('label').hidden && month.getBoundingClientRect().width > 0,
      months: Array.from(month.options).map((o) => [o.value, o.textContent]),
      month: month.value,
    };
  });

const ALL_MONTHS = [
  ['2025-03', '2025年3月 (25)'],
  ['2025-02', '2025年2月 (12)'],
  ['2024-12', '2024年12月 (40)'],
];

async function waitForLayoutStart(page, head) {
  await page.waitForFunction(
    (want) => {
      const el = document.getElementById('gallery').firstElementChild;
      return el !== null && el.textContent === want;
    },
    head,
    { polling: 50, timeout: 10_000 },
  );
}

describe('the timeline', () => {
  const suite = useGallerySuite();

  // A page of the timeline catalogue opened at `path` (a fragment), once it shows `wanted`
  // (as waitForGallery takes it) and, when given, starts with the heading `head`.
  async function openTimeline(path, wanted, { head, ...options } = {}) {
    const g = await suite.open({ catalogue: timelineCatalogue(), path, ...options });
    await waitForGallery(g.page, wanted);
    if (head !== undefined) await waitForLayoutStart(g.page, head);
    return g;
  }

  test('newest first with a heading at each month, and the month list with its counts', T, async () => {
    const g = await openTimeline('#view=date', { count: 30, total: 77, button: '加载更多', disabled: false });
    assert.deepEqual(await layout(g.page), [
      'H:2025年3月',
      ...names('m', 1, 25),
      'H:2025年2月',
      ...names('f', 1, 5),
    ]);
    assert.deepEqual(await picks(g.page), {
      view: 'date',
      folder: '',
      hash: '#view=date',
      monthsShown: true,
      months: ALL_MONTHS,
      month: '2025-03',
    });

    // The next batch goes on under the month it ends in; a new month gets its one heading.
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 50, total: 77 });
    assert.deepEqual(await layout(g.page), [
      'H:2025年3月',
      ...names('m', 1, 25),
      'H:2025年2月',
      ...names('f', 1, 12),
      'H:2024年12月',
      ...names('d', 1, 13),
    ]);
    const batches = g.catalogueRequests
      .map((u) => new URL(u).searchParams)
      .filter((q) => q.get('part') === 'batch')
      .map((q) => [q.get('view'), q.get('from')]);
    assert.deepEqual(batches, [
      ['date', '0'],
      ['date', '30'],
    ]);

    // Back to the random view: no headings, no month list, the default address.
    await g.page.selectOption('#view', 'random');
    await waitForGallery(g.page, { count: 30, total: 77 });
    const random = await layout(g.page);
    assert.equal(random.length, 30);
    assert.ok(!random.some((e) => e.startsWith('H:')), 'the random view has no headings');
    const state = await picks(g.page);
    assert.equal(state.monthsShown, false);
    assert.equal(state.hash, '');
  });

  test('the month list jumps to a month; the viewer and the button bring newer pictures in front', T, async () => {
    const g = await openTimeline('#view=date', { count: 30, total: 77 });
    assert.equal(await g.page.locator('#loadNewer').isVisible(), false);

    // December starts after the 25 + 12 pictures of the newer months.
    await g.page.selectOption('#month', '2024-12');
    await waitForLayoutStart(g.page, '2024年12月');
    await waitForGallery(g.page, { count: 30, total: 77, button: '加载更多', disabled: false });
    assert.deepEqual(await layout(g.page), ['H:2024年12月', ...names('d', 1, 30)]);
    assert.equal((await picks(g.page)).month, '2024-12');
    const jump = new URL(g.catalogueRequests.at(-1)).searchParams;
    assert.deepEqual([jump.get('part'), jump.get('from')], ['batch', '37']);
    assert.equal(await g.page.locator('#loadNewer').textContent(), '加载较新的图片');
    assert.equal(await g.page.locator('#loadNewer').isVisible(), true);

    // Previous from the month's first picture reaches the picture before it in the order.
    await g.page.locator('img.thumb').first().click();
    await g.page.waitForFunction(() => document.getElementById('lb-pos').textContent === '38 / 77');
    await g.page.waitForFunction(() => !document.getElementById('lb-prev').disabled, null, { polling: 50 });
    await g.page.keyboard.press('ArrowLeft');
    await g.page.waitForFunction(() => document.getElementById('lb-pos').textContent === '37 / 77');
    assert.equal(await g.page.locator('#lb-name').textContent(), 'f12.jpg');
    await g.page.keyboard.press('Escape');
    await waitForGallery(g.page, { count: 50, total: 77 });
    assert.deepEqual(await layout(g.page), [
      'H:2025年3月',
      ...names('m', 18, 25),
      'H:2025年2月',
      ...names('f', 1, 12),
      'H:2024年12月',
      ...names('d', 1, 30),
    ]);

    // The button brings the rest; March keeps one heading, and the button goes once at the top.
    await g.page.locator('#loadNewer').click();
    await waitForGallery(g.page, { count: 67, total: 77 });
    assert.deepEqual(await layout(g.page), [
      'H:2025年3月',
      ...names('m', 1, 25),
      'H:2025年2月',
      ...names('f', 1, 12),
      'H:2024年12月',
      ...names('d', 1, 30),
    ]);
    assert.equal(await g.page.locator('#loadNewer').isVisible(), false);
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 77, total: 77, button: '已全部加载', disabled: true });
    assert.equal(new Set((await layout(g.page)).filter((e) => !e.startsWith('H:'))).size, 77);
  });

  test('the view lives in the address with the folder: reload, bookmark, back and forward', T, async () => {
    const g = await openTimeline('#folder=trip', { count: 9, total: 9 });
    assert.equal((await picks(g.page)).monthsShown, false);

    const tripTimeline = ['H:2025年3月', ...names('m', 1, 5), 'H:2024年12月', ...names('d', 1, 4)];
    const tripMonths = [
      ['2025-03', '2025年3月 (5)'],
      ['2024-12', '2024年12月 (4)'],
    ];
    await g.page.selectOption('#view', 'date');
    await waitForLayoutStart(g.page, '2025年3月');
    await waitForGallery(g.page, { count: 9, total: 9 });
    assert.deepEqual(await layout(g.page), tripTimeline);
    let state = await picks(g.page);
    assert.deepEqual([state.hash, state.folder, state.months], ['#folder=trip&view=date', 'trip', tripMonths]);

    await g.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 9, total: 9 });
    await waitForLayoutStart(g.page, '2025年3月');
    assert.deepEqual(await layout(g.page), tripTimeline);
    state = await picks(g.page);
    assert.deepEqual([state.view, state.folder, state.months], ['date', 'trip', tripMonths]);

    // Another folder keeps the view.
    await g.page.selectOption('#folder', '');
    await waitForGallery(g.page, { count: 30, total: 77 });
    state = await picks(g.page);
    assert.deepEqual([state.hash, state.view, state.months], ['#view=date', 'date', ALL_MONTHS]);

    await g.page.goBack();
    await waitForGallery(g.page, { count: 9, total: 9 });
    await waitForLayoutStart(g.page, '2025年3月');
    await g.page.goBack();
    await g.page.waitForFunction(() => document.getElementById('view').value === 'random');
    await waitForGallery(g.page, { count: 9, total: 9 });
    state = await picks(g.page);
    assert.deepEqual([state.hash, state.folder, state.monthsShown], ['#folder=trip', 'trip', false]);
    assert.ok(!(await layout(g.page)).some((e) => e.startsWith('H:')));
    await g.page.goForward();
    await waitForLayoutStart(g.page, '2025年3月');
    assert.deepEqual(await layout(g.page), tripTimeline);

    // A bookmark with its parts the other way round opens the same.
    const other = await openTimeline('#view=date&folder=trip', { count: 9, total: 9 }, { head: '2025年3月' });
    assert.deepEqual(await layout(other.page), tripTimeline);
  });

  test('the month jumped to lives in the address: reload, back and forward, a stale month', T, async () => {
    const g = await openTimeline('#view=date', { count: 30, total: 77 }, { head: '2025年3月' });
    await g.page.selectOption('#month', '2025-02');
    await waitForLayoutStart(g.page, '2025年2月');
    await waitForGallery(g.page, { count: 30, total: 77 });
    assert.equal((await picks(g.page)).hash, '#view=date&month=2025-02');

    // A reload opens the timeline at that month, asking for no batch before it.
    const asked = g.catalogueRequests.length;
    await g.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForLayoutStart(g.page, '2025年2月');
    await waitForGallery(g.page, { count: 30, total: 77 });
    assert.deepEqual(await layout(g.page), ['H:2025年2月', ...names('f', 1, 12), 'H:2024年12月', ...names('d', 1, 18)]);
    let state = await picks(g.page);
    assert.deepEqual([state.hash, state.month, state.months], ['#view=date&month=2025-02', '2025-02', ALL_MONTHS]);
    assert.equal(await g.page.locator('#loadNewer').isVisible(), true);
    const froms = g.catalogueRequests.slice(asked).map((u) => new URL(u).searchParams)
      .filter((q) => q.get('part') === 'batch').map((q) => q.get('from'));
    assert.deepEqual(froms, ['25']);

    // Another month, then back and forward through the two.
    await g.page.selectOption('#month', '2024-12');
    await waitForLayoutStart(g.page, '2024年12月');
    assert.equal((await picks(g.page)).hash, '#view=date&month=2024-12');
    await g.page.goBack();
    await waitForLayoutStart(g.page, '2025年2月');
    assert.equal((await picks(g.page)).month, '2025-02');
    await g.page.goForward();
    await waitForLayoutStart(g.page, '2024年12月');
    await waitForGallery(g.page, { count: 30, total: 77 });

    // The folder and the view drop the month: it belongs to what was shown.
    await g.page.selectOption('#folder', 'trip');
    await waitForGallery(g.page, { count: 9, total: 9 });
    assert.equal((await picks(g.page)).hash, '#folder=trip&view=date');
    await g.page.goBack();
    await waitForLayoutStart(g.page, '2024年12月');
    assert.equal((await picks(g.page)).month, '2024-12');

    // A month the folder does not hold starts the timeline at its beginning, and leaves the
    // address.
    const stale = await openTimeline('#folder=trip&view=date&month=2025-02', { count: 9, total: 9 }, { head: '2025年3月' });
    state = await picks(stale.page);
    assert.deepEqual([state.hash, state.month], ['#folder=trip&view=date', '2025-03']);
    assert.equal(await stale.page.locator('#loadNewer').isVisible(), false);
  });

  test('on a phone the timeline header fits 375 pixels', T, async () => {
    const g = await openTimeline(
      '#view=date',
      { count: 30, total: 77 },
      { viewport: { width: 375, height: 667 }, contextOptions: { hasTouch: true, isMobile: true } },
    );
    const boxes = await g.page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      parts: ['folder', 'view', 'month', 'count', 'total'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { id, left: r.left, right: r.right, width: r.width };
      }),
    }));
    assert.ok(boxes.width <= 375, `page is ${boxes.width}px wide`);
    for (const b of boxes.parts) assert.ok(b.left >= 0 && b.right <= 375 && b.width > 0, JSON.stringify(b));
  });
});
