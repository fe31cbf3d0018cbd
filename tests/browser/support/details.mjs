// Pictures with what the picture store knows of them (size, capture time, camera), put in
// the daemon's store, and batch answers of a daemon without one.
import { spawnSync } from 'node:child_process';
import { rm } from 'node:fs/promises';
import path from 'node:path';

import { recordAtKey } from './fixtures.mjs';
import { binaryPath } from './server.mjs';

// Sizes as displayed: landscape, portrait, a phone's 4:3, 16:9 both ways, a panorama, a square.
export const SHAPES = [
  [4000, 3000],
  [3000, 4000],
  [4032, 3024],
  [1920, 1080],
  [1080, 1920],
  [6000, 2000],
  [3000, 3000],
];

const CAMERAS = ['Canon EOS R5', 'Apple iPhone 13 Pro', 'SONY ILCE-7M3'];

// Capture days, newest first, with how many pictures each holds and its label as the page
// writes it (the weekdays are the calendar's).
export const DAYS = [
  { day: '2024-05-03', pictures: 7, label: '5月3日 星期五' },
  { day: '2024-05-01', pictures: 9, label: '5月1日 星期三' },
  { day: '2024-04-30', pictures: 6, label: '4月30日 星期二' },
  { day: '2024-04-07', pictures: 7, label: '4月7日 星期日' },
  { day: '2023-12-25', pictures: 1, label: '12月25日 星期一' },
];

const pad2 = (n) => String(n).padStart(2, '0');

// Pictures p00.jpg, p01.jpg, ... taken on `days` (by default DAYS: 30 pictures, one first
// batch), newest first, and uploaded long after in the same order (so the catalogue's order,
// the upload times' and the capture times' agree), or with `reversed` in the opposite order
// (the catalogue and its upload times then start with the oldest picture). Each third
// picture's time carries its offset. `unknown(i)` says which pictures the store knows nothing
// of. Gives {catalogue, facts: Map key -> details or null}.
export function takenCatalogue({ days = DAYS, unknown = () => false, reversed = false } = {}) {
  const catalogue = [];
  const facts = new Map();
  let i = 0;
  for (const { day, pictures } of days) {
    for (let n = 0; n < pictures; n++, i++) {
      const rec = recordAtKey(`photo/trip/p${pad2(i)}.jpg`, { index: i });
      rec.lastModified = new Date(Date.UTC(2025, 2, 1, 21) - i * 60_000).toISOString();
      catalogue.push(rec);
      if (unknown(i)) {
        facts.set(rec.key, null);
        continue;
      }
      const [w, h] = SHAPES[i % SHAPES.length];
      const taken = `${day}T${pad2(23 - Math.floor(n / 60))}:${pad2(59 - (n % 60))}:11`;
      const d = { w, h, taken, camera: CAMERAS[i % CAMERAS.length] };
      if (i % 3 === 0) d.offset = '+08:00';
      facts.set(rec.key, d);
    }
  }
  if (reversed) {
    catalogue.reverse();
    catalogue.forEach((rec, k) => {
      rec.lastModified = new Date(Date.UTC(2025, 2, 1, 21) - k * 60_000).toISOString();
    });
  }
  return { catalogue, facts };
}

// The test helper that writes rows into a picture store: built beside the daemon.
export function storeFillPath() {
  return process.env.KV_STORE_FILL || path.join(path.dirname(binaryPath()), 'tests', 'support', 'kv-store-fill');
}

// Makes the store of `server` hold `facts` (the pictures given null left out) and nothing
// else. The daemon reads a catalogue's details with the catalogue: fill the store before the
// catalogue is written.
export async function fillStore(server, facts) {
  const store = path.join(server.workDir, 'data', 'pictures.db');
  for (const suffix of ['', '-wal', '-shm']) await rm(store + suffix, { force: true });
  const rows = [];
  for (const [key, d] of facts) {
    if (d === null) continue;
    rows.push(JSON.stringify({ key, width: d.w, height: d.h, taken: d.taken, offset: d.offset ?? null, model: d.camera }));
  }
  const run = spawnSync(storeFillPath(), [store], { input: `${rows.join('\n')}\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${storeFillPath()} ended with ${run.status}: ${run.stderr}${run.error ?? ''}`);
}

// A list.json route hook that answers each batch as a server without the picture store does:
// the plain list of records, whatever the page asked for.
export function answerPlainList() {
  return async (route, request) => {
    const url = new URL(request.url());
    if (url.searchParams.get('part') !== 'batch') return false;
    url.searchParams.delete('details');
    const response = await route.fetch({ url: url.href });
    const answer = await response.json();
    await route.fulfill({ response, json: Array.isArray(answer) ? answer : answer.records });
    return true;
  };
}
