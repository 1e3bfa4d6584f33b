// The launcher page talks to the core only through window.__VO__ (invoke, listen, ask,
// pickFolder). This first page shows what `info` reports, runs a check when it loads and shows
// the check's "patch" progress; the test log gets every step.
(async () => {
  const vo = window.__VO__;
  const $ = (id) => document.getElementById(id);
  const log = (msg) => vo.invoke('test_log', {msg}).catch(() => {});

  const showInfo = async () => {
    const info = await vo.invoke('info', {});
    $('build').textContent = info.build ? `${info.build} (${info.seq})` : '';
    $('folder').textContent = info.install_dir;
    await log('info ' + JSON.stringify(info));
  };

  vo.listen('patch', async (p) => {
    const share = p.total > 0 ? ` ${Math.floor((100 * p.done) / p.total)}%` : '';
    $('phase').textContent = p.phase === 'error' ? p.msg : p.phase + share;
    if (p.phase === 'ready' || p.phase === 'error') {
      await log(`patch ${p.phase} ${p.phase === 'ready' ? p.build + ' ' + p.seq : ''} ${p.msg}`);
      await showInfo();
    }
  });

  try {
    await showInfo();
    await vo.invoke('check', {repair: false});
  } catch (e) {
    await log('failed ' + String(e));
  }
})();
