/*
 * Supplies the script that gives a page window.__VO__. In that script invoke, ask and pickFolder
 * share one function, which packs command and arguments into JSON text, posts it on the channel
 * and settles a promise from the parsed reply. Events take the other direction: listen files
 * callbacks under the event name, and _emit parses the payload once and calls them in the order
 * they were added.
 */
#include "shell/page_interface.h"

namespace vo::shell {

std::string_view page_interface_script() {
  // A second run in the same page returns at the first test, so listeners already added survive.
  // Each listen call stores its own entry object: a function added twice runs twice, and each
  // remover takes out just its own entry. _emit walks a copy of the set, so listeners may be added
  // or removed during delivery.
  static constexpr std::string_view kScript = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VO__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.vo;
  var post = channel && channel.postMessage.bind(channel);
  var listeners = new Map();

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function call(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!post) { reject('not allowed'); return; }
      var message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject('the arguments are not JSON: ' + text(e));
        return;
      }
      post(message).then(function (text) {
        var r;
        try { r = JSON.parse(text); } catch (e) { reject('no reply'); return; }
        if (r && r.ok === true) resolve(r.value);
        else reject(r && typeof r.error === 'string' ? r.error : 'no reply');
      }, function (e) { reject(text(e)); });
    });
  }

  var api = {
    invoke: function (cmd, args) { return call(cmd, args); },
    listen: function (event, fn) {
      if (typeof fn !== 'function') throw new TypeError('listen: not a function');
      var name = String(event);
      var set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      var entry = { fn: fn };
      set.add(entry);
      return function () { set.delete(entry); };
    },
    ask: function (message, title) {
      return call('shell:ask', { message: String(message), title: String(title) });
    },
    pickFolder: function (title) { return call('shell:pick_folder', { title: String(title) }); },
    _emit: function (event, payloadJson) {
      var set = listeners.get(String(event));
      if (!set) return;
      var payload = JSON.parse(payloadJson);
      Array.from(set).forEach(function (entry) {
        try { entry.fn(payload); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, '__VO__', {
    value: Object.freeze(api), writable: false, enumerable: false, configurable: false
  });
})();
)js";
  return kScript;
}

}  // namespace vo::shell
