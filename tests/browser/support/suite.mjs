// One server and one browser per test file; every page a test opens is closed after it.
import { after, afterEach, before } from 'node:test';

import { launchBrowser, openGallery } from './browser.mjs';
import { startServer } from './server.mjs';


// Call inside describe(). Gives {server, browser, open(options)}; open() also accepts
// {catalogue} to rewrite data/list.json first (the server reads it afresh per request).
export function useGallerySuite() {
  const suite = { server: null, browser: null };
  const opened = [];
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launchBrowser();
  });
  afterEach(async () => {
    while (opened.length) await opened.pop().close().catch(() => {});
  });
  after(async () => {
    await suite.browser?.close().catch(() => {});
    await suite.server?.stop();
  });
  suite.open = async ({ catalogue, ...options } = {}) => {
    if (catalogue !== undefined) await suite.server.writeCatalogue(catalogue);
    const g = await openGallery(suite.browser, suite.server, options);
    opened.push(g);
    return g;
  };
  return suite;
}
