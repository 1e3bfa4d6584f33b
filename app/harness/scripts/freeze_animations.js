// The animation freeze (test mode, evaluated in every visible window by the snapshot runner just
// before its snapshot): stops every CSS animation and transition for 1.5 s, so that the snapshot,
// taken within that time, shows no animation half-way.
//
// A function expression: the launcher calls it without an argument.
(function () {
  'use strict';
  const style = document.createElement('style');
  style.textContent = '*,*::before,*::after{animation:none!important;transition:none!important}';
  (document.head || document.documentElement).appendChild(style);
  setTimeout(() => style.remove(), 1500);
})
