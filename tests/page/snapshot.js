// The picture of the launcher page for the docs (scripts/page_snapshots.sh): once the page has
// started (`info` rendered, the language applied, the news shown), a check's download progress
// arrives as the core sends it; once the page's fonts and pictures are ready and its progress bar
// has settled, the page is saved twice: as the webview renders it (page-<language>.png) and as the
// X server shows the window (launcher-<language>.png, the picture). The line "snapshot {...}"
// names both, the boxes of the logo and of PLAY, and the logo's own picture drawn at its box's
// size (a PNG data URL): what picture_check.py looks for in the picture.
(() => {
  'use strict';
  const vo = window.__VO__;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // An element's box in the window's pixels: [x, y, width, height].
  const box = (el) => {
    const r = el.getBoundingClientRect();
    const x = Math.ceil(r.left);
    const y = Math.ceil(r.top);
    return [x, y, Math.floor(r.right) - x, Math.floor(r.bottom) - y];
  };
  // The image of `img` drawn at its box's size, as a PNG data URL: what the box should show.
  const drawn = (img, [x, y, w, h]) => {
    const r = img.getBoundingClientRect();
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d').drawImage(img, r.left - x, r.top - y, r.width, r.height);
    return canvas.toDataURL('image/png');
  };
  // Every picture the style sheet gives the page's root grid, decoded.
  const backgroundsDecoded = () => Promise.all(
      [...getComputedStyle($('app')).backgroundImage.matchAll(/url\("?([^")]+)"?\)/g)].map((m) => {
        const img = new Image();
        img.src = m[1];
        return img.decode();
      }));
  window.addEventListener('load', async () => {
    try {
      // No time bound here: the runner's own --timeout ends a run that hangs.
      while ($('lver').textContent === '-' || newsData === null) await sleep(20);
      await vo.invoke('runner_emit', {
        event: 'patch',
        payload: {phase: 'download', done: 1310000000, total: 3120000000, speed: 7400000,
          build: '', seq: 0, msg: ''},
      });
      await document.fonts.ready;
      const logo = document.querySelector('.logo');
      await logo.decode();
      await backgroundsDecoded();
      // The bar's width transition, and the frames that paint what it ended with.
      while (document.getAnimations().length > 0) await frame();
      await frame();
      await frame();
      const lang = document.documentElement.lang;
      const page = await vo.invoke('runner_snapshot', {name: `page-${lang}.png`, source: 'page'});
      const shot = await vo.invoke('runner_snapshot', {name: `launcher-${lang}.png`, source: 'window'});
      const areas = {logo: box(logo), play: box($('playBtn'))};
      const record = {...shot, page: page.path, areas, logo: drawn(logo, areas.logo)};
      await vo.invoke('test_log', {msg: 'snapshot ' + JSON.stringify(record)});
    } catch (e) {
      await vo.invoke('test_log', {msg: 'error ' + String(e)});
    }
    await vo.invoke('runner_done', {});
  });
})();
