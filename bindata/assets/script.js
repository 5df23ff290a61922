/*
 * Merovane chart and form script.
 *
 * Draws the charts of "progress" and "ratio" reports on the report page (Chart.js 1.0.2 with
 * Underscore.js 1.8.3, both loaded by the page) and lets the tab key insert a tab in the query
 * field of the edit form. Loading this file only defines the names below; the pages call
 * renderChart(result) and allowTextareaTabs().
 */

// Palette: red, green, blue. Series and segments take these in order and start again after
// the twelfth.
var colourRGB = [
  [151, 187, 205], // blue
  [220, 220, 220], // light grey
  [70, 191, 189],  // green
  [255, 76, 45],   // red
  [105, 101, 111], // dark grey
  [154, 179, 105], // moss
  [253, 199, 0],   // yellow
  [148, 159, 177], // grey
  [211, 191, 178], // light earthy
  [143, 50, 52],   // wine
  [183, 190, 219], // greyish blue
  [228, 139, 23]   // orange
];

// The chart drawn last.
var chart;

// The chart library's texts. It takes a template either as a string, which it compiles with
// new Function (refused by the pages' Content-Security-Policy, which allows no eval), or as a
// function of the same values; these functions give exactly the text of the string templates
// named beside them. Like the library's templates they join their pieces with Array.join, so
// that null and undefined print as nothing.

// "<%= datasetLabel %>: <%= value %>": series name, a colon, a space, the value.
function lineTooltipText(point) {
  return [point.datasetLabel, ": ", point.value].join("");
}

// "<%=value%>": the library's own default for the labels of the value axis.
function scaleLabelText(step) {
  return [step.value].join("");
}

// "<%= label %>: <%= value %> (<%= ((circumference/6.283)*100).toFixed(2) %>%)": the label,
// the value and the segment's share in percent (its angle in radians over 6.283).
function doughnutTooltipText(segment) {
  return [segment.label, ": ", segment.value, " (",
    ((segment.circumference / 6.283) * 100).toFixed(2), "%)"].join("");
}

// The legend is HTML, so every label goes through _.escape: a label is report data and must
// show as text, never become markup. Tooltips are drawn on the canvas and need no escaping.
// The text of:
//   <ul class="<%= name.toLowerCase() %>-legend"><% for (var i = 0; i < segments.length; i++) { %>
//   <li><span class="block" style="background-color:<%= segments[i].fillColor %>"></span>
//   <% if (segments[i].label) { %><span class="text"><%= _.escape(segments[i].label) %></span><% } %>
//   </li><% } %></ul>
// (one line, without the line breaks shown here).
function doughnutLegendText(chart) {
  var p = ['<ul class="', chart.name.toLowerCase(), '-legend">'];
  for (var i = 0; i < chart.segments.length; i++) {
    p.push('<li><span class="block" style="background-color:', chart.segments[i].fillColor,
      '"></span>');
    if (chart.segments[i].label) {
      p.push('<span class="text">', _.escape(chart.segments[i].label), '</span>');
    }
    p.push('</li>');
  }
  p.push('</ul>');
  return p.join("");
}

var lineChartOptions = {
  tooltipTemplate: lineTooltipText,
  multiTooltipTemplate: lineTooltipText,
  scaleLabel: scaleLabelText,
  pointDotRadius: 5,
  pointHitDetectionRadius: 1
};

var doughnutChartOptions = {
  animationSteps: 30,
  animationEasing: "easeOut",
  percentageInnerCutout: 45,
  tooltipTemplate: doughnutTooltipText,
  legendTemplate: doughnutLegendText
};

// Keeps the legend as tall as the chart space; installed once, on the first doughnut chart.
var legendResizeHandler = null;

function renderChart(result) {
  Chart.defaults.global.responsive = false;
  Chart.defaults.global.pointHitDetectionRadius = 1;

  var ctx = document.getElementById("chart").getContext("2d");

  switch (result.type) {
    case "ratio":
      renderDoughnutChart(ctx, result.data);
      break;
    case "progress":
      renderLineChart(ctx, result.data);
      break;
    default:
      console.log("Unhandled type: " + result.type);
  }
}

// A result without rows carries null columns and rows, and a result that JSON could not carry
// (a NaN, an infinity) is null as a whole: there is nothing to draw in either case.
function hasRows(rawData) {
  return !!rawData && _.isArray(rawData.columns) && _.isArray(rawData.rows) &&
    rawData.rows.length > 0;
}

function renderLineChart(ctx, rawData) {
  if (!hasRows(rawData)) {
    return;
  }
  var dateColumn = rawData.columns[0];
  var labels = _.map(rawData.rows, function (row) {
    return shortDate(new Date(row[dateColumn]));
  });
  var datasets = _.map(_.tail(rawData.columns), function (column, i) {
    var rgb = colourRGB[i % colourRGB.length];
    return {
      label: column,
      data: _.pluck(rawData.rows, column),
      fillColor: rgbDataToColour(rgb, 0.4),
      strokeColor: rgbDataToColour(rgb, 0.9),
      pointColor: rgbDataToColour(rgb, 0.9),
      pointHighlightFill: "#fff",
      pointHighlightStroke: "rgba(220,220,220,1)"
    };
  });
  chart = new Chart(ctx).Line({labels: labels, datasets: datasets}, lineChartOptions);
}

function renderDoughnutChart(ctx, rawData) {
  if (!hasRows(rawData)) {
    return;
  }
  var labelColumn = rawData.columns[0];
  var valueColumn = rawData.columns[1];
  var segments = _.map(rawData.rows, function (row, i) {
    var rgb = colourRGB[i % colourRGB.length];
    return {
      label: row[labelColumn],
      value: row[valueColumn],
      color: rgbDataToColour(rgb, 1),
      highlight: rgbDataToColour(rgb, 0.8)
    };
  });
  chart = new Chart(ctx).Doughnut(segments, doughnutChartOptions);

  var legend = document.getElementById("chart-legend");
  if (!legend) {
    return;
  }
  legend.innerHTML = chart.generateLegend();
  fitLegendHeight();
  if (!legendResizeHandler) {
    legendResizeHandler = fitLegendHeight;
    window.addEventListener("resize", legendResizeHandler);
  }
}

function fitLegendHeight() {
  var space = document.getElementById("chart-space");
  var legend = document.getElementById("chart-legend");
  if (space && legend) {
    legend.style.height = space.clientHeight + "px";
  }
}

function allowTextareaTabs() {
  var textarea = document.getElementsByTagName("textarea")[0];
  if (!textarea) {
    return;
  }
  textarea.addEventListener("keydown", function (e) {
    if (e.keyCode !== 9) {
      return;
    }
    var start = textarea.selectionStart;
    var end = textarea.selectionEnd;
    textarea.value = textarea.value.substring(0, start) + "\t" + textarea.value.substring(end);
    textarea.selectionStart = textarea.selectionEnd = start + 1;
    e.preventDefault();
  });
}

var shortDateWeekdays = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];

// Fr, 07. 08. '15 for Friday, 7 August 2015, in the browser's time zone.
function shortDate(d) {
  return shortDateWeekdays[d.getDay()] + ", " + twoDigits(d.getDate()) + ". " +
    twoDigits(d.getMonth() + 1) + ". '" + String(d.getFullYear()).substring(2);
}

function twoDigits(n) {
  return n < 10 ? "0" + n : String(n);
}

function rgbDataToColour(rgbDat, opacity) {
  return "rgba(" + rgbDat[0] + "," + rgbDat[1] + "," + rgbDat[2] + "," + (opacity || 1) + ")";
}
