// The demo game: shows what the launcher gives a game page (the desktop marks, the configuration
// as the game sees it) and asks the content server the three kinds of things a game asks for: a
// map document (whose HD entry is left out while the HD group is still downloading), a byte
// range of a picture, and frames to draw.
'use strict';

const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

// The game's own configuration: the launcher keeps its assets on the page's origin and its
// gateway on the game's servers, whatever is written here.
window.voConfig = {gateway: 'wss://play.example/gw/', asset_base: 'https://cdn.example/assets'};
const config = window.voConfig || {};
show('desktop', (window.voApp && window.voApp.desktop ? 'yes' : 'no') +
     (navigator.standalone ? ', standalone' : ''));
show('gateway', config.gateway || '(none)');

fetch('assets/maps2/1002/remake_n.json')
  .then((r) => r.json())
  .then((map) => show('map', map.name + (map.bg && 'hd' in map.bg ? ', HD background'
                                                                     : ', HD background not yet')))
  .catch((e) => show('map', 'unavailable: ' + e));

fetch('assets/emblem.svg', {headers: {Range: 'bytes=0-63'}})
  .then((r) => r.arrayBuffer().then((b) => show('range', r.status + ', ' + b.byteLength + ' bytes')))
  .catch((e) => show('range', 'unavailable: ' + e));

const emblem = document.getElementById('emblem');
let frames = 0;
const draw = (t) => {
  frames++;
  emblem.style.transform = 'rotate(' + ((t / 40) % 360) + 'deg)';
  if (frames % 30 === 0) show('frames', String(frames));
  requestAnimationFrame(draw);
};
requestAnimationFrame(draw);
