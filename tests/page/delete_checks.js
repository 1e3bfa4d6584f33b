// Delete game files when the question is answered by the test switch or cannot be asked, run in
// the real page by vo_page_runner with case_kit.js (page_test.py). window.__pageExpect.delete:
// {name, calls} with the calls that Delete should make ([command, arguments]).
(() => {
  'use strict';
  const {check, runner} = window.kit;

  async function deleteCases() {
    const expect = window.__pageExpect.delete;
    const before = (await runner.calls()).length;
    // A question shown on the screen would be answered "yes" here: the calls would tell.
    const dialog = runner.dialog('yes', 1).catch((e) => String(e));
    document.getElementById('removeBtn').click();
    const seen = await dialog;
    await check('delete: ' + expect.name, async () => ({
      got: {dialog: seen, calls: (await runner.calls()).slice(before).map((c) => [c.cmd, c.args])},
      want: {dialog: 'no dialog came', calls: expect.calls},
    }));
  }

  window.kit.groups.push(deleteCases);
})();
