// Times, inside the served gallery page in chromium, each step the page takes with a catalogue
// of N records (default 100,000): parsing the JSON text, keeping the picture records, building
// the folder tree with its counts, and drawing and showing the first 30 of one folder.
//   node bench/measure_folders.mjs [N]    (uses tests/browser/node_modules)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { startServer } from '../tests/browser/support/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const records = Number(process.argv[2] || 100_000);
const tmp = mkdtempSync(path.join(os.tmpdir(), 'kv-folder-bench-'));
const listPath = path.join(tmp, 'list.json');
execFileSync('/usr/bin/python3', [path.join(here, 'make_catalogue.py'), String(records), listPath]);
const server = await startServer({ catalogue: readFileSync(listPath, 'utf8') });
const browser = await chromium.launch({
  executablePath: CHROMIUM_PATH,
  headless: true,
  args: [...LAUNCH_ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
try {
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('#gallery > .item').length >= 30, null, { timeout: 120_000 });
  for (let run = 1; run <= 5; run++) {
    const t = await page.evaluate(async () => {
      const text = await (await fetch('list.json')).text();
      const t0 = performance.now();
      const data = JSON.parse(text);
      const t1 = performance.now();
      const pics = data.filter(isImageRecord);
      const t2 = performance.now();
      const folders = buildFolders(pics);
      const t3 = performance.now();
      allPictures = pics;
      folderBase = folders.base;
      folderCounts = folders.counts;
      renderFolders();
      const t4 = performance.now();
      applyFolder(folder === '' ? '2024/03' : '');
      document.body.getBoundingClientRect();
      const t5 = performance.now();
      return [t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, folders.counts.size];
    });
    console.log(
      `run ${run}: JSON.parse ${t[0].toFixed(0)} ms, picture filter ${t[1].toFixed(1)} ms, ` +
        `folder tree (${t[5]} folders) ${t[2].toFixed(1)} ms, selector ${t[3].toFixed(1)} ms, ` +
        `first 30 of a folder with layout ${t[4].toFixed(1)} ms`,
    );
  }
} finally {
  await browser.close().catch(() => {});
  await server.stop();
  rmSync(tmp, { recursive: true, force: true });
}
