// launcher.js: the launcher page's script: its texts and everything it does. It talks to the core
// only through window.__VO__ (invoke, listen, ask, pickFolder; shell/page_interface.h): the
// launcher's commands and the events "patch", "hd", "launcher-update", "launcher-update-failed"
// and "recheck".
//
// On load it registers every listener and button handler, then runs the start sequence: `info`
// into the side card, the language, the first check, and the news and server status. From then on
// it renders each progress record the core sends, maps the core's error texts to sentences in the
// player's language, and drives the buttons and the settings panel.
//
// Its pure parts touch no element and are callable on their own from a test script evaluated in
// the page: `textIn`, `fill`, `defaultLang`, `startLang`, `mb`, `speedText`, `summaryOf` and
// `newsItems` read nothing but their arguments (and the constant table `TEXT`); `t`, `errText` and
// the views `phaseView`, `hdView` and `srvView` (a record into the texts and classes shown) read
// the page's language `lang` too.
//
// Text from the core or the site reaches the page as data and is always set as text
// (textContent), never as markup.
'use strict';

// Every word of the page, in Turkish (the default) and English; the same 48 keys in both
// languages, in one order. Placeholders are a word in braces, filled by `t`.
const TEXT = {
  tr: {
    news: 'Duyurular',
    loading: 'Yükleniyor…',
    noNews: 'Duyurular alınamadı.',
    pinned: 'SABİT',
    gameVersion: 'Oyun sürümü',
    launcherVersion: 'Başlatıcı',
    folder: 'Kurulum klasörü',
    repair: 'Onar',
    settings: 'Ayarlar',
    play: 'OYNA',
    change: 'Değiştir',
    close: 'Kapat',
    language: 'Dil',
    folderHint: 'Yamalar ve oyun paketleri bu klasörde tutulur. Değiştirince dosyalar yeni klasöre yeniden kurulur.',
    starting: 'Başlatılıyor…',
    srvChecking: 'Sunucu…',
    srvOn: 'Sunucu açık · {n} çevrimiçi',
    srvOff: 'Sunucuya ulaşılamadı',
    import: 'Oyun dosyaları kuruluyor',
    query: 'Sürüm denetleniyor…',
    download: 'Yama indiriliyor',
    verify: 'Dosyalar doğrulanıyor',
    repairing: 'Bozuk dosyalar onarılıyor',
    ready: 'Oyun güncel. İyi eğlenceler!',
    readyOffline: 'Yama sunucusuna ulaşılamadı; yüklü sürüm kullanılıyor.',
    error: 'Hata: {e}',
    busy: 'Şu an bir işlem sürüyor.',
    hd: 'Kalan oyun dosyaları: %{p}',
    hdDone: 'Tüm oyun dosyaları hazır',
    hdPaused: 'Kalan oyun dosyaları: %{p} (duraklatıldı)',
    pause: 'Duraklat',
    resume: 'Sürdür',
    left: '{s} kaldı',
    repaired: '{n} dosya onarıldı.',
    updated: '{s} indirildi.',
    launcherUpd: 'Başlatıcı güncelleniyor ({v})…',
    retry: 'TEKRAR DENE',
    errOffline: 'Yama sunucusuna ulaşılamıyor. İnternet bağlantını denetleyip tekrar dene.',
    errOfflineNoGame: 'Yama sunucusuna ulaşılamıyor ve oyun dosyaları eksik ya da bozuk. İnternet bağlantını denetleyip tekrar dene.',
    errDisk: 'Diskte yer yok ya da kurulum klasörüne yazılamıyor ({e}). Yer açıp tekrar dene veya Ayarlar’dan başka bir klasör seç.',
    needFree: 'gerekli {n}, boş {f}',
    errBusy: 'Önce oyunu kapat.',
    launcherUpdFail: 'Başlatıcı güncellemesi kurulamadı; mevcut sürümle devam ediliyor.',
    free: 'Boş alan',
    remove: 'Oyun dosyalarını sil',
    removeHint: 'Bu bilgisayardaki oyun dosyalarını (yamalar ve paketler) siler ve başlatıcıyı kapatır. Uygulamanın kendisini ayrıca kaldırman gerekir.',
    removeAsk: 'Kurulum klasöründeki tüm oyun dosyaları silinsin mi?',
    moving: 'Dosyalar yeni klasöre taşınıyor…',
  },
  en: {
    news: 'News',
    loading: 'Loading…',
    noNews: 'Could not load the news.',
    pinned: 'PINNED',
    gameVersion: 'Game version',
    launcherVersion: 'Launcher',
    folder: 'Install folder',
    repair: 'Repair',
    settings: 'Settings',
    play: 'PLAY',
    change: 'Change',
    close: 'Close',
    language: 'Language',
    folderHint: 'Patches and game packs are kept in this folder. Changing it installs the files again in the new folder.',
    starting: 'Starting…',
    srvChecking: 'Server…',
    srvOn: 'Server online · {n} playing',
    srvOff: 'Server unreachable',
    import: 'Installing game files',
    query: 'Checking version…',
    download: 'Downloading patch',
    verify: 'Verifying files',
    repairing: 'Repairing damaged files',
    ready: 'The game is up to date. Have fun!',
    readyOffline: 'Patch server unreachable; using the installed version.',
    error: 'Error: {e}',
    busy: 'Another task is running.',
    hd: 'Remaining game files: {p} %',
    hdDone: 'All game files ready',
    hdPaused: 'Remaining game files: {p} % (paused)',
    pause: 'Pause',
    resume: 'Resume',
    left: '{s} left',
    repaired: '{n} files repaired.',
    updated: '{s} downloaded.',
    launcherUpd: 'Updating the launcher ({v})…',
    retry: 'RETRY',
    errOffline: 'The patch server cannot be reached. Check your internet connection and try again.',
    errOfflineNoGame: 'The patch server cannot be reached and game files are missing or damaged. Check your internet connection and try again.',
    errDisk: 'No disk space or the install folder is not writable ({e}). Free some space and try again, or pick another folder in Settings.',
    needFree: 'needs {n}, {f} free',
    errBusy: 'Close the game first.',
    launcherUpdFail: 'The launcher update could not be installed; continuing with this version.',
    free: 'Free space',
    remove: 'Delete game files',
    removeHint: 'Deletes the game files (patches and packs) on this computer and closes the launcher. Remove the app itself separately.',
    removeAsk: 'Delete all game files in the install folder?',
    moving: 'Moving the files to the new folder…',
  },
};

// ---- the page state (nothing of it is stored by the page) ----

// The language shown, "tr" or "en".
let lang = 'tr';
// The `news` reply ({news, status}, each a site document or null); {} when the call failed; null
// until it has ended.
let newsData = null;
// The last "hd" record, or null before the first.
let hd = null;
// The progress record shown: the last "patch" record, or one the page makes itself with only
// `phase` (and `msg` for "launcher" and "error").
let last = {phase: 'starting'};
// The record shown before a launcher update was announced, put back when the update fails.
let beforeUpdate = null;
// Press PLAY once by itself after the first "ready" record.
let autoplay = false;

// ---- texts ----

// The text of `key` in language `l`, its placeholders filled from `vals`. A key that the language
// lacks, or whose text is empty, gives the key itself.
function textIn(l, key, vals) {
  const table = Object.hasOwn(TEXT, l) ? TEXT[l] : {};
  const text = Object.hasOwn(table, key) ? table[key] : '';
  return text === '' ? String(key) : fill(text, vals);
}

// Fills every brace pair around one or more word characters (A-Z, a-z, 0-9, _) with that value
// of `vals` as text; a name that `vals` lacks, or whose value is null, gives the empty text. Other
// brace pairs stay; values go in unchanged, in one pass, so their own braces are never filled.
function fill(text, vals) {
  const record = vals == null ? {} : vals;
  return text.replace(/\{(\w+)\}/g, (_, name) => {
    const v = Object.hasOwn(record, name) ? record[name] : null;
    return v == null ? '' : String(v);
  });
}

// The text of `key` in the page's language.
function t(key, vals) {
  return textIn(lang, key, vals);
}

// The default language for the webview's preferred language tag: "tr" when the lower-cased tag
// begins with "tr" or is empty, otherwise "en".
function defaultLang(tag) {
  const l = String(tag == null ? '' : tag).toLowerCase();
  return l === '' || l.startsWith('tr') ? 'tr' : 'en';
}

// The language the page starts in: the stored one (`info`'s `lang`, from settings.json) when it
// is not empty, else the default for the preferred tag. A stored language other than "tr" and
// "en" (settings.json changed by hand) goes through the same rule as a tag: "tr-TR" gives "tr",
// "de" gives "en".
function startLang(stored, preferred) {
  return stored ? defaultLang(stored) : defaultLang(preferred);
}

// A size in bytes in decimal units (1 MB = 1,000,000 bytes).
function mb(b) {
  if (b >= 1e9) return (b / 1e9).toFixed(2) + ' GB';
  if (b >= 1e5) return (b / 1e6).toFixed(1) + ' MB';
  return Math.max(1, Math.round(b / 1000)) + ' KB';
}

// A speed in bytes per second.
function speedText(s) {
  return (s / 1e6).toFixed(1) + ' MB/s';
}

// A count of a record: a finite number, else 0 (a record's `speed` is null when not finite).
function count(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// At most the first `n` characters of `s`.
function firstChars(s, n) {
  return [...s].slice(0, n).join('');
}

// The sentence for an error text of the core: "busy"; "offline: ..." (with missing or damaged
// files, or without); "disk: ..." with its detail; anything else as "Error: {e}".
function errText(m) {
  const s = m == null ? '' : String(m);
  if (s === 'busy') return t('errBusy');
  if (s.startsWith('offline:')) {
    return t(s.includes('missing') || s.includes('damaged') ? 'errOfflineNoGame' : 'errOffline');
  }
  if (s.startsWith('disk:')) return t('errDisk', {e: diskDetail(s)});
  return t('error', {e: s});
}

// The detail of a "disk:" text: the space still needed and the space free when the text names
// them in MB ("needs 1200 MB, 300 MB free"), else the text without its prefix, its
// "(os error N)" and its other parentheses. No free space at all reads "0 MB", not the smallest
// size `mb` names.
function diskDetail(s) {
  const named = /needs (\d+) MB, (\d+) MB free/.exec(s);
  if (named) {
    const free = Number(named[2]);
    return t('needFree', {n: mb(Number(named[1]) * 1e6), f: free === 0 ? '0 MB' : mb(free * 1e6)});
  }
  return s.slice(5).replace(/\(os error \d+\)/g, '').replace(/[()]/g, '').trim();
}

// ---- views: a record into what the page shows ----

const STEP_KEYS = {import: 'import', download: 'download', verify: 'verify', repair: 'repairing'};

// The summary of a "ready" record (its `msg`, JSON): a record; empty, not JSON or not an object
// reads as {}.
function summaryOf(msg) {
  try {
    const s = JSON.parse(msg);
    return s !== null && typeof s === 'object' && !Array.isArray(s) ? s : {};
  } catch (e) {
    return {};
  }
}

// The progress line for a record: {text, cls, detail} of the main and the detail line, and the bar
// as `indet` (the sweeping bar) or `width` (a CSS width). null for a phase it does not know: the
// line then stays as it is.
function phaseView(rec) {
  const p = rec.phase;
  const done = count(rec.done);
  const total = count(rec.total);
  const plain = (key, bar) => ({text: t(key), cls: '', detail: '', ...bar});
  if (p === 'starting') return plain('starting', {width: '0'});
  if (p === 'query') return plain('query', {indet: true});
  if (p === 'moving') return plain('moving', {indet: true});
  if (p === 'launcher') {
    return {text: t('launcherUpd', {v: rec.msg}), cls: '', detail: '', indet: true};
  }
  if (Object.hasOwn(STEP_KEYS, p)) {
    const pct = total !== 0 ? Math.min(100, (100 * done) / total) : 0;
    const parts = [];
    if (count(rec.speed) > 0 && p !== 'import') parts.push(speedText(rec.speed));
    if (total !== 0) parts.push(mb(done) + ' / ' + mb(total));
    if (p === 'download' && total > done) parts.push(t('left', {s: mb(total - done)}));
    return {
      text: t(STEP_KEYS[p]) + ' · ' + Math.round(pct) + ' %',
      cls: '',
      detail: parts.join(' · '),
      width: pct + '%',
    };
  }
  if (p === 'ready') {
    const s = summaryOf(rec.msg);
    let detail = '';
    if (count(s.repaired) !== 0) {
      detail = t('repaired', {n: s.repaired});
    } else if (count(s.downloaded) !== 0) {
      detail = t('updated', {s: mb(s.downloaded)});
    }
    const text = t(s.offline === true ? 'readyOffline' : 'ready');
    return {text, cls: 'ok', detail, width: '100%'};
  }
  if (p === 'error') return {text: errText(rec.msg), cls: 'err', detail: '', width: '0'};
  return null;
}

// The HD line for an "hd" record: {text, button} with the button's text, or null for none (the
// download has finished). null while there is no record or its total is 0: the line then stays.
function hdView(rec) {
  if (!rec || count(rec.total) === 0) return null;
  const done = count(rec.done);
  const total = count(rec.total);
  const p = Math.min(100, Math.floor((100 * done) / total));
  const finished = rec.finished === true;
  const paused = rec.paused === true;
  const parts = [finished ? t('hdDone') : t(paused ? 'hdPaused' : 'hd', {p})];
  if (!finished && !paused && count(rec.speed) > 0) parts.push(speedText(rec.speed));
  if (!finished) parts.push(mb(done) + ' / ' + mb(total));
  return {text: parts.join(' · '), button: finished ? null : t(paused ? 'resume' : 'pause')};
}

// The server status for the `news` reply (null while the call runs): the dot's classes and the
// text.
function srvView(data) {
  if (data === null) return {dot: 'dot', text: t('srvChecking')};
  const status = data.status;
  if (status !== null && typeof status === 'object' && status.ok === true) {
    return {dot: 'dot on', text: t('srvOn', {n: status.online == null ? 0 : status.online})};
  }
  return {dot: 'dot off', text: t('srvOff')};
}

// The news items of the `news` reply, the first 8 at most, each {pinned, title, date, body} with
// texts. The site's document is outside data: an `items` that is not a list gives none, an item
// that is not a record is skipped, a field that is not a text reads as empty.
function newsItems(data) {
  const doc = data && data.news;
  const items = doc && typeof doc === 'object' && Array.isArray(doc.items) ? doc.items : [];
  const text = (v) => (typeof v === 'string' ? v : '');
  return items
      .filter((it) => it !== null && typeof it === 'object' && !Array.isArray(it))
      .slice(0, 8)
      .map((it) => ({
        pinned: it.pinned === true,
        title: text(it.title),
        date: text(it.date),
        body: text(it.body).replace(/\s+/g, ' '),
      }));
}

// ---- rendering ----

const $ = (id) => document.getElementById(id);
const vo = window.__VO__;

// Applies `lang` to the whole page at once: the document's language, every element with a
// `data-t` key, RETRY kept on the PLAY button, the language button naming the other language, the
// active segment of the settings panel; then the page renders its state again.
function applyLang() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  const play = $('playBtn');
  if (play.dataset.retry) play.textContent = t('retry');
  $('langBtn').textContent = lang === 'tr' ? 'EN' : 'TR';
  for (const b of document.querySelectorAll('.seg [data-lang]')) {
    b.classList.toggle('on', b.dataset.lang === lang);
  }
  renderNews();
  renderSrv();
  renderPhase();
  renderHd();
}

// Shows language `l` and stores it (not waited for).
function setLang(l) {
  lang = l;
  vo.invoke('set_lang', {lang: l}).catch(() => {});
  applyLang();
}

// The install folder in the side card (its text and tooltip) and in the settings panel. The side
// card's value is right to left so that its end stays in view; the path goes into its isolated
// left-to-right inner element, which keeps the characters in their real order.
function showFolder(path) {
  const folder = $('folder');
  folder.querySelector('bdi').textContent = path;
  folder.title = path;
  $('folder2').textContent = path;
}

// `info` into the side card and the settings panel; returns the reply.
async function refreshInfo() {
  const info = await vo.invoke('info', {});
  $('lver').textContent = info.launcher;
  showFolder(info.install_dir);
  $('free').textContent = info.free ? mb(info.free) : '-';
  if (info.build) $('build').textContent = firstChars(String(info.build), 10);
  return info;
}

// `last` into the main line, the detail line and the bar; the record's build into the side card.
// A "ready" record has `info` read again first. An error's line wraps (launcher.css) and is also
// its own tooltip, so that even a text too long for the footer can be read whole; the other
// phases keep one line without a tooltip.
function renderPhase() {
  const phase = $('phase');
  const bar = $('fill');
  phase.className = '';
  phase.removeAttribute('title');
  bar.classList.remove('indet');
  if (last.phase === 'ready') refreshInfo().catch(() => {});
  const view = phaseView(last);
  if (view) {
    phase.textContent = view.text;
    if (view.cls) phase.className = view.cls;
    if (view.cls === 'err') phase.title = view.text;
    $('pdetail').textContent = view.detail;
    if (view.indet) {
      bar.classList.add('indet');
    } else {
      bar.style.width = view.width;
    }
  }
  if (last.build) $('build').textContent = firstChars(String(last.build), 10);
}

// The HD line for `hd`; it stays as it is until a record with a total arrives, and is never hidden
// again once shown.
function renderHd() {
  const view = hdView(hd);
  if (!view) return;
  $('hdLine').hidden = false;
  $('hdText').textContent = view.text;
  const btn = $('hdBtn');
  btn.hidden = view.button === null;
  if (view.button !== null) btn.textContent = view.button;
}

// The news list for `newsData`; it keeps its loading entry until the `news` call has ended.
function renderNews() {
  if (newsData === null) return;
  const list = $('newsList');
  const items = newsItems(newsData);
  list.replaceChildren();
  if (items.length === 0) {
    const li = document.createElement('li');
    li.className = 'muted';
    li.textContent = t('noNews');
    list.append(li);
    return;
  }
  for (const item of items) {
    const head = document.createElement('div');
    head.className = 'nt';
    if (item.pinned) {
      const pin = document.createElement('span');
      pin.className = 'pin';
      pin.textContent = t('pinned');
      head.append(pin);
    }
    const title = document.createElement('b');
    title.textContent = item.title;
    const date = document.createElement('time');
    date.textContent = item.date;
    head.append(title, date);
    const body = document.createElement('div');
    body.className = 'nb';
    body.textContent = item.body;
    const li = document.createElement('li');
    li.append(head, body);
    list.append(li);
  }
}

// The server status for `newsData`.
function renderSrv() {
  const view = srvView(newsData);
  $('srvDot').className = view.dot;
  $('srvText').textContent = view.text;
}

// The buttons for a busy page (a check or a folder change under way) or an idle one: PLAY reads
// RETRY after an error, and is enabled only when the game is ready or for that retry.
function setBusy(b) {
  const retry = !b && last.phase === 'error';
  const play = $('playBtn');
  play.textContent = t(retry ? 'retry' : 'play');
  play.dataset.retry = retry ? '1' : '';
  play.disabled = b || (last.phase !== 'ready' && !retry);
  $('repairBtn').disabled = b;
  $('pickBtn').disabled = b;
}

// Shows the error text `msg` of a command and lets the player try again.
function showError(msg) {
  last = {phase: 'error', msg: String(msg)};
  renderPhase();
  setBusy(false);
}

// Starts a check (a repair when `repair`). When another task runs, the page says so and keeps its
// buttons disabled: the next record of that task releases them.
async function startCheck(repair) {
  setBusy(true);
  let started;
  try {
    started = await vo.invoke('check', {repair});
  } catch (e) {
    showError(e);
    return;
  }
  if (started === false) {
    last = {phase: 'error', msg: t('busy')};
    renderPhase();
  }
}

// Moves the install to `dir`, then reads `info` again and checks the new folder.
async function changeFolder(dir) {
  setBusy(true);
  last = {phase: 'moving'};
  renderPhase();
  try {
    await vo.invoke('set_install_dir', {dir});
  } catch (e) {
    showError(e);
    return;
  }
  await refreshInfo();
  await startCheck(false);
}

// ---- test hooks: globals for test scripts ----

// What the page shows, as one record; its keys in this order.
function pageReport() {
  const text = (id) => $(id).textContent;
  return {
    lang: document.documentElement.getAttribute('lang'),
    phase: text('phase'),
    phaseClass: $('phase').className,
    detail: text('pdetail'),
    play: text('playBtn'),
    playDisabled: $('playBtn').disabled,
    repairDisabled: $('repairBtn').disabled,
    srv: text('srvText'),
    srvDot: $('srvDot').className,
    news: [...$('newsList').children].map((li) => firstChars(li.textContent, 60)),
    build: text('build'),
    folder: text('folder'),
    free: text('free'),
    hd: $('hdLine').hidden ? '' : text('hdText'),
    labels: [...document.querySelectorAll('[data-t]')].slice(0, 6).map((el) => el.textContent),
  };
}

// Sends "<tag> <what the page shows as JSON>" to the test log; a failure is ignored.
async function voReport(tag) {
  try {
    const msg = (tag == null ? '' : String(tag)) + ' ' + JSON.stringify(pageReport());
    await vo.invoke('test_log', {msg});
  } catch (e) {
    // the report is only for tests
  }
}

// The folder change as the Change button does it after its picker, for scripts (a script cannot
// click a native dialog).
function voChangeFolder(dir) {
  return changeFolder(dir);
}

window.voReport = voReport;
window.voChangeFolder = voChangeFolder;

// ---- the start ----

(() => {
  if (!vo) {
    // Opened outside the launcher (no shell): only the texts.
    lang = defaultLang(navigator.language);
    applyLang();
    return;
  }

  // The page reports itself at the moments a test without a script of its own looks for: when it
  // has read `info`, at each new phase of the progress line and at the end of each check, when the
  // news has arrived, when the HD line changes its state, and at the launcher update's events.
  // `test_log` writes only in test mode; elsewhere these calls do nothing.
  let reportedPhase = null;
  let reportedHd = null;
  const reportPhase = () => {
    const p = last.phase;
    if (p !== reportedPhase || p === 'ready' || p === 'error') voReport('patch ' + p);
    reportedPhase = p;
  };

  vo.listen('patch', (p) => {
    last = p;
    renderPhase();
    setBusy(p.phase !== 'ready' && p.phase !== 'error');
    reportPhase();
    if (autoplay && p.phase === 'ready') {
      autoplay = false;
      setTimeout(() => vo.invoke('play', {}).catch(() => {}), 1500);
    }
  });
  vo.listen('hd', (p) => {
    hd = p;
    renderHd();
    if (!hdView(hd)) return;
    const state = hd.finished === true ? 'finished' : hd.paused === true ? 'paused' : 'running';
    if (state !== reportedHd) voReport('hd ' + state);
    reportedHd = state;
  });
  vo.listen('launcher-update', (version) => {
    if (last.phase !== 'launcher') beforeUpdate = last;
    last = {phase: 'launcher', msg: version};
    renderPhase();
    reportedPhase = 'launcher';
    voReport('launcher-update');
  });
  vo.listen('recheck', () => {
    last = {phase: 'query'};
    renderPhase();
    setBusy(true);
    reportPhase();
  });
  vo.listen('launcher-update-failed', () => {
    if (last.phase === 'launcher') {
      last = beforeUpdate || {phase: 'starting'};
      renderPhase();
    }
    $('pdetail').textContent = t('launcherUpdFail');
    reportedPhase = last.phase;
    voReport('launcher-update-failed');
  });

  $('playBtn').addEventListener('click', async () => {
    if ($('playBtn').dataset.retry) {
      startCheck(false);
      return;
    }
    try {
      await vo.invoke('play', {});
    } catch (e) {
      showError(e);
    }
  });
  $('repairBtn').addEventListener('click', () => startCheck(true));
  $('settingsBtn').addEventListener('click', () => {
    $('settings').hidden = false;
  });
  $('closeSettings').addEventListener('click', () => {
    $('settings').hidden = true;
  });
  $('langBtn').addEventListener('click', () => setLang(lang === 'tr' ? 'en' : 'tr'));
  for (const b of document.querySelectorAll('.seg [data-lang]')) {
    b.addEventListener('click', () => setLang(b.dataset.lang));
  }
  $('hdBtn').addEventListener('click', () => {
    if (hd === null) return;
    hd = {...hd, paused: hd.paused !== true};
    vo.invoke('hd_pause', {paused: hd.paused}).catch(() => {});
    renderHd();
  });
  $('pickBtn').addEventListener('click', async () => {
    let dir = null;
    try {
      dir = await vo.pickFolder(t('folder'));
    } catch (e) {
      return;  // no picker: as if cancelled
    }
    if (dir !== null) changeFolder(dir);
  });
  $('removeBtn').addEventListener('click', async () => {
    // Nothing is deleted without the player's yes: a question that cannot be asked counts as no.
    let yes = false;
    try {
      yes = (await vo.ask(t('removeAsk'), 'Velmo Online')) === true;
    } catch (e) {
      yes = false;
    }
    if (!yes) return;
    try {
      await vo.invoke('uninstall_data', {all: false});
    } catch (e) {
      showError(e);
    }
  });

  (async () => {
    let info = {};
    try {
      info = await refreshInfo();
      vo.invoke('test_log', {msg: 'info ' + JSON.stringify(info)}).catch(() => {});
    } catch (e) {
      // `info` does not fail in the launcher; without it the page starts with its defaults.
    }
    autoplay = info.autoplay === true;
    lang = startLang(info.lang, navigator.language);
    applyLang();
    setBusy(true);
    startCheck(false);
    vo.invoke('news', {})
        .then((reply) => {
          newsData = reply !== null && typeof reply === 'object' ? reply : {};
        }, () => {
          newsData = {};
        })
        .then(() => {
          renderNews();
          renderSrv();
          voReport('news');
        });
  })();
})();
