/*
 * Merovane library fallback.
 *
 * The pages load Bootstrap, Font Awesome, Chart.js and Underscore.js from a content-delivery
 * network, each pinned by its integrity hash. The service carries the same files under
 * /assets/npm/, at the network's paths. This script runs right after the page's library
 * elements, when each of them has loaded or failed (a script waits for the style sheets above
 * it). For every library the page could not get (no network, a refused connection, a failed
 * integrity check) it writes an element for the built-in copy into the page at this point, so
 * that the copy too is in place before anything below it runs.
 */
(function () {
  var cdn = "https://cdn.jsdelivr.net/npm/";
  var local = "/assets/npm/";
  // What each library script defines once it has run.
  var definedBy = {
    "chart.js@1.0.2/Chart.min.js": "Chart",
    "underscore@1.8.3/underscore-min.js": "_"
  };

  function fromCdn(url) {
    return url && url.indexOf(cdn) === 0 ? url.substring(cdn.length) : null;
  }

  // A style sheet that was refused by its integrity check has no sheet; one whose connection
  // failed has an empty one, or one whose rules cannot be read.
  function loaded(link) {
    try {
      return !!link.sheet && link.sheet.cssRules.length > 0;
    } catch (e) {
      return false;
    }
  }

  var elements = "";
  var links = document.querySelectorAll('link[rel="stylesheet"]');
  for (var i = 0; i < links.length; i++) {
    var css = fromCdn(links[i].getAttribute("href"));
    if (css && !loaded(links[i])) {
      elements += '<link rel="stylesheet" href="' + local + css + '">';
    }
  }
  var scripts = document.querySelectorAll("script[src]");
  for (var j = 0; j < scripts.length; j++) {
    var js = fromCdn(scripts[j].getAttribute("src"));
    var name = js && definedBy[js];
    if (name && typeof window[name] === "undefined") {
      elements += '<script src="' + local + js + '"></scr' + 'ipt>';
    }
  }
  if (elements) {
    document.write(elements);
  }
})();
