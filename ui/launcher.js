// The launcher page talks to the core only through window.__VO__ (invoke, listen, ask,
// pickFolder). This first page shows what `info` reports and hands it to the test log.
(async () => {
  const vo = window.__VO__;
  try {
    const info = await vo.invoke('info', {});
    document.getElementById('build').textContent = info.build || '';
    document.getElementById('folder').textContent = info.install_dir;
    await vo.invoke('test_log', {msg: 'info ' + JSON.stringify(info)});
  } catch (e) {
    await vo.invoke('test_log', {msg: 'info failed ' + String(e)}).catch(() => {});
  }
})();
