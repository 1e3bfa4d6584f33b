// The picture of the launcher page for the docs (scripts/page_snapshots.sh): once the page has
// started (`info` rendered, the language applied, the news shown), a check's download progress
// arrives as the core sends it, and the window is saved as launcher-<language>.png.
(() => {
  'use strict';
  const vo = window.__VO__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.addEventListener('load', async () => {
    try {
      for (let i = 0; i < 500 && (document.getElementById('lver').textContent === '-' ||
          newsData === null); i++) {
        await sleep(20);
      }
      await vo.invoke('runner_emit', {
        event: 'patch',
        payload: {phase: 'download', done: 1310000000, total: 3120000000, speed: 7400000,
          build: '', seq: 0, msg: ''},
      });
      await document.querySelector('.logo').decode().catch(() => {});
      await sleep(600);  // the bar's transition, and the background decoded
      const lang = document.documentElement.lang;
      const shot = await vo.invoke('runner_snapshot', {name: `launcher-${lang}.png`, source: 'window'});
      await vo.invoke('test_log', {msg: 'snapshot ' + JSON.stringify(shot)});
    } catch (e) {
      await vo.invoke('test_log', {msg: 'error ' + String(e)});
    }
    await vo.invoke('runner_done', {});
  });
})();
