// Catalogue records and picture bytes for the browser tests. Everything is made here, so no
// test touches the network or a file outside its own temporary directory.
import { deflateSync } from 'node:zlib';

export const BUCKET_ORIGIN = 'https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com';

const MIME_BY_EXT = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  heic: 'image/heic',
  mp4: 'video/mp4',
  pdf: 'application/pdf',
};

function lastModified(i) {
  // Newest first, one minute apart, RFC 3339 at whole seconds as COS lists them.
  const t = new Date(Date.UTC(2025, 2, 1, 9, 0, 0) - i * 60_000);
  return t.toISOString().replace(/\.\d{3}Z$/, '.000Z');
}

// One catalogue record as generate-data writes it: {url, name, key, type, size, lastModified}.
export function record(name, { type, index = 0 } = {}) {
  const key = `photo/${name}`;
  const ext = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
  const rec = {
    url: `${BUCKET_ORIGIN}/${key}`,
    name,
    key,
    type: type === undefined ? MIME_BY_EXT[ext] || 'application/octet-stream' : type,
    size: 1024 + index,
    lastModified: lastModified(index),
  };
  if (type === null) delete rec.type;
  return rec;
}

// A record as record() makes it, but at an object key of its own ("2024/spring/a.jpg").
export function recordAtKey(key, { type, index = 0 } = {}) {
  const name = key.slice(key.lastIndexOf('/') + 1);
  return { ...record(name, { type, index }), url: `${BUCKET_ORIGIN}/${key}`, key };
}

// `n` picture records a1.jpg, a2.png, ... (every third one a PNG).
export function pictures(n, { start = 1 } = {}) {
  const out = [];
  for (let i = start; i < start + n; i++) {
    out.push(record(`a${i}.${i % 3 === 0 ? 'png' : 'jpg'}`, { index: i }));
  }
  return out;
}

// Records that the page must never show nor count.
export function nonPictures() {
  return [
    record('clip.mp4', { index: 900 }),
    record('notes.pdf', { index: 901 }),
    record('untyped.jpg', { type: null, index: 902 }),
    record('upper.jpg', { type: 'IMAGE/JPEG', index: 903 }),
  ];
}

// 55 pictures, the catalogue's order interleaved with the non-picture records.
export function mixedCatalogue(count = 55) {
  const pics = pictures(count);
  const others = nonPictures();
  const out = [];
  pics.forEach((p, i) => {
    out.push(p);
    if (i % 13 === 5 && others.length) out.push(others.shift());
  });
  return out.concat(others);
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A valid RGB PNG of one colour.
export function pngBytes(width = 1, height = 1, [r, g, b] = [120, 140, 160]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A picture for a bucket address: its shape and colour follow from the address, so the masonry
// has cards of different heights and a screenshot shows distinct pictures.
export function pictureFor(url) {
  let h = 2166136261;
  for (const ch of url) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
  const height = 36 + (h % 60);
  const colour = [60 + (h & 0x7f), 60 + ((h >>> 8) & 0x7f), 60 + ((h >>> 16) & 0x7f)];
  return pngBytes(60, height, colour);
}

// The image processing the page asks the bucket for: a thumbnail `width` pixels wide, and the
// viewer's rendition shrunk into `width` × `height` (">", as the page writes it), in `format`
// (WebP where the browser shows it, as chromium does).
export function thumbQuery(width, format = 'webp') {
  return `?imageMogr2/thumbnail/${width}x/format/${format}/quality/80`;
}

export function renditionQuery(width, height, format = 'webp') {
  return `?imageMogr2/thumbnail/${width}x${height}>/format/${format}/quality/85`;
}
