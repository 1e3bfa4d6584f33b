// The desktop shim, first of the game window's start-up scripts. It marks the page as the desktop
// build and fixes where the game's own configuration points: assets always from the page's own
// origin (the content server), and inside the game window the game's real gateway.
//
// A function expression: the launcher calls it with the web domain as a JSON string.
(function (webDomain) {
  'use strict';
  try {
    Object.defineProperty(Navigator.prototype, 'standalone', {
      configurable: true,
      get() {
        return true;
      },
    });
  } catch (e) {
    // A page that cannot be marked goes on as a browser page.
  }

  // The game assigns its configuration after this script ran; each assignment is adjusted.
  let held = null;
  Object.defineProperty(window, 'voConfig', {
    configurable: true,
    get() {
      return held;
    },
    set(value) {
      if (value !== null && typeof value === 'object') {
        if (location.protocol === 'velmo:') value.gateway = 'wss://' + webDomain + '/gw/';
        value.asset_base = '';
      }
      held = value;
    },
  });

  window.voApp = {desktop: 1};
})
