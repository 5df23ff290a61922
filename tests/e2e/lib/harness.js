'use strict';
// Shared pieces of the browser tests: a Merovane process of the test's own (temporary store
// file, free port, the PostgreSQL cluster named by the PG* variables), psql for seeding, report
// creation through the form posts, and a Chromium whose requests to the content-delivery
// network are answered from the npm packages in node_modules.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const E2E_DIR = path.resolve(__dirname, '..');
const SOURCE_DIR = process.env.MEROVANE_SOURCE_DIR || path.resolve(E2E_DIR, '..', '..');
const NODE_MODULES = path.join(E2E_DIR, 'node_modules');
const CDN_ORIGIN = 'https://cdn.jsdelivr.net';
const CHROMIUM = process.env.MEROVANE_CHROMIUM || '/usr/bin/chromium';

// The executable under test: MEROVANE_BIN (set by CTest), else the usual build folder.
function merovaneBinary() {
  const candidates = [
    process.env.MEROVANE_BIN,
    path.join(SOURCE_DIR, 'build', 'merovane', 'merovane'),
    path.join(SOURCE_DIR, 'build', 'merovane'),
  ].filter(Boolean);
  for (const c of candidates) {
    try {
      if (fs.statSync(c).isFile()) return c;
    } catch (_) { /* next */ }
  }
  throw new Error(`merovane executable not found (tried ${candidates.join(', ')}); set MEROVANE_BIN`);
}

// A libpq key/value connection string from the PG* variables that pg_virtualenv exports.
function connectionString() {
  const keys = [['PGHOST', 'host'], ['PGPORT', 'port'], ['PGDATABASE', 'dbname'],
    ['PGUSER', 'user'], ['PGPASSWORD', 'password']];
  const parts = [];
  for (const [env, key] of keys) {
    const v = process.env[env];
    if (v) parts.push(`${key}='${v.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`);
  }
  if (parts.length === 0) {
    throw new Error('no PG* variables set: run the browser tests under scripts/with-postgres');
  }
  parts.push("sslmode='disable'");
  return parts.join(' ');
}

// Runs SQL through psql against the test cluster; throws with psql's output on failure.
function psql(sql) {
  const r = spawnSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-f', '-'], {
    input: sql, encoding: 'utf8', env: process.env,
  });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`psql failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts merovane on a fresh store file and a free loopback port; resolves when it answers.
async function startService() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'merovane-e2e-'));
  const storePath = path.join(dir, 'store.db');
  const port = await freePort();
  const listen = `127.0.0.1:${port}`;
  const child = spawn(merovaneBinary(),
    [`--store=${storePath}`, `--pq=${connectionString()}`, `--listen=${listen}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => { exited = { code, signal }; resolve(exited); });
  });
  const baseUrl = `http://${listen}`;
  const service = {
    baseUrl, port, storePath, child,
    output: () => output,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => { if (!exited) child.kill('SIGKILL'); }, 5000);
        await exitPromise;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  for (let i = 0; i < 300; i++) {
    if (exited) {
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`merovane exited (${JSON.stringify(exited)}) before serving:\n${output}`);
    }
    try {
      const res = await fetch(`${baseUrl}/assets/style.css`);
      await res.arrayBuffer();
      if (res.status === 200) return service;
    } catch (_) { /* not listening yet */ }
    await sleep(100);
  }
  await service.stop();
  throw new Error(`merovane did not answer on ${listen}:\n${output}`);
}

// Creates a report through the form post of the edit page; returns its identifier.
async function createReport(service, { name, type, query }) {
  const res = await fetch(`${service.baseUrl}/reports?action=insert`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ name, type, query }).toString(),
    redirect: 'manual',
  });
  await res.arrayBuffer();
  assert.equal(res.status, 303, `creating report ${JSON.stringify(name)}`);
  const location = res.headers.get('location');
  const m = /^\/reports\/([0-9a-f]+)$/.exec(location || '');
  assert.ok(m, `creating report ${JSON.stringify(name)} redirected to ${location}`);
  return m[1];
}

// --- The front-end libraries, from their npm packages -----------------------------------

const CONTENT_TYPES = {
  '.css': 'text/css; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.map': 'application/json',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.otf': 'font/otf',
  '.eot': 'application/vnd.ms-fontobject',
  '.svg': 'image/svg+xml',
};

// Maps https://cdn.jsdelivr.net/npm/PACKAGE@VERSION/FILE to node_modules/PACKAGE/FILE when
// the installed package has exactly that version; null otherwise.
function cdnFile(url) {
  const u = new URL(url);
  if (u.origin !== CDN_ORIGIN) return null;
  const m = /^\/npm\/((?:@[^/]+\/)?[^/@]+)@([^/]+)\/(.+)$/.exec(decodeURIComponent(u.pathname));
  if (!m) return null;
  const [, pkg, version, file] = m;
  const pkgDir = path.join(NODE_MODULES, pkg);
  let installed;
  try {
    installed = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8')).version;
  } catch (_) {
    return null;
  }
  if (installed !== version) return null;
  const full = path.resolve(pkgDir, file);
  if (!full.startsWith(pkgDir + path.sep) || !fs.existsSync(full)) return null;
  return full;
}

function sriOf(file, algorithm = 'sha384') {
  const digest = crypto.createHash(algorithm).update(fs.readFileSync(file)).digest('base64');
  return `${algorithm}-${digest}`;
}

function launchArgs() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.unshift('--no-sandbox');
  return args;
}

// A headless Chromium, with further command-line switches when given. Playwright gives every
// launch a fresh temporary profile of its own and removes it when the browser closes.
function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...launchArgs(), ...extraArgs] });
}

// Opens a page whose problems (console errors, script errors, Content-Security-Policy
// violations, failed or refused requests, error statuses, dialogs) are collected in
// page.problems. Requests to the content-delivery network are answered from node_modules;
// every other outside request is refused. With { cdn: 'unreachable' } every request to the
// network is refused as a closed port would be, and with { cdn: 'tampered' } it answers each
// file with one byte changed, which the pages' integrity checks must reject.
async function openPage(context, { cdn = 'served' } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.problems = problems;
  await page.exposeFunction('__merovaneViolation', (text) => problems.push(`CSP violation: ${text}`));
  await page.addInitScript(watchPolicyViolations);
  page.on('console', (msg) => {
    if (msg.type() === 'error') {
      const loc = msg.location();
      problems.push(`console error: ${msg.text()} (${loc.url}:${loc.lineNumber})`);
    }
  });
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('requestfailed', (req) => {
    problems.push(`request failed: ${req.url()} (${req.failure() && req.failure().errorText})`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`request answered ${res.status()}: ${res.url()}`);
  });
  page.on('dialog', async (dialog) => {
    problems.push(`dialog opened: ${dialog.type()} ${dialog.message()}`);
    await dialog.dismiss();
  });
  await page.addInitScript(countFinishedCharts);
  await page.route('**/*', async (route) => {
    const url = route.request().url();
    const u = new URL(url);
    if (u.hostname === '127.0.0.1') {
      return route.fallback();
    }
    if (u.origin === CDN_ORIGIN && cdn === 'unreachable') {
      return route.abort('connectionrefused');
    }
    const file = cdnFile(url);
    if (file) {
      const body = fs.readFileSync(file);
      if (cdn === 'tampered') body[body.length - 1] ^= 0x01;
      return route.fulfill({
        status: 200,
        body,
        headers: {
          'content-type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
          'access-control-allow-origin': '*',
          'cache-control': 'no-store',
        },
      });
    }
    problems.push(`outside request refused: ${url}`);
    return route.abort('blockedbyclient');
  });
  return page;
}

function assertNoProblems(page) {
  assert.deepEqual(page.problems, [], 'the page logged problems');
}

// Reports every Content-Security-Policy violation of the document (a refused script, eval,
// style, font or frame) to the test, and keeps them in window.__cspViolations.
function watchPolicyViolations() {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    const text = `${e.effectiveDirective} blocked ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`;
    window.__cspViolations.push(text);
    window.__merovaneViolation(text);
  });
}

// Counts the charts that have finished their animation: Chart.js calls the global default
// onAnimationComplete of every chart whose options leave it unset, which the script does.
function countFinishedCharts() {
  let real;
  window.__chartsDone = 0;
  Object.defineProperty(window, 'Chart', {
    configurable: true,
    get() { return real; },
    set(v) {
      real = v;
      if (v && v.defaults && v.defaults.global) {
        v.defaults.global.onAnimationComplete = function () { window.__chartsDone++; };
      }
    },
  });
}

// Waits until `count` charts have finished their animations, so that the canvas holds the
// final picture.
async function chartSettled(page, count = 1) {
  await page.waitForFunction((n) => window.__chartsDone >= n, count, { timeout: 20000 });
}

function screenshotPath(name) {
  const dir = path.join(SOURCE_DIR, 'docs');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

module.exports = {
  E2E_DIR, SOURCE_DIR, NODE_MODULES, CDN_ORIGIN,
  assertNoProblems, cdnFile, chartSettled, connectionString, createReport, launchBrowser,
  merovaneBinary, openPage, psql, screenshotPath, sleep, sriOf, startService,
};
