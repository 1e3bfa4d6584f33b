// The kit of the scripts that vo_page_runner runs in the launcher page at the start of its load
// (before launcher.js): cases reported through `test_log`, waiting, and the runner's own commands.
//
// Each script adds its groups of cases with `kit.groups.push(async () => ...)`. Once the page has
// started (`info` rendered, the `news` call ended) the kit runs the groups in order, sends
// "done <number of cases>" and ends the run with `runner_done`.
//
// A case sends one line "case {name, ok, got, want}" (or {name, ok: false, error}); it passes when
// `got` and `want` are the same JSON. Script errors are sent as "error ...".
window.kit = (() => {
  'use strict';
  const vo = window.__VO__;
  const send = (msg) => vo.invoke('test_log', {msg: String(msg)});
  window.addEventListener('error', (e) => send(`error ${e.message} at ${e.filename}:${e.lineno}`));
  window.addEventListener('unhandledrejection', (e) => send(`error unhandled ${e.reason}`));

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  async function until(what, cond, ms = 10000) {
    const end = Date.now() + ms;
    while (!(await cond())) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(20);
    }
  }

  let cases = 0;
  async function check(name, fn) {
    let rec;
    try {
      const {got, want} = await fn();
      rec = {name, ok: JSON.stringify(got) === JSON.stringify(want), got, want};
    } catch (e) {
      rec = {name, ok: false, error: String((e && e.stack) || e)};
    }
    cases++;
    await send('case ' + JSON.stringify(rec));
  }

  // The runner's commands (tests/page/page_runner.cpp).
  const runner = {
    emit: (event, payload) => vo.invoke('runner_emit', {event, payload}),
    // answer: {value}, {error} or {hold: true}
    reply: (name, answer) => vo.invoke('runner_reply', {name, ...answer}),
    release: (name, answer) => vo.invoke('runner_release', {name, ...answer}),
    calls: () => vo.invoke('runner_calls', {}),
    // answer: "yes" or "no" for the question, a folder path or null for the folder picker
    dialog: (answer, within = 10) => vo.invoke('runner_dialog', {answer, within}),
    snapshot: (name) => vo.invoke('runner_snapshot', {name, source: 'window'}),
  };

  const groups = [];
  window.addEventListener('load', async () => {
    try {
      await until('the page start', () => document.getElementById('lver').textContent !== '-' &&
          newsData !== null);
      for (const group of groups) await group();
    } catch (e) {
      await send('error ' + String((e && e.stack) || e));
    }
    await send('done ' + cases);
    await vo.invoke('runner_done', {});
  });

  return {vo, send, sleep, frame, until, check, runner, groups};
})();
