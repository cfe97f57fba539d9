// Maps a place in a script to its original source through the script's
// source map, for the stacks the host prints. The host finds and reads the
// map (from the package or an inline data URL); the decoder is loaded the
// first time a map is needed.
(function (native, internal) {
  'use strict';
  const maps = new Map();  // script URL -> decoded map, or null
  let decoder = null;

  function mapOf(url) {
    let map = maps.get(url);
    if (map !== undefined) return map;
    map = null;
    const text = native.sourceMapText(url);
    if (text !== null) {
      try {
        if (!decoder) decoder = native.load('source-map');
        map = new decoder.TraceMap(text);
      } catch (e) {
        native.warn('The source map of ' + url + ' could not be decoded: ' +
                    (e && e.message ? e.message : String(e)));
        map = null;
      }
    }
    maps.set(url, map);
    return map;
  }

  // {source, line, column} (1-based, as the engine counts) of the place
  // `line`:`column` of the script at `url` comes from, or null.
  internal.mapPosition = function (url, line, column) {
    const map = mapOf(url);
    if (!map) return null;
    let p;
    try {
      p = decoder.originalPositionFor(map, {line, column: Math.max(0, column - 1)});
    } catch (_) {
      return null;
    }
    if (p.source == null || p.line == null) return null;
    return {source: p.source, line: p.line, column: p.column + 1};
  };
})
