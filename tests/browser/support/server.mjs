// Starts the server the browser tests run against: the real `kel-varda daemon` (KV_BINARY,
// default build/kel-varda).
//
// Each server gets a fresh temporary directory: work/ (its working directory, with
// config/config.toml and data/list.json), home/ (HOME) and tmp/ (TMPDIR).
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rename, rm, unlink, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../../..');
export const GALLERY_HTML_PATH = path.join(REPO_ROOT, 'src', 'server', 'gallery.html');

const START_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 5_000;

export function binaryPath() {
  return process.env.KV_BINARY || path.join(REPO_ROOT, 'build', 'kel-varda');
}

// A loopback port that was free a moment ago: bind port 0, read it, close.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function configText(port, extraLines = [], listenHost = '127.0.0.1') {
  return [
    '# Kel-Varda browser test configuration',
    'secret_id = "AKIDexampleSecretId0123456789"',
    'secret_key = "exampleSecretKey+/=0123456789abc"',
    'bucket = "examplebucket-1250000000"',
    'region = "ap-guangzhou"',
    'prefix = "photo/"',
    'custom_domain = ""',
    'enable_web_server = true',
    `listen_addr = "${listenHost}:${port}"`,
    'base_path = "/"',
    'test_mode = true',
    'check_connection = false',
    ...extraLines,
    '',
  ].join('\n');
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const done = (ok) => {
      sock.destroy();
      resolve(ok);
    };
    sock.setTimeout(1000, () => done(false));
    sock.once('connect', () => done(true));
    sock.once('error', () => done(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Daemons still running when this process ends (a crash, an interrupted run) are killed here.
const liveChildren = new Set();
process.on('exit', () => {
  for (const child of liveChildren) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

async function startDaemon({ workDir, home, tmp, port }) {
  const binary = binaryPath();
  const child = spawn(binary, ['daemon'], {
    cwd: workDir,
    env: { ...process.env, HOME: home, TMPDIR: tmp },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  liveChildren.add(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      liveChildren.delete(child);
      resolve(exited);
    });
    child.once('error', (err) => {
      exited = { code: null, signal: null, error: err };
      liveChildren.delete(child);
      resolve(exited);
    });
  });

  const stop = async () => {
    if (exited) return exited;
    try {
      process.kill(child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    const res = await Promise.race([exitPromise, sleep(STOP_TIMEOUT_MS).then(() => null)]);
    if (res) return res;
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    return exitPromise;
  };

  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (exited) {
      throw new Error(
        `${binary} daemon ended before it answered on 127.0.0.1:${port} ` +
          `(${JSON.stringify(exited)}); its output:\n${output}`,
      );
    }
    if (await canConnect(port)) break;
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`${binary} daemon did not answer on 127.0.0.1:${port} within 20 s; its output:\n${output}`);
    }
    await sleep(100);
  }
  return { pid: child.pid, output: () => output, stop };
}

// Starts a server whose data/list.json holds `catalogue` (records, or a raw text);
// `configLines` are added to its configuration (keys the base text does not set); it listens
// on `listenHost` ("0.0.0.0": every interface).
// Resolves to {url, port, workDir, home, writeCatalogue(value), removeCatalogue(), output(),
// stop()}.
export async function startServer({ catalogue = [], configLines = [], listenHost } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'kv-browser-'));
  const workDir = path.join(root, 'work');
  const home = path.join(root, 'home');
  const tmp = path.join(root, 'tmp');
  await mkdir(path.join(workDir, 'config'), { recursive: true });
  await mkdir(path.join(workDir, 'data'), { recursive: true });
  await mkdir(home, { recursive: true });
  await mkdir(tmp, { recursive: true });

  const listPath = path.join(workDir, 'data', 'list.json');
  // Replaced in one rename, as the real build does, so a request never sees half a file.
  const writeCatalogue = async (value) => {
    const text = typeof value === 'string' ? value : `${JSON.stringify(value, null, 2)}\n`;
    const partial = `${listPath}.tmp`;
    await writeFile(partial, text);
    await rename(partial, listPath);
  };
  const removeCatalogue = () => unlink(listPath).catch(() => {});
  await writeCatalogue(catalogue);

  const port = await freePort();
  await writeFile(path.join(workDir, 'config', 'config.toml'), configText(port, configLines, listenHost));

  let running;
  try {
    running = await startDaemon({ workDir, home, tmp, port });
  } catch (err) {
    await rm(root, { recursive: true, force: true });
    throw err;
  }

  let stopped = false;
  return {
    pid: running.pid,
    url: `http://127.0.0.1:${port}/`,
    origin: `http://127.0.0.1:${port}`,
    port,
    workDir,
    home,
    writeCatalogue,
    removeCatalogue,
    output: running.output,
    async stop() {
      if (stopped) return;
      stopped = true;
      await running.stop();
      await rm(root, { recursive: true, force: true });
    },
  };
}
