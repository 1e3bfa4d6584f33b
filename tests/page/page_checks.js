// The launcher page's checks (structure, style, texts), run in the real page by vo_page_runner at
// the start of the page's load, with case_kit.js. page_test.py runs it under Xvfb and reads what
// it reports.
//
// Needs `window.__pageExpect` (set by an earlier script of the driver): {texts: tests/page/
// texts.json, installDir: the install_dir of the canned `info` reply}. Its last group saves the
// snapshot "page.png".
(() => {
  'use strict';
  const {vo, send, sleep, frame, check} = window.kit;

  const $ = (id, doc = document) => doc.getElementById(id);
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return {left: r.left, top: r.top, width: r.width, height: r.height};
  };
  const round = (v) => Math.round(v * 10) / 10;

  // ---- the element tree, without any script (a sandboxed frame of index.html) ----

  // One element as "tag#id.class[attr=value]... "own text"", its element children nested.
  const ATTRS = ['data-t', 'data-lang', 'type', 'src', 'alt', 'dir', 'hidden', 'disabled'];
  function tree(el) {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    for (const c of el.classList) s += '.' + c;
    for (const a of ATTRS) {
      if (!el.hasAttribute(a)) continue;
      const v = el.getAttribute(a);
      s += v === '' ? `[${a}]` : `[${a}=${v}]`;
    }
    const own = [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.data)
        .join('')
        .trim();
    if (own) s += ` "${own}"`;
    const kids = [...el.children].map(tree);
    return kids.length ? [s, ...kids] : s;
  }

  // The page's element tree (the install folder's value holds the isolating <bdi dir=ltr>: the
  // decided mend).
  const BODY = [
    'body',
    ['div#app',
      ['header.top',
        'img.logo[src=logo.webp][alt=Velmo Online]',
        ['div.srv', 'span#srvDot.dot', 'span#srvText[data-t=srvChecking]'],
        'button#langBtn.lang[type=button] "EN"'],
      ['main.mid',
        ['section.news', 'h2[data-t=news]', ['ul#newsList', 'li.muted[data-t=loading]']],
        ['aside.side',
          ['div.card',
            ['div.row', 'span[data-t=gameVersion]', 'b#build "-"'],
            ['div.row', 'span[data-t=launcherVersion]', 'b#lver "-"'],
            ['div.row', 'span[data-t=folder]', ['b#folder.path', 'bdi[dir=ltr] "-"']],
            ['div.row', 'span[data-t=free]', 'b#free "-"']]]],
      ['footer.bar',
        ['div.progress',
          ['div.ptext', 'span#phase[data-t=starting]', 'span#pdetail'],
          ['div.track', 'div#fill.fill'],
          ['div#hdLine.hdline[hidden]', 'span#hdText', 'button#hdBtn.link[type=button]']],
        ['div.btns',
          'button#repairBtn.btn.ghost[data-t=repair][type=button]',
          'button#settingsBtn.btn.ghost[data-t=settings][type=button]',
          'button#playBtn.btn.gold[data-t=play][type=button][disabled]']],
      ['div#settings.modal[hidden]',
        ['div.panel',
          'h2[data-t=settings]',
          'label[data-t=folder]',
          ['div.folderrow', 'code#folder2', 'button#pickBtn.btn.ghost.small[data-t=change][type=button]'],
          'p.muted.small[data-t=folderHint]',
          'label[data-t=language]',
          ['div.seg', 'button[data-lang=tr][type=button] "Türkçe"',
            'button[data-lang=en][type=button] "English"'],
          'label[data-t=remove]',
          ['div.folderrow', 'p.muted.small[data-t=removeHint]',
            'button#removeBtn.btn.ghost.small.danger[data-t=remove][type=button]'],
          ['div.right', 'button#closeSettings.btn.gold.small[data-t=close][type=button]']]]],
    'script[src=launcher.js]',
  ];

  async function bareFrame() {
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-same-origin');  // no script runs in it
    f.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:560px;border:0;' +
        'visibility:hidden;pointer-events:none';
    const loaded = new Promise((r) => f.addEventListener('load', r, {once: true}));
    f.src = 'index.html';
    document.body.appendChild(f);
    await loaded;
    return f;
  }

  async function markupCases() {
    const f = await bareFrame();
    const doc = f.contentDocument;
    const css = (el) => f.contentWindow.getComputedStyle(el);
    await check('markup: the element tree', () => ({got: tree(doc.body), want: BODY}));
    await check('markup: the document head', () => {
      const head = doc.head;
      return {
        got: {
          lang: doc.documentElement.getAttribute('lang'),
          charset: doc.characterSet,
          viewport: head.querySelector('meta[name=viewport]').content,
          title: doc.title,
          style: [...head.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
          scripts: head.querySelectorAll('script').length,
          lastOfBody: doc.body.lastElementChild.outerHTML,
        },
        want: {
          lang: 'tr',
          charset: 'UTF-8',
          viewport: 'width=device-width, initial-scale=1',
          title: 'Velmo Online',
          style: ['launcher.css'],
          scripts: 0,
          lastOfBody: '<script src="launcher.js"></script>',
        },
      };
    });
    await check('markup: every button has the type "button"', () => {
      const buttons = [...doc.querySelectorAll('button')];
      return {
        got: {count: buttons.length, types: [...new Set(buttons.map((b) => b.getAttribute('type')))]},
        want: {count: 10, types: ['button']},
      };
    });
    await check('initial: hdLine and settings hidden, PLAY disabled', () => ({
      got: {
        hdLine: [$('hdLine', doc).hidden, css($('hdLine', doc)).display],
        settings: [$('settings', doc).hidden, css($('settings', doc)).display],
        play: $('playBtn', doc).disabled,
        repair: $('repairBtn', doc).disabled,
      },
      want: {hdLine: [true, 'none'], settings: [true, 'none'], play: true, repair: false},
    }));
    await check('initial: every side-card value reads "-"', () => ({
      got: ['build', 'lver', 'folder', 'free'].map((id) => $(id, doc).textContent),
      want: ['-', '-', '-', '-'],
    }));
    await check('initial: the news list holds its loading entry', () => ({
      got: [...$('newsList', doc).children].map((li) => [li.className, li.dataset.t]),
      want: [['muted', 'loading']],
    }));
    await check('initial: the status dot is neutral', () => ({
      got: [$('srvDot', doc).className, css($('srvDot', doc)).backgroundColor],
      want: ['dot', 'rgb(159, 179, 187)'],
    }));
    await check('initial: "EN" on the language button', () => ({
      got: $('langBtn', doc).textContent,
      want: 'EN',
    }));
    f.remove();
  }

  // ---- layout at 900 x 560 ----

  async function layoutCases() {
    const top = document.querySelector('.top');
    const mid = document.querySelector('.mid');
    const bar = document.querySelector('.bar');
    const card = document.querySelector('.news');
    const list = $('newsList');
    await check('layout: the window is 900 x 560', () => ({
      got: [innerWidth, innerHeight],
      want: [900, 560],
    }));
    await check('layout: rows of 88, 368 and 104 px', () => ({
      got: [rect(top), rect(mid), rect(bar)].map((r) => [r.top, r.height, r.width]),
      want: [[0, 88, 900], [88, 368, 900], [456, 104, 900]],
    }));

    // 30 news entries as the page builds them: the list scrolls inside its card.
    const kept = [...list.childNodes];
    const before = {card: rect(card), bar: rect(bar), list: rect(list)};
    list.replaceChildren();
    for (let i = 1; i <= 30; i++) {
      const li = document.createElement('li');
      const nt = document.createElement('div');
      nt.className = 'nt';
      const b = document.createElement('b');
      b.textContent = `News item ${i}`;
      const time = document.createElement('time');
      time.textContent = '2024-06-01';
      nt.append(b, time);
      const nb = document.createElement('div');
      nb.className = 'nb';
      nb.textContent = 'A body long enough to take more than one line in the card. '.repeat(4);
      li.append(nt, nb);
      list.append(li);
    }
    await frame();
    await check('layout: 30 news entries scroll inside the news card', () => ({
      got: {
        scrolls: list.scrollHeight > list.clientHeight + 100,
        overflowY: getComputedStyle(list).overflowY,
        card: rect(card),
        listHeight: rect(list).height,
      },
      want: {scrolls: true, overflowY: 'auto', card: before.card, listHeight: before.list.height},
    }));
    list.scrollTop = list.scrollHeight;
    await frame();
    await check('layout: scrolling the list moves neither the footer nor the page', () => ({
      got: {
        listScrolled: list.scrollTop > 0,
        bar: rect(bar),
        page: [document.scrollingElement.scrollHeight, scrollY],
        lastInCard: rect(list.lastElementChild).top + rect(list.lastElementChild).height <=
            rect(card).top + rect(card).height,
      },
      want: {listScrolled: true, bar: before.bar, page: [560, 0], lastInCard: true},
    }));
    list.replaceChildren(...kept);

    // A main line too long for its place, outside the error state (a progress line, the ready
    // line): cut with an ellipsis on its one line, it moves nothing else. (The error state wraps
    // instead: errorLineCases.)
    const fixed = () => ['playBtn', 'repairBtn', 'settingsBtn', 'langBtn', 'newsList', 'folder']
        .map((id) => rect($(id)));
    const placed = fixed();
    const phase = $('phase');
    const oneLine = rect(phase).height;
    for (const [l, cls] of [['en', ''], ['tr', ''], ['en', 'ok'], ['tr', 'ok']]) {
      phase.textContent = TEXT[l].errOfflineNoGame;
      phase.className = cls;
      $('pdetail').textContent = '1.31 GB / 3.12 GB · 7.4 MB/s';
      await frame();
      const name = `layout: an overlong main line (${l}, class "${cls}") is cut and moves nothing`;
      await check(name, () => ({
        got: {
          cut: phase.scrollWidth > phase.clientWidth,
          ellipsis: getComputedStyle(phase).textOverflow,
          height: rect(phase).height,
          placed: fixed(),
          page: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
          detailShown: rect($('pdetail')).left + rect($('pdetail')).width <=
              rect(document.querySelector('.track')).left +
              rect(document.querySelector('.track')).width + 0.5,
        },
        want: {cut: true, ellipsis: 'ellipsis', height: oneLine, placed, page: [900, 560],
          detailShown: true},
      }));
    }
    $('pdetail').textContent = '';
    renderPhase();

    // The settings panel covers and blocks the whole page, the footer included.
    const modal = $('settings');
    modal.hidden = false;
    await frame();
    await check('layout: the shown settings panel covers the whole page', () => {
      const points = [[1, 1], [899, 1], [1, 559], [899, 559]];
      for (const id of ['playBtn', 'repairBtn', 'settingsBtn', 'langBtn', 'newsList', 'fill']) {
        const r = rect($(id));
        points.push([r.left + r.width / 2, r.top + r.height / 2]);
      }
      return {
        got: {
          rect: rect(modal),
          background: getComputedStyle(modal).backgroundColor,
          topmost: points.map((p) => modal.contains(document.elementFromPoint(p[0], p[1]))),
          panel: round(rect(modal.querySelector('.panel')).width),
        },
        want: {
          rect: {left: 0, top: 0, width: 900, height: 560},
          background: 'rgba(2, 8, 11, 0.72)',
          topmost: points.map(() => true),
          panel: 520,
        },
      };
    });
    const keptLang = lang;
    for (const l of ['en', 'tr']) {
      lang = l;
      applyLang();
      await frame();
      await check(`layout: the settings panel's buttons hold their texts (${l})`, () => {
        const panel = rect(modal.querySelector('.panel'));
        const spill = [...modal.querySelectorAll('button')].filter((b) => {
          const r = rect(b);
          return b.scrollWidth > b.clientWidth || r.left < panel.left ||
              r.left + r.width > panel.left + panel.width;
        });
        return {got: spill.map((b) => b.id || b.dataset.lang), want: []};
      });
    }
    lang = keptLang;
    applyLang();
    modal.hidden = true;
    await frame();
    await check('layout: the hidden settings panel is not displayed', () => ({
      got: [getComputedStyle(modal).display, modal.contains(document.elementFromPoint(800, 500))],
      want: ['none', false],
    }));
  }

  // ---- style: custom properties, fonts, sizes ----

  async function styleCases() {
    await check('style: the custom properties of the root', () => {
      const root = getComputedStyle(document.documentElement);
      const names = ['--gold', '--gold-hi', '--gold-lo', '--ink', '--panel', '--line', '--fline',
        '--text', '--label', '--muted', '--red', '--ok', '--btn2', '--serif', '--sans'];
      return {
        got: Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()])),
        want: {
          '--gold': '#e3c278', '--gold-hi': '#f3dba0', '--gold-lo': '#9c7a35', '--ink': '#071319',
          '--panel': 'rgba(9, 26, 34, .86)', '--line': 'rgba(227, 194, 120, .45)',
          '--fline': '#2c4b5d', '--text': '#e8eef0', '--label': '#b9c8ce', '--muted': '#9fb3bb',
          '--red': '#ff8a78', '--ok': '#4fd18b', '--btn2': '#0b2230',
          '--serif': 'Cinzel, "Palatino Linotype", "Book Antiqua", Palatino, Georgia, serif',
          '--sans': '"Source Sans 3", "Segoe UI", system-ui, -apple-system, sans-serif',
        },
      };
    });
    await check('style: the fonts are the stacks, none embedded or fetched', () => {
      const own = location.origin;
      const resources = performance.getEntriesByType('resource').map((e) => e.name);
      return {
        got: {
          body: getComputedStyle(document.body).fontFamily,
          play: getComputedStyle($('playBtn')).fontFamily,
          fontFaces: document.fonts.size,
          foreign: resources.filter((n) => !n.startsWith(own + '/')),
        },
        want: {
          body: '"Source Sans 3", "Segoe UI", system-ui, -apple-system, sans-serif',
          play: 'Cinzel, "Palatino Linotype", "Book Antiqua", Palatino, Georgia, serif',
          fontFaces: 0,
          foreign: [],
        },
      };
    });
    await check('style: the artwork is drawn at its sizes', async () => {
      const bg = new Image();
      bg.src = 'bg.webp';
      await bg.decode();
      const logo = document.querySelector('.logo');
      return {
        got: {
          logo: [logo.naturalWidth, logo.naturalHeight, rect(logo).height],
          bg: [bg.naturalWidth, bg.naturalHeight],
          appBackground: getComputedStyle($('app')).backgroundImage.includes('bg.webp'),
        },
        want: {logo: [600, 473, 74], bg: [2560, 1429], appBackground: true},
      };
    });
    await check('style: buttons, track and side column sizes', () => {
      const h = (el) => round(rect(el).height);
      const w = (el) => round(rect(el).width);
      return {
        got: {
          play: [h($('playBtn')), w($('playBtn')) >= 150],
          ghost: [h($('repairBtn')), h($('settingsBtn'))],
          lang: [h($('langBtn')), w($('langBtn')) >= 42],
          track: h(document.querySelector('.track')),
          side: w(document.querySelector('.side')),
          disabledFilter: getComputedStyle($('playBtn')).filter,
          pathWidth: w($('folder')) <= 150,
        },
        want: {
          play: [56, true],
          ghost: [42, 42],
          lang: [30, true],
          track: 12,
          side: 268,
          disabledFilter: 'saturate(0.4) brightness(0.7)',
          pathWidth: true,
        },
      };
    });
  }

  async function hoverCases() {
    await check('style: hover looks of PLAY and the ghost buttons apply only while enabled', () => {
      const rules = [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .filter((r) => r.selectorText && r.selectorText.includes(':hover'))
          .flatMap((r) => r.selectorText.split(',').map((sel) => sel.trim()))
          .filter((sel) => /\.(gold|ghost)\b/.test(sel));
      const play = rules.find((sel) => sel.includes('.gold'));
      return {
        got: {some: rules.length >= 2, allEnabled: rules.every((sel) => sel.includes(':enabled')),
          playHover: play ? $('playBtn').matches(play.replace(':hover', '')) : null},
        // PLAY is disabled at this point: the enabled-hover rule does not match it.
        want: {some: true, allEnabled: true, playHover: false},
      };
    });
  }

  // ---- the TEXT table, t, the language rules, applyLang ----

  async function textCases() {
    const want = window.__pageExpect.texts;
    await check('text: TEXT has the two languages', () => ({
      got: Object.keys(TEXT),
      want: ['tr', 'en'],
    }));
    for (const l of ['tr', 'en']) {
      await check(`text: ${l} has the 48 keys in the table's order`, () => ({
        got: Object.keys(TEXT[l]),
        want: want.keys,
      }));
      await check(`text: every ${l} text byte for byte`, () => ({
        got: want.keys.filter((k) => TEXT[l][k] !== want[l][k]),
        want: [],
      }));
    }
    await check('text: the special characters are the right code points', () => ({
      got: {
        ellipsis: ['loading', 'starting', 'srvChecking', 'query', 'launcherUpd', 'moving']
            .every((k) => TEXT.en[k].includes('\u2026') && TEXT.tr[k].includes('\u2026')),
        middleDot: TEXT.en.srvOn.includes(' \u00b7 ') && TEXT.tr.srvOn.includes(' \u00b7 '),
        apostrophe: TEXT.tr.errDisk.includes('Ayarlar\u2019dan') && !TEXT.tr.errDisk.includes("'"),
        dottedI: ['pinned', 'ready', 'errOffline'].every((k) => TEXT.tr[k].includes('\u0130')),
        noDots: Object.values(TEXT).every((tb) => Object.values(tb).every((v) => !v.includes('...'))),
      },
      want: {ellipsis: true, middleDot: true, apostrophe: true, dottedI: true, noDots: true},
    }));
  }

  async function tCases() {
    const rows = [
      // [language, key, placeholder values, result]
      ['en', 'nosuchKey', undefined, 'nosuchKey'],
      ['tr', 'nosuchKey', {n: 1}, 'nosuchKey'],
      ['de', 'play', undefined, 'play'],
      ['en', 'play', undefined, 'PLAY'],
      ['tr', 'play', {}, 'OYNA'],
      ['en', 'srvOn', {n: 0}, 'Server online · 0 playing'],
      ['en', 'srvOn', undefined, 'Server online ·  playing'],
      ['en', 'srvOn', {n: null}, 'Server online ·  playing'],
      ['tr', 'srvOn', {n: 12}, 'Sunucu açık · 12 çevrimiçi'],
      ['en', 'needFree', {n: '1.20 GB', f: '300.0 MB'}, 'needs 1.20 GB, 300.0 MB free'],
      ['tr', 'needFree', {n: '1.20 GB', f: '300.0 MB'}, 'gerekli 1.20 GB, boş 300.0 MB'],
      ['en', 'hd', {p: 42}, 'Remaining game files: 42 %'],
      ['tr', 'hd', {p: 42}, 'Kalan oyun dosyaları: %42'],
      ['tr', 'hdPaused', {p: 7}, 'Kalan oyun dosyaları: %7 (duraklatıldı)'],
      ['en', 'error', {e: '{e}'}, 'Error: {e}'],
      ['tr', 'error', {e: '{n} $& $1'}, 'Hata: {n} $& $1'],
      ['en', 'launcherUpd', {v: '0.3.0'}, 'Updating the launcher (0.3.0)…'],
      ['en', 'left', {s: '5.0 MB', extra: 1}, '5.0 MB left'],
    ];
    for (const [l, key, vals, result] of rows) {
      await check(`t: ${l} ${key} ${JSON.stringify(vals)}`, () => ({
        got: textIn(l, key, vals),
        want: result,
      }));
    }
    const fills = [
      ['{a-b} {} {x} {x_1}', {x: 1, x_1: 'y'}, '{a-b} {} 1 y'],
      ['{toString} {constructor}', {}, ' '],
      ['{{n}}', {n: 5}, '{5}'],
    ];
    for (const [text, vals, result] of fills) {
      await check(`t: placeholders in ${JSON.stringify(text)}`, () => ({
        got: fill(text, vals),
        want: result,
      }));
    }
    await check('t: an empty text gives the key', () => {
      TEXT.en.emptyForTest = '';
      try {
        return {got: textIn('en', 'emptyForTest'), want: 'emptyForTest'};
      } finally {
        delete TEXT.en.emptyForTest;
      }
    });
    await check('t: follows the page language', () => {
      const kept = lang;
      try {
        lang = 'en';
        const en = t('settings');
        lang = 'tr';
        return {got: [en, t('settings')], want: ['Settings', 'Ayarlar']};
      } finally {
        lang = kept;
      }
    });
    const sizes = [[0, '1 KB'], [499, '1 KB'], [1500, '2 KB'], [99999, '100 KB'],
      [100000, '0.1 MB'], [999999999, '1000.0 MB'], [1e9, '1.00 GB']];
    for (const [b, result] of sizes) {
      await check(`mb: ${b}`, () => ({got: mb(b), want: result}));
    }
  }

  async function langCases() {
    const tags = [['tr-TR', 'tr'], ['TR', 'tr'], ['tr', 'tr'], ['en-US', 'en'], ['de', 'en'],
      ['az', 'en'], ['', 'tr'], [undefined, 'tr'], [null, 'tr']];
    for (const [tag, l] of tags) {
      await check(`lang: default for ${JSON.stringify(tag)}`, () => ({got: defaultLang(tag), want: l}));
    }
    const starts = [['en', 'tr-TR', 'en'], ['tr', 'en-US', 'tr'], ['', 'en-US', 'en'], ['', '', 'tr'],
      [null, 'tr-TR', 'tr'], ['de', 'tr-TR', 'en'], ['TR', 'en', 'tr']];
    for (const [stored, tag, l] of starts) {
      await check(`lang: start with stored ${JSON.stringify(stored)} and tag ${JSON.stringify(tag)}`,
          () => ({got: startLang(stored, tag), want: l}));
    }
    await check('lang: the page started in the default language of its tag', () => ({
      got: document.documentElement.lang,
      want: defaultLang(navigator.language),
    }));

    const kept = lang;
    const view = () => ({
      lang: document.documentElement.lang,
      keyed: [...document.querySelectorAll('[data-t]')]
          .filter((el) => el !== $('phase') && el !== $('srvText') &&
              el.textContent !== t(el.dataset.t))
          .map((el) => el.dataset.t),
      langBtn: $('langBtn').textContent,
      on: [...document.querySelectorAll('.seg [data-lang]')]
          .filter((b) => b.classList.contains('on'))
          .map((b) => b.dataset.lang),
      play: $('playBtn').textContent,
      phase: $('phase').textContent,
      srv: $('srvText').textContent,
    });
    for (const l of ['en', 'tr']) {
      lang = l;
      applyLang();
      await check(`lang: applyLang ${l}`, () => ({
        got: view(),
        want: {
          lang: l, keyed: [], langBtn: l === 'tr' ? 'EN' : 'TR', on: [l],
          // The `news` call of this run fails: the status reads "unreachable".
          play: TEXT[l].play, phase: TEXT[l].starting, srv: TEXT[l].srvOff,
        },
      }));
    }
    const play = $('playBtn');
    play.dataset.retry = '1';
    for (const l of ['en', 'tr']) {
      lang = l;
      applyLang();
      await check(`lang: applyLang ${l} keeps RETRY`, () => ({got: play.textContent, want: TEXT[l].retry}));
    }
    play.dataset.retry = '';
    const stray = document.createElement('span');
    stray.dataset.t = 'noSuchKey';
    document.body.append(stray);
    applyLang();
    await check('lang: an element whose key the table lacks shows the key', () => ({
      got: stray.textContent,
      want: 'noSuchKey',
    }));
    stray.remove();
    lang = kept;
    applyLang();
  }

  // ---- the install folder (the decided mend) ----

  // Where each character of `el`'s text is laid out, and `el`'s box. The ellipsis is switched off
  // for the measurement (text-overflow: clip): with it WebKit reports the hidden characters at the
  // ellipsis, not where the line puts them; the ellipsis itself only paints over the cut edge.
  function layoutOf(el) {
    const node = [...el.querySelectorAll('*'), el]
        .flatMap((e) => [...e.childNodes])
        .find((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
    el.style.textOverflow = 'clip';
    const box = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const left = box.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft);
    const right = box.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight);
    const chars = [];
    for (let i = 0; i < node.length; i++) {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      const b = r.getBoundingClientRect();
      chars.push({left: b.left, right: b.right});
    }
    el.style.textOverflow = '';
    return {text: node.data, left, right, chars};
  }
  const inOrder = (chars) => chars.every((c, i) => i === 0 || c.left >= chars[i - 1].right - 0.5);
  const inside = (c, l) => c.left >= l.left - 0.5 && c.right <= l.right + 0.5;

  async function pathCases() {
    const path = window.__pageExpect.installDir;
    const name = path.slice(path.lastIndexOf('/') + 1);
    const folder = $('folder');
    await check('path: the side card holds the path as text and tooltip', () => ({
      got: [folder.textContent, folder.title, $('folder2').textContent],
      want: [path, path, path],
    }));
    await check('path: the side card is right to left with an ellipsis', () => {
      const cs = getComputedStyle(folder);
      return {
        got: [cs.direction, cs.textAlign, cs.textOverflow, cs.whiteSpace, cs.overflowX,
          getComputedStyle(folder.firstElementChild).unicodeBidi],
        want: ['rtl', 'left', 'ellipsis', 'nowrap', 'hidden', 'isolate'],
      };
    });
    await check('path: the side card shows the folder\'s own name, in order, its start cut', () => {
      const l = layoutOf(folder);
      const tail = l.chars.slice(l.text.length - name.length);
      return {
        got: {
          overlong: folder.scrollWidth > folder.clientWidth,
          inOrder: inOrder(l.chars),
          nameVisible: tail.every((c) => inside(c, l)),
          endAtRightEdge: Math.abs(l.chars[l.chars.length - 1].right - l.right) < 1,
          startCut: l.chars[0].left < l.left,
        },
        want: {overlong: true, inOrder: true, nameVisible: true, endAtRightEdge: true, startCut: true},
      };
    });
    await check('path: without the isolating element the "/" would jump to the end (control)', () => {
      const plain = document.createElement('b');
      plain.className = 'path';
      plain.textContent = path;
      folder.after(plain);
      try {
        const l = layoutOf(plain);
        const last = l.chars.reduce((a, c) => (c.right > a.right ? c : a));
        return {
          got: {inOrder: inOrder(l.chars), slashRightmost: last === l.chars[0]},
          want: {inOrder: false, slashRightmost: true},
        };
      } finally {
        plain.remove();
      }
    });
    const modal = $('settings');
    modal.hidden = false;
    await frame();
    await check('path: the settings panel shows the path\'s start, its end cut', () => {
      const code = $('folder2');
      const cs = getComputedStyle(code);
      const l = layoutOf(code);
      return {
        got: {
          style: [cs.direction, cs.textOverflow, cs.whiteSpace, cs.userSelect || cs.webkitUserSelect],
          overlong: code.scrollWidth > code.clientWidth,
          inOrder: inOrder(l.chars),
          startAtLeftEdge: Math.abs(l.chars[0].left - l.left) < 1,
          endCut: l.chars[l.chars.length - 1].right > l.right,
        },
        want: {style: ['ltr', 'ellipsis', 'nowrap', 'text'], overlong: true, inOrder: true,
          startAtLeftEdge: true, endCut: true},
      };
    });
    modal.hidden = true;
  }

  // ---- the indeterminate bar ----

  const waitTransition = (el, ms) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    el.addEventListener('transitionend', (e) => {
      if (e.propertyName === 'width') {
        clearTimeout(timer);
        resolve(true);
      }
    }, {once: true});
  });

  async function indetCases() {
    const bar = $('fill');
    const track = document.querySelector('.track');
    const share = () => round((100 * bar.getBoundingClientRect().width) / track.clientWidth);
    const keptWidth = bar.style.width;
    bar.style.transition = 'none';
    bar.style.width = '60%';
    getComputedStyle(bar).width;  // the 60 % is in force before the transition returns
    bar.style.transition = '';
    await frame();
    bar.classList.add('indet');
    await sleep(400);
    await check('indet: the class forces 30 % over the width the script set', () => {
      const cs = getComputedStyle(bar);
      const sweep = bar.getAnimations().find((a) => a.animationName === 'sweep');
      return {
        got: {
          inline: bar.style.width,
          width: round((parseFloat(cs.width) / track.clientWidth) * 100),
          animation: [cs.animationName, cs.animationDuration, cs.animationTimingFunction,
            cs.animationIterationCount],
          keyframes: sweep ? sweep.effect.getKeyframes().map((k) => k.transform) : null,
          playing: sweep ? sweep.playState : null,
        },
        want: {
          inline: '60%',
          width: 30,
          animation: ['sweep', '1.2s', 'ease-in-out', 'infinite'],
          keyframes: ['translateX(-100%)', 'translateX(340%)'],
          playing: 'running',
        },
      };
    });
    bar.classList.remove('indet');
    const ended = waitTransition(bar, 2000);
    getComputedStyle(bar).width;
    const transition = bar.getAnimations().find((a) => a.transitionProperty === 'width');
    const start = share();
    const done = await ended;
    await check('indet: without the class the bar returns to the set width with its transition', () => ({
      got: {
        transition: transition ? transition.effect.getTiming().duration : null,
        startsNear30: start < 40,
        ended: done,
        width: share(),
        animations: bar.getAnimations().length,
      },
      want: {transition: 250, startsNear30: true, ended: true, width: 60, animations: 0},
    }));
    bar.style.width = keptWidth;
  }

  // ---- the error line: read whole beside the buttons ----

  // Error texts as the core sends them, one for each of the page's error sentences; the move's
  // refusal gives the longest sentence of each language, the disk's "needs ..., ... free" the
  // widest sizes.
  const CORE_ERRORS = [
    'busy',
    'not ready',
    'offline: version server: latest.json: HTTP 404',
    'offline: files are missing or damaged and the patch server is unreachable',
    'disk: not writable (Operation not permitted (os error 1))',
    'disk: full (needs 999 MB, 999 MB free in /games)',
    'disk: the new folder must not be inside the old one',
  ];
  const LONGEST = 'disk: the new folder must not be inside the old one';

  // Each error arrives as the core sends it, a "patch" record, and the checks wait until the page
  // shows it (its sentence, PLAY reading RETRY) before they measure.
  async function errorLineCases() {
    const {runner, until} = window.kit;
    const keptLang = lang;
    const showError = async (m) => {
      await runner.emit('patch', {phase: 'error', done: 0, total: 0, speed: 0, build: '', seq: 0,
        files: 0, msg: m});
      await until('the error ' + m, () => $('phase').textContent === errText(m) &&
          $('playBtn').dataset.retry === '1');
    };
    const whole = (sentence, detail, buttons) => ({
      text: sentence, tooltip: sentence, detail, whole: true, clearOfButtons: true,
      inFooter: true, buttons,
    });
    const seen = ({lines, ...rest}) => rest;
    const placed = {};
    for (const l of ['en', 'tr']) {
      lang = l;
      applyLang();
      for (const m of CORE_ERRORS) {
        await showError(m);
        // Where the buttons are with RETRY and the shortest error: no longer text moves them.
        if (!placed[l]) placed[l] = progressTextShown().buttons;
        await check(`error line: ${l} ${JSON.stringify(m)} is whole beside the buttons`, () => ({
          got: seen(progressTextShown()),
          want: whole(errText(m), '', placed[l]),
        }));
      }
      await check(`error line: ${l} the longest sentence needs more than one line`, () => ({
        got: [errText(LONGEST).length >= Math.max(...CORE_ERRORS.map((m) => errText(m).length)),
          progressTextShown().lines > 1],
        want: [true, true],
      }));
    }
    // The tallest footer: the HD line shown under the longest sentence, and the launcher update's
    // notice after an error.
    await runner.emit('hd', {done: 1e6, total: 2e6, speed: 0, groups: 1, complete: 0, group: 'g1',
      paused: false, finished: false, error: ''});
    await until('the HD line', () => !$('hdLine').hidden);
    for (const l of ['en', 'tr']) {
      lang = l;
      applyLang();
      await showError(LONGEST);
      await check(`error line: ${l} the longest sentence with the HD line shown`, () => ({
        got: seen(progressTextShown()),
        want: whole(errText(LONGEST), '', placed[l]),
      }));
      const offline = 'offline: version server: latest.json: HTTP 404';
      await showError(offline);
      await runner.emit('launcher-update-failed', null);
      await until('the notice', () => $('pdetail').textContent === t('launcherUpdFail'));
      await check(`error line: ${l} an error with the launcher update's notice`, () => ({
        got: seen(progressTextShown()),
        want: whole(errText(offline), t('launcherUpdFail'), placed[l]),
      }));
    }
    hd = null;
    $('hdLine').hidden = true;
    last = {phase: 'starting'};
    lang = keptLang;
    applyLang();
    setBusy(true);
  }

  window.kit.groups.push(markupCases, layoutCases, styleCases, hoverCases, textCases, tCases,
      langCases, pathCases, indetCases, errorLineCases, async () => {
        const shot = await vo.invoke('runner_snapshot', {name: 'page.png', source: 'window'});
        await send('snapshot ' + JSON.stringify(shot));
      });
})();
