// Debian's chromium driven by playwright-core, and a page of the gallery opened in a fresh
// context whose only network is the server under test: picture addresses of the bucket are
// answered here with generated PNGs, every other address is refused and remembered.
import { chromium } from 'playwright-core';

import { BUCKET_ORIGIN, pictureFor } from './fixtures.mjs';

export const CHROMIUM_PATH = process.env.KV_CHROMIUM || '/usr/bin/chromium';

export const LAUNCH_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const VIEWPORT = { width: 1280, height: 720 };

// Playwright's launch gives every browser a fresh temporary user-data-dir of its own.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: LAUNCH_ARGS });
}

let clientSerial = 0;

// Runs in the page before its own script: records CSP violations and every text and disabled
// state given to a button, in order, so that states too short to see ("加载中…") can be checked.
function pageProbe() {
  window.__cspViolations = [];
  document.addEventListener(
    'securitypolicyviolation',
    (e) => {
      window.__cspViolations.push({
        directive: e.violatedDirective,
        blockedURI: e.blockedURI,
        sample: e.sample,
      });
    },
    true,
  );

  window.__buttonLog = [];
  const log = (el, what, value) => {
    if (el.id === 'loadMore') window.__buttonLog.push([what, value]);
  };
  const proto = HTMLButtonElement.prototype;
  const wrap = (owner, prop, what, convert) => {
    const desc = Object.getOwnPropertyDescriptor(owner, prop);
    Object.defineProperty(proto, prop, {
      configurable: true,
      enumerable: desc.enumerable,
      get() {
        return desc.get.call(this);
      },
      set(v) {
        desc.set.call(this, v);
        log(this, what, convert(v));
      },
    });
  };
  wrap(Node.prototype, 'textContent', 'text', String);
  wrap(HTMLElement.prototype, 'innerText', 'text', String);
  wrap(Element.prototype, 'innerHTML', 'text', String);
  wrap(HTMLButtonElement.prototype, 'disabled', 'disabled', Boolean);
}

// Opens the gallery of `server` in a new context. Options:
//   holdCatalogue: route hook for "list.json" requests (route, request) => handled?; when it
//                  returns false the request goes on to the server.
//   passOrigins:   origins (besides the server's) whose requests go out unchanged.
//   contextOptions: further options of the browser context (timezoneId, hasTouch, isMobile, ...).
//   path:          appended to the server's address for the first navigation (a fragment, say).
// Resolves to {context, page, response, blocked, pictureRequests, consoleMessages, pageErrors, close()}.
export async function openGallery(
  browser,
  server,
  {
    viewport = VIEWPORT,
    onCatalogue,
    goto = true,
    contextOptions = {},
    path = '',
    passOrigins = [],
  } = {},
) {
  clientSerial += 1;
  const context = await browser.newContext({
    ...contextOptions,
    viewport,
    // The server limits each client to 100 requests in a row; each page gets a client key of
    // its own so that a long suite never meets the limit.
    extraHTTPHeaders: { 'X-Forwarded-For': `kv-browser-${process.pid}-${clientSerial}` },
    serviceWorkers: 'block',
  });
  const blocked = [];
  const pictureRequests = [];
  const catalogueRequests = [];

  await context.route('**/*', async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.origin === server.origin) {
      if (url.pathname === '/list.json') {
        catalogueRequests.push(request.url());
        if (onCatalogue && (await onCatalogue(route, request, catalogueRequests.length))) return;
      }
      await route.continue();
      return;
    }
    if (passOrigins.includes(url.origin)) {
      pictureRequests.push(request.url());
      await route.continue();
      return;
    }
    if (request.url().startsWith(`${BUCKET_ORIGIN}/`)) {
      pictureRequests.push(request.url());
      await route.fulfill({
        status: 200,
        contentType: 'image/png',
        headers: { 'Cache-Control': 'no-store' },
        body: pictureFor(request.url()),
      });
      return;
    }
    blocked.push(request.url());
    await route.abort('blockedbyclient');
  });

  await context.addInitScript(pageProbe);
  const page = await context.newPage();
  const consoleMessages = [];
  const pageErrors = [];
  page.on('console', async (msg) => {
    consoleMessages.push({ type: msg.type(), text: msg.text(), args: msg.args() });
  });
  page.on('pageerror', (err) => pageErrors.push(err));

  let response = null;
  if (goto) response = await page.goto(server.url + path, { waitUntil: 'domcontentloaded' });

  return {
    context,
    page,
    response,
    blocked,
    pictureRequests,
    catalogueRequests,
    consoleMessages,
    pageErrors,
    close: () => context.close(),
  };
}

// Waits until the page shows `count` / `total` and the button text (and, when given, its state).
export async function waitForGallery(page, { count, total, button, disabled, timeout = 10_000 }) {
  try {
    await page.waitForFunction(
      ({ count, total, button, disabled }) => {
        const b = document.getElementById('loadMore');
        return (
          (count === undefined || document.getElementById('count').textContent === String(count)) &&
          (total === undefined || document.getElementById('total').textContent === String(total)) &&
          (button === undefined || b.textContent === button) &&
          (disabled === undefined || b.disabled === disabled)
        );
      },
      { count, total, button, disabled },
      { timeout, polling: 50 },
    );
  } catch (err) {
    const state = await galleryState(page).catch(() => null);
    throw new Error(
      `gallery did not reach ${JSON.stringify({ count, total, button, disabled })}; it shows ${JSON.stringify(state)}`,
      { cause: err },
    );
  }
}

// What the page shows now.
export function galleryState(page) {
  return page.evaluate(() => {
    const b = document.getElementById('loadMore');
    return {
      count: document.getElementById('count').textContent,
      total: document.getElementById('total').textContent,
      button: b.textContent,
      disabled: b.disabled,
      cards: document.querySelectorAll('#gallery > .item').length,
    };
  });
}

// One entry per card: its thumbnail's attributes.
export function cards(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#gallery > .item')).map((item) => {
      const img = item.querySelector('img.thumb');
      return {
        alt: img.getAttribute('alt'),
        src: img.getAttribute('src'),
        dataSrc: img.getAttribute('data-src'),
        dataFull: img.getAttribute('data-full'),
        loading: img.getAttribute('loading'),
        skeleton: item.querySelector('.skeleton') !== null,
        children: Array.from(item.children).map((c) => c.className),
      };
    }),
  );
}

// Presses the button without scrolling it into view (a real click scrolls, and the scroll alone
// would already let autoLoadObserver load a batch).
export async function pressLoadMore(page) {
  await page.evaluate(() => document.getElementById('loadMore').click());
}

// Waits until at least `count` picture requests have reached the interception: a source set in
// the page is requested a moment later.
export async function waitForPictureRequests(g, count, timeout = 10_000) {
  for (let waited = 0; g.pictureRequests.length < count && waited < timeout; waited += 50) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
