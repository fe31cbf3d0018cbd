// A stand-in for `kel-varda daemon`'s web server (Parts 4.1, 4.2, 4.3, 4.4), used only while the
// real daemon is not built. It serves the page the way HandleGallery does (the request's nonce
// put into "<script>", the nonce header removed), the catalogue from data/list.json below its
// working directory, and the security headers of Part 4.2 on every response. No rate limit.
//
// Also runnable by hand: node standin-server.mjs [--dir DIR] [--port PORT]
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const GALLERY_HTML_PATH = path.resolve(here, '../../../src/server/gallery.html');

export function cspFor(nonce) {
  return (
    "default-src 'self'; img-src 'self' data: https:; " +
    `script-src 'self' 'nonce-${nonce}'; style-src 'self' 'unsafe-inline'; ` +
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'self'; " +
    "form-action 'self'; upgrade-insecure-requests"
  );
}

function generateNonce() {
  // 16 random bytes, URL-safe Base64 with padding: 24 characters ending in "==".
  return randomBytes(16).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
}

function setSecurityHeaders(res, nonce) {
  res.setHeader('X-Content-Security-Nonce', nonce);
  res.setHeader('X-Content-Type-Options', 'nosniff');
  res.setHeader('X-Frame-Options', 'DENY');
  res.setHeader('X-XSS-Protection', '1; mode=block');
  res.setHeader('Content-Security-Policy', cspFor(nonce));
  res.setHeader('Strict-Transport-Security', 'max-age=31536000; includeSubDomains');
  res.setHeader('Referrer-Policy', 'strict-origin-when-cross-origin');
  res.setHeader(
    'Permissions-Policy',
    'geolocation=(), microphone=(), camera=(), payment=(), usb=(), magnetometer=(), gyroscope=(), accelerometer=()',
  );
}

function plainError(req, res, status, message) {
  res.removeHeader('Content-Length');
  res.setHeader('Content-Type', 'text/plain; charset=utf-8');
  res.setHeader('X-Content-Type-Options', 'nosniff');
  res.statusCode = status;
  res.end(req.method === 'HEAD' ? undefined : `${message}\n`);
}

function isAllowedOrigin(origin) {
  const m = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/([^:/]*)(?::\d*)?$/.exec(origin);
  return m !== null && (m[1] === 'localhost' || m[1] === '127.0.0.1');
}

async function handleJSON(req, res, workDir) {
  const file = path.join(workDir, 'data', 'list.json');
  try {
    await stat(file);
  } catch (err) {
    if (err.code === 'ENOENT') {
      plainError(req, res, 404, '{"error": "图片列表数据不存在，请先运行程序生成"}');
      return;
    }
  }
  let body;
  try {
    body = await readFile(file);
  } catch {
    plainError(req, res, 500, '{"error": "数据文件读取失败"}');
    return;
  }
  try {
    JSON.parse(body.toString('utf8'));
  } catch {
    plainError(req, res, 500, '{"error": "数据文件格式错误"}');
    return;
  }
  const origin = req.headers.origin || '';
  if (origin && isAllowedOrigin(origin)) {
    res.setHeader('Access-Control-Allow-Origin', origin);
    res.setHeader('Access-Control-Allow-Methods', 'GET, HEAD');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
    res.setHeader('Access-Control-Allow-Credentials', 'true');
    res.setHeader('Access-Control-Max-Age', '86400');
  }
  res.setHeader('Content-Type', 'application/json; charset=utf-8');
  res.setHeader('Cache-Control', 'public, max-age=300');
  res.statusCode = 200;
  res.end(req.method === 'HEAD' ? undefined : body);
}

function handleGallery(req, res, page) {
  const nonce = res.getHeader('X-Content-Security-Nonce') || 'default-nonce';
  const body = page.split('<script>').join(`<script nonce="${nonce}">`);
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.removeHeader('X-Content-Security-Nonce');
  res.statusCode = 200;
  res.end(req.method === 'HEAD' ? undefined : body);
}

function handleHealth(req, res, workDir) {
  let dataFileExists = true;
  try {
    readFileSync(path.join(workDir, 'data', 'list.json'));
  } catch {
    dataFileExists = false;
  }
  res.setHeader('Content-Type', 'application/json; charset=utf-8');
  res.setHeader('Cache-Control', 'no-cache, no-store, must-revalidate');
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.statusCode = 200;
  const record = {
    status: 'ok',
    timestamp: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
    service: 'kel-varda-album',
    version: '1.0.0',
    dataFileExists,
    webServer: true,
  };
  res.end(req.method === 'HEAD' ? undefined : `${JSON.stringify(record)}\n`);
}

// Serves with base path "/" from workDir; resolves to {url, port, close()}.
export async function startStandinServer({ workDir, host = '127.0.0.1', port = 0 }) {
  const page = readFileSync(GALLERY_HTML_PATH, 'utf8');
  const server = createServer((req, res) => {
    setSecurityHeaders(res, generateNonce());
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      plainError(req, res, 405, '方法不允许');
      return;
    }
    const urlPath = decodeURIComponent(new URL(req.url, 'http://stand-in').pathname);
    const cleaned = path.posix.normalize(urlPath).replace(/(.)\/$/, '$1');
    if (cleaned !== urlPath.replace(/(.)\/$/, '$1')) {
      res.statusCode = 301;
      res.setHeader('Location', cleaned);
      res.end();
      return;
    }
    if (cleaned === '/') {
      handleGallery(req, res, page);
    } else if (cleaned === '/list.json') {
      handleJSON(req, res, workDir).catch(() => plainError(req, res, 500, '{"error": "数据文件读取失败"}'));
    } else if (cleaned === '/health') {
      handleHealth(req, res, workDir);
    } else {
      plainError(req, res, 404, '404 page not found');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const actualPort = server.address().port;
  return {
    url: `http://${host}:${actualPort}/`,
    port: actualPort,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : dflt;
  };
  const s = await startStandinServer({
    workDir: path.resolve(opt('--dir', '.')),
    port: Number(opt('--port', '0')),
  });
  console.log(`stand-in server: ${s.url}`);
}
