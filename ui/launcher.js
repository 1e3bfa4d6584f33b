// launcher.js: the launcher page's script: its texts and what it does. It talks to the core only
// through window.__VO__ (invoke, listen, ask, pickFolder; shell/page_interface.h).
//
// Its pure parts stand on their own and are callable from a test script evaluated in the page:
// `textIn`, `fill`, `defaultLang`, `startLang` and `mb` read nothing but their arguments (and the
// constant table `TEXT`); `t` and `applyLang` read the page state `lang`.
//
// What runs today: on load the page calls `info`, renders it into the side card and the settings
// panel, applies the language, starts a check and shows the check's progress; it sends the lines
// "info {json}" and "patch ..." through `test_log`. The rest of the page's behaviour (news and
// server status, the buttons, errText, the HD line, voReport) is yet to come and grows on these
// pieces.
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

// The page state: the language shown, "tr" or "en".
let lang = 'tr';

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

const $ = (id) => document.getElementById(id);

// Applies `lang` to the whole page at once: the document's language, every
// element with a `data-t` key, RETRY kept on the PLAY button, the language button naming the other
// language, the active segment of the settings panel; then the page renders its state again.
function applyLang() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  const play = $('playBtn');
  if (play.dataset.retry) play.textContent = t('retry');
  $('langBtn').textContent = lang === 'tr' ? 'EN' : 'TR';
  for (const b of document.querySelectorAll('.seg [data-lang]')) {
    b.classList.toggle('on', b.dataset.lang === lang);
  }
  showProgress();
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
  const info = await window.__VO__.invoke('info', {});
  $('lver').textContent = info.launcher;
  showFolder(info.install_dir);
  $('free').textContent = info.free ? mb(info.free) : '-';
  if (info.build) $('build').textContent = [...String(info.build)].slice(0, 10).join('');
  return info;
}

// The progress record shown (a "patch" record, or one the page makes with only `phase`).
let last = {phase: 'starting'};

const PROGRESS_KEYS = {import: 'import', download: 'download', verify: 'verify', repair: 'repairing'};

// Until the page renders every phase: the main line and the bar of `last`, in the page's
// language.
function showProgress() {
  const phase = $('phase');
  const bar = $('fill');
  const p = last.phase;
  phase.className = '';
  bar.classList.remove('indet');
  if (p === 'starting') {
    phase.textContent = t('starting');
    bar.style.width = '0';
  } else if (p === 'query') {
    phase.textContent = t('query');
    bar.classList.add('indet');
  } else if (Object.hasOwn(PROGRESS_KEYS, p)) {
    const pct = last.total ? Math.min(100, (100 * last.done) / last.total) : 0;
    phase.textContent = `${t(PROGRESS_KEYS[p])} · ${Math.round(pct)} %`;
    bar.style.width = pct + '%';
  } else if (p === 'ready') {
    phase.textContent = t('ready');
    phase.className = 'ok';
    bar.style.width = '100%';
  } else if (p === 'error') {
    phase.textContent = t('error', {e: last.msg});
    phase.className = 'err';
    bar.style.width = '0';
  }
}

// The start: listeners first, then `info`, the language and the first check.
(() => {
  const vo = window.__VO__;
  if (!vo) {
    // Opened outside the launcher (no shell): only the texts.
    lang = defaultLang(navigator.language);
    applyLang();
    return;
  }
  const log = (msg) => vo.invoke('test_log', {msg}).catch(() => {});
  const showInfo = async () => {
    const info = await refreshInfo();
    await log('info ' + JSON.stringify(info));
    return info;
  };

  vo.listen('patch', async (p) => {
    last = p;
    showProgress();
    if (p.phase === 'ready' || p.phase === 'error') {
      await log(`patch ${p.phase} ${p.phase === 'ready' ? p.build + ' ' + p.seq : ''} ${p.msg}`);
      await showInfo().catch((e) => log('failed ' + String(e)));
    }
  });

  (async () => {
    let info = null;
    try {
      info = await showInfo();
    } catch (e) {
      await log('failed ' + String(e));
    }
    lang = startLang(info && info.lang, navigator.language);
    applyLang();
    try {
      await vo.invoke('check', {repair: false});
    } catch (e) {
      await log('failed ' + String(e));
    }
  })();
})();
