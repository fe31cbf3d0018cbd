// Folders: the selector with its counts, a folder's own random batches, the choice in the
// address (reload, bookmark, back and forward), and the viewer staying inside the folder.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pressLoadMore, waitForGallery } from './support/browser.mjs';
import { BUCKET_ORIGIN, recordAtKey, renditionQuery } from './support/fixtures.mjs';
import { useGallerySuite } from './support/suite.mjs';

const T = { timeout: 90_000 };

// 45 in 2023, 7 + 4 in two folders of 2024 and 2 directly in 2024, 1 at the top: 59 pictures.
function folderCatalogue() {
  const out = [];
  let index = 0;
  const add = (key, type) => out.push(recordAtKey(`gallery/${key}`, { index: index++, type }));
  for (let i = 1; i <= 45; i++) add(`2023/a${i}.jpg`);
  add('2023/clip.mp4');
  for (let i = 1; i <= 7; i++) add(`2024/01-春/s${i}.jpg`);
  for (let i = 1; i <= 4; i++) add(`2024/02-夏/u${i}.png`);
  add('2024/x1.jpg');
  add('2024/x2.jpg');
  add('top.jpg');
  return out;
}

const folderState = (page) =>
  page.evaluate(() => {
    const select = document.getElementById('folder');
    return {
      visible: !select.closest('label').hidden && select.getBoundingClientRect().width > 0,
      value: select.value,
      hash: location.hash,
      cards: Array.from(document.querySelectorAll('img.thumb')).map((i) => i.getAttribute('data-full')),
    };
  });

async function waitForFolder(page, value, total, count = Math.min(total, 30)) {
  await waitForGallery(page, { total, count });
  await page.waitForFunction((v) => document.getElementById('folder').value === v, value, { polling: 50 });
}

const under = (cards, folder) => cards.every((url) => url.startsWith(`${BUCKET_ORIGIN}/gallery/${folder}/`));

describe('folders', () => {
  const suite = useGallerySuite();

  test('the selector lists the folder tree with counts, and a choice shows only its pictures', T, async () => {
    const g = await suite.open({ catalogue: folderCatalogue() });
    await waitForFolder(g.page, '', 59);
    const options = await g.page.evaluate(() =>
      Array.from(document.getElementById('folder').options).map((o) => [o.value, o.textContent]),
    );
    const nb = '\u00a0\u00a0';
    assert.deepEqual(options, [
      ['', '全部 (59)'],
      ['2023', '2023 (45)'],
      ['2024', '2024 (13)'],
      ['2024/01-春', `${nb}01-春 (7)`],
      ['2024/02-夏', `${nb}02-夏 (4)`],
    ]);
    assert.equal((await folderState(g.page)).visible, true);
    assert.equal(await g.page.locator('#folder').getAttribute('aria-label'), '文件夹');

    await g.page.selectOption('#folder', '2023');
    await waitForFolder(g.page, '2023', 45, 30);
    let state = await folderState(g.page);
    assert.equal(state.hash, '#folder=2023');
    assert.equal(state.cards.length, 30);
    assert.ok(under(state.cards, '2023'), 'only pictures of 2023');
    await pressLoadMore(g.page);
    await waitForGallery(g.page, { count: 45, total: 45, button: '已全部加载', disabled: true });
    state = await folderState(g.page);
    assert.equal(new Set(state.cards).size, 45);
    assert.ok(under(state.cards, '2023'));

    // A folder holds the pictures of its sub-folders too.
    await g.page.selectOption('#folder', '2024');
    await waitForFolder(g.page, '2024', 13, 13);
    state = await folderState(g.page);
    assert.ok(under(state.cards, '2024'));
    assert.equal(state.cards.length, 13);
    assert.equal((await g.page.locator('#loadMore').textContent()), '已全部加载');

    await g.page.selectOption('#folder', '');
    await waitForFolder(g.page, '', 59, 30);
    assert.equal((await folderState(g.page)).hash, '');
  });

  test('the choice lives in the address: reload, bookmark, back and forward', T, async () => {
    const g = await suite.open({ catalogue: folderCatalogue(), path: '#folder=2024%2F01-%E6%98%A5' });
    await waitForFolder(g.page, '2024/01-春', 7);
    assert.ok(under((await folderState(g.page)).cards, '2024/01-春'));

    await g.page.selectOption('#folder', '2024/02-夏');
    await waitForFolder(g.page, '2024/02-夏', 4);
    assert.equal((await folderState(g.page)).hash, `#folder=${encodeURIComponent('2024/02-夏')}`);
    await g.page.selectOption('#folder', '');
    await waitForFolder(g.page, '', 59);

    await g.page.goBack();
    await waitForFolder(g.page, '2024/02-夏', 4);
    await g.page.goBack();
    await waitForFolder(g.page, '2024/01-春', 7);
    await g.page.goForward();
    await waitForFolder(g.page, '2024/02-夏', 4);

    await g.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForFolder(g.page, '2024/02-夏', 4);
    assert.ok(under((await folderState(g.page)).cards, '2024/02-夏'));

    // An edited address is followed too; a folder that no longer exists shows everything.
    await g.page.evaluate(() => (location.hash = '#folder=2023'));
    await waitForFolder(g.page, '2023', 45, 30);
    await g.page.evaluate(() => (location.hash = '#folder=gone'));
    await waitForFolder(g.page, '', 59, 30);
  });

  test('the viewer browses within the chosen folder', T, async () => {
    const g = await suite.open({ catalogue: folderCatalogue(), path: '#folder=2024%2F02-%E5%A4%8F' });
    await waitForFolder(g.page, '2024/02-夏', 4);
    const cards = (await folderState(g.page)).cards;
    await g.page.locator('img.thumb').nth(0).click();
    for (let i = 1; i < 4; i++) await g.page.keyboard.press('ArrowRight');
    await g.page.waitForFunction(
      (want) => document.getElementById('lightbox-img').getAttribute('src') === want,
      cards[3] + renditionQuery(1280, 960),
      { polling: 50 },
    );
    assert.equal(await g.page.locator('#lb-pos').textContent(), '4 / 4');
    assert.equal(await g.page.locator('#lb-next').isDisabled(), true);
  });

  test('the folders read in natural order: 9 before 10, Chinese by its collation', T, async () => {
    const keys = ['10/a.jpg', '9/b.jpg', '上海/c.jpg', '北京/d.jpg'];
    const g = await suite.open({ catalogue: keys.map((k, i) => recordAtKey(`gallery/${k}`, { index: i })) });
    await waitForFolder(g.page, '', 4, 4);
    // The summary lists folders by their bytes ("10" before "9", 上海 before 北京).
    await g.page.waitForFunction(
      () => Array.from(document.getElementById('folder').options).map((o) => o.value).join('|') === '|9|10|北京|上海',
      null,
      { polling: 50, timeout: 5_000 },
    );
    await g.page.selectOption('#folder', '北京');
    await waitForFolder(g.page, '北京', 1);
  });

  test('a bucket without sub-folders shows no selector', T, async () => {
    const g = await suite.open({
      catalogue: [recordAtKey('photo/a.jpg', { index: 1 }), recordAtKey('photo/b.jpg', { index: 2 })],
    });
    await waitForGallery(g.page, { count: 2, total: 2 });
    assert.equal((await folderState(g.page)).visible, false);
    assert.equal(
      await g.page.evaluate(() => document.querySelector('header').textContent.replace(/\s+/g, ' ').trim()),
      '相册 随机 时间线 2 / 2',
    );
  });
});
