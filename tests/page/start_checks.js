// The page's start from a stored Turkish language and with autoplay, run in the real page by
// vo_page_runner with case_kit.js (page_test.py). The driver's canned `info`: lang "tr", autoplay
// true, a 14-character build, free space 0.
(() => {
  'use strict';
  const {sleep, until, check, runner} = window.kit;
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

  async function autoplayCases() {
    const start = Date.now();
    await ready();
    await sleep(1000);
    const early = await plays();
    await until('the autoplay', async () => (await plays()) > 0, 5000);
    const waited = Date.now() - start;
    // A second "ready" in the same page load does not press PLAY again.
    await ready();
    await sleep(2500);
    await check('autoplay: PLAY once, 1500 ms after the first "ready"', async () => ({
      got: {early, waited: waited >= 1500, plays: await plays(), phase: pageReport().phase},
      // The `play` call of this run fails; the page ignores it.
      want: {early: 0, waited: true, plays: 1, phase: 'Oyun güncel. İyi eğlenceler!'},
    }));
  }

  window.kit.groups.push(startCases, autoplayCases);
})();
