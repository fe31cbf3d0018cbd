// The stored page as the server embeds it: one literal "<script>", no inline event handlers or
// other script sources the policy would refuse, and its own texts.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { GALLERY_HTML_PATH } from './support/server.mjs';

const page = readFileSync(GALLERY_HTML_PATH, 'utf8');

test('exactly one "<script>", written without attributes', () => {
  assert.equal(page.split('<script>').length - 1, 1);
  assert.equal(page.match(/<script\b/gi).length, 1);
  assert.equal(page.match(/<\/script>/gi).length, 1);
  assert.equal(page.match(/<style\b/gi).length, 1);
});

test('nothing that the Content-Security-Policy would refuse', () => {
  assert.doesNotMatch(page, /\son[a-z]+\s*=/i, 'inline event-handler attribute');
  assert.doesNotMatch(page, /javascript:/i);
  assert.doesNotMatch(page, /\beval\s*\(|new Function\s*\(|setTimeout\s*\(\s*['"`]/);
  assert.doesNotMatch(page, /<iframe\b|<object\b|<embed\b|<base\b|<form\b/i);
  // One link: the page's icon, inline, so the browser asks the server for none.
  const links = page.match(/<link\b[^>]*>/gi);
  assert.equal(links.length, 1);
  assert.match(links[0], /^<link rel="icon" type="image\/png" href="data:image\/png;base64,[A-Za-z0-9+/]+=*">$/);
  assert.doesNotMatch(page, /https?:\/\//i, 'no external address in the page');
});

test('the document head', () => {
  assert.ok(page.startsWith('<!DOCTYPE html>\n<html lang="zh">\n'));
  assert.match(page, /<meta charset="UTF-8">/);
  assert.match(page, /<meta name="viewport" content="width=device-width,initial-scale=1">/);
  assert.match(page, /<title>相册<\/title>/);
});

test('every text byte for byte, the ellipsis a single character', () => {
  for (const text of ['加载更多', '加载中…', '已全部加载', '加载失败，重试', '加载 list.json 失败', '加载较新的图片', '还没有图片']) {
    assert.ok(page.includes(`'${text}'`) || page.includes(`>${text}<`), text);
  }
  assert.ok(!page.includes('加载中...'));
  for (const name of [
    'FIRST_LOAD = 30',
    'BATCH_SIZE = 20',
    "rootMargin: '200px 0px'",
    "rootMargin: '400px 0px'",
    "'data:image/heic;base64,'",
    "'?imageMogr2/format/jpeg'",
    "'?imageMogr2/thumbnail/' + width + 'x/format/' + pictureFormat + '/quality/80'",
    "'?imageMogr2/thumbnail/' + width + 'x' + height + '>/format/' + pictureFormat",
    "'/quality/85'",
    'THUMB_WIDTHS = [160, 240, 320, 480, 640, 960, 1280]',
    'VIEW_EDGES = [640, 960, 1280, 1600, 1920, 2560]',
  ]) {
    assert.ok(page.includes(name), name);
  }
});

test('UTF-8 without a byte-order mark, and a final line feed', () => {
  const bytes = readFileSync(GALLERY_HTML_PATH);
  assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(bytes.toString('utf8'), page);
  assert.equal(Buffer.from(page, 'utf8').equals(bytes), true);
  assert.ok(page.endsWith('</html>\n'));
  assert.ok(!page.includes('\r'));
});
