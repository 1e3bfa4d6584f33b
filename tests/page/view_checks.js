// Table checks of the page's pure functions and of its rendering, run in the real page by
// vo_page_runner with case_kit.js (page_test.py): the error sentences, the progress line, the HD
// line, the server status and the news, each as the page computes it and as it lands in the page.
(() => {
  'use strict';
  const {check} = window.kit;
  const $ = (id) => document.getElementById(id);

  // Runs `fn` with the page in language `l`, then puts the language back.
  function inLang(l, fn) {
    const kept = lang;
    lang = l;
    try {
      return fn();
    } finally {
      lang = kept;
    }
  }

  async function errCases() {
    const disk = (e) => TEXT.en.errDisk.replace('{e}', e);
    const rows = [
      // [language, error text of the core, sentence]
      ['en', 'busy', 'Close the game first.'],
      ['tr', 'busy', 'Önce oyunu kapat.'],
      ['en', 'busy ', 'Error: busy '],
      ['en', 'offline: files are missing or damaged and the patch server is unreachable',
        TEXT.en.errOfflineNoGame],
      ['en', 'offline: pack base: damaged', TEXT.en.errOfflineNoGame],
      ['en', 'offline: version server: latest.json: Failed to connect', TEXT.en.errOffline],
      ['en', 'offline: Missing files', TEXT.en.errOffline],
      ['tr', 'offline: x', TEXT.tr.errOffline],
      ['en', 'version server: offline: x', 'Error: version server: offline: x'],
      ['en', 'disk: full (needs 1200 MB, 300 MB free in /Volumes/X)',
        'No disk space or the install folder is not writable (needs 1.20 GB, 300.0 MB free). ' +
        'Free some space and try again, or pick another folder in Settings.'],
      ['tr', 'disk: full (needs 1200 MB, 300 MB free in /Volumes/X)',
        TEXT.tr.errDisk.replace('{e}', 'gerekli 1.20 GB, boş 300.0 MB')],
      ['en', 'disk: full (needs 50 MB, 0 MB free in /mnt)', disk('needs 50.0 MB, 0 MB free')],
      ['en', 'disk: full (needs 0 MB, 99 MB free)', disk('needs 1 KB, 99.0 MB free')],
      ['en', 'disk: not writable (Permission denied (os error 13))',
        disk('not writable Permission denied')],
      ['en', 'disk: full (No space left on device (os error 28))',
        disk('full No space left on device')],
      ['en', 'disk: needs 1.5 MB, 3 MB free', disk('needs 1.5 MB, 3 MB free')],
      ['en', 'disk: the new folder must not be inside the old one',
        disk('the new folder must not be inside the old one')],
      ['en', '/home/p/Games: disk: not writable (Permission denied (os error 13))',
        'Error: /home/p/Games: disk: not writable (Permission denied (os error 13))'],
      ['en', 'not ready', 'Error: not ready'],
      ['tr', 'not ready', 'Hata: not ready'],
      ['en', '', 'Error: '],
      ['en', null, 'Error: '],
      ['en', undefined, 'Error: '],
      ['en', '{e} <b>x</b>', 'Error: {e} <b>x</b>'],
    ];
    for (const [l, m, sentence] of rows) {
      await check(`err: ${l} ${JSON.stringify(m)}`, () => ({
        got: inLang(l, () => errText(m)),
        want: sentence,
      }));
    }
  }

  const summary = (downloaded, repaired, offline) =>
    JSON.stringify({downloaded, repaired, offline, ms: 12, files: 3});
  const rec = (phase, done, total, speed, msg = '') =>
    ({phase, done, total, speed, build: '', seq: 0, files: 0, msg});

  async function phaseCases() {
    const step = (text, detail, width) => ({text, cls: '', detail, width});
    const swept = (text) => ({text, cls: '', detail: '', indet: true});
    const ready = (text, detail) => ({text, cls: 'ok', detail, width: '100%'});
    const rows = [
      // [name, record, view in English]
      ['starting', {phase: 'starting'}, step('Starting…', '', '0')],
      ['query', rec('query', 0, 0, 0), swept('Checking version…')],
      ['moving', {phase: 'moving'}, swept('Moving the files to the new folder…')],
      ['launcher', {phase: 'launcher', msg: '9.9.9'}, swept('Updating the launcher (9.9.9)…')],
      ['download from 0', rec('download', 0, 5e6, 0),
        step('Downloading patch · 0 %', '1 KB / 5.0 MB · 5.0 MB left', '0%')],
      ['download with speed', rec('download', 2.5e6, 5e6, 7.4e6),
        step('Downloading patch · 50 %', '7.4 MB/s · 2.5 MB / 5.0 MB · 2.5 MB left', '50%')],
      ['download done', rec('download', 5e6, 5e6, 7.4e6),
        step('Downloading patch · 100 %', '7.4 MB/s · 5.0 MB / 5.0 MB', '100%')],
      ['download above total', rec('download', 6e6, 5e6, 0),
        step('Downloading patch · 100 %', '6.0 MB / 5.0 MB', '100%')],
      ['download total 0', rec('download', 0, 0, 2e6), step('Downloading patch · 0 %', '2.0 MB/s', '0%')],
      ['download speed null', rec('download', 1e6, 4e6, null),
        step('Downloading patch · 25 %', '1.0 MB / 4.0 MB · 3.0 MB left', '25%')],
      ['percent halves up, bar unrounded', rec('download', 1, 200, 0),
        step('Downloading patch · 1 %', '1 KB / 1 KB · 1 KB left', '0.5%')],
      ['verify never says left', rec('verify', 1e6, 4e6, 5e6),
        step('Verifying files · 25 %', '5.0 MB/s · 1.0 MB / 4.0 MB', '25%')],
      ['import never shows speed', rec('import', 1.5e6, 2e6, 9e6),
        step('Installing game files · 75 %', '1.5 MB / 2.0 MB', '75%')],
      ['repair', {...rec('repair', 0, 1e6, 0), files: 3},
        step('Repairing damaged files · 0 %', '1 KB / 1.0 MB', '0%')],
      ['ready downloaded', rec('ready', 0, 0, 0, summary(5000000, 0, false)),
        ready('The game is up to date. Have fun!', '5.0 MB downloaded.')],
      ['ready repaired', rec('ready', 0, 0, 0, summary(5000000, 3, false)),
        ready('The game is up to date. Have fun!', '3 files repaired.')],
      ['ready nothing to do', rec('ready', 0, 0, 0, summary(0, 0, false)),
        ready('The game is up to date. Have fun!', '')],
      ['ready offline', rec('ready', 0, 0, 0, summary(0, 0, true)),
        ready('Patch server unreachable; using the installed version.', '')],
      ['ready summary not JSON', rec('ready', 0, 0, 0, 'downloaded 5'),
        ready('The game is up to date. Have fun!', '')],
      ['ready summary empty', rec('ready', 0, 0, 0, ''), ready('The game is up to date. Have fun!', '')],
      ['ready summary null', rec('ready', 0, 0, 0, 'null'), ready('The game is up to date. Have fun!', '')],
      ['error', rec('error', 0, 0, 0, 'not ready'),
        {text: 'Error: not ready', cls: 'err', detail: '', width: '0'}],
      ['unknown phase', rec('pausing', 1, 2, 0), null],
    ];
    for (const [name, r, view] of rows) {
      await check(`phase: ${name}`, () => ({got: inLang('en', () => phaseView(r)), want: view}));
    }
    await check('phase: Turkish download line', () => ({
      got: inLang('tr', () => phaseView(rec('download', 0, 5e6, 0))),
      want: step('Yama indiriliyor · 0 %', '1 KB / 5.0 MB · 5.0 MB kaldı', '0%'),
    }));
  }

  // renderPhase into the page: what a sequence of records leaves in the main line, the detail
  // line, the bar and the side card.
  async function renderCases() {
    const keptLast = last;
    const keptLang = lang;
    const keptBuild = $('build').textContent;
    lang = 'en';
    const shown = () => ({
      phase: [$('phase').textContent, $('phase').className],
      detail: $('pdetail').textContent,
      bar: [$('fill').className, $('fill').style.width],
      build: $('build').textContent,
    });
    const rows = [
      // [record, what the page shows after it]
      [{...rec('download', 1e6, 4e6, 0), build: '0123456789abcd'},
        {phase: ['Downloading patch · 25 %', ''], detail: '1.0 MB / 4.0 MB · 3.0 MB left',
          bar: ['fill', '25%'], build: '0123456789'}],
      [rec('query', 0, 0, 0),
        {phase: ['Checking version…', ''], detail: '', bar: ['fill indet', '25%'],
          build: '0123456789'}],
      [rec('error', 0, 0, 0, 'offline: x'),
        {phase: [TEXT.en.errOffline, 'err'], detail: '', bar: ['fill', '0px'],
          build: '0123456789'}],
      [{...rec('verify', 3e6, 4e6, 0), build: 'b7'},
        {phase: ['Verifying files · 75 %', ''], detail: '3.0 MB / 4.0 MB', bar: ['fill', '75%'],
          build: 'b7'}],
      // A phase the page does not know keeps the line; only its class goes.
      [rec('pausing', 1, 2, 0),
        {phase: ['Verifying files · 75 %', ''], detail: '3.0 MB / 4.0 MB', bar: ['fill', '75%'],
          build: 'b7'}],
    ];
    for (const [r, want] of rows) {
      last = r;
      renderPhase();
      await check(`render: ${r.phase} ${r.msg || r.done}`, () => ({got: shown(), want}));
    }
    last = keptLast;
    lang = keptLang;
    renderPhase();
    $('build').textContent = keptBuild;
  }

  // The main line's tooltip: the whole sentence in the error state, none in any other.
  async function tooltipCases() {
    const keptLast = last;
    const keptLang = lang;
    const rows = [
      // [language, record, tooltip, class of the main line]
      ['en', rec('error', 0, 0, 0, 'offline: x'), TEXT.en.errOffline, 'err'],
      ['en', rec('download', 1e6, 4e6, 0), null, ''],
      ['en', rec('error', 0, 0, 0, 'busy'), 'Close the game first.', 'err'],
      ['tr', rec('error', 0, 0, 0, 'busy'), 'Önce oyunu kapat.', 'err'],
      ['en', rec('ready', 0, 0, 0, ''), null, 'ok'],
      ['en', rec('error', 0, 0, 0, 'not ready'), 'Error: not ready', 'err'],
      // A phase the page does not know keeps the text; the error state goes with its class.
      ['en', rec('pausing', 1, 2, 0), null, ''],
    ];
    for (const [l, r, tooltip, cls] of rows) {
      lang = l;
      last = r;
      renderPhase();
      await check(`render: tooltip ${l} ${r.phase} ${r.msg}`, () => ({
        got: [$('phase').getAttribute('title'), $('phase').className],
        want: [tooltip, cls],
      }));
    }
    last = keptLast;
    lang = keptLang;
    renderPhase();
  }

  async function hdCases() {
    const hdRec = (done, total, speed, paused, finished) =>
      ({done, total, speed, groups: 2, complete: finished ? 2 : 0, group: 'g1', paused, finished,
        error: ''});
    const rows = [
      // [name, language, record, view]
      ['no record', 'en', null, null],
      ['total 0', 'en', hdRec(0, 0, 5e5, false, false), null],
      ['running', 'en', hdRec(1e6, 4e6, 2e6, false, false),
        {text: 'Remaining game files: 25 % · 2.0 MB/s · 1.0 MB / 4.0 MB', button: 'Pause'}],
      ['running without speed', 'en', hdRec(1e6, 4e6, 0, false, false),
        {text: 'Remaining game files: 25 % · 1.0 MB / 4.0 MB', button: 'Pause'}],
      ['percent rounded down', 'en', hdRec(999, 1000, 0, false, false),
        {text: 'Remaining game files: 99 % · 1 KB / 1 KB', button: 'Pause'}],
      ['above total', 'en', hdRec(5e6, 4e6, 0, false, false),
        {text: 'Remaining game files: 100 % · 5.0 MB / 4.0 MB', button: 'Pause'}],
      ['paused hides the speed', 'en', hdRec(1e6, 4e6, 2e6, true, false),
        {text: 'Remaining game files: 25 % (paused) · 1.0 MB / 4.0 MB', button: 'Resume'}],
      ['finished', 'en', hdRec(4e6, 4e6, 2e6, false, true), {text: 'All game files ready', button: null}],
      ['Turkish running', 'tr', hdRec(1e6, 4e6, 0, false, false),
        {text: 'Kalan oyun dosyaları: %25 · 1.0 MB / 4.0 MB', button: 'Duraklat'}],
      ['Turkish paused', 'tr', hdRec(1e6, 4e6, 0, true, false),
        {text: 'Kalan oyun dosyaları: %25 (duraklatıldı) · 1.0 MB / 4.0 MB', button: 'Sürdür'}],
    ];
    for (const [name, l, r, view] of rows) {
      await check(`hd: ${name}`, () => ({got: inLang(l, () => hdView(r)), want: view}));
    }
  }

  async function srvCases() {
    const rows = [
      // [name, language, `news` reply, view]
      ['the call runs', 'en', null, {dot: 'dot', text: 'Server…'}],
      ['the call failed', 'en', {}, {dot: 'dot off', text: 'Server unreachable'}],
      ['no status document', 'en', {news: null, status: null}, {dot: 'dot off', text: 'Server unreachable'}],
      ['up', 'en', {status: {ok: true, online: 12}}, {dot: 'dot on', text: 'Server online · 12 playing'}],
      ['up without a count', 'en', {status: {ok: true}}, {dot: 'dot on', text: 'Server online · 0 playing'}],
      ['up with a null count', 'en', {status: {ok: true, online: null}},
        {dot: 'dot on', text: 'Server online · 0 playing'}],
      ['down', 'en', {status: {ok: false, online: 12}}, {dot: 'dot off', text: 'Server unreachable'}],
      ['ok as a text', 'en', {status: {ok: 'true'}}, {dot: 'dot off', text: 'Server unreachable'}],
      ['status a list', 'en', {status: [true]}, {dot: 'dot off', text: 'Server unreachable'}],
      ['Turkish up', 'tr', {status: {ok: true, online: 3}}, {dot: 'dot on', text: 'Sunucu açık · 3 çevrimiçi'}],
    ];
    for (const [name, l, data, view] of rows) {
      await check(`srv: ${name}`, () => ({got: inLang(l, () => srvView(data)), want: view}));
    }
  }

  async function newsCases() {
    const item = (title, extra = {}) =>
      ({title, date: '2024-06-01', body: 'b', pinned: false, ...extra});
    const want = (title, extra = {}) =>
      ({pinned: false, title, date: '2024-06-01', body: 'b', ...extra});
    const ten = Array.from({length: 10}, (_, i) => item('n' + i));
    const rows = [
      // [name, `news` reply, items]
      ['the call failed', {}, []],
      ['no news document', {news: null, status: null}, []],
      ['items not a list', {news: {items: 'n0'}}, []],
      ['items a record', {news: {items: {0: item('n0')}}}, []],
      ['the document a list', {news: [item('n0')]}, []],
      ['first 8 in order', {news: {items: ten}}, ten.slice(0, 8).map((it) => want(it.title))],
      ['items that are not records are skipped', {news: {items: [null, 5, 'x', [1], item('n0')]}},
        [want('n0')]],
      ['fields of the wrong type read as empty',
        {news: {items: [{title: 5, date: {}, body: ['x'], pinned: 'true'}]}},
        [{pinned: false, title: '', date: '', body: ''}]],
      ['absent fields read as empty', {news: {items: [{}]}},
        [{pinned: false, title: '', date: '', body: ''}]],
      ['white space runs become one blank', {news: {items: [item('t', {body: 'a\n\n b\tc  '})]}},
        [want('t', {body: 'a b c '})]],
      ['pinned', {news: {items: [item('t', {pinned: true})]}}, [want('t', {pinned: true})]],
    ];
    for (const [name, data, items] of rows) {
      await check(`news: ${name}`, () => ({got: newsItems(data), want: items}));
    }
  }

  // renderNews and renderSrv into the page, for a reply whose texts hold markup, and for replies
  // that are no documents at all: the page always ends with a list and a status.
  async function newsRenderCases() {
    const keptData = newsData;
    const keptLang = lang;
    lang = 'en';
    const shown = () => ({
      entries: [...$('newsList').children].map((li) => [li.className,
        [...li.querySelectorAll('*')].map((el) => el.tagName.toLowerCase() + '.' + el.className),
        li.textContent]),
      srv: [$('srvDot').className, $('srvText').textContent],
    });
    const rows = [
      ['markup is text', {
        news: {items: [{pinned: true, title: '<img src=x onerror="window.hit=1">&amp;',
          date: '<b>1</b>', body: '<i>a</i>\nb'}]},
        status: {ok: true, online: '<b>9</b>'},
      }, {
        entries: [['', ['div.nt', 'span.pin', 'b.', 'time.', 'div.nb'],
          'PINNED<img src=x onerror="window.hit=1">&amp;<b>1</b><i>a</i> b']],
        srv: ['dot on', 'Server online · <b>9</b> playing'],
      }],
      ['a failed call', {}, {
        entries: [['muted', [], 'Could not load the news.']],
        srv: ['dot off', 'Server unreachable'],
      }],
      ['documents of the wrong kind', {news: 'news', status: 7}, {
        entries: [['muted', [], 'Could not load the news.']],
        srv: ['dot off', 'Server unreachable'],
      }],
    ];
    for (const [name, data, want] of rows) {
      newsData = data;
      renderNews();
      renderSrv();
      await check(`news render: ${name}`, () => ({got: {...shown(), hit: window.hit}, want}));
    }
    newsData = keptData;
    lang = keptLang;
    renderNews();
    renderSrv();
    await check('news render: the failed `news` call of this run', () => ({
      got: [newsData, shown()],
      want: [{}, {entries: [['muted', [], TEXT[lang].noNews]],
        srv: ['dot off', TEXT[lang].srvOff]}],
    }));
  }

  window.kit.groups.push(errCases, phaseCases, renderCases, tooltipCases, hdCases, srvCases,
      newsCases, newsRenderCases);
})();
