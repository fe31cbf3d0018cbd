// The catalogue request failing (or the worker that reads it): the button offers "加载失败，重试",
// the console gets "加载 list.json 失败" with the error, and a retry that succeeds shows the first
// batch.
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

async function waitForReports(g, n) {
  for (let i = 0; i < 100 && (await failureReports(g)).length < n; i++) await g.page.waitForTimeout(50);
  return failureReports(g);
}

describe(`gallery when list.json fails`, () => {
  const suite = useGallerySuite();

  test('a 500 with a non-JSON body, then a retry that succeeds', T, async () => {
    const g = await suite.open({
      catalogue: mixedCatalogue(55),
      onCatalogue: async (route, request, n) => {
        if (n > 1) return false;
        await route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error\n' });
        return true;
      },
    });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    assert.equal((await cards(g.page)).length, 0);
    assert.deepEqual(await waitForReports(g, 1), [{ first: '加载 list.json 失败', argc: 2, error: 'SyntaxError' }]);

    await g.page.click('#loadMore');
    await waitForGallery(g.page, { count: 30, total: 55, button: '加载更多', disabled: false });
    assert.equal(g.catalogueRequests.length, 2);
    assert.equal((await failureReports(g)).length, 1);
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 50, total: 55, button: '加载更多', disabled: false });
  });

  test('a JSON body that is not a list fails too, and each retry asks again', T, async () => {
    const answers = [
      { status: 200, contentType: 'application/json', body: 'not json at all' },
      { status: 200, contentType: 'application/json', body: '{"items": []}' },
      { status: 429, contentType: 'text/plain', body: '请求过于频繁，请稍后再试\n' },
    ];
    const g = await suite.open({
      catalogue: pictures(25),
      onCatalogue: async (route, request, n) => {
        if (n > answers.length) return false;
        await route.fulfill(answers[n - 1]);
        return true;
      },
    });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    for (let n = 2; n <= answers.length; n++) {
      await pressLoadMore(g.page);
      await waitForReports(g, n);
      await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    }
    const reports = await failureReports(g);
    assert.equal(reports.length, 3);
    assert.deepEqual(reports[0], { first: '加载 list.json 失败', argc: 2, error: 'SyntaxError' });
    for (const r of reports.slice(1)) assert.equal(r.first, '加载 list.json 失败');
    assert.equal((await cards(g.page)).length, 0);

    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 25, total: 25, button: '已全部加载', disabled: true });
    assert.equal(g.catalogueRequests.length, 4);
  });

  test('no answer at all (connection refused by the browser)', T, async () => {
    const g = await suite.open({
      catalogue: pictures(5),
      onCatalogue: async (route, request, n) => {
        if (n > 1) return false;
        await route.abort('connectionrefused');
        return true;
      },
    });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    const [report] = await waitForReports(g, 1);
    assert.deepEqual(report, { first: '加载 list.json 失败', argc: 2, error: 'TypeError' });
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 5, total: 5, button: '已全部加载', disabled: true });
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

  test('a worker script that does not arrive fails the same way; the retry starts a new one', T, async () => {
    const g = await suite.open({ catalogue: pictures(33), goto: false });
    const workerRequests = [];
    await g.context.route('**/gallery-worker.js', async (route) => {
      workerRequests.push(route.request().url());
      if (workerRequests.length === 1) {
        await route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
      } else {
        await route.continue();
      }
    });
    await g.page.goto(suite.server.url, { waitUntil: 'domcontentloaded' });
    await waitForGallery(g.page, { count: 0, total: 0, ...FAILED });
    const [report] = await waitForReports(g, 1);
    assert.deepEqual(report, { first: '加载 list.json 失败', argc: 2, error: 'Error' });
    assert.equal(g.catalogueRequests.length, 0);

    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 30, total: 33, button: '加载更多', disabled: false });
    assert.equal(workerRequests.length, 2);
    assert.equal(g.catalogueRequests.length, 1);
    assert.deepEqual(g.pageErrors, []);
  });

  test('a retry pressed twice while its request is under way asks once', T, async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const g = await suite.open({
      catalogue: pictures(40),
      onCatalogue: async (route, request, n) => {
        if (n === 1) {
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
    assert.equal(g.catalogueRequests.length, 2);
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
