// The test guard (test mode): a page under test never reaches the game's servers. A WebSocket to
// any host but this machine is opened on ws://127.0.0.1:9/ instead, where nothing listens, with a
// console warning; a fetch of the game's gateway or API is rejected.
//
// A function expression: the launcher calls it with the web domain as a JSON string.
(function (webDomain) {
  'use strict';
  const RealWebSocket = window.WebSocket;
  const localHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);
  const isLocal = (url) => {
    try {
      return localHosts.has(new URL(url, location.href).hostname);
    } catch (e) {
      return false;
    }
  };
  function GuardedWebSocket(url, protocols) {
    let target = url;
    if (!isLocal(String(url))) {
      console.warn('test guard: WebSocket ' + url + ' blocked');
      target = 'ws://127.0.0.1:9/';
    }
    // An object returned from a constructor is what `new` gives.
    return arguments.length > 1 ? new RealWebSocket(target, protocols) : new RealWebSocket(target);
  }
  GuardedWebSocket.prototype = RealWebSocket.prototype;
  GuardedWebSocket.CONNECTING = 0;
  GuardedWebSocket.OPEN = 1;
  GuardedWebSocket.CLOSING = 2;
  GuardedWebSocket.CLOSED = 3;
  window.WebSocket = GuardedWebSocket;

  const escaped = webDomain.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const gatewayOrApi = new RegExp(escaped + '/(?:gw|api)\\b');
  const apiHost = /^https?:\/\/api\./;
  const realFetch = window.fetch;
  window.fetch = function (input) {
    const url = input instanceof Request ? input.url : String(input);
    if (gatewayOrApi.test(url) || apiHost.test(url)) {
      return Promise.reject(new TypeError('test guard: ' + url));
    }
    return realFetch.apply(this, arguments);
  };
})
