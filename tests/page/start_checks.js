// The page's start from a stored Turkish language and with autoplay, run in the real page by
// vo_page_runner with case_kit.js (page_test.py). The driver's canned `info`: lang "tr", autoplay
// true, a 14-character build, free space 0.
(() => {
  'use strict';
  const {check, runner} = window.kit;
  const ready = () => runner.emit('patch', {phase: 'ready', done: 0, total: 0, speed: 0,
    build: '', seq: 1, files: 0, msg: ''});
  const plays = async () => (await runner.calls()).filter((c) => c.cmd === 'play').length;

  async function startCases() {
    await check('start: the stored language and the side card', () => {
      const r = pageReport();
      return {
        got: {lang: r.lang, phase: r.phase, play: r.play, build: r.build, free: r.free,
          labels: r.labels},
        want: {lang: 'tr', phase: 'Başlatılıyor…', play: 'OYNA', build: '0123456789', free: '-',
          labels: ['Sunucuya ulaşılamadı', 'Duyurular', 'Oyun sürümü', 'Başlatıcı',
            'Kurulum klasörü', 'Boş alan']},
      };
    });
  }

  // The number of `play` calls `ms` after the page hears the next "patch" record. The timer
  // starts in a listener of that record that runs after the page's own (registered first), so it
  // fires after every timer of `ms` or less that the page's listener started for the record, and
  // before any longer one, however loaded the machine is: no guessed wait.
  const playsAfterNextRecord = (ms) => new Promise((resolve) => {
    const stop = window.__VO__.listen('patch', () => {
      stop();
      setTimeout(() => resolve(plays()), ms);
    });
  });

  async function autoplayCases() {
    const start = Date.now();
    const atFirst = [playsAfterNextRecord(1000), playsAfterNextRecord(1600)];
    await ready();
    const [early, late] = await Promise.all(atFirst);
    const waited = late > 0 ? Date.now() - start : 0;
    // A second "ready" in the same page load does not press PLAY again.
    const atSecond = playsAfterNextRecord(1600);
    await ready();
    const again = await atSecond;
    await check('autoplay: PLAY once, 1500 ms after the first "ready"', async () => ({
      got: {early, waited: waited >= 1500, plays: again, phase: pageReport().phase},
      // The `play` call of this run fails; the page ignores it.
      want: {early: 0, waited: true, plays: 1, phase: 'Oyun güncel. İyi eğlenceler!'},
    }));
  }

  window.kit.groups.push(startCases, autoplayCases);
})();
