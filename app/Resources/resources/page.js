// The installer's page. The native side calls messageFromNative(name, data);
// the page answers through JSObject.messageFromHtml(name, data). Every message
// received is logged through JSObject.logDebug, so a run's transcript lies in
// the installer's log.
'use strict';

var InstallerPage = (function () {
  var bridge = window.JSObject;

  function send(name, data) {
    if (bridge) {
      bridge.messageFromHtml(name, data === undefined ? '' : String(data));
    }
  }

  function log(text) {
    if (bridge) {
      bridge.logDebug(text);
    }
  }

  // A load of the page after the first in the same view (the user or the
  // engine reloaded it): the native side then re-sends the page's state
  // without starting anything again.
  function isReload() {
    var entries = performance.getEntriesByType ? performance.getEntriesByType('navigation') : [];
    if (entries.length > 0 && entries[0].type === 'reload') {
      return true;
    }
    try {
      if (window.sessionStorage.getItem('installerPageLoaded') === '1') {
        return true;
      }
      window.sessionStorage.setItem('installerPageLoaded', '1');
    } catch (e) {
      // No session storage for this page: only the navigation type tells.
    }
    return false;
  }

  function showScreen(id) {
    var screens = document.querySelectorAll('.screen');
    for (var i = 0; i < screens.length; i++) {
      screens[i].hidden = screens[i].id !== id;
    }
  }

  var handlers = {
    showSpinnerScreen: function () {
      showScreen('spinnerScreen');
    },
  };

  function receive(name, data) {
    log('messageFromNative: ' + name);
    var handler = handlers[name];
    if (handler) {
      handler(data);
    }
  }

  function start() {
    var strip = document.getElementById('topStrip');
    strip.addEventListener('mousedown', function (event) {
      if (event.button === 0 && event.target === strip && event.detail === 1) {
        send('topNavDragStart');
      }
    });
    strip.addEventListener('dblclick', function (event) {
      if (event.target === strip) {
        send('topNavDoubleClick');
      }
    });
    document.getElementById('vdLogo').addEventListener('click', function () {
      send('vdLogoClick');
    });
    send(isReload() ? 'documentExpired' : 'documentReady');
  }

  return {receive: receive, start: start};
})();

function messageFromNative(name, data) {
  InstallerPage.receive(name, data);
}

document.addEventListener('DOMContentLoaded', InstallerPage.start);
