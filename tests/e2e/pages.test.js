'use strict';
// The pages of a running Merovane in Chromium: a service of the test's own on a fresh store
// file, reports created through the form posts, data seeded in the PostgreSQL of the test
// environment. Also makes the screenshots in docs/.

const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const DEMO_REPORTS = JSON.parse(
  fs.readFileSync(path.join(h.SOURCE_DIR, 'scripts', 'demo-reports.json'), 'utf8'));
const PALETTE = [
  [151, 187, 205], [220, 220, 220], [70, 191, 189], [255, 76, 45], [105, 101, 111],
  [154, 179, 105], [253, 199, 0], [148, 159, 177], [211, 191, 178], [143, 50, 52],
  [183, 190, 219], [228, 139, 23],
];
const XSS = [
  '<img src=x onerror=alert(1)>',
  '<script>alert(2)</script>',
  '"><svg onload=alert(3)>',
  '</script><script>alert(4)</script>',
  "It's \"quoted\" & <b>bold</b>",
];

let service;
let browser;
const demoIds = {};

before(async () => {
  h.psql(fs.readFileSync(path.join(h.SOURCE_DIR, 'scripts', 'demo-data.sql'), 'utf8'));
  const rows = XSS.map((s, i) => `(${i + 1}, '${s.replace(/'/g, "''")}')`).join(',\n');
  h.psql(`
    DROP SCHEMA IF EXISTS e2e CASCADE;
    CREATE SCHEMA e2e;
    CREATE TABLE e2e.notes (id integer PRIMARY KEY, note text NOT NULL);
    INSERT INTO e2e.notes VALUES ${rows};
  `);
  service = await h.startService();
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

async function open(url, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...contextOptions });
  const page = await h.openPage(context);
  page.closeAll = () => context.close();
  if (url !== null) {
    const res = await page.goto(service.baseUrl + url);
    assert.equal(res.status(), 200, `GET ${url}`);
  }
  return page;
}

// What the chart on a report page holds, and whether anything was painted.
function chartState(page) {
  return page.evaluate(() => {
    const c = document.getElementById('chart');
    const painted = c ? c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0) : false;
    return { defined: typeof chart !== 'undefined', painted };
  });
}

describe('demo reports', () => {
  // First on the fresh store, so that the list shows the demo reports alone.
  before(async () => {
    for (const r of DEMO_REPORTS) demoIds[r.name] = await h.createReport(service, r);
  });

  test('the list links every report; screenshot', async () => {
    const page = await open('/');
    const links = await page.evaluate(() => Array.from(document.querySelectorAll('a.report'),
      (a) => ({ href: a.getAttribute('href'), text: a.querySelector('h3').textContent.trim() })));
    for (const r of DEMO_REPORTS) {
      assert.ok(links.some((l) => l.href === `/reports/${demoIds[r.name]}` && l.text === r.name), r.name);
    }
    await page.screenshot({ path: h.screenshotPath('list.png'), fullPage: true });
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('a table report; screenshot', async () => {
    const page = await open(`/reports/${demoIds['Top products by revenue, last 90 days']}`);
    assert.equal(await page.locator('table caption').textContent(), 'Got 8 result rows');
    assert.deepEqual(await page.locator('table thead th').allTextContents(),
      ['product', 'category', 'orders', 'units', 'revenue', 'share %']);
    assert.equal(await page.locator('table tbody tr').count(), 8);
    assert.equal(await page.locator('script[src="/assets/script.js"]').count(), 0);
    await page.screenshot({ path: h.screenshotPath('table-report.png'), fullPage: true });
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('a line chart; screenshot', async () => {
    const page = await open(`/reports/${demoIds['Monthly revenue by category']}`, { timezoneId: 'UTC' });
    await h.chartSettled(page);
    const got = await page.evaluate(() => ({
      first: chart.scale.xLabels[0],
      labels: chart.scale.xLabels.length,
      series: chart.datasets.map((d) => d.label),
    }));
    assert.deepEqual(got, {
      first: "Mo, 01. 01. '24", labels: 24, series: ['Coffee', 'Tea', 'Equipment', 'Tableware'],
    });
    assert.equal((await chartState(page)).painted, true);
    await page.screenshot({ path: h.screenshotPath('line-chart.png') });
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('a doughnut chart; screenshot', async () => {
    const page = await open(`/reports/${demoIds['Revenue share by region, 2025']}`);
    await h.chartSettled(page);
    assert.deepEqual(await page.locator('#chart-legend li span.text').allTextContents(),
      ['South', 'West', 'North', 'East']);
    assert.equal((await chartState(page)).painted, true);
    await page.screenshot({ path: h.screenshotPath('doughnut-chart.png') });
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

describe('front-end libraries', () => {
  test('style sheets and scripts come from the CDN addresses with verified integrity', async () => {
    const id = demoIds['Revenue share by region, 2025'];
    for (const url of ['/', `/reports/${id}`, `/reports/${id}?action=edit`, '/reports']) {
      const page = await open(url);
      const tags = await page.evaluate(() => Array.from(
        document.querySelectorAll('link[rel=stylesheet], script[src]'),
        (el) => ({ url: el.href || el.src, integrity: el.integrity, crossorigin: el.getAttribute('crossorigin') })));
      const cdn = tags.filter((t) => t.url.startsWith(h.CDN_ORIGIN));
      assert.ok(cdn.length >= 2, `${url}: CDN style sheets`);
      for (const t of cdn) {
        const file = h.cdnFile(t.url);
        assert.ok(file, `${url}: ${t.url} is a file of a pinned npm package`);
        assert.equal(t.integrity, h.sriOf(file), `${url}: integrity of ${t.url}`);
        assert.equal(t.crossorigin, 'anonymous');
      }
      // Bootstrap styles the page and the icon font is in use.
      await page.evaluate(() => document.fonts.ready);
      const styled = await page.evaluate(() => ({
        container: getComputedStyle(document.querySelector('.container')).paddingLeft,
        iconFont: getComputedStyle(document.querySelector('.fa')).fontFamily,
        iconLoaded: document.fonts.check('14px FontAwesome'),
      }));
      assert.deepEqual(styled, { container: '15px', iconFont: 'FontAwesome', iconLoaded: true }, url);
      h.assertNoProblems(page);
      await page.closeAll();
    }
    const page = await open(`/reports/${id}`);
    assert.deepEqual(await page.evaluate(() => [typeof Chart, typeof _]), ['function', 'function']);
    await page.closeAll();
  });
});

describe('content security policy', () => {
  // Records the texts that the chart's tooltip templates give, then moves the mouse (a
  // synthetic event at canvas coordinates, as Chart.js reads them) over a point or a segment,
  // so that the library draws its tooltip through them.
  async function hoverTexts(page, kind, index) {
    return page.evaluate(([k, i]) => {
      const texts = [];
      for (const name of ['tooltipTemplate', 'multiTooltipTemplate']) {
        const f = chart.options[name];
        chart.options[name] = (v) => { const t = f(v); texts.push(t); return t; };
      }
      let x;
      let y;
      if (k === 'segment') {
        const s = chart.segments[i];
        const mid = (s.startAngle + s.endAngle) / 2;
        const r = (s.innerRadius + s.outerRadius) / 2;
        x = s.x + r * Math.cos(mid);
        y = s.y + r * Math.sin(mid);
      } else {
        ({ x, y } = chart.datasets[0].points[i]);
      }
      const c = document.getElementById('chart');
      const rect = c.getBoundingClientRect();
      c.dispatchEvent(new MouseEvent('mousemove', { clientX: rect.left + x, clientY: rect.top + y, bubbles: true }));
      return texts;
    }, [kind, index]);
  }

  const reports = {};
  before(async () => {
    const series = (cols) => `SELECT t AS day, ${cols}
FROM (VALUES (timestamptz '2015-08-06 00:00:00+00', 1, 2.5), (timestamptz '2015-08-07 00:00:00+00', 4, 5))
  AS x(t, a, b) ORDER BY t`;
    reports.lines = await h.createReport(service, { name: 'CSP two series', type: 'progress', query: series('a AS "first", b AS "second"') });
    reports.line = await h.createReport(service, { name: 'CSP one series', type: 'progress', query: series('b AS "only"') });
    reports.ratio = await h.createReport(service, {
      name: 'CSP shares', type: 'ratio', query: "SELECT * FROM (VALUES ('North', 1), ('South', 3)) AS x(region, revenue)",
    });
    reports.table = await h.createReport(service, { name: 'CSP table', type: 'table', query: 'SELECT 1 AS one' });
  });

  const cases = [
    { name: 'the list', url: () => '/', status: 200 },
    { name: 'the new report form', url: () => '/reports', status: 200, form: true },
    { name: 'the edit form', url: () => `/reports/${reports.ratio}?action=edit`, status: 200, form: true },
    { name: 'a table report', url: () => `/reports/${reports.table}`, status: 200 },
    {
      name: 'a progress report with two series', url: () => `/reports/${reports.lines}`, status: 200,
      hover: ['point', 0], texts: ['first: 1', 'second: 2.5'],
    },
    {
      name: 'a progress report with one series', url: () => `/reports/${reports.line}`, status: 200,
      hover: ['point', 1], texts: ['only: 5'],
    },
    {
      name: 'a ratio report', url: () => `/reports/${reports.ratio}`, status: 200,
      hover: ['segment', 1], texts: ['South: 3 (75.00%)'], legend: ['North', 'South'],
    },
    { name: 'an error page', url: () => '/reports/0', status: 404 },
  ];
  for (const c of cases) {
    test(`${c.name}: policy headers, every script runs, no violation`, async () => {
      const page = await open(null);
      const res = await page.goto(service.baseUrl + c.url());
      assert.equal(res.status(), c.status);
      const headers = await res.allHeaders();
      const policy = headers['content-security-policy'];
      assert.ok(policy, 'a Content-Security-Policy');
      for (const d of ["frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'", "form-action 'self'"]) {
        assert.ok(policy.includes(d), d);
      }
      assert.ok(!policy.includes('unsafe-eval'));
      assert.match(policy, /script-src 'self' ('nonce-[A-Za-z0-9+/]{24}' )?https:/);
      assert.equal(headers['x-frame-options'], 'DENY');
      assert.equal(headers['x-content-type-options'], 'nosniff');
      assert.equal(headers['referrer-policy'], 'same-origin');
      assert.equal(headers['cross-origin-opener-policy'], 'same-origin');
      assert.equal(headers['cross-origin-resource-policy'], 'same-origin');
      await page.evaluate(() => document.fonts.ready);
      if (c.texts) {
        await h.chartSettled(page);
        assert.equal((await chartState(page)).painted, true);
        assert.deepEqual(await hoverTexts(page, ...c.hover), c.texts);
        if (c.hover[0] === 'point') {
          const yLabels = await page.evaluate(() => chart.scale.yLabels);
          assert.ok(yLabels.length > 1 && yLabels.every((l) => /^[0-9]+(\.[0-9]+)?$/.test(l)), String(yLabels));
        }
      }
      if (c.legend) {
        assert.deepEqual(await page.locator('#chart-legend li span.text').allTextContents(), c.legend);
      }
      if (c.form) {
        // The inline script ran: the tab key stays in the query field.
        await page.locator('textarea[name=query]').click();
        await page.keyboard.press('Tab');
        assert.match(await page.locator('textarea[name=query]').inputValue(), /\t$/);
      }
      // The icon font and the style sheets loaded from their allowed places.
      assert.equal(await page.evaluate(() => document.fonts.check('14px FontAwesome')), true);
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      // The error page's own status is no problem.
      const own404 = [`request answered 404: ${res.url()}`,
        `console error: Failed to load resource: the server responded with a status of 404 (Not Found) (${res.url()}:0)`];
      page.problems.splice(0, page.problems.length,
        ...page.problems.filter((p) => !(c.status === 404 && own404.includes(p))));
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }
});

describe('progress report', () => {
  let id;
  before(async () => {
    id = await h.createReport(service, {
      name: 'Midnight series',
      type: 'progress',
      query: `SELECT t AS day, a AS "first", b AS "second", c AS "third"
FROM (VALUES (timestamptz '2015-08-06 00:00:00+00', 1, 2.5, 3),
             (timestamptz '2015-08-07 00:00:00+00', 4, 5, 6.25)) AS x(t, a, b, c)
ORDER BY t`,
    });
  });

  for (const [timezoneId, labels] of [
    ['UTC', ["Th, 06. 08. '15", "Fr, 07. 08. '15"]],
    // West of Greenwich, midnight UTC is still the previous day.
    ['America/Chicago', ["We, 05. 08. '15", "Th, 06. 08. '15"]],
  ]) {
    test(`labels follow shortDate with the browser in ${timezoneId}; series follow the palette`, async () => {
      const page = await open(`/reports/${id}`, { timezoneId });
      await h.chartSettled(page);
      const got = await page.evaluate(() => ({
        labels: chart.scale.xLabels,
        datasets: chart.datasets.map((d) => [d.label, d.fillColor, d.strokeColor, d.pointColor,
          d.points.map((p) => p.value)]),
      }));
      assert.deepEqual(got.labels, labels);
      const rgb = (i, o) => `rgba(${PALETTE[i].join(',')},${o})`;
      assert.deepEqual(got.datasets, [
        ['first', rgb(0, 0.4), rgb(0, 0.9), rgb(0, 0.9), [1, 4]],
        ['second', rgb(1, 0.4), rgb(1, 0.9), rgb(1, 0.9), [2.5, 5]],
        ['third', rgb(2, 0.4), rgb(2, 0.9), rgb(2, 0.9), [3, 6.25]],
      ]);
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }
});

describe('ratio report', () => {
  test('13 rows: the 13th segment takes the first colour; the legend lists every label as text', async () => {
    const id = await h.createReport(service, {
      name: 'Thirteen shares',
      type: 'ratio',
      query: "SELECT 'Share ' || i AS label, i AS value FROM generate_series(1, 13) AS i ORDER BY i",
    });
    const page = await open(`/reports/${id}`);
    await h.chartSettled(page);
    const segments = await page.evaluate(() => chart.segments.map((s) => [s.label, s.value, s.fillColor]));
    assert.equal(segments.length, 13);
    segments.forEach(([label, value, fill], i) => {
      assert.equal(label, `Share ${i + 1}`);
      assert.equal(value, i + 1);
      assert.equal(fill, `rgba(${PALETTE[i % 12].join(',')},1)`);
    });
    assert.equal(segments[12][2], 'rgba(151,187,205,1)');
    const legend = await page.evaluate(() => ({
      texts: Array.from(document.querySelectorAll('#chart-legend ul.doughnut-legend li span.text'), (s) => s.textContent),
      last: getComputedStyle(document.querySelector('#chart-legend li:last-child span.block')).backgroundColor,
      height: document.getElementById('chart-legend').style.height,
      space: document.getElementById('chart-space').clientHeight,
    }));
    assert.deepEqual(legend.texts, Array.from({ length: 13 }, (_, i) => `Share ${i + 1}`));
    assert.equal(legend.last, 'rgb(151, 187, 205)');
    assert.equal(legend.height, `${legend.space}px`);
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

describe('nothing to draw', () => {
  const cases = [
    ['progress without rows', 'progress', 'SELECT now() AS t, 1.0 AS v WHERE false', 'empty'],
    ['ratio without rows', 'ratio', "SELECT 'a' AS l, 1 AS v WHERE false", 'empty'],
    ['progress with a NaN value', 'progress',
      "SELECT timestamptz '2015-08-07 00:00:00+00' AS t, 'NaN'::float8 AS v", 'null'],
    ['ratio with an infinite value', 'ratio', "SELECT 'a' AS l, 'Infinity'::float8 AS v", 'null'],
  ];
  for (const [name, type, query, data] of cases) {
    test(`${name}: no chart and nothing else broken`, async () => {
      const id = await h.createReport(service, { name: `Nothing: ${name}`, type, query });
      const page = await open(`/reports/${id}`);
      const state = await page.evaluate(() => ({
        data: result.data === null ? 'null'
          : (result.data.columns === null && result.data.rows === null ? 'empty' : 'other'),
        errorBlock: document.body.textContent.includes('Following error has been returned:'),
        canvas: document.querySelectorAll('canvas#chart').length,
        legend: document.getElementById('chart-legend') && document.getElementById('chart-legend').innerHTML,
      }));
      assert.equal(state.data, data);
      assert.equal(state.errorBlock, false);
      assert.equal(state.canvas, 1);
      if (type === 'ratio') assert.equal(state.legend, '');
      assert.deepEqual(await chartState(page), { defined: false, painted: false });
      // The rest of the page works: the edit button leads to the form.
      await page.getByText('Edit report').click();
      await page.waitForURL(`**/reports/${id}?action=edit`);
      assert.equal(await page.locator('input[name=name]').inputValue(), `Nothing: ${name}`);
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }
});

describe('edit form', () => {
  test('the tab key inserts a tab in the query field', async () => {
    const page = await open('/reports');
    const query = page.locator('textarea[name=query]');
    await query.click();
    await page.keyboard.type('SELECT');
    await page.keyboard.press('Tab');
    await page.keyboard.type('1');
    assert.equal(await query.inputValue(), 'SELECT\t1');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'query');
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('create, edit and delete a report through the form; errors come back in the alert', async () => {
    const name = 'Form flow';
    const page = await open('/');
    await page.getByText('Create report').click();
    await page.waitForURL(`${service.baseUrl}/reports`);
    assert.equal(await page.locator('.alert-danger').count(), 0);

    // Create: a table report, the query typed with a tab.
    await page.locator('input[name=name]').fill(name);
    await page.locator('select[name=type]').selectOption('table');
    await page.locator('textarea[name=query]').click();
    await page.keyboard.type('SELECT 42 AS answer,');
    await page.keyboard.press('Tab');
    await page.keyboard.type("'x' AS letter");
    await Promise.all([page.waitForURL(/\/reports\/[0-9a-f]+$/), page.getByText('Save').click()]);
    const id = /\/reports\/([0-9a-f]+)$/.exec(page.url())[1];
    assert.equal(await page.locator('table caption').textContent(), 'Got 1 result rows');
    assert.deepEqual(await page.locator('table tbody td').allTextContents(), ['42', 'x']);

    // Edit: the name is read-only; type and query change.
    await page.getByText('Edit report').click();
    await page.waitForURL(`**/reports/${id}?action=edit`);
    const nameField = page.locator('input[name=name]');
    assert.equal(await nameField.inputValue(), name);
    assert.equal(await nameField.getAttribute('readonly') !== null, true);
    assert.equal(await page.locator('select[name=type]').inputValue(), 'table');
    assert.equal(await page.locator('textarea[name=query]').inputValue(), "SELECT 42 AS answer,\t'x' AS letter");
    await page.locator('select[name=type]').selectOption('ratio');
    await page.locator('textarea[name=query]').fill("SELECT 'only' AS label, 3 AS value");
    await Promise.all([page.waitForURL(`${service.baseUrl}/reports/${id}`), page.getByText('Save').click()]);
    await h.chartSettled(page);
    assert.deepEqual(await page.evaluate(() => chart.segments.map((s) => s.label)), ['only']);

    // An invalid save: the same name again gives the form back with the store's message.
    await page.goto(`${service.baseUrl}/reports`);
    await page.locator('input[name=name]').fill(name);
    await page.locator('textarea[name=query]').fill('SELECT 1');
    await Promise.all([page.waitForURL(/\/reports\?error=/), page.getByText('Save').click()]);
    const alert = page.locator('.alert.alert-danger[role=alert]');
    assert.equal((await alert.textContent()).trim(), 'Already found in store');

    // An invalid type on update: the report's form comes back with the validation message.
    await page.goto(`${service.baseUrl}/reports/${id}?action=edit`);
    await page.locator('select[name=type]').evaluate((sel) => {
      sel.add(new Option('pie', 'pie'));
      sel.value = 'pie';
    });
    await Promise.all([page.waitForURL(/action=edit&error=/), page.getByText('Save').click()]);
    assert.equal((await page.locator('.alert.alert-danger[role=alert]').textContent()).trim(), "'type' is not valid");
    assert.equal(await page.locator('select[name=type]').inputValue(), 'ratio');

    // Delete.
    await page.locator('input[name=delete]').check();
    await Promise.all([page.waitForURL(`${service.baseUrl}/`), page.getByText('Save').click()]);
    assert.equal(await page.locator(`a.report[href="/reports/${id}"]`).count(), 0);
    const gone = await fetch(`${service.baseUrl}/reports/${id}`);
    assert.equal(gone.status, 404);
    assert.match(await gone.text(), /Report not found/);
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

describe('values from the database and report names are text, never markup', () => {
  test('a table report', async () => {
    const id = await h.createReport(service, {
      name: 'Notes table',
      type: 'table',
      query: 'SELECT note AS "<b>note</b>", id FROM e2e.notes ORDER BY id',
    });
    const page = await open(`/reports/${id}`);
    assert.deepEqual(await page.locator('table thead th').allTextContents(), ['<b>note</b>', 'id']);
    const cells = await page.locator('table tbody tr td:first-child').allTextContents();
    assert.deepEqual(cells, XSS);
    assert.equal(await page.locator('table img, table svg, table script, table b').count(), 0);
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('a ratio legend', async () => {
    const id = await h.createReport(service, {
      name: 'Notes shares',
      type: 'ratio',
      query: 'SELECT note, id FROM e2e.notes ORDER BY id',
    });
    const page = await open(`/reports/${id}`);
    await h.chartSettled(page);
    assert.deepEqual(await page.locator('#chart-legend li span.text').allTextContents(), XSS);
    assert.equal(await page.locator('#chart-legend img, #chart-legend svg, #chart-legend script, #chart-legend b').count(), 0);
    assert.deepEqual(await page.evaluate(() => chart.segments.map((s) => s.label)), XSS);
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('a report name', async () => {
    const name = XSS.join(' ');
    const id = await h.createReport(service, { name, type: 'ratio', query: "SELECT 'a' AS l, 1 AS v" });

    const list = await open('/');
    const link = list.locator(`a.report[href="/reports/${id}"]`);
    assert.equal((await link.textContent()).trim(), name);
    assert.equal(await link.locator('img, svg, script, b').count(), 0);
    h.assertNoProblems(list);
    await list.closeAll();

    const show = await open(`/reports/${id}`);
    await h.chartSettled(show);
    assert.ok((await show.locator('.page-header h1').textContent()).includes(name));
    assert.equal(await show.locator('.page-header img, .page-header svg, .page-header b').count(), 0);
    h.assertNoProblems(show);
    await show.closeAll();

    const edit = await open(`/reports/${id}?action=edit`);
    assert.equal(await edit.locator('input[name=name]').inputValue(), name);
    assert.ok((await edit.locator('.page-header h1').textContent()).includes(name));
    assert.equal(await edit.locator('.page-header img, .page-header svg, .page-header b').count(), 0);
    h.assertNoProblems(edit);
    await edit.closeAll();
  });
});
