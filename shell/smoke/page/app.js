// The smoke page: calls the smoke executable's commands through window.__VO__ and logs what
// it saw through the command "log", one line per step.
(async () => {
  const V = window.__VO__;
  const log = (msg) => V.invoke('log', { msg: String(msg) });
  const failure = async (cmd, args) => {
    try {
      const r = await V.invoke(cmd, args);
      return 'resolved ' + JSON.stringify(r);
    } catch (e) {
      return typeof e + ' ' + e;
    }
  };

  await log('loaded ' + location.href);
  await log('init order ' + window.__smokeInit);
  await log('echo ' + JSON.stringify(await V.invoke('echo', { a: 1, n: null, s: 'x"</script>\u2028' })));
  await log('reject ' + await failure('fail', {}));
  await log('notfound ' + await failure('nosuch', {}));
  await log('argmissing ' + await failure('needs_bool', {}));
  await log('argnull ' + await failure('needs_bool', { flag: null }));
  await log('argbool ' + await failure('needs_bool', { flag: true, extra: 'ignored' }));
  await log('slow ' + JSON.stringify(await Promise.all([V.invoke('slow', { n: 21 }), V.invoke('slow', { n: 1 })])));
  await log('blockfail ' + await failure('throws_blocking', {}));
  await log('count ' + await V.invoke('count', {}));

  const expected = { q: '\'"</script><script>alert(1)</script>\u2028', n: [1, 2.5, null, true] };
  const got = await new Promise((resolve) => {
    const stop = V.listen('ping', (p) => { stop(); resolve(p); });
    V.invoke('emit_ping', {});
  });
  await log('event ' + JSON.stringify(got) + ' same ' + (JSON.stringify(got) === JSON.stringify(expected)));

  await log('open_game ' + JSON.stringify(await V.invoke('open_game', {})));
  await V.invoke('wait_reports', {});

  // Leaving our origin must be refused: the page stays and can still talk.
  location.href = 'velmo://smoke/evil.html';
  await new Promise((r) => setTimeout(r, 700));
  await log('still here ' + location.href);
  await V.invoke('done', {});
})().catch((e) => window.__VO__.invoke('log', { msg: 'page failed: ' + e }));
