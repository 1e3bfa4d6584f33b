// The page report (test mode, evaluated in the game page by the snapshot runner): measures how
// fast the page renders, checks whether the content server gives the test map its HD entry and,
// when an HD file is named, fetches it; then POSTs what the page shows to "/__test/report" on its
// own origin, where the content server writes it to the test log ("page report: {...}").
//
// The snapshot runner sets window.VO_TEST_MAP and window.VO_TEST_HDFILE first. No report goes out
// when the HD file's fetch fails without an HTTP answer.
//
// A function expression: the launcher calls it without an argument.
(function () {
  'use strict';
  const map = window.VO_TEST_MAP || '1002/remake_n';
  const hdFile = window.VO_TEST_HDFILE || '';

  // Frames per second over 3 s, to one decimal; after 4 s without the full 3 s (a throttled
  // page) the rate so far, or 'throttled' when no frame came at all.
  const rate = new Promise((resolve) => {
    const start = performance.now();
    let frames = 0;
    let settled = false;
    const perSecond = (elapsed) => Math.round((frames * 10000) / elapsed) / 10;
    const settle = (value) => {
      if (!settled) {
        settled = true;
        resolve(value);
      }
    };
    const tick = () => {
      if (settled) return;
      frames++;
      const elapsed = performance.now() - start;
      if (elapsed >= 3000) {
        settle(perSecond(elapsed));
      } else {
        requestAnimationFrame(tick);
      }
    };
    requestAnimationFrame(tick);
    setTimeout(() => settle(frames === 0 ? 'throttled' : perSecond(performance.now() - start)),
               4000);
  });

  // Whether the map description's `bg` object has an `hd` entry; 'err' when it cannot be had.
  const mapHd = fetch('assets/maps2/' + map + '.json')
    .then((response) => response.json())
    .then((doc) => {
      const bg = doc && doc.bg;
      return bg !== null && typeof bg === 'object' && 'hd' in bg;
    })
    .catch(() => 'err');

  const hdTileStatus = hdFile ? fetch(hdFile).then((response) => response.status)
                              : Promise.resolve(0);

  const clip = (text, n) => String(text).slice(0, n);
  const isShown = (el) => {
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== 'hidden' &&
           parseFloat(style.opacity) > 0.05;
  };
  const inputs = () => Array.from(document.querySelectorAll('input, button'))
    .filter(isShown)
    .map((el) => (el.type || el.tagName.toLowerCase()) + ':' +
                 clip((el.placeholder || el.textContent || '').trim(), 24));

  const view = () => {
    const v = {
      iw: window.innerWidth,
      ih: window.innerHeight,
      dpr: window.devicePixelRatio,
      cw: document.documentElement.clientWidth,
    };
    if (window.visualViewport) v.vv = window.visualViewport.scale;
    v.coarse = matchMedia('(pointer: coarse)').matches;
    v.hover = matchMedia('(hover: hover)').matches;
    // The game client's own state, where the page has one.
    const client = window.client;
    const state = client && client.state;
    const renderer = client && client.renderer;
    if (state && state.zoom !== undefined) v.zoom = state.zoom;
    if (renderer && renderer.resolution !== undefined) v.rdpr = renderer.resolution;
    if (state && state.mapId !== undefined) v.map = state.mapId;
    v.hero = !!(state && state.hero);
    v.mainjs = performance.getEntriesByType('resource')
      .map((entry) => entry.name)
      .filter((name) => name.includes('/js/main.js'));
    v.standalone = matchMedia('(display-mode: standalone)').matches;
    v.html = document.documentElement.className;
    v.ua = navigator.userAgent;
    v.canvases = Array.from(document.querySelectorAll('canvas')).map((c) => ({
      id: c.id, w: c.width, h: c.height, cw: c.clientWidth, ch: c.clientHeight,
    }));
    return v;
  };

  Promise.all([rate, mapHd, hdTileStatus]).then(([rafHz, hd, status]) => {
    const report = {
      title: document.title,
      rafHz,
      text: clip((document.body ? document.body.innerText : '').replace(/\s+/g, ' '), 200),
      inputs: inputs(),
      map,
      mapHd: hd,
      hdTile: hdFile,
      hdTileStatus: status,
      view: view(),
    };
    fetch('/__test/report', {method: 'POST', body: JSON.stringify(report)});
  });
})
