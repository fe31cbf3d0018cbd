// The catalogue's requests failing, its summary or a batch: the button offers "加载失败，重试",
// the console gets "加载 list.json 失败" with the error, and a retry asks again for what failed.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { cards, galleryState, pressLoadMore, waitForGallery } from './support/browser.mjs';
import { mixedCatalogue, pictures } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 60_000 };
const FAILED = { button: '加载失败，重试', disabled: false };

// The page's own failure reports: console.error('加载 list.json 失败', err).
async function failureReports(g) {
  const out = [];
  for (const m of g.consoleMessages) {
    if (m.type !== 'error' || !m.text.startsWith('加载 list.json 失败')) continue;
    out.push({
      first: await m.args[0].jsonValue(),
      argc: m.args.length,
      error: await m.args[1]?.evaluate((e) => (e instanceof Error ? e.name : typeof e)),
    });
  }
  return out;
}

// Answers the page's list.json requests of one part ('summary' or 'batch') with `answers` in
// turn; the others, and that part's requests once the answers are used up, go to the server.
function failPart(part, answers) {
  let n = 0;
  return async (route, request) => {
    if (new URL(request.url()).searchParams.get('part') !== part || n >= answers.length) return false;
    const answer = answers[n++];
    if (answer === 'abort') await route.abort('connectionrefused');
    else await route.fulfill(answer);
    return true;
  };
}

const partsAsked = (g, part) =>
  g.catalogueRequests.filter((u) => new URL(u).searchParams.get('part') === part).length;

async function waitForReports(g, n) {
  for (let i = 0; i < 100 && (await failureReports(g)).length < n; i++) await g.page.waitForTimeout(50);
  return failureReports(g);
}

describe(`gallery when list.json fails`, () => {
  const suite = useGallerySuite();

  test('a 500 with a non-JSON body for the summary, then a retry that succeeds', T, async () => {
    const g = await suite.open({
      catalogue: mixedCatalogue(55),
      onCatalogue: failPart('summary', [
        { status: 500, contentType: 'text/plain', body: 'Internal Server Error\n' },
      ]),
    });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    assert.equal((await cards(g.page)).length, 0);
    assert.deepEqual(await waitForReports(g, 1), [{ first: '加载 list.json 失败', argc: 2, error: 'SyntaxError' }]);

    await g.page.click('#loadMore');
    await waitForGallery(g.page, { count: 30, total: 55, button: '加载更多', disabled: false });
    assert.equal(partsAsked(g, 'summary'), 2);
    assert.equal((await failureReports(g)).length, 1);
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 50, total: 55, button: '加载更多', disabled: false });
  });

  test('a summary that is not one fails too, and each retry asks again', T, async () => {
    const g = await suite.open({
      catalogue: pictures(25),
      onCatalogue: failPart('summary', [
        { status: 200, contentType: 'application/json', body: 'not json at all' },
        { status: 200, contentType: 'application/json', body: '[{"url": "https://x"}]' },
        { status: 429, contentType: 'text/plain', body: '请求过于频繁，请稍后再试\n' },
      ]),
    });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    for (let n = 2; n <= 3; n++) {
      await pressLoadMore(g.page);
      await waitForReports(g, n);
      await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    }
    const reports = await failureReports(g);
    assert.deepEqual(reports, [
      { first: '加载 list.json 失败', argc: 2, error: 'SyntaxError' },
      { first: '加载 list.json 失败', argc: 2, error: 'TypeError' },
      { first: '加载 list.json 失败', argc: 2, error: 'SyntaxError' },
    ]);
    assert.equal((await cards(g.page)).length, 0);

    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 25, total: 25, button: '已全部加载', disabled: true });
    assert.equal(partsAsked(g, 'summary'), 4);
  });

  test('no answer at all (connection refused by the browser)', T, async () => {
    const g = await suite.open({ catalogue: pictures(5), onCatalogue: failPart('summary', ['abort']) });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    const [report] = await waitForReports(g, 1);
    assert.deepEqual(report, { first: '加载 list.json 失败', argc: 2, error: 'TypeError' });
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 5, total: 5, button: '已全部加载', disabled: true });
  });

  test('a first batch that fails while the summary arrives: the retry asks for the batch alone', T, async () => {
    const g = await suite.open({
      catalogue: pictures(40),
      onCatalogue: failPart('batch', [{ status: 200, contentType: 'application/json', body: '{"items": []}' }]),
    });
    await waitForGallery(g.page, { count: 0, total: 40, ...FAILED });
    assert.deepEqual(await waitForReports(g, 1), [{ first: '加载 list.json 失败', argc: 2, error: 'TypeError' }]);
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 30, total: 40, button: '加载更多', disabled: false });
    assert.equal(partsAsked(g, 'summary'), 1);
    assert.equal(partsAsked(g, 'batch'), 2);
  });

  test('a later batch that fails stops loading until the retry asks for the same batch', T, async () => {
    let refused = 0;
    const g = await suite.open({
      catalogue: mixedCatalogue(55),
      onCatalogue: async (route, request) => {
        const q = new URL(request.url()).searchParams;
        if (q.get('part') !== 'batch' || q.get('from') !== '30' || refused > 0) return false;
        refused += 1;
        await route.fulfill({ status: 429, contentType: 'text/plain', body: '请求过于频繁，请稍后再试\n' });
        return true;
      },
    });
    await waitForGallery(g.page, { count: 30, total: 55, button: '加载更多' });
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 30, total: 55, ...FAILED });
    assert.equal((await waitForReports(g, 1)).length, 1);
    // Scrolling to the button asks nothing while it offers the retry.
    await g.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await g.page.waitForTimeout(300);
    assert.equal(partsAsked(g, 'batch'), 2);
    await waitForGallery(g.page, { count: 30, total: 55, ...FAILED });

    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 50, total: 55 });
    const batches = g.catalogueRequests
      .map((u) => new URL(u).searchParams)
      .filter((q) => q.get('part') === 'batch')
      .map((q) => [q.get('from'), q.get('count')]);
    assert.deepEqual(batches.slice(0, 3), [['0', '30'], ['30', '20'], ['30', '20']]);
    assert.equal(new Set((await cards(g.page)).map((c) => c.dataFull)).size, 50);
  });

  test("the server's own 500 for a broken catalogue, then the file repaired", T, async () => {
    const g = await suite.open({ catalogue: '[{"url": "https://x", "name": ' });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    assert.equal((await waitForReports(g, 1)).length, 1);

    await suite.server.writeCatalogue(pictures(31));
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 30, total: 31, button: '加载更多', disabled: false });
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 31, total: 31, button: '已全部加载', disabled: true });
  });

  test("the server's own 404 when no catalogue exists, then one written", T, async () => {
    await suite.server.removeCatalogue();
    const g = await suite.open();
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    assert.equal((await waitForReports(g, 1)).length, 1);

    await suite.server.writeCatalogue(pictures(3));
    await g.page.click('#loadMore');
    await waitForGallery(g.page, { count: 3, total: 3, button: '已全部加载', disabled: true });
  });

  test('a retry pressed twice while its request is under way asks once', T, async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let summaries = 0;
    const g = await suite.open({
      catalogue: pictures(40),
      onCatalogue: async (route, request) => {
        if (new URL(request.url()).searchParams.get('part') !== 'summary') return false;
        summaries += 1;
        if (summaries === 1) {
          await route.fulfill({ status: 500, body: 'boom' });
          return true;
        }
        await held;
        return false;
      },
    });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    await pressLoadMore(g.page);
    await pressLoadMore(g.page);
    await g.page.waitForTimeout(200);
    release();
    await waitForGallery(g.page, { count: 30, total: 40, button: '加载更多', disabled: false });
    await g.page.waitForTimeout(200);
    assert.equal(partsAsked(g, 'summary'), 2);
    const shown = await cards(g.page);
    assert.equal(new Set(shown.map((c) => c.dataFull)).size, 30);
    assert.deepEqual(await galleryState(g.page), {
      count: '30',
      total: '40',
      button: '加载更多',
      disabled: false,
      cards: 30,
    });
  });
});
