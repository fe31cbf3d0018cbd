// Pictures with what the picture store knows of them (size, capture time, camera), and the
// batch answers that carry it to the page.
import { recordAtKey } from './fixtures.mjs';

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

// Pictures taken on `days` (by default DAYS: 30 pictures, one first batch), newest first, and
// uploaded long after in the same order (so the catalogue's order, the upload times' and the
// capture times' agree). Each third picture's time carries its offset. `unknown(i)` says which
// pictures the store knows nothing of. Gives {catalogue, facts: Map key -> details or null}.
export function takenCatalogue({ days = DAYS, unknown = () => false } = {}) {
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
  return { catalogue, facts };
}

// A list.json route hook (openGallery's onCatalogue) that answers each batch with the records
// the server gives and the details of `facts` beside them, as a server with the picture store
// answers `details=1`.
export function answerWithDetails(facts) {
  return async (route, request) => {
    if (new URL(request.url()).searchParams.get('part') !== 'batch') return false;
    const response = await route.fetch();
    const answer = await response.json();
    const records = Array.isArray(answer) ? answer : answer.records;
    const details = records.map((r) => (facts.has(r.key) ? facts.get(r.key) : null));
    await route.fulfill({ response, json: { records, details } });
    return true;
  };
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
