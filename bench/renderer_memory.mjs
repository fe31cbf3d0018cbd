// Shared by the page benchmarks: the pictures they serve, and what a renderer process holds.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Pictures the size of the bucket's thumbnails: five JPEGs 500 pixels wide with some texture,
// made with Pillow (Debian python3-pil).
export function thumbnailJpegs() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kv-jpegs-'));
  try {
    const script = [
      'import random, sys',
      'from PIL import Image',
      'random.seed(7)',
      'for i, h in enumerate([300, 340, 375, 420, 500]):',
      '    img = Image.effect_noise((500, h), 40).convert("RGB")',
      '    img = Image.blend(img, Image.new("RGB", (500, h), (90 + i * 30, 120, 150)), 0.6)',
      '    img.save(f"{sys.argv[1]}/t{i}.jpg", quality=80)',
    ].join('\n');
    execFileSync('/usr/bin/python3', ['-c', script, dir]);
    return [0, 1, 2, 3, 4].map((i) => readFileSync(path.join(dir, `t${i}.jpg`)));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A process's memory from /proc, in MB: resident, its shared memory segments (where chromium's
// compositor keeps decoded pictures), private (which counts the segments only this process
// maps) and the footprint as chromium's task manager counts it (anonymous memory and swap,
// the segments left out).
export function processMemory(pid) {
  const kb = (text, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] || 0);
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return {
    rss: kb(status, 'VmRSS') / 1024,
    shmem: kb(status, 'RssShmem') / 1024,
    private: (kb(rollup, 'Private_Clean') + kb(rollup, 'Private_Dirty')) / 1024,
    footprint: (kb(status, 'RssAnon') + kb(status, 'VmSwap')) / 1024,
  };
}

// The renderer process of a Playwright page: the page stamps a mark into a trace, and the trace
// names the process that wrote it.
export async function rendererPid(browser, page) {
  const mark = `kv-bench-${process.pid}-${Date.now()}`;
  await browser.startTracing(page, { categories: ['devtools.timeline'] });
  await page.evaluate((m) => console.timeStamp(m), mark);
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const stamp = events.find((e) => e.name === 'TimeStamp' && JSON.stringify(e.args || {}).includes(mark));
  if (!stamp) throw new Error('the page left no mark in the trace');
  return stamp.pid;
}

// What the allocators of process `pid` hold, from a detailed memory-infra dump of a Playwright
// browser: a function giving an allocator's size in MB by its name, or null without a dump.
export async function allocatorSizes(browser, pid) {
  const cdp = await browser.newBrowserCDPSession();
  try {
    const chunks = [];
    cdp.on('Tracing.dataCollected', (e) => chunks.push(...e.value));
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', {
      traceConfig: {
        includedCategories: ['disabled-by-default-memory-infra'],
        excludedCategories: ['*'],
        memoryDumpConfig: { triggers: [] },
      },
      transferMode: 'ReportEvents',
    });
    await cdp.send('Tracing.requestMemoryDump', { levelOfDetail: 'detailed' });
    await cdp.send('Tracing.end');
    await complete;
    const dump = chunks.find((e) => e.pid === pid && e.ph === 'v' && e.args?.dumps?.allocators);
    if (!dump) return null;
    const a = dump.args.dumps.allocators;
    return (name) => (parseInt(a[name]?.attrs?.size?.value || '0', 16) / 1048576).toFixed(0);
  } finally {
    await cdp.detach().catch(() => {});
  }
}
