// The installer's page. The native side calls messageFromNative(name, data);
// the page answers through JSObject.messageFromHtml(name, data). Every message
// received is logged through JSObject.logDebug, so a run's transcript lies in
// the installer's log.
//
// An unattended run (only test bundles) carries autopilot.json beside this
// page: {"delayMs": N, "answers": {"<message>": {"message": "<answer>",
// "data": text or object} or {"click": "<element id>"}}, "reloadOnce":
// "<message>"}. Each message named there is answered with its answer after the
// delay: an answer sent as it stands, or a click on the page's own control, as
// a user clicks it (only a control that is shown and not covered where it is),
// after logging what the user sees then. The message named by reloadOnce
// reloads the page the first time it arrives in the session. The page asks for
// the file only when "initialize" says the bundle has one: a request for a
// missing file would be reported as the page failing to load.
'use strict';

var InstallerPage = (function () {
  var bridge = window.JSObject;
  var strings = {};
  var applicationName = '';
  var autopilot = null;
  // Messages that came while the autopilot file was being read, answered
  // in their order once it has been; null when nothing is being read.
  var pilotQueue = null;
  var quitOptions = [];

  function send(name, data) {
    if (bridge) {
      var text = data === undefined || data === null ? '' : data;
      bridge.messageFromHtml(name, typeof text === 'string' ? text : JSON.stringify(text));
    }
  }

  function log(text) {
    if (bridge) {
      bridge.logDebug(text);
    }
  }

  function $(id) {
    return document.getElementById(id);
  }

  // The translation of a key, with "{name}" placeholders filled; the key
  // itself when the page has no translation for it.
  function t(key, values) {
    var text = Object.prototype.hasOwnProperty.call(strings, key) ? String(strings[key]) : key;
    var all = {productName: applicationName, appName: applicationName};
    Object.keys(values || {}).forEach(function (name) {
      all[name] = values[name];
    });
    Object.keys(all).forEach(function (name) {
      text = text.split('{' + name + '}').join(all[name]);
    });
    return text;
  }

  function translatePage() {
    var items = document.querySelectorAll('[data-key]');
    for (var i = 0; i < items.length; i++) {
      items[i].textContent = t(items[i].getAttribute('data-key'));
    }
  }

  function parse(data) {
    if (!data) {
      return {};
    }
    try {
      var value = JSON.parse(data);
      return value !== null && typeof value === 'object' ? value : {};
    } catch (e) {
      log('unreadable data: ' + data);
      return {};
    }
  }

  // A text member that may also come as a boolean.
  function isTrue(value) {
    return value === true || value === 'true';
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

  function spinner(textKey) {
    $('spinnerText').textContent = textKey ? t(textKey) : '';
    showScreen('spinnerScreen');
  }

  function closeDialogs() {
    var dialogs = document.querySelectorAll('.dialog');
    for (var i = 0; i < dialogs.length; i++) {
      dialogs[i].hidden = true;
    }
  }

  function openDialog(id) {
    closeDialogs();
    $(id).hidden = false;
  }

  // A fix (or a description) named by its key shows its text; an
  // incompatibility's details come as texts and show as they came.
  function fixText(fix) {
    var key = 'vdq.error.fix.' + fix;
    return fix && Object.prototype.hasOwnProperty.call(strings, key) ? t(key) : fix;
  }

  // The error dialog in its three forms: an error, a confirmation and an
  // incompatibility, each with the buttons of its button set.
  function showError(data) {
    var d = parse(data);
    $('errorTitle').textContent = d.errorTitle ? t(d.errorTitle) : '';
    var message = d.errorType ? t(d.errorType, {0: d.errorParam || '', param: d.errorParam || ''})
                              : '';
    if (d.errorParam && isTrue(d.appendParamsAtEnd)) {
      message += ' ' + d.errorParam;
    }
    $('errorMessage').textContent = message;
    $('errorCode').textContent = d.errorCode ? t('vdq.error.code', {code: d.errorCode}) : '';
    $('errorDescription').textContent = fixText(d.additionalErrorDescription || '');

    var fixes = $('errorFixes');
    fixes.textContent = '';
    (Array.isArray(d.errorFixes) ? d.errorFixes : []).forEach(function (fix) {
      var item = document.createElement('li');
      item.textContent = fixText(fix);
      item.setAttribute('data-fix', fix);
      if (fix === 'mac.openActivityMonitor') {
        item.className = 'action';
        item.addEventListener('click', function () {
          send('openTaskManager');
        });
      }
      fixes.appendChild(item);
    });

    var link = $('errorMoreInfo');
    link.hidden = !d.moreInfoLink;
    link.onclick = function (event) {
      event.preventDefault();
      send('errorLinkClicked', d.moreInfoLink);
      send('openurl', d.moreInfoLink);
    };

    var lct = d.lctData || {};
    $('errorLct').hidden = !isTrue(lct.enableLct);
    $('errorLctConsent').checked = isTrue(lct.lctConsentPrechecked);

    var buttons = d.buttonsData || {};
    setButton($('errorPrimary'), buttons.primaryButtonStr, buttons.primaryButtonActionStr,
              buttons.confirmActionUrl);
    setButton($('errorSecondary'), buttons.secondaryButtonStr, buttons.secondaryButtonActionStr,
              buttons.confirmActionUrl);
    openDialog('errorDialog');
  }

  function setButton(button, label, action, url) {
    button.hidden = !label;
    button.textContent = label ? t('vdq.common.' + label) : '';
    button.setAttribute('data-action', action || '');
    button.onclick = function () {
      if (action === 'onConfirm') {
        if (url) {
          // The dialog stays: the address opens beside it.
          send('openurl', url);
          return;
        }
        closeDialogs();
        send('retryClicked');
      } else {
        closeDialogs();
        send('cancelButtonClicked');
      }
    };
  }

  function showProxy() {
    $('proxyUserName').value = '';
    $('proxyPassword').value = '';
    $('proxyRemember').checked = false;
    openDialog('proxyDialog');
    // The user can type the account at once.
    $('proxyUserName').focus();
  }

  function showQuitConfirmation(data, withFeedback) {
    var d = parse(data);
    var options = $('feedbackOptions');
    options.textContent = '';
    quitOptions = withFeedback && Array.isArray(d.feedbackOptions) ? d.feedbackOptions : [];
    quitOptions.forEach(function (option, index) {
      var label = document.createElement('label');
      var radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'feedbackOption';
      radio.value = option;
      radio.id = 'feedbackOption' + index;
      label.appendChild(radio);
      label.appendChild(document.createTextNode(' ' + t('vdq.quit.feedback.' + option)));
      options.appendChild(label);
    });
    var lct = d.lctData || {};
    $('quitLct').hidden = !isTrue(lct.enableLct);
    $('quitLctConsent').checked = isTrue(lct.lctConsentPrechecked);
    openDialog('quitDialog');
  }

  function quitAnswer() {
    var chosen = document.querySelector('input[name="feedbackOption"]:checked');
    var feedback = chosen ? JSON.stringify({feedbackOption: chosen.value}) : '';
    var consent = !$('quitLct').hidden && $('quitLctConsent').checked;
    return {feedback: feedback, lctConsentValue: consent};
  }

  function minutesText(min, max) {
    var low = parseInt(min, 10) || 0;
    var high = parseInt(max, 10) || 0;
    if (high <= 0) {
      return '';
    }
    return t('vdq.installation.timeLeft', {min: String(low), max: String(high)});
  }

  var shownProgress = 0;

  function updateProgress(data) {
    var d = parse(data);
    var value = Math.max(0, Math.min(100, parseFloat(d.progress) || 0));
    // A report the native side marks as slowed may lie below what the bar
    // shows (the shares of the bar were announced after the first reports,
    // or an estimated step ran ahead): the bar holds instead of going back.
    var slow = isTrue(d.slowDownProgress);
    if (!slow || value >= shownProgress) {
      shownProgress = value;
      $('progressFill').style.width = value + '%';
      $('progressBar').setAttribute('aria-valuenow', String(Math.floor(value)));
    }
    $('progressBar').classList.toggle('slow', slow);
    $('progressTitle').textContent = d.progressTitle ? t(d.progressTitle) : '';
    $('progressDescription').textContent = d.progressDescription ? t(d.progressDescription) : '';
    $('timeLeft').textContent = minutesText(d.minutesLeftMin, d.minutesLeftMax);
    if (isTrue(d.showInstallCompleteToast)) {
      showToast();
    }
  }

  function showToast() {
    $('toast').hidden = false;
  }

  function itemText(item) {
    if (typeof item === 'string') {
      return item;
    }
    return item && typeof item === 'object' ? String(item.title || item.text || item.question || '')
                                            : '';
  }

  // The questions or cards of a survey's or onboarding's content; none when
  // the native side reports an error or the content holds none.
  function contentItems(d) {
    if (isTrue(d.error) || !d.data || typeof d.data !== 'object') {
      return [];
    }
    var items = Array.isArray(d.data) ? d.data
              : Array.isArray(d.data.questions) ? d.data.questions
              : Array.isArray(d.data.cards) ? d.data.cards
              : itemText(d.data) ? [d.data] : [];
    return items.filter(function (item) { return itemText(item) !== ''; });
  }

  // A survey or the onboarding cards, shown on the main screen below the
  // progress, which stays in view. Content without items shows nothing and
  // tells the native side nothing: the user never saw it.
  function loadPanel(data, panelId, listId, rendered) {
    var items = contentItems(parse(data));
    var list = $(listId);
    list.textContent = '';
    if (items.length === 0) {
      log(panelId + ' has no content');
      $(panelId).hidden = true;
      return;
    }
    items.forEach(function (item) {
      var entry = document.createElement('div');
      entry.className = 'card';
      entry.textContent = itemText(item);
      list.appendChild(entry);
    });
    $(panelId).hidden = false;
    send(rendered.name, rendered.data);
  }

  // The application's settings and texts, on the first load and on a reload.
  function initialize(data) {
    var d = parse(data);
    strings = d.localizationStringMap || {};
    applicationName = d.applicationName || '';
    document.documentElement.lang = (d.locale || 'en_US').replace('_', '-');
    translatePage();
    if (isTrue(d.autopilot) && !autopilot && pilotQueue === null) {
      loadAutopilot();
    }
  }

  var handlers = {
    initialize: initialize,
    reinitialize: initialize,
    showSpinnerScreen: function () { spinner(''); },
    showReconnectScreen: function () { spinner('vdq.spinner.reconnect'); },
    showResumeScreen: function () { spinner('vdq.spinner.resume'); },
    showQuittingScreen: function () { closeDialogs(); spinner('vdq.spinner.quitting'); },
    showLaunchingScreen: function () { spinner('vdq.spinner.launching'); },
    // The carousel's loader waits in its place on the main screen.
    showOnboardingSpinner: function () {
      var cards = $('onboardingCards');
      cards.textContent = '';
      var loader = document.createElement('div');
      loader.className = 'spinner';
      cards.appendChild(loader);
      $('onboardingSection').hidden = false;
    },
    showWelcomeScreen: function (data) {
      var d = parse(data);
      $('welcomeElevation').hidden = !isTrue(d.showElevationInfo);
      $('welcomeSSO').hidden = !isTrue(d.showSSOInfo);
      showScreen('welcomeScreen');
    },
    showWebSSOPollingScreen: function () { showScreen('webSSOPollingScreen'); },
    showPELKScreen: function () { showScreen('pelkScreen'); },
    showGDPRScreen: function (data) {
      $('piiNotice').hidden = !isTrue(parse(data).showPIINotice);
      showScreen('gdprScreen');
    },
    updateUserProfile: function (data) { $('userEmail').textContent = parse(data).email || ''; },
    initMessagingClient: function () {},
    showMainScreen: function () { showScreen('mainScreen'); },
    showProgressScreen: function () { showScreen('mainScreen'); },
    updateProgress: updateProgress,
    showInstallCompleteToast: showToast,
    loadSurvey: function (data) {
      loadPanel(data, 'surveySection', 'surveyQuestions',
                {name: 'surveyRendered', data: {type: 'question', intentCategory: '', data: ''}});
    },
    loadOnboarding: function (data) {
      loadPanel(data, 'onboardingSection', 'onboardingCards',
                {name: 'onboardingRendered', data: {type: 'render', screen: 'onboarding'}});
    },
    showInstallComplete: function () { $('toast').hidden = true; showScreen('completeScreen'); },
    showErrorAlert: showError,
    showCompatibilityErrorAlert: showError,
    showProxyAlert: showProxy,
    showQuitConfirmation: function (data) { showQuitConfirmation(data, true); },
    showLCTQuitConfirm: function () { showQuitConfirmation('', false); },
    showLCTProgress: function () {
      closeDialogs();
      $('lctSpinner').hidden = false;
      $('lctQuit').hidden = true;
      $('lctText').textContent = t('vdq.lct.progress');
      showScreen('lctScreen');
    },
    showLCTComplete: function () {
      $('lctSpinner').hidden = true;
      $('lctQuit').hidden = false;
      $('lctText').textContent = t('vdq.lct.complete');
      showScreen('lctScreen');
    },
    showSameInstallerAlreadyRunningExperience: function () {
      closeDialogs();
      showScreen('sameInstallerScreen');
    },
  };

  function answerFor(name) {
    if (!autopilot || !autopilot.answers) {
      return null;
    }
    var answer = autopilot.answers[name];
    return answer && (typeof answer.message === 'string' || typeof answer.click === 'string')
        ? answer : null;
  }

  // What the user sees: the open dialog's text, else the shown screen's.
  function shownText() {
    var shown = document.querySelector('.dialog:not([hidden])') ||
                document.querySelector('.screen:not([hidden])');
    return shown ? shown.innerText.replace(/\s+/g, ' ').trim() : '';
  }

  // Clicks the control as a user does: only where it is shown and on top.
  function clickAsUser(name, id) {
    var control = $(id);
    log('autopilot: ' + name + ' shows: ' + shownText());
    var box = control ? control.getBoundingClientRect() : null;
    var hit = box && box.width > 0 && box.height > 0
        ? document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) : null;
    if (!hit || !(hit === control || control.contains(hit))) {
      log('autopilot: ' + id + ' cannot be clicked');
      return;
    }
    log('autopilot: ' + name + ' answered by clicking ' + id + ' (' +
        control.textContent.trim() + ')');
    control.click();
  }

  function pilot(name) {
    if (autopilot && autopilot.reloadOnce === name) {
      try {
        if (window.sessionStorage.getItem('autopilotReloaded') !== '1') {
          window.sessionStorage.setItem('autopilotReloaded', '1');
          log('autopilot: reloading the page');
          window.setTimeout(function () { window.location.reload(); }, autopilot.delayMs || 0);
          return;
        }
      } catch (e) {
        // Without session storage the page is not reloaded: it could not tell
        // that it already was.
      }
    }
    var answer = answerFor(name);
    if (answer) {
      window.setTimeout(function () {
        if (typeof answer.click === 'string') {
          clickAsUser(name, answer.click);
          return;
        }
        log('autopilot: ' + name + ' answered with ' + answer.message);
        closeDialogs();
        send(answer.message, answer.data);
      }, autopilot.delayMs || 0);
    }
  }

  function receive(name, data) {
    log('messageFromNative: ' + name);
    var handler = handlers[name];
    if (handler) {
      handler(data);
    }
    if (pilotQueue !== null) {
      pilotQueue.push(name);
    } else {
      pilot(name);
    }
  }

  function wire() {
    var strip = $('topStrip');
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
    $('vdLogo').addEventListener('click', function () { send('vdLogoClick'); });
    $('welcomeContinue').addEventListener('click', function () { send('welcomeContinue'); });
    $('welcomeQuit').addEventListener('click', function () { send('cancelButtonClicked'); });
    $('mainQuit').addEventListener('click', function () { send('cancelButtonClicked'); });
    $('gdprContinue').addEventListener('click', function () { send('gdprConfirmed'); });
    $('piiLearnMore').addEventListener('click', function (event) {
      event.preventDefault();
      send('piiLearnMoreClicked');
    });
    $('piiAccountPreferences').addEventListener('click', function (event) {
      event.preventDefault();
      send('piiAccountPreferencesClicked');
    });
    $('proxyLogin').addEventListener('click', function () {
      closeDialogs();
      send('proxyAlertLoginButtonClicked', {
        userName: $('proxyUserName').value,
        password: $('proxyPassword').value,
        rememberMe: $('proxyRemember').checked ? 'true' : 'false',
      });
      $('proxyPassword').value = '';
    });
    // The return key in either field logs in, as in any form.
    ['proxyUserName', 'proxyPassword'].forEach(function (id) {
      $(id).addEventListener('keydown', function (event) {
        if (event.key === 'Enter') {
          $('proxyLogin').click();
        }
      });
    });
    $('proxyCancel').addEventListener('click', function () {
      closeDialogs();
      send('cancelButtonClicked');
    });
    $('quitYes').addEventListener('click', function () {
      var answer = quitAnswer();
      closeDialogs();
      send('quitConfirmationYesClicked', answer);
    });
    $('quitNo').addEventListener('click', function () {
      closeDialogs();
      send('quitConfirmationNoClicked', 'continue-installation');
    });
    $('surveySkip').addEventListener('click', function () {
      $('surveySection').hidden = true;
      send('surveyAction', {type: 'Skipped', intentCategory: '', data: ''});
      send('surveyAllQuestionsAnswered');
    });
    $('surveyDone').addEventListener('click', function () {
      $('surveySection').hidden = true;
      send('surveyAction', {type: 'Answered', intentCategory: '', data: ''});
      send('surveyAllQuestionsAnswered');
    });
    $('onboardingNext').addEventListener('click', function () {
      $('onboardingSection').hidden = true;
      send('onboardingAction', {type: 'click', subType: 'continue', value: '', sequence: '1',
                                count: '1', context_guid: ''});
      send('summaryContinueClicked');
    });
    $('openVDD').addEventListener('click', function () { send('openVDD'); });
    $('lctQuit').addEventListener('click', function () { send('postLCTWorkflowQuit'); });
  }

  // The autopilot file, which the native side says the bundle carries; what
  // came meanwhile is answered once it has been read.
  function loadAutopilot() {
    pilotQueue = [];
    var done = function () {
      var waiting = pilotQueue;
      pilotQueue = null;
      waiting.forEach(pilot);
    };
    if (!window.fetch) {
      done();
      return;
    }
    window.fetch('autopilot.json').then(function (response) {
      return response.ok ? response.json() : null;
    }).then(function (file) {
      if (file && typeof file === 'object') {
        autopilot = file;
        log('autopilot: on');
      }
    }).catch(function () {
      log('autopilot: the file could not be read');
    }).then(done);
  }

  function start() {
    wire();
    translatePage();
    send(isReload() ? 'documentExpired' : 'documentReady');
  }

  return {receive: receive, start: start};
})();

function messageFromNative(name, data) {
  InstallerPage.receive(name, data);
}

document.addEventListener('DOMContentLoaded', InstallerPage.start);
