'use strict';
// The chart and form script on its own: bindata/assets/script.js from the source tree, loaded
// with Chart.js and Underscore.js into a page laid out like the report and edit pages.

const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const ORIGIN = 'http://script.test';
const SCRIPT = path.join(h.SOURCE_DIR, 'bindata', 'assets', 'script.js');

function cdnTag(kind, pkg, version, file) {
  const url = `${h.CDN_ORIGIN}/npm/${pkg}@${version}/${file}`;
  const sri = h.sriOf(h.cdnFile(url));
  return kind === 'css'
    ? `<link rel="stylesheet" href="${url}" integrity="${sri}" crossorigin="anonymous">`
    : `<script src="${url}" integrity="${sri}" crossorigin="anonymous"></script>`;
}

// The chart part of the report page, with the style rules the script's layout depends on.
function chartPage(spaceClass, width, height) {
  return `<!DOCTYPE html>
<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<title>script</title>
${cdnTag('css', 'bootstrap', '3.3.5', 'dist/css/bootstrap.min.css')}
${cdnTag('js', 'chart.js', '1.0.2', 'Chart.min.js')}
${cdnTag('js', 'underscore', '1.8.3', 'underscore-min.js')}
<style>
html, body { width: 100%; height: 100%; }
#chart-space { height: 80%; min-height: 400px; }
canvas#chart { position: relative; height: auto !important; width: auto !important; max-width: 100%; }
#chart-legend { display: table; }
#chart-legend ul { display: table-cell; vertical-align: middle; padding-left: 0; }
#chart-legend ul li { position: relative; display: block; height: 20px; list-style: none; margin: 6px 0; padding-left: 30px; }
#chart-legend ul li span.block { position: absolute; left: 0; top: 0; height: 100%; width: 20px; border-radius: 5px; }
</style>
</head><body>
<div class="container"><div class="row">
<div id="chart-space" class="${spaceClass}"><canvas id="chart" width="${width}" height="${height}"></canvas></div>
${spaceClass === 'col-md-8' ? '<div id="chart-legend" class="col-md-4"></div>' : ''}
</div></div>
<script src="/script.js"></script>
</body></html>`;
}

const EDIT_PAGE = `<!DOCTYPE html>
<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8"><title>edit</title></head>
<body><form method="POST" action="/nowhere">
<input name="name" value="x">
<textarea name="query" rows="15"></textarea>
<textarea name="other"></textarea>
</form>
<script src="/script.js"></script>
<script>allowTextareaTabs()</script>
</body></html>`;

const PAGES = {
  '/ratio': chartPage('col-md-8', 1000, 750),
  '/progress': chartPage('col-md-12', 1200, 600),
  '/edit': EDIT_PAGE,
};

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// Opens one of the fixture pages in a new context (optionally in another time zone).
async function open(pathname, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...contextOptions });
  const page = await h.openPage(context);
  await page.route(`${ORIGIN}/**`, (route) => {
    const { pathname: p } = new URL(route.request().url());
    if (p === '/script.js') {
      return route.fulfill({ status: 200, contentType: 'application/x-javascript', body: fs.readFileSync(SCRIPT) });
    }
    if (PAGES[p]) return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGES[p] });
    return route.fulfill({ status: 404, body: 'not found' });
  });
  await page.goto(ORIGIN + pathname);
  page.closeAll = () => context.close();
  return page;
}

const PALETTE = [
  [151, 187, 205], [220, 220, 220], [70, 191, 189], [255, 76, 45], [105, 101, 111],
  [154, 179, 105], [253, 199, 0], [148, 159, 177], [211, 191, 178], [143, 50, 52],
  [183, 190, 219], [228, 139, 23],
];

describe('helpers', () => {
  test('colourRGB is the twelve-colour palette', async () => {
    const page = await open('/progress');
    assert.deepEqual(await page.evaluate(() => colourRGB), PALETTE);
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('rgbDataToColour writes rgba() with the opacity, 1 when missing or zero', async () => {
    const page = await open('/progress');
    const cases = [
      [[151, 187, 205], 0.4, 'rgba(151,187,205,0.4)'],
      [[255, 76, 45], 0.9, 'rgba(255,76,45,0.9)'],
      [[228, 139, 23], 0.8, 'rgba(228,139,23,0.8)'],
      [[0, 0, 0], 1, 'rgba(0,0,0,1)'],
      [[70, 191, 189], undefined, 'rgba(70,191,189,1)'],
      [[70, 191, 189], 0, 'rgba(70,191,189,1)'],
    ];
    for (const [rgb, opacity, want] of cases) {
      assert.equal(await page.evaluate(([r, o]) => rgbDataToColour(r, o), [rgb, opacity]), want);
    }
    h.assertNoProblems(page);
    await page.closeAll();
  });

  const shortDateCases = [
    // [browser time zone, moment, label]
    ['UTC', '2015-08-07T10:30:00Z', "Fr, 07. 08. '15"],
    ['UTC', '2015-08-07T00:00:00Z', "Fr, 07. 08. '15"],
    ['America/New_York', '2015-08-07T00:00:00Z', "Th, 06. 08. '15"],
    ['America/Los_Angeles', '2016-01-01T00:00:00Z', "Th, 31. 12. '15"],
    ['Asia/Tokyo', '2015-08-06T20:00:00Z', "Fr, 07. 08. '15"],
    ['UTC', '2015-08-02T12:00:00Z', "Su, 02. 08. '15"],
    ['UTC', '2015-08-03T12:00:00Z', "Mo, 03. 08. '15"],
    ['UTC', '2015-08-04T12:00:00Z', "Tu, 04. 08. '15"],
    ['UTC', '2015-08-05T12:00:00Z', "We, 05. 08. '15"],
    ['UTC', '2015-08-08T12:00:00Z', "Sa, 08. 08. '15"],
    ['UTC', '2000-11-30T12:00:00Z', "Th, 30. 11. '00"],
    ['UTC', '2009-12-31T23:59:59Z', "Th, 31. 12. '09"],
  ];
  for (const [timezoneId, iso, want] of shortDateCases) {
    test(`shortDate of ${iso} in ${timezoneId} is ${want}`, async () => {
      const page = await open('/progress', { timezoneId });
      assert.equal(await page.evaluate((s) => shortDate(new Date(s)), iso), want);
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }
});

// Reads the colour drawn at an angle (radians, clockwise from three o'clock) and a distance
// from the centre of the canvas.
function pixelAt(page, angle, radius) {
  return page.evaluate(([a, r]) => {
    const c = document.getElementById('chart');
    const x = Math.round(c.width / 2 + r * Math.cos(a));
    const y = Math.round(c.height / 2 + r * Math.sin(a));
    return Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data);
  }, [angle, radius]);
}

function ratioData(labels) {
  return {
    columns: ['label', 'value'],
    rows: labels.map((label) => ({ label, value: 10 })),
  };
}

describe('doughnut chart', () => {
  test('13 segments: palette in order, the 13th takes the first colour, drawn and in the legend', async () => {
    const page = await open('/ratio');
    const labels = Array.from({ length: 13 }, (_, i) => `Segment ${i + 1}`);
    await page.evaluate((data) => renderChart({ type: 'ratio', data }), ratioData(labels));
    await h.chartSettled(page);

    const segments = await page.evaluate(() => chart.segments.map((s) => ({
      label: s.label, value: s.value, fill: s.fillColor, highlight: s.highlightColor,
    })));
    assert.equal(segments.length, 13);
    segments.forEach((s, i) => {
      const [r, g, b] = PALETTE[i % 12];
      assert.equal(s.label, labels[i]);
      assert.equal(s.value, 10);
      assert.equal(s.fill, `rgba(${r},${g},${b},1)`);
      assert.equal(s.highlight, `rgba(${r},${g},${b},0.8)`);
    });
    assert.equal(segments[12].fill, segments[0].fill);

    // The drawn ring: the middle of each segment shows its colour (equal values, clockwise
    // from twelve o'clock).
    const ring = (374.5 + 374.5 * 0.45) / 2;
    for (const i of [0, 1, 11, 12]) {
      const angle = -Math.PI / 2 + (i + 0.5) * (2 * Math.PI / 13);
      const [r, g, b, a] = await pixelAt(page, angle, ring);
      assert.deepEqual([r, g, b, a], [...PALETTE[i % 12], 255], `segment ${i + 1}`);
    }

    const legend = await page.evaluate(() => {
      const ul = document.querySelector('#chart-legend > ul');
      return {
        className: ul.className,
        items: Array.from(ul.querySelectorAll('li')).map((li) => ({
          text: li.querySelector('span.text').textContent,
          block: getComputedStyle(li.querySelector('span.block')).backgroundColor,
        })),
      };
    });
    assert.equal(legend.className, 'doughnut-legend');
    assert.deepEqual(legend.items.map((i) => i.text), labels);
    legend.items.forEach((item, i) => {
      const [r, g, b] = PALETTE[i % 12];
      assert.equal(item.block, `rgb(${r}, ${g}, ${b})`);
    });
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('options and tooltip template', async () => {
    const page = await open('/ratio');
    await page.evaluate((data) => renderChart({ type: 'ratio', data }),
      { columns: ['region', 'revenue'], rows: [{ region: 'North', revenue: 1 }, { region: 'South', revenue: 3 }] });
    await h.chartSettled(page);
    const got = await page.evaluate(() => ({
      responsive: Chart.defaults.global.responsive,
      hit: Chart.defaults.global.pointHitDetectionRadius,
      steps: chart.options.animationSteps,
      easing: chart.options.animationEasing,
      cutout: chart.options.percentageInnerCutout,
      tooltip: chart.options.tooltipTemplate === doughnutTooltipText,
      legend: chart.options.legendTemplate === doughnutLegendText,
      // The tooltip text of the second segment, through the chart library's own templating.
      text: Chart.helpers.template(chart.options.tooltipTemplate, chart.segments[1]),
    }));
    assert.deepEqual(got, {
      responsive: false,
      hit: 1,
      steps: 30,
      easing: 'easeOut',
      cutout: 45,
      tooltip: true,
      legend: true,
      text: 'South: 3 (75.00%)',
    });
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('legend shows labels as text: markup in a label runs nothing', async () => {
    const page = await open('/ratio');
    const labels = [
      '<img src=x onerror=alert(1)>',
      '</ul><script>alert(2)</script>',
      '"quoted" & \'apostrophe\' <b>bold</b>',
      'plain',
    ];
    await page.evaluate((data) => renderChart({ type: 'ratio', data }), ratioData(labels));
    await h.chartSettled(page);
    const legend = await page.evaluate(() => {
      const el = document.getElementById('chart-legend');
      return {
        texts: Array.from(el.querySelectorAll('li span.text')).map((s) => s.textContent),
        items: el.querySelectorAll('li').length,
        foreign: el.querySelectorAll('img, script, b').length,
      };
    });
    assert.deepEqual(legend.texts, labels);
    assert.equal(legend.items, labels.length);
    assert.equal(legend.foreign, 0);
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('a segment without a label has a colour block and no text', async () => {
    const page = await open('/ratio');
    await page.evaluate((data) => renderChart({ type: 'ratio', data }), ratioData(['', 'b']));
    await h.chartSettled(page);
    const items = await page.evaluate(() => Array.from(document.querySelectorAll('#chart-legend li'))
      .map((li) => [li.querySelectorAll('span.block').length, li.querySelectorAll('span.text').length]));
    assert.deepEqual(items, [[1, 0], [1, 1]]);
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('the legend keeps the height of the chart space, also after a window resize', async () => {
    const page = await open('/ratio');
    await page.evaluate((data) => renderChart({ type: 'ratio', data }), ratioData(['a', 'b', 'c']));
    await h.chartSettled(page);
    const heights = () => page.evaluate(() => [
      document.getElementById('chart-space').clientHeight,
      document.getElementById('chart-legend').style.height,
    ]);
    const [space1, legend1] = await heights();
    assert.equal(legend1, `${space1}px`);

    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction((before) =>
      document.getElementById('chart-space').clientHeight !== before, space1);
    const [space2, legend2] = await heights();
    assert.notEqual(space2, space1);
    assert.equal(legend2, `${space2}px`);
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

describe('line chart', () => {
  const progress = {
    columns: ['day', 'North', 'South', 'East'],
    rows: [
      { day: '2015-08-06T00:00:00Z', North: 1, South: 2, East: 3 },
      { day: '2015-08-07T00:00:00Z', North: 4, South: 5.5, East: 6 },
      { day: '2015-08-08T00:00:00+02:00', North: 7, South: 8, East: 9 },
    ],
  };

  for (const [timezoneId, labels] of [
    ['UTC', ["Th, 06. 08. '15", "Fr, 07. 08. '15", "Fr, 07. 08. '15"]],
    ['America/New_York', ["We, 05. 08. '15", "Th, 06. 08. '15", "Fr, 07. 08. '15"]],
    ['Europe/Berlin', ["Th, 06. 08. '15", "Fr, 07. 08. '15", "Sa, 08. 08. '15"]],
  ]) {
    test(`labels follow shortDate in ${timezoneId}; series take the palette`, async () => {
      const page = await open('/progress', { timezoneId });
      await page.evaluate((data) => renderChart({ type: 'progress', data }), progress);
      await h.chartSettled(page);
      const got = await page.evaluate(() => ({
        labels: chart.scale.xLabels,
        datasets: chart.datasets.map((d) => ({
          label: d.label,
          fill: d.fillColor,
          stroke: d.strokeColor,
          point: d.pointColor,
          values: d.points.map((p) => p.value),
          highlightFill: d.points[0].highlightFill,
          highlightStroke: d.points[0].highlightStroke,
        })),
        options: {
          tooltip: chart.options.tooltipTemplate === lineTooltipText,
          multi: chart.options.multiTooltipTemplate === lineTooltipText,
          scale: chart.options.scaleLabel === scaleLabelText,
          radius: chart.options.pointDotRadius,
          hit: chart.options.pointHitDetectionRadius,
        },
      }));
      assert.deepEqual(got.labels, labels);
      assert.deepEqual(got.datasets.map((d) => d.label), ['North', 'South', 'East']);
      assert.deepEqual(got.datasets.map((d) => d.values), [[1, 4, 7], [2, 5.5, 8], [3, 6, 9]]);
      got.datasets.forEach((d, i) => {
        const [r, g, b] = PALETTE[i];
        assert.equal(d.fill, `rgba(${r},${g},${b},0.4)`);
        assert.equal(d.stroke, `rgba(${r},${g},${b},0.9)`);
        assert.equal(d.point, `rgba(${r},${g},${b},0.9)`);
        assert.equal(d.highlightFill, '#fff');
        assert.equal(d.highlightStroke, 'rgba(220,220,220,1)');
      });
      assert.deepEqual(got.options, {
        tooltip: true,
        multi: true,
        scale: true,
        radius: 5,
        hit: 1,
      });
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }

  test('the 13th series starts the palette again', async () => {
    const page = await open('/progress');
    const columns = ['t', ...Array.from({ length: 13 }, (_, i) => `s${i}`)];
    const row = { t: '2015-08-07T00:00:00Z' };
    columns.slice(1).forEach((c, i) => { row[c] = i; });
    await page.evaluate((data) => renderChart({ type: 'progress', data }), { columns, rows: [row] });
    await h.chartSettled(page);
    const fills = await page.evaluate(() => chart.datasets.map((d) => d.fillColor));
    assert.equal(fills.length, 13);
    assert.equal(fills[12], 'rgba(151,187,205,0.4)');
    assert.equal(fills[11], 'rgba(228,139,23,0.4)');
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

// The chart library compiles string templates with new Function, which the pages' policy
// refuses; the script gives it functions instead. Here, on a page without a policy, each
// function is held to the string template it stands for, through the library's own templating.
describe('templates as functions give the text of the string templates', () => {
  const TEMPLATES = {
    lineTooltipText: '<%= datasetLabel %>: <%= value %>',
    scaleLabelText: '<%=value%>',
    doughnutTooltipText: '<%= label %>: <%= value %> (<%= ((circumference/6.283)*100).toFixed(2) %>%)',
    doughnutLegendText: '<ul class="<%= name.toLowerCase() %>-legend">'
      + '<% for (var i = 0; i < segments.length; i++) { %>'
      + '<li><span class="block" style="background-color:<%= segments[i].fillColor %>"></span>'
      + '<% if (segments[i].label) { %><span class="text"><%= _.escape(segments[i].label) %></span><% } %>'
      + '</li>'
      + '<% } %>'
      + '</ul>',
  };

  test('a table of values, null and undefined among them', async () => {
    const page = await open('/progress');
    // Built in the page: undefined and NaN travel there as they are.
    const results = await page.evaluate((templates) => {
      const odd = ['', 0, -0, -1.5, 1e21, 1e-7, NaN, Infinity, null, undefined, true, 'a<b>&"\'\\', "it's", 'tab\tline\nbreak', 'caf\u00e9 \u2028'];
      const cases = [];
      for (const v of odd) {
        cases.push(['lineTooltipText', { datasetLabel: 'North', value: v }]);
        cases.push(['lineTooltipText', { datasetLabel: v, value: 4 }]);
        cases.push(['scaleLabelText', { value: v }]);
        cases.push(['doughnutTooltipText', { label: v, value: v, circumference: 4.71238898 }]);
      }
      for (const c of [0, 0.1, 3.14159, 6.283, 6.283185307179586, -1, NaN, Infinity]) {
        cases.push(['doughnutTooltipText', { label: 'South', value: 3, circumference: c }]);
      }
      for (const segments of [
        [],
        [{ label: 'North', fillColor: 'rgba(151,187,205,1)' }, { label: 'South', fillColor: 'rgba(220,220,220,1)' }],
        [{ label: '<img src=x onerror=alert(1)>', fillColor: 'red' }, { label: '"q" & \'a\'', fillColor: undefined }],
        [{ label: '', fillColor: 'blue' }, { label: null, fillColor: null }, { label: 0, fillColor: 'x' }, { label: undefined, fillColor: 'y' }],
        [{ label: 12.5, fillColor: 'rgba(0,0,0,1)' }, { label: 'it\'s <%= x %>', fillColor: 'a"b' }],
      ]) {
        cases.push(['doughnutLegendText', { name: 'Doughnut', segments }]);
      }
      return cases.map(([fn, values]) => [fn, Chart.helpers.template(templates[fn], values), window[fn](values)]);
    }, TEMPLATES);
    assert.ok(results.length > 60);
    for (const [fn, want, got] of results) assert.equal(got, want, fn);
    // A few by hand, so that the table cannot agree on something wrong.
    const byHand = await page.evaluate(() => [
      lineTooltipText({ datasetLabel: 'North', value: 4 }),
      lineTooltipText({ datasetLabel: null, value: undefined }),
      scaleLabelText({ value: '0.50' }),
      doughnutTooltipText({ label: 'South', value: 3, circumference: 3 * Math.PI / 2 }),
      doughnutLegendText({ name: 'Doughnut', segments: [{ label: '<b>', fillColor: 'red' }, { label: '', fillColor: 'blue' }] }),
    ]);
    assert.deepEqual(byHand, [
      'North: 4',
      ': ',
      '0.50',
      'South: 3 (75.00%)',
      '<ul class="doughnut-legend"><li><span class="block" style="background-color:red"></span>'
        + '<span class="text">&lt;b&gt;</span></li><li><span class="block" style="background-color:blue"></span></li></ul>',
    ]);
    h.assertNoProblems(page);
    await page.closeAll();
  });

  // The same data drawn twice, once with the script's options and once with the string
  // templates in their place: scale labels, tooltips and legend read the same.
  const lineData = [
    [[1, 4, 7], [2, 5.5, 8]],
    [[0.01, 0.025, 0.03], [0.02, 0.015, 0.005]],
    [[-3, 4, 1e6], [2.5e6, 0, -1]],
  ];
  for (const series of lineData) {
    test(`line chart of ${JSON.stringify(series)}`, async () => {
      const page = await open('/progress');
      const data = {
        columns: ['day', 'a', 'b'],
        rows: series[0].map((_, i) => ({ day: `2015-08-0${i + 1}T00:00:00Z`, a: series[0][i], b: series[1][i] })),
      };
      const got = await page.evaluate(([d, templates]) => {
        renderChart({ type: 'progress', data: d });
        const ours = chart;
        const canvas = document.createElement('canvas');
        canvas.width = 1200;
        canvas.height = 600;
        document.body.appendChild(canvas);
        const theirs = new Chart(canvas.getContext('2d')).Line({
          labels: ours.scale.xLabels,
          datasets: ours.datasets.map((ds) => ({ label: ds.label, data: ds.points.map((p) => p.value) })),
        }, Object.assign({}, lineChartOptions, {
          tooltipTemplate: templates.lineTooltipText,
          multiTooltipTemplate: templates.lineTooltipText,
          scaleLabel: templates.scaleLabelText,
        }));
        const tips = (c, name) => c.datasets.map((ds) => ds.points.map((p) => Chart.helpers.template(c.options[name], p)));
        return {
          ours: [ours.scale.yLabels, tips(ours, 'tooltipTemplate'), tips(ours, 'multiTooltipTemplate')],
          theirs: [theirs.scale.yLabels, tips(theirs, 'tooltipTemplate'), tips(theirs, 'multiTooltipTemplate')],
        };
      }, [data, TEMPLATES]);
      assert.ok(got.ours[0].length > 1);
      assert.deepEqual(got.ours, got.theirs);
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }

  test('doughnut chart: tooltips and legend', async () => {
    const page = await open('/ratio');
    const labels = ['North', '<b>South</b>', '', 'it\'s "East"', 'West & co'];
    await page.evaluate((data) => renderChart({ type: 'ratio', data }), {
      columns: ['label', 'value'],
      rows: labels.map((label, i) => ({ label, value: [1, 2.5, 3, 0.125, 1e6][i] })),
    });
    await h.chartSettled(page);
    const got = await page.evaluate((templates) => ({
      tips: chart.segments.map((s) => [Chart.helpers.template(chart.options.tooltipTemplate, s),
        Chart.helpers.template(templates.doughnutTooltipText, s)]),
      legend: [chart.generateLegend(), Chart.helpers.template(templates.doughnutLegendText, chart)],
    }), TEMPLATES);
    for (const [ours, theirs] of got.tips) assert.equal(ours, theirs);
    assert.match(got.tips[4][0], /^West & co: 1000000 \(100\.0[0-9]%\)$/);
    assert.equal(got.legend[0], got.legend[1]);
    assert.ok(got.legend[0].includes('<span class="text">&lt;b&gt;South&lt;/b&gt;</span>'));
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

describe('nothing to draw', () => {
  const cases = [
    ['progress without rows', '/progress', { type: 'progress', data: { columns: null, rows: null } }],
    ['ratio without rows', '/ratio', { type: 'ratio', data: { columns: null, rows: null } }],
    ['progress with null data (a NaN value)', '/progress', { type: 'progress', data: null }],
    ['ratio with null data (an infinite value)', '/ratio', { type: 'ratio', data: null }],
    ['ratio with an empty row list', '/ratio', { type: 'ratio', data: { columns: ['a', 'b'], rows: [] } }],
  ];
  for (const [name, pathname, result] of cases) {
    test(`${name}: no chart, no script error, the page still works`, async () => {
      const page = await open(pathname);
      await page.evaluate((r) => renderChart(r), result);
      const state = await page.evaluate(() => {
        const c = document.getElementById('chart');
        const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const legend = document.getElementById('chart-legend');
        return {
          chart: typeof chart,
          painted: pixels.some((v) => v !== 0),
          legend: legend ? legend.innerHTML : null,
        };
      });
      assert.equal(state.chart, 'undefined');
      assert.equal(state.painted, false);
      if (state.legend !== null) assert.equal(state.legend, '');
      // The rest of the page's scripts still run: a later chart draws normally.
      await page.evaluate((data) => renderChart({ type: 'ratio', data }), ratioData(['x', 'y']));
      await h.chartSettled(page);
      assert.equal(await page.evaluate(() => chart.segments.length), 2);
      h.assertNoProblems(page);
      await page.closeAll();
    });
  }

  test('an unknown type is written to the console and draws nothing', async () => {
    const page = await open('/progress');
    const logged = [];
    page.on('console', (m) => logged.push(m.text()));
    await page.evaluate(() => renderChart({ type: 'pie', data: { columns: ['a', 'b'], rows: [{ a: 'x', b: 1 }] } }));
    assert.deepEqual(logged, ['Unhandled type: pie']);
    assert.equal(await page.evaluate(() => typeof chart), 'undefined');
    h.assertNoProblems(page);
    await page.closeAll();
  });
});

describe('query field', () => {
  test('tab inserts a tab character at the caret and keeps the focus', async () => {
    const page = await open('/edit');
    const area = page.locator('textarea[name=query]');
    await area.click();
    await page.keyboard.type('SELECT');
    await page.keyboard.press('Tab');
    await page.keyboard.type('1');
    assert.equal(await area.inputValue(), 'SELECT\t1');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'query');
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('tab replaces the selection and puts the caret after the tab', async () => {
    const page = await open('/edit');
    const area = page.locator('textarea[name=query]');
    await area.fill('SELECT a,  b');
    await area.evaluate((el) => { el.focus(); el.setSelectionRange(9, 11); });
    await page.keyboard.press('Tab');
    assert.equal(await area.inputValue(), 'SELECT a,\tb');
    assert.deepEqual(await area.evaluate((el) => [el.selectionStart, el.selectionEnd]), [10, 10]);
    await page.keyboard.type('x');
    assert.equal(await area.inputValue(), 'SELECT a,\txb');
    h.assertNoProblems(page);
    await page.closeAll();
  });

  test('other keys keep their default action, and only the first text area takes tabs', async () => {
    const page = await open('/edit');
    await page.locator('textarea[name=query]').click();
    await page.keyboard.type('a\nb');
    assert.equal(await page.locator('textarea[name=query]').inputValue(), 'a\nb');
    await page.locator('textarea[name=other]').click();
    await page.keyboard.press('Tab');
    assert.equal(await page.locator('textarea[name=other]').inputValue(), '');
    assert.notEqual(await page.evaluate(() => document.activeElement.name), 'other');
    h.assertNoProblems(page);
    await page.closeAll();
  });
});
