// Times a reader's choices in the served page, with a catalogue of N records (default 1,000,000,
// as bench/make_catalogue.py writes them): a folder chosen in the selector, the timeline chosen
// in the view selector, a month of the timeline's list, and the random view again, each from
// the choice until the first cards of what was chosen are laid out. Each choice costs the page
// one or two requests to the daemon (a batch, and for the timeline the folder's months).
//   node bench/measure_folders.mjs [N]    (uses tests/browser/node_modules)
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { CHROMIUM_PATH, LAUNCH_ARGS } from '../tests/browser/support/browser.mjs';
import { startServer } from '../tests/browser/support/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const records = Number(process.argv[2] || 1_000_000);
const tmp = mkdtempSync(path.join(os.tmpdir(), 'kv-folder-bench-'));
const server = await startServer({ catalogue: [] });
const browser = await chromium.launch({
  executablePath: CHROMIUM_PATH,
  headless: true,
  args: [...LAUNCH_ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});

// Chooses `value` in the selector `id` and resolves to the milliseconds until the gallery
// shows cards again, laid out.
function choose(page, id, value) {
  return page.evaluate(
    ({ id, value }) =>
      new Promise((resolve) => {
        const select = document.getElementById(id);
        const t0 = performance.now();
        select.value = value;
        select.dispatchEvent(new Event('change'));
        const check = () => {
          const shown = document.querySelectorAll('#gallery > .item').length > 0;
          if (shown && document.getElementById('loadMore').textContent !== '加载中…') {
            document.body.getBoundingClientRect();
            resolve(performance.now() - t0);
          } else {
            requestAnimationFrame(check);
          }
        };
        check();
      }),
    { id, value },
  );
}

try {
  const listPath = path.join(tmp, 'list.json');
  execFileSync('/usr/bin/python3', [path.join(here, 'make_catalogue.py'), String(records), listPath]);
  copyFileSync(listPath, path.join(server.workDir, 'data', 'list.json.tmp'));
  renameSync(path.join(server.workDir, 'data', 'list.json.tmp'), path.join(server.workDir, 'data', 'list.json'));
  rmSync(listPath);
  await fetch(`${server.url}list.json?part=summary&folder=`, { headers: { 'X-Forwarded-For': `kv-folder-bench-${process.pid}` } });

  const context = await browser.newContext({
    viewport: { width: 1280, height: 720 },
    extraHTTPHeaders: { 'X-Forwarded-For': `kv-folder-bench-${process.pid}-page` },
  });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('#gallery > .item').length >= 30, null, {
    timeout: 120_000,
  });
  const folders = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#folder option')).map((o) => o.value).filter((v) => v !== ''),
  );
  console.log(`catalogue: ${records} records, ${folders.length} folders`);
  for (let run = 1; run <= 5; run++) {
    const folder = folders[run % folders.length];
    const toFolder = await choose(page, 'folder', folder);
    const toTimeline = await choose(page, 'view', 'date');
    const months = await page.evaluate(() => Array.from(document.querySelectorAll('#month option')).map((o) => o.value));
    const month = months[(run * 5) % months.length];
    const toMonth = await choose(page, 'month', month);
    const toRandom = await choose(page, 'view', 'random');
    await choose(page, 'folder', '');
    console.log(
      `run ${run}: folder "${folder}" ${toFolder.toFixed(0)} ms, its timeline ${toTimeline.toFixed(0)} ms, ` +
        `month ${month} ${toMonth.toFixed(0)} ms, random again ${toRandom.toFixed(0)} ms`,
    );
  }
  await context.close();
} finally {
  await browser.close().catch(() => {});
  await server.stop();
  rmSync(tmp, { recursive: true, force: true });
}
