/* What the launcher page's progress text shows, measured on the rendered page: the checks of the
   error line in the page runner (page_checks.js) and in the real launcher
   (launcher_page_test.py, which puts this file into its test script as one line: hence block
   comments only, and every statement ends with a semicolon).

   `window.progressTextShown()` answers {text, tooltip, detail, lines, whole, clearOfButtons,
   inFooter, buttons}: the main line's text and tooltip (null for none), the detail line's text,
   how many lines the main line takes, whether every line of the progress text lies inside its
   boxes with none of them clipped (nothing cut, nothing scrolled away), whether the text ends
   left of the buttons and each button is what a click at its centre hits, whether the footer holds
   the progress column and the page still does not scroll, and each button's rectangle. */
window.progressTextShown = () => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const box = (el) => el.getBoundingClientRect();
  const phase = $('phase');
  const ptext = phase.parentElement;
  const column = ptext.parentElement;
  const within = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 &&
      r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
  const clipped = (el) => el.clientWidth > 0 &&
      (el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight);
  const lineBoxes = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return [...range.getClientRects()].filter((r) => r.width > 0);
  };
  const text = lineBoxes(ptext);
  const buttons = [...document.querySelectorAll('.btns button')];
  const firstButton = Math.min(...buttons.map((b) => box(b).left));
  const page = document.scrollingElement;
  return {
    text: phase.textContent,
    tooltip: phase.getAttribute('title'),
    detail: $('pdetail').textContent,
    lines: new Set(lineBoxes(phase).map((r) => Math.round(r.top))).size,
    whole: text.length > 0 &&
        text.every((r) => within(r, box(ptext)) && within(r, box(column))) &&
        ![phase, ptext, column].some(clipped),
    clearOfButtons: box(column).right <= firstButton + 0.5 &&
        text.every((r) => r.right <= firstButton + 0.5) &&
        buttons.every((b) => {
          const r = box(b);
          return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
        }),
    inFooter: within(box(column), box(document.querySelector('.bar'))) &&
        page.scrollWidth === innerWidth && page.scrollHeight === innerHeight &&
        scrollX === 0 && scrollY === 0,
    buttons: buttons.map((b) => {
      const r = box(b);
      return [b.id, ...[r.left, r.top, r.width, r.height].map(Math.round)];
    }),
  };
};
