// The gallery's catalogue, kept off the page's main thread. A catalogue of 100,000 pictures is
// tens of megabytes of JSON: reading it here leaves the page free to draw and to answer the
// reader. The page asks for the catalogue, names the folder it shows and asks for batches;
// this worker answers with the folder list and with random picture records not drawn yet.
//
// Messages from the page:
//   {type: 'load'}                        fetch list.json again; answers 'catalogue' or 'failed'
//   {type: 'folder', path}                draw from the pictures of this folder ('' for all)
//   {type: 'draw', view, count}           answers 'batch' with up to `count` records
// Messages to the page:
//   {type: 'catalogue', total, folders}   folders: [path, pictures] pairs in display order
//   {type: 'failed', error}               the request or its body failed; `error` as thrown
//   {type: 'batch', view, records, left}  `view` as asked; `left` still to draw
'use strict';

// Every picture record of the catalogue, in its order.
let pictures = [];
// The key prefix the folders are named below.
let folderBase = '';
// The pictures of the chosen folder not drawn yet, in no particular order.
let left = [];

function isImageRecord(record) {
  return record !== null && typeof record === 'object' &&
    typeof record.type === 'string' && record.type.startsWith('image');
}

function keyOf(record) {
  return typeof record.key === 'string' ? record.key : '';
}

// The folders are the key prefixes below the deepest folder that holds every picture (the
// configured prefix, or deeper when everything lies further down). Counted once per distinct
// folder rather than per record, so a large catalogue costs one pass.
function buildFolders(records) {
  const perDir = new Map();
  let base = null;
  for (let i = 0; i < records.length; i++) {
    const key = keyOf(records[i]);
    const dir = key.slice(0, key.lastIndexOf('/') + 1);
    perDir.set(dir, (perDir.get(dir) || 0) + 1);
  }
  perDir.forEach(function (n, dir) {
    if (base === null) {
      base = dir;
      return;
    }
    while (!dir.startsWith(base)) {
      base = base.slice(0, base.lastIndexOf('/', base.length - 2) + 1);
    }
  });
  base = base || '';
  const counts = new Map();
  perDir.forEach(function (n, dir) {
    // Every folder on the way down holds these pictures too.
    for (let end = dir.indexOf('/', base.length); end !== -1; end = dir.indexOf('/', end + 1)) {
      const path = dir.slice(base.length, end);
      counts.set(path, (counts.get(path) || 0) + n);
    }
  });
  // Natural order, as a reader sorts names: "2" before "10", Chinese by its usual collation.
  const collator = new Intl.Collator('zh', { numeric: true });
  const folders = Array.from(counts).sort(function (a, b) {
    return collator.compare(a[0], b[0]);
  });
  return { base: base, folders: folders };
}

// Errors reach the page as they were thrown (a SyntaxError stays one); a value that cannot be
// sent across goes as an Error with its text.
function reportFailure(err) {
  try {
    postMessage({ type: 'failed', error: err });
  } catch (cloneError) {
    postMessage({ type: 'failed', error: new Error(String(err)) });
  }
}

function load() {
  // Revalidate every time: an unchanged catalogue then costs a 304, a new one arrives at once.
  fetch('list.json', { cache: 'no-cache' })
    .then(function (response) {
      return response.json();
    })
    .then(function (data) {
      if (!Array.isArray(data)) {
        throw new TypeError('list.json 不是图片记录列表');
      }
      pictures = data.filter(isImageRecord);
      const built = buildFolders(pictures);
      folderBase = built.base;
      left = [];
      postMessage({ type: 'catalogue', total: pictures.length, folders: built.folders });
    })
    .catch(reportFailure);
}

function choose(path) {
  if (path === '') {
    left = pictures.slice();
    return;
  }
  const prefix = folderBase + path + '/';
  left = pictures.filter(function (r) {
    return keyOf(r).startsWith(prefix);
  });
}

// Each pick takes the record out of the pool, so no picture is drawn twice; the last record
// fills the gap, which keeps every pick uniform and cheap.
function draw(count) {
  const batch = [];
  for (let i = 0; i < count && left.length > 0; i++) {
    const at = Math.floor(Math.random() * left.length);
    batch.push(left[at]);
    left[at] = left[left.length - 1];
    left.pop();
  }
  return batch;
}

self.addEventListener('message', function (e) {
  const message = e.data;
  if (message === null || typeof message !== 'object') {
    return;
  }
  if (message.type === 'load') {
    load();
  } else if (message.type === 'folder') {
    choose(typeof message.path === 'string' ? message.path : '');
  } else if (message.type === 'draw') {
    const records = draw(message.count);
    postMessage({ type: 'batch', view: message.view, records: records, left: left.length });
  }
});
