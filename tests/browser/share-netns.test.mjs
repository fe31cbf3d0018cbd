// A phone on the home network: chromium at 375 × 812, run inside a network namespace of this
// test's own (joined to this machine by a veth pair with private addresses), opens the share
// link of a daemon that listens on every interface, is sent on to the gallery with the cookie
// and sees the pictures. Without the link it sees the page that says how to get one.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { chromium } from 'playwright-core';

import { CHROMIUM_PATH, LAUNCH_ARGS, openGallery, waitForGallery } from './support/browser.mjs';
import { pictures } from './support/fixtures.mjs';
import { startServer } from './support/server.mjs';

const T = { timeout: 120_000 };
const PHONE = { width: 375, height: 812 };

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });

// Makes the namespace and the pair; null (with the reason) when this machine cannot.
function makeNamespace() {
  const tag = `${process.pid % 10000}${Math.floor(Math.random() * 1000)}`;
  const block = Math.floor(Math.random() * 16384) * 4;
  const base = `10.213.${Math.floor(block / 256)}`;
  const ns = {
    name: `kvbr${tag}`,
    hostLink: `kvbh${tag}`,
    nsLink: `kvbv${tag}`,
    hostAddr: `${base}.${(block % 256) + 1}`,
    nsAddr: `${base}.${(block % 256) + 2}`,
  };
  try {
    ip('netns', 'add', ns.name);
  } catch (err) {
    return { skip: `cannot make a network namespace: ${String(err.stderr || err.message).trim()}` };
  }
  ns.remove = () => {
    for (const args of [['link', 'del', ns.hostLink], ['netns', 'del', ns.name]]) {
      try {
        ip(...args);
      } catch {
        // already gone
      }
    }
  };
  try {
    ip('link', 'add', ns.hostLink, 'type', 'veth', 'peer', 'name', ns.nsLink);
    ip('link', 'set', ns.nsLink, 'netns', ns.name);
    ip('addr', 'add', `${ns.hostAddr}/30`, 'dev', ns.hostLink);
    ip('link', 'set', ns.hostLink, 'up');
    ip('-n', ns.name, 'addr', 'add', `${ns.nsAddr}/30`, 'dev', ns.nsLink);
    ip('-n', ns.name, 'link', 'set', ns.nsLink, 'up');
    ip('-n', ns.name, 'link', 'set', 'lo', 'up');
  } catch (err) {
    ns.remove();
    return { skip: `cannot join the namespace to this machine: ${String(err.stderr || err.message).trim()}` };
  }
  return ns;
}

test('a phone on the home network opens the gallery through the share link', T, async (t) => {
  if (process.getuid && process.getuid() !== 0) {
    t.skip('network namespaces need root');
    return;
  }
  const ns = makeNamespace();
  if (ns.skip) {
    t.skip(ns.skip);
    return;
  }
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'kv-netns-'));
  let server;
  let browser;
  try {
    server = await startServer({ catalogue: pictures(12), listenHost: '0.0.0.0' });
    // The browser runs inside the namespace: Playwright talks to it over inherited pipes.
    const wrapper = path.join(scratch, 'chromium-in-namespace');
    await writeFile(wrapper, `#!/bin/sh\nexec ip netns exec ${ns.name} ${CHROMIUM_PATH} "$@"\n`);
    await chmod(wrapper, 0o755);
    browser = await chromium.launch({ executablePath: wrapper, headless: true, args: LAUNCH_ARGS });

    const origin = `http://${ns.hostAddr}:${server.port}`;
    const remote = { url: `${origin}/`, origin };
    const phone = { viewport: PHONE, contextOptions: { isMobile: true, hasTouch: true } };

    // Without the link: the page that says how to get one.
    const stranger = await openGallery(browser, remote, phone);
    assert.equal(stranger.response.status(), 401);
    assert.match(await stranger.page.textContent('body'), /kel-varda share/);
    await stranger.close();

    const key = (await readFile(path.join(server.home, '.kel-varda', 'share_key'), 'utf8')).trim();
    const g = await openGallery(browser, remote, { ...phone, path: `?key=${key}` });
    // Sent on to the gallery's own address, the key out of the address bar.
    assert.equal(g.response.status(), 200);
    assert.equal(g.page.url(), `${origin}/`);
    const redirect = g.response.request().redirectedFrom();
    assert.ok(redirect, 'the link was not redirected');
    assert.equal((await redirect.response()).status(), 303);
    await waitForGallery(g.page, { count: 12, total: 12 });
    await g.page.waitForFunction(
      () => {
        // Every thumbnail the phone's screen shows has loaded.
        const shown = Array.from(document.querySelectorAll('#gallery img')).filter((i) => {
          const r = i.getBoundingClientRect();
          return r.bottom > 0 && r.top < window.innerHeight && r.width > 0;
        });
        return shown.length > 0 && shown.every((i) => i.complete && i.naturalWidth > 0);
      },
      null,
      { timeout: 30_000 },
    );
    assert.deepEqual(g.pageErrors, []);
    // The cookie carries the key now: a fresh visit without the link opens the gallery too.
    const again = await g.page.goto(`${origin}/`);
    assert.equal(again.status(), 200);
    await g.close();
  } finally {
    if (browser) await browser.close();
    if (server) await server.stop();
    ns.remove();
    await rm(scratch, { recursive: true, force: true });
  }
});
