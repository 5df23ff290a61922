'use strict';
// Cross-site form posts in Chromium. Pages served from other origins (a small page server on
// another loopback port, reached as `localhost` and as `127.0.0.1`) post hidden forms to a
// running Merovane as soon as they load: it answers 403 and the store stays as it was. The
// service's own forms, posted from its own pages, still create and delete reports. A page of
// another origin cannot show the edit form in a frame, and a name rebound to 127.0.0.1 reads
// nothing but the refusal page.

const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./lib/harness');

let service;
let browser;
let pages;  // the page server of the other origins

function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// A page whose hidden form posts `fields` to `action` once the page has loaded.
function autoPostPage(action, fields) {
  const inputs = Object.entries(fields)
    .map(([name, value]) => `<input type="hidden" name="${escapeHtml(name)}" value="${escapeHtml(value)}">`)
    .join('\n  ');
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Win a prize</title></head>
<body>
<form id="f" method="POST" action="${escapeHtml(action)}">
  ${inputs}
</form>
<script>window.addEventListener('load', () => document.getElementById('f').submit());</script>
</body></html>`;
}

// Serves the pages put into it, by path, on a free loopback port.
function startPageServer() {
  const served = new Map();
  const server = http.createServer((req, res) => {
    const body = served.get(new URL(req.url, 'http://x').pathname);
    if (body === undefined) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        put(path, html) { served.set(path, html); },
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

before(async () => {
  service = await h.startService();
  browser = await h.launchBrowser();
  pages = await startPageServer();
});

after(async () => {
  if (browser) await browser.close();
  if (pages) await pages.close();
  if (service) await service.stop();
});

async function reportNames() {
  const res = await fetch(`${service.baseUrl}/`);
  assert.equal(res.status, 200);
  const html = await res.text();
  return [...html.matchAll(/<\/span>([^<]*)<\/h3>/g)].map((m) => m[1]);
}

async function reportStatus(id) {
  const res = await fetch(`${service.baseUrl}/reports/${id}`);
  await res.arrayBuffer();
  return res.status;
}

describe('a page of another origin posts a hidden form', () => {
  // `localhost` is another site than `127.0.0.1`; another port of `127.0.0.1` is the same
  // site but another origin. Both are refused.
  const origins = [
    { label: 'another site', host: 'localhost', site: 'cross-site' },
    { label: 'another port of the same host', host: '127.0.0.1', site: 'same-site' },
  ];
  const forms = [
    {
      label: 'insert',
      action: () => `${service.baseUrl}/reports?action=insert`,
      fields: (tag) => ({ name: `Planted ${tag}`, type: 'table', query: 'SELECT 1' }),
    },
    {
      label: 'delete',
      action: (id) => `${service.baseUrl}/reports/${id}?action=update`,
      fields: () => ({ type: 'table', query: 'SELECT 1', delete: '1' }),
    },
  ];

  for (const origin of origins) {
    for (const form of forms) {
      test(`${form.label} from ${origin.label}: 403, and the store is unchanged`, async () => {
        const tag = `${form.label} ${origin.host}`;
        const kept = `Kept ${tag}`;
        const id = await h.createReport(service, { name: kept, type: 'table', query: 'SELECT 1' });
        const namesBefore = await reportNames();

        const pageOrigin = `http://${origin.host}:${pages.port}`;
        const path = `/${form.label}-${origin.host.replace(/\W/g, '-')}.html`;
        pages.put(path, autoPostPage(form.action(id), form.fields(tag)));

        const context = await browser.newContext();
        try {
          const page = await context.newPage();
          const answered = page.waitForResponse(
            (res) => res.request().method() === 'POST' && res.url().startsWith(service.baseUrl));
          await page.goto(pageOrigin + path);
          const res = await answered;

          // Chromium really sent it as a post from the other origin.
          const sent = await res.request().allHeaders();
          assert.equal(sent['sec-fetch-site'], origin.site);
          assert.equal(sent.origin, pageOrigin);
          assert.equal(res.url(), form.action(id));

          assert.equal(res.status(), 403);
          assert.match(await res.text(), /<pre>Cross-site request refused<\/pre>/);
        } finally {
          await context.close();
        }

        assert.deepEqual(await reportNames(), namesBefore);
        assert.ok(namesBefore.includes(kept));
        assert.ok(!namesBefore.includes(`Planted ${tag}`));
        assert.equal(await reportStatus(id), 200);
        const target = form.action(id).slice(service.baseUrl.length);
        const logged = 'refuseCrossSite(): Cross-site request refused: '
          + `POST "${target}" from "${pageOrigin}" (Sec-Fetch-Site "${origin.site}")`;
        assert.ok(service.output().includes(logged), `log line ${logged} in:\n${service.output()}`);
      });
    }
  }
});

describe('the service\'s own forms', () => {
  test('create and delete a report: same-origin posts, answered 303', async () => {
    const name = 'Own form';
    // A page without request interception, so that the headers read back are the ones
    // Chromium put on the wire (requests to the content-delivery network simply fail).
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    try {
      const page = await context.newPage();
      const posts = [];
      page.on('response', (res) => {
        if (res.request().method() !== 'POST') return;
        posts.push(res.request().allHeaders().then((sent) => (
          [res.url(), res.status(), sent['sec-fetch-site'], sent.origin])));
      });

      await page.goto(`${service.baseUrl}/reports`);
      await page.locator('input[name=name]').fill(name);
      await page.locator('select[name=type]').selectOption('table');
      await page.locator('textarea[name=query]').fill('SELECT 42 AS answer');
      await Promise.all([page.waitForURL(/\/reports\/[0-9a-f]+$/), page.getByText('Save').click()]);
      const id = /\/reports\/([0-9a-f]+)$/.exec(page.url())[1];
      assert.deepEqual(await page.locator('table tbody td').allTextContents(), ['42']);
      assert.ok((await reportNames()).includes(name));

      await page.goto(`${service.baseUrl}/reports/${id}?action=edit`);
      await page.locator('input[name=delete]').check();
      await Promise.all([page.waitForURL(`${service.baseUrl}/`), page.getByText('Save').click()]);
      assert.ok(!(await reportNames()).includes(name));
      assert.equal(await reportStatus(id), 404);

      assert.deepEqual(await Promise.all(posts), [
        [`${service.baseUrl}/reports?action=insert`, 303, 'same-origin', service.baseUrl],
        [`${service.baseUrl}/reports/${id}?action=update`, 303, 'same-origin', service.baseUrl],
      ]);
    } finally {
      await context.close();
    }
  });
});

describe('another site frames a page', () => {
  test('a page on another loopback origin that frames the edit form gets a blocked frame', async () => {
    const id = await h.createReport(service, { name: 'Framed', type: 'table', query: 'SELECT 1' });
    const target = `${service.baseUrl}/reports/${id}?action=edit`;
    // The lure: the edit form in a frame, and beside it a frame of the page server's own, which
    // shows that frames as such load.
    pages.put('/frame.html', `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Click to win</title></head>
<body>
<iframe id="victim" src="${escapeHtml(target)}" width="800" height="600"></iframe>
<iframe id="control" src="/plain.html" width="200" height="100"></iframe>
</body></html>`);
    pages.put('/plain.html', '<!DOCTYPE html><html><body><p id="plain">framed</p></body></html>');

    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      const answered = page.waitForResponse((res) => res.url() === target);
      await page.goto(`http://127.0.0.1:${pages.port}/frame.html`);
      // The service answered the frame's request; the browser did not show it.
      const res = await answered;
      assert.equal(res.status(), 200);
      assert.equal(res.headers()['x-frame-options'], 'DENY');
      assert.match(res.headers()['content-security-policy'], /frame-ancestors 'none'/);

      assert.equal(await page.frameLocator('#control').locator('#plain').textContent(), 'framed');
      const victim = await (await page.$('#victim')).contentFrame();
      assert.notEqual(victim.url(), target);
      assert.ok(!victim.url().startsWith(service.baseUrl), victim.url());
      assert.ok(page.frames().every((f) => !f.url().startsWith(service.baseUrl)));
      assert.ok(errors.some((e) => e.startsWith(`Framing '${service.baseUrl}/'`) && e.includes("frame-ancestors 'none'")),
        errors.join('\n'));
    } finally {
      await context.close();
    }
  });

});

describe('another site rebinds its name to the loopback address', () => {
  test('a name rebound to 127.0.0.1 gets the refusal page, for the page and for its reads', async () => {
    const id = await h.createReport(service, { name: 'Secret', type: 'table', query: "SELECT 'secret' AS s" });
    // The attacker's name resolves to the loopback address, as after a DNS rebinding.
    const rebound = await h.launchBrowser(['--host-resolver-rules=MAP rebind.attacker.example 127.0.0.1']);
    try {
      const page = await rebound.newPage();
      const origin = `http://rebind.attacker.example:${service.port}`;
      const res = await page.goto(`${origin}/`);
      assert.equal(res.status(), 403);
      assert.equal((await page.locator('pre').textContent()), 'Host not allowed: start the service with --allowed-hosts');
      assert.equal(await page.locator('a.report').count(), 0);
      // What a script of the attacker's page, same-origin with the rebound name, can read.
      const read = await page.evaluate(async (path) => {
        const r = await fetch(path);
        return [r.status, await r.text()];
      }, `/reports/${id}`);
      assert.equal(read[0], 403);
      assert.ok(!read[1].includes('secret'));
      for (const path of ['/', `/reports/${id}`]) {
        const logged = `refuseForeignHost(): Host not allowed: GET "${path}" for Host "rebind.attacker.example:${service.port}"`;
        assert.ok(service.output().includes(logged), `log line ${logged} in:\n${service.output()}`);
      }
    } finally {
      await rebound.close();
    }
    // The same report under the service's own address.
    const own = await fetch(`${service.baseUrl}/reports/${id}`);
    assert.equal(own.status, 200);
    assert.match(await own.text(), /<td>secret<\/td>/);
  });
});
