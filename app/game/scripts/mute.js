// The mute script (VO_MUTE): everything the page plays is silent. Web audio is routed through a
// gain of 0 in front of the real destination; media elements are muted when they play, load or
// change their volume.
//
// A function expression: the launcher calls it without arguments.
(function () {
  'use strict';
  const Base = window.AudioContext || window.webkitAudioContext;
  if (Base) {
    class SilentAudioContext extends Base {
      constructor(...args) {
        super(...args);
        const real = this.destination;
        const gain = this.createGain();
        gain.gain.value = 0;
        gain.connect(real);
        Object.defineProperty(this, 'destination', {
          configurable: true,
          get() {
            return gain;
          },
        });
      }
    }
    window.AudioContext = SilentAudioContext;
    window.webkitAudioContext = SilentAudioContext;
  }

  const silence = (element) => {
    element.muted = true;
    element.volume = 0;
  };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    silence(this);
    return play.apply(this, arguments);
  };
  // Media events do not bubble: the document hears them while they travel down.
  for (const name of ['loadstart', 'play', 'playing', 'volumechange']) {
    document.addEventListener(name, (event) => {
      if (event.target instanceof HTMLMediaElement) silence(event.target);
    }, true);
  }
})
