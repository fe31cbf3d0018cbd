// Times the folders with a catalogue of N records (default 100,000), in chromium against the
// served page: in a worker of the page's own script, reading the catalogue (request, JSON,
// picture records, folder tree and its order) and choosing a folder and drawing its first 30;
// in the page, switching folders with the selector until the first 30 show.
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
  await page.waitForFunction(() => document.querySelectorAll('#gallery > .item').length >= 30, null, { timeout: 120_000, polling: 100 });
  const folders = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#folder option')).map((o) => o.value).filter((v) => v !== ''));
  for (let run = 1; run <= 5; run++) {
    const t = await page.evaluate(async () => {
      const worker = new Worker('gallery-worker.js');
      const next = () => new Promise((resolve) => worker.addEventListener('message', (e) => resolve(e.data), { once: true }));
      const t0 = performance.now();
      worker.postMessage({ type: 'load' });
      const catalogue = await next();
      const t1 = performance.now();
      worker.postMessage({ type: 'folder', path: catalogue.folders[0][0] });
      worker.postMessage({ type: 'draw', view: 1, count: 30 });
      await next();
      const t2 = performance.now();
      worker.postMessage({ type: 'folder', path: '' });
      worker.postMessage({ type: 'draw', view: 2, count: 30 });
      await next();
      const t3 = performance.now();
      worker.terminate();
      return [t1 - t0, t2 - t1, t3 - t2, catalogue.folders.length];
    });
    // The reader's switch: the selector's choice until its first 30 cards are laid out.
    const pick = folders[run % folders.length];
    const switchMs = await page.evaluate(async (path) => {
      const select = document.getElementById('folder');
      const t0 = performance.now();
      select.value = path;
      select.dispatchEvent(new Event('change'));
      await new Promise((resolve) => {
        const check = () => {
          if (document.querySelectorAll('#gallery > .item').length > 0 && document.getElementById('loadMore').textContent !== '加载中…') {
            document.body.getBoundingClientRect();
            resolve();
          } else {
            requestAnimationFrame(check);
          }
        };
        check();
      });
      return performance.now() - t0;
    }, pick);
    console.log(
      `run ${run}: worker: catalogue read with ${t[3]} folders ${t[0].toFixed(0)} ms, ` +
        `a folder chosen and its first 30 drawn ${t[1].toFixed(1)} ms, all pictures again ${t[2].toFixed(1)} ms; ` +
        `page: switch to "${pick}" until its cards are laid out ${switchMs.toFixed(1)} ms`,
    );
  }
} finally {
  await browser.close().catch(() => {});
  await server.stop();
  rmSync(tmp, { recursive: true, force: true });
}
