'use strict';
// The pages without the content-delivery network: when it cannot be reached, or serves files
// that fail their integrity checks, every page takes the service's built-in copies of the
// libraries and works as it does online. With the network reachable, no built-in copy is
// asked for.

const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

const LOCAL = '/assets/npm/';

let service;
let browser;
const ids = {};

before(async () => {
  service = await h.startService();
  browser = await h.launchBrowser();
  ids.table = await h.createReport(service, {
    name: 'Offline table',
    type: 'table',
    query: "SELECT n, 'row ' || n AS label FROM generate_series(1, 3) AS n",
  });
  ids.progress = await h.createReport(service, {
    name: 'Offline progress',
    type: 'progress',
    query: `SELECT d AS day, n AS value
FROM (VALUES (timestamptz '2015-08-06 00:00:00+00', 1), (timestamptz '2015-08-07 00:00:00+00', 4)) AS x(d, n)`,
  });
  ids.ratio = await h.createReport(service, {
    name: 'Offline ratio',
    type: 'ratio',
    query: "SELECT * FROM (VALUES ('North', 3), ('South', 5)) AS x(region, total)",
  });
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// Opens url with the network in the given state; the page records the service's answers to
// its requests for built-in library files.
async function open(url, cdn) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
  const page = await h.openPage(context, { cdn });
  page.local = [];
  page.on('response', (res) => {
    const u = new URL(res.url());
    if (u.origin === service.baseUrl && u.pathname.startsWith(LOCAL)) {
      page.local.push(`${res.status()} ${u.pathname}`);
    }
  });
  page.closeAll = () => context.close();
  const res = await page.goto(service.baseUrl + url);
  assert.equal(res.status(), 200, `GET ${url}`);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// The problems of a page other than its refused or rejected network files, which are the point
// of these tests.
function assertNoOtherProblems(page) {
  assert.deepEqual(page.problems.filter((p) => !p.includes(h.CDN_ORIGIN)), [],
    'the page logged problems besides the network files');
}

// Whether Bootstrap styles the page and the Font Awesome icons are drawn with their font.
function styling(page) {
  return page.evaluate(() => ({
    container: getComputedStyle(document.querySelector('.container')).paddingLeft,
    iconFont: getComputedStyle(document.querySelector('.fa')).fontFamily,
    iconLoaded: Array.from(document.fonts).some(
      (f) => f.family.replace(/"/g, '') === 'FontAwesome' && f.status === 'loaded'),
  }));
}
const STYLED = { container: '15px', iconFont: 'FontAwesome', iconLoaded: true };

function chartPainted(page) {
  return page.evaluate(() => {
    const c = document.getElementById('chart');
    return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0);
  });
}

for (const cdn of ['unreachable', 'tampered']) {
  describe(`network files ${cdn}: the built-in copies take over`, () => {
    test('the list and the new-report form are styled, with their icons', async () => {
      for (const url of ['/', '/reports']) {
        const page = await open(url, cdn);
        assert.deepEqual(await styling(page), STYLED, url);
        // The style sheets and at least one font of each came from the service.
        for (const want of ['bootstrap@3.3.5/dist/css/bootstrap.min.css',
          'font-awesome@4.4.0/css/font-awesome.min.css', 'font-awesome@4.4.0/fonts/fontawesome-webfont.']) {
          assert.ok(page.local.some((l) => l.startsWith(`200 ${LOCAL}${want}`)), `${url}: ${want} in ${page.local}`);
        }
        assertNoOtherProblems(page);
        await page.closeAll();
      }
    });

    test('a table report shows its rows', async () => {
      const page = await open(`/reports/${ids.table}`, cdn);
      assert.equal(await page.locator('table caption').textContent(), 'Got 3 result rows');
      assert.deepEqual(await page.locator('table tbody td:nth-child(2)').allTextContents(),
        ['row 1', 'row 2', 'row 3']);
      assert.equal(await page.locator('table').evaluate((t) => getComputedStyle(t).marginBottom), '20px');
      assert.deepEqual(await styling(page), STYLED);
      assertNoOtherProblems(page);
      await page.closeAll();
    });

    test('a progress report draws its line chart', async () => {
      const page = await open(`/reports/${ids.progress}`, cdn);
      await h.chartSettled(page);
      assert.deepEqual(await page.evaluate(() => ({
        labels: chart.scale.xLabels,
        series: chart.datasets.map((d) => d.label),
      })), { labels: ["Th, 06. 08. '15", "Fr, 07. 08. '15"], series: ['value'] });
      assert.equal(await chartPainted(page), true);
      for (const js of ['chart.js@1.0.2/Chart.min.js', 'underscore@1.8.3/underscore-min.js']) {
        assert.ok(page.local.includes(`200 ${LOCAL}${js}`), `${js} in ${page.local}`);
      }
      assertNoOtherProblems(page);
      await page.closeAll();
    });

    test('a ratio report draws its doughnut chart and legend', async () => {
      const page = await open(`/reports/${ids.ratio}`, cdn);
      await h.chartSettled(page);
      assert.deepEqual(await page.locator('#chart-legend li span.text').allTextContents(), ['North', 'South']);
      assert.equal(await chartPainted(page), true);
      assertNoOtherProblems(page);
      await page.closeAll();
    });

    test('the edit form is styled and the tab key inserts a tab', async () => {
      const page = await open(`/reports/${ids.table}?action=edit`, cdn);
      assert.deepEqual(await styling(page), STYLED);
      const query = page.locator('textarea[name=query]');
      await query.click();
      await page.keyboard.press('End');
      await page.keyboard.press('Tab');
      assert.ok((await query.inputValue()).endsWith('\t'));
      assert.equal(await page.evaluate(() => document.activeElement.name), 'query');
      assertNoOtherProblems(page);
      await page.closeAll();
    });
  });
}

describe('network files served', () => {
  test('no page asks the service for a built-in copy', async () => {
    for (const url of ['/', '/reports', `/reports/${ids.table}`, `/reports/${ids.progress}`,
      `/reports/${ids.ratio}`, `/reports/${ids.ratio}?action=edit`]) {
      const page = await open(url, 'served');
      if (url.endsWith(ids.progress) || url.endsWith(ids.ratio)) await h.chartSettled(page);
      assert.deepEqual(await styling(page), STYLED, url);
      assert.deepEqual(page.local, [], url);
      h.assertNoProblems(page);
      await page.closeAll();
    }
  });
});
