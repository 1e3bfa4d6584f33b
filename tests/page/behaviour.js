// The launcher page's behaviour as a player meets it, run in the real page by vo_page_runner with
// case_kit.js (page_test.py): one scripted sequence of the core's events and replies, clicks on
// the page's buttons and answers to its native dialogs. After each step the page sends what it
// shows with `voReport(<step name>)`, and the step's case compares it (and the commands the page
// called during the step) with what it should be.
//
// The driver starts the runner with the canned `info` of window.__pageExpect.info (English, the
// install folder) and a `news` reply of 10 items.
(() => {
  'use strict';
  const {sleep, check, runner} = window.kit;
  const $ = (id) => document.getElementById(id);
  const click = (el) => el.click();

  // One step: `act`, then the page's report (the fields of `want`), the calls of the step
  // (`want.calls`, as [command, arguments]; with `since`, the calls from that index on),
  // `want.dom` (read by `dom`) and `want.dialog` (the dialog that `act` had answered, when it
  // returns {dialog}). The step waits up to 5 s for the page to show `want`; with `settle` it
  // first waits that long, so that a call that should not come has had its time.
  async function step(name, act, want, {dom, settle = 0, since} = {}) {
    const before = since !== undefined ? since : (await runner.calls()).length;
    const acted = (await act()) || {};
    if (settle) await sleep(settle);
    const read = async () => {
      const report = pageReport();
      const got = {};
      for (const key of Object.keys(want)) {
        if (key === 'calls') {
          got.calls = (await runner.calls()).slice(before).map((c) => [c.cmd, c.args]);
        } else if (key === 'dom') {
          got.dom = dom();
        } else if (key === 'dialog') {
          got.dialog = await acted.dialog.catch((e) => String(e));
        } else {
          got[key] = report[key];
        }
      }
      return got;
    };
    let got = await read();
    for (const end = Date.now() + 5000; JSON.stringify(got) !== JSON.stringify(want) &&
        Date.now() < end;) {
      await sleep(20);
      got = await read();
    }
    await voReport(name);
    await check(name, () => ({got, want}));
  }

  const patch = (phase, done, total, speed, msg = '', build = 'b2') =>
    runner.emit('patch', {phase, done, total, speed, build, seq: 2, files: 0, msg});
  const summary = (downloaded, repaired) =>
    JSON.stringify({downloaded, repaired, offline: false, ms: 40, files: 3});
  const hdRec = (done, total, speed, paused, finished) =>
    runner.emit('hd', {done, total, speed, groups: 2, complete: finished ? 2 : 1, group: 'g2',
      paused, finished, error: ''});
  const hdButton = () => ({button: $('hdBtn').hidden ? null : $('hdBtn').textContent});
  const panel = () => ({settings: !$('settings').hidden, pick: $('pickBtn').disabled});
  const OFFLINE = 'offline: version server: latest.json: Failed to connect to 127.0.0.1 port 9';
  const READY = 'The game is up to date. Have fun!';

  async function startSteps() {
    const expect = window.__pageExpect;
    await step('start: the stored language, the first check and the news', () => {}, {
      lang: 'en', phase: 'Starting…', playDisabled: true, repairDisabled: true,
      srv: 'Server online · 42 playing', srvDot: 'dot on', news: expect.newsShown,
      folder: expect.info.install_dir, free: '48.30 GB', hd: '',
      calls: [['info', {}], ['check', {repair: false}], ['news', {}]],
    }, {since: 0});
    await step('start: the news entries hold the site\'s markup as text', () => {}, {
      dom: {entries: 8,
        first: ['PINNED', expect.markupTitle, '2024-06-01', 'Servers restart at 10:00. Back soon.'],
        elements: ['div.nt', 'span.pin', 'b.', 'time.', 'div.nb'], hit: null},
    }, {dom: () => {
      const first = $('newsList').firstElementChild;
      return {
        entries: $('newsList').children.length,
        first: ['.pin', 'b', 'time', '.nb'].map((s) => first.querySelector(s).textContent),
        elements: [...first.querySelectorAll('*')]
            .map((el) => el.tagName.toLowerCase() + '.' + el.className),
        hit: window.markupRan || null,
      };
    }});
  }

  async function checkSteps() {
    await step('check: query', () => patch('query', 0, 0, 0, '', ''), {
      phase: 'Checking version…', detail: '', playDisabled: true, repairDisabled: true,
    });
    await step('check: download from 0', () => patch('download', 0, 5e6, 0), {
      phase: 'Downloading patch · 0 %', detail: '1 KB / 5.0 MB · 5.0 MB left', build: 'b2',
      playDisabled: true,
    });
    await step('check: download halfway', () => patch('download', 2.5e6, 5e6, 7.4e6), {
      phase: 'Downloading patch · 50 %', detail: '7.4 MB/s · 2.5 MB / 5.0 MB · 2.5 MB left',
    });
    await step('check: verify', () => patch('verify', 5e6, 5e6, 0), {
      phase: 'Verifying files · 100 %', detail: '5.0 MB / 5.0 MB', playDisabled: true,
    });
    await step('check: ready', () =>
      patch('ready', 0, 0, 0, summary(5000000, 0), 'b2-2024-06-01'), {
      phase: READY, phaseClass: 'ok', detail: '5.0 MB downloaded.', play: 'PLAY',
      playDisabled: false, repairDisabled: false, build: 'b2-2024-06', calls: [['info', {}]],
    });
  }

  async function hdSteps() {
    const pause = () => click($('hdBtn'));
    const rows = [
      // [step, act, HD line, its button, the calls]
      // The line stays hidden, its button empty, until a record has a total.
      ['a record without a total shows nothing', () => hdRec(0, 0, 0, false, false), '', '', []],
      ['running', () => hdRec(1e6, 4e6, 2e6, false, false),
        'Remaining game files: 25 % · 2.0 MB/s · 1.0 MB / 4.0 MB', 'Pause', []],
      ['Pause', pause, 'Remaining game files: 25 % (paused) · 1.0 MB / 4.0 MB', 'Resume',
        [['hd_pause', {paused: true}]]],
      ['the core\'s paused record', () => hdRec(1.5e6, 4e6, 0, true, false),
        'Remaining game files: 37 % (paused) · 1.5 MB / 4.0 MB', 'Resume', []],
      ['Resume', pause, 'Remaining game files: 37 % · 1.5 MB / 4.0 MB', 'Pause',
        [['hd_pause', {paused: false}]]],
      ['finished', () => hdRec(4e6, 4e6, 0, false, true), 'All game files ready', null, []],
    ];
    for (const [name, act, hd, button, calls] of rows) {
      await step('hd: ' + name, act, {hd, dom: {button}, calls}, {dom: hdButton});
    }
  }

  async function langSteps() {
    await step('lang: the language button', () => click($('langBtn')), {
      lang: 'tr', phase: 'Oyun güncel. İyi eğlenceler!', detail: '5.0 MB indirildi.', play: 'OYNA',
      srv: 'Sunucu açık · 42 çevrimiçi', hd: 'Tüm oyun dosyaları hazır',
      labels: ['Sunucu açık · 42 çevrimiçi', 'Duyurular', 'Oyun sürümü', 'Başlatıcı',
        'Kurulum klasörü', 'Boş alan'],
      calls: [['set_lang', {lang: 'tr'}], ['info', {}]],
    });
    await step('lang: the news in Turkish', () => {}, {news: window.__pageExpect.newsShownTr});
    await step('lang: the English segment', () => click(document.querySelector('[data-lang=en]')), {
      lang: 'en', phase: READY, play: 'PLAY', calls: [['set_lang', {lang: 'en'}], ['info', {}]],
    });
    await step('lang: the segment of the language shown', () =>
      click(document.querySelector('[data-lang=en]')), {
      lang: 'en', calls: [['set_lang', {lang: 'en'}], ['info', {}]],
    });
  }

  async function playSteps() {
    await runner.reply('play', {error: 'not ready'});
    await step('play: refused', () => click($('playBtn')), {
      phase: 'Error: not ready', phaseClass: 'err', detail: '', play: 'RETRY', playDisabled: false,
      repairDisabled: false, calls: [['play', {}]],
    });
    await step('play: RETRY in Turkish', () => click($('langBtn')), {
      lang: 'tr', phase: 'Hata: not ready', play: 'TEKRAR DENE', playDisabled: false,
    });
    await step('play: RETRY checks again', () => click($('playBtn')), {
      lang: 'tr', phase: 'Hata: not ready', play: 'OYNA', playDisabled: true, repairDisabled: true,
      calls: [['check', {repair: false}]],
    });
    await step('play: the server cannot be reached', () => patch('error', 0, 0, 0, OFFLINE, ''), {
      phase: TEXT.tr.errOffline, phaseClass: 'err', play: 'TEKRAR DENE', playDisabled: false,
      repairDisabled: false,
    });
    await step('play: offline in English', () => click($('langBtn')), {
      lang: 'en', phase: 'The patch server cannot be reached. Check your internet connection and ' +
        'try again.', phaseClass: 'err', play: 'RETRY', playDisabled: false,
    });
    await runner.reply('check', {value: false});
    await step('play: RETRY while another task runs', () => click($('playBtn')), {
      phase: 'Error: Another task is running.', phaseClass: 'err', play: 'PLAY', playDisabled: true,
      repairDisabled: true, calls: [['check', {repair: false}]],
    });
    await runner.reply('check', {value: true});
    await step('play: that task\'s last record releases the buttons', () =>
      patch('ready', 0, 0, 0, summary(0, 0)), {
      phase: READY, detail: '', play: 'PLAY', playDisabled: false, repairDisabled: false,
    });
    await runner.reply('play', {error: 'busy'});
    await step('play: the game window is open', () => click($('playBtn')), {
      phase: 'Close the game first.', play: 'RETRY', playDisabled: false,
    });
    await step('play: recheck', () => runner.emit('recheck', null), {
      phase: 'Checking version…', play: 'PLAY', playDisabled: true, repairDisabled: true,
      calls: [],
    });
    await step('play: ready again', () => patch('ready', 0, 0, 0, summary(0, 0)), {
      phase: READY, playDisabled: false,
    });
    await runner.reply('play', {value: null});
    await step('play: opens the game', () => click($('playBtn')), {
      phase: READY, playDisabled: false, calls: [['play', {}]],
    }, {settle: 300});
  }

  async function repairSteps() {
    await step('repair: Repair', () => click($('repairBtn')), {
      phase: READY, playDisabled: true, repairDisabled: true, calls: [['check', {repair: true}]],
    });
    await step('repair: a damaged file', () => runner.emit('patch', {phase: 'repair', done: 0,
      total: 1e6, speed: 0, build: 'b2', seq: 2, files: 3, msg: ''}), {
      phase: 'Repairing damaged files · 0 %', detail: '1 KB / 1.0 MB', playDisabled: true,
    });
    await step('repair: ready', () => patch('ready', 0, 0, 0, summary(5000000, 3)), {
      phase: READY, detail: '3 files repaired.', playDisabled: false, repairDisabled: false,
    });
  }

  async function folderSteps() {
    const moved = window.__pageExpect.movedTo;
    await step('folder: Settings opens the panel', () => click($('settingsBtn')), {
      dom: {settings: true, pick: false},
    }, {dom: panel});
    await step('folder: a cancelled picker changes nothing', () => {
      const dialog = runner.dialog(null);
      click($('pickBtn'));
      return {dialog};
    }, {
      phase: READY, playDisabled: false, calls: [],
      dialog: {kind: 'folder', title: 'Install folder'},
    }, {settle: 300});
    await runner.reply('set_install_dir', {hold: true});
    await step('folder: a chosen folder is moved to', () => {
      const dialog = runner.dialog(moved);
      click($('pickBtn'));
      return {dialog};
    }, {
      phase: 'Moving the files to the new folder…', playDisabled: true, repairDisabled: true,
      calls: [['set_install_dir', {dir: moved}]], dialog: {kind: 'folder', title: 'Install folder'},
      dom: {settings: true, pick: true},
    }, {dom: panel});
    const info = {...window.__pageExpect.info, install_dir: moved + '/Velmo Online'};
    await runner.reply('info', {value: info});
    await step('folder: the move done, a check in the new folder', () =>
      runner.release('set_install_dir', {value: info.install_dir}), {
      phase: 'Moving the files to the new folder…', folder: info.install_dir, playDisabled: true,
      calls: [['info', {}], ['check', {repair: false}]], dom: {settings: true, pick: true},
    }, {dom: panel});
    await step('folder: the check in the new folder ends', () =>
      patch('ready', 0, 0, 0, summary(0, 0)), {
      phase: READY, playDisabled: false, dom: {settings: true, pick: false},
    }, {dom: panel});
    const refusals = [
      ['busy', 'Close the game first.'],
      ['/home/player/Games: disk: not writable (Permission denied (os error 13))',
        'Error: /home/player/Games: disk: not writable (Permission denied (os error 13))'],
      ['disk: the new folder must not be inside the old one', 'No disk space or the install ' +
        'folder is not writable (the new folder must not be inside the old one). Free some ' +
        'space and try again, or pick another folder in Settings.'],
    ];
    for (const [text, shown] of refusals) {
      await runner.reply('set_install_dir', {error: text});
      await step(`folder: voChangeFolder refused with ${JSON.stringify(text)}`, () => {
        voChangeFolder('/home/player/Games');
      }, {
        phase: shown, phaseClass: 'err', play: 'RETRY', playDisabled: false, repairDisabled: false,
        folder: info.install_dir, calls: [['set_install_dir', {dir: '/home/player/Games'}]],
      });
    }
  }

  async function deleteSteps() {
    const question = {kind: 'question', title: 'Velmo Online',
      message: 'Delete all game files in the install folder?', warning: true};
    const remove = (answer) => () => {
      const dialog = runner.dialog(answer);
      click($('removeBtn'));
      return {dialog};
    };
    await step('delete: "no" deletes nothing', remove('no'), {
      play: 'RETRY', calls: [], dialog: question,
    }, {settle: 300});
    await runner.reply('uninstall_data', {error: 'busy'});
    await step('delete: "yes" while the game runs', remove('yes'), {
      phase: 'Close the game first.', play: 'RETRY', playDisabled: false,
      calls: [['uninstall_data', {all: false}]], dialog: question,
    });
    await runner.reply('uninstall_data', {value: null});
    await step('delete: "yes"', remove('yes'), {
      calls: [['uninstall_data', {all: false}]], dialog: question,
    });
    await step('folder: Close closes the panel', () => click($('closeSettings')), {
      dom: {settings: false, pick: false},
    }, {dom: panel});
  }

  async function updateSteps() {
    await step('update: ready before', () => patch('ready', 0, 0, 0, summary(5000000, 0)), {
      phase: READY, detail: '5.0 MB downloaded.', playDisabled: false,
    });
    await step('update: announced', () => runner.emit('launcher-update', '9.9.9'), {
      phase: 'Updating the launcher (9.9.9)…', phaseClass: '', detail: '', playDisabled: false,
      repairDisabled: false,
    });
    await step('update: failed puts the line back', () =>
      runner.emit('launcher-update-failed', 'update signature: wrong key'), {
      phase: READY, phaseClass: 'ok', playDisabled: false,
      detail: 'The launcher update could not be installed; continuing with this version.',
    });
    await step('update: failed while ready changes only the detail', () =>
      runner.emit('launcher-update-failed', 'again'), {
      phase: READY, phaseClass: 'ok',
      detail: 'The launcher update could not be installed; continuing with this version.',
    });
    await runner.reply('check', {value: true});
    await step('update: during a check', async () => {
      click($('repairBtn'));
      await patch('download', 1e6, 4e6, 0);
      await runner.emit('launcher-update', '9.9.9');
    }, {phase: 'Updating the launcher (9.9.9)…', playDisabled: true});
    await step('update: the check goes on', () => patch('download', 2e6, 4e6, 0), {
      phase: 'Downloading patch · 50 %', detail: '2.0 MB / 4.0 MB · 2.0 MB left',
    });
    await step('update: failed during the check', () =>
      runner.emit('launcher-update-failed', 'download failed'), {
      phase: 'Downloading patch · 50 %', playDisabled: true,
      detail: 'The launcher update could not be installed; continuing with this version.',
    });
  }

  window.kit.groups.push(startSteps, checkSteps, hdSteps, langSteps, playSteps, repairSteps,
      folderSteps, deleteSteps, updateSteps);
})();
