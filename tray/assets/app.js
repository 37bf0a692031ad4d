// The window's page: renders what the program sends and posts the person's actions back.
//
// The program hands messages in through window.Zelm.receive and takes the page's messages from
// window.ipc.postMessage. Every text comes from the program: labels by key from the strings of
// the boot data, everything else ready-made in the view. Nothing from outside is ever put into
// the document as markup: texts go in as text nodes only.
'use strict';

(() => {
  const TABS = ['status', 'link', 'service'];
  const PROVIDERS = { google: 'Google', microsoft: 'Microsoft', github: 'GitHub', apple: 'Apple' };
  const CODE_PATTERN = /^[a-z2-7]{26}$/;

  const state = {
    strings: {},
    view: null,
    enrolBusy: false,
    nameEdited: false,
    currentForm: 'account', // the last form tab chosen: "account" or "code"
    shownForm: 'account', // the form on screen: "account", "code", "2fa" or "db"
    gotTab: false,
    mode: 'none', // "none" or "adding"
    setup: { mode: 'self', networks: null }, // networks: none until confirmed for the gateway
    removing: false,
    // The agent ids of the links there were when the person asked to link; null when no
    // "Linked as" banner waits for its new link.
    linkedBefore: null,
    fixBusy: false,
    modalQueue: [],
    modalOpen: null,
    lastCards: null,
    lastRows: null,
    lastChecks: null,
  };

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const text = (value) => (typeof value === 'string' ? value : '');
  const list = (value) => (Array.isArray(value) ? value : []);

  // The text of a key in the current language; the empty text for a key the table lacks.
  function t(key) {
    const value = Object.prototype.hasOwnProperty.call(state.strings, key) ? state.strings[key] : '';
    return typeof value === 'string' ? value : '';
  }

  function fill(template, value) {
    return template.split('{0}').join(value);
  }

  function send(message) {
    try {
      window.ipc.postMessage(JSON.stringify(message));
    } catch (e) {
      // Without the host there is nobody to tell.
    }
  }

  // Builds an element with a class and, optionally, a text.
  function el(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // An element holding a name: isolated from the text around it, shortened on screen when
  // long, the whole name in its title.
  function named(tag, className, value) {
    const node = el(tag, className ? className + ' name' : 'name', value);
    node.title = value;
    return node;
  }

  function show(node, visible) {
    node.hidden = !visible;
  }

  // ---- Language ---------------------------------------------------------------------------

  function applyStrings(lang, strings) {
    state.strings = isObject(strings) ? strings : {};
    if (typeof lang === 'string' && lang) document.documentElement.lang = lang;
    for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
    const close = $('link-close');
    close.setAttribute('aria-label', t('common.cancel'));
    close.title = t('common.cancel');
    for (const button of document.querySelectorAll('[data-provider]')) {
      const brand = PROVIDERS[button.dataset.provider];
      button.querySelector('.provider-name').textContent = brand;
      const label = fill(t('link.with'), brand);
      button.setAttribute('aria-label', label);
      button.title = label;
    }
    state.lastCards = state.lastRows = state.lastChecks = null;
    if (state.view) renderView(state.view);
    renderModeSummary();
  }

  // ---- Revealing and tabs -----------------------------------------------------------------

  function reveal() {
    if (state.view && state.gotTab) document.querySelector('.page').setAttribute('aria-busy', 'false');
  }

  function selectTab(name, byPerson, focus) {
    if (!TABS.includes(name)) return;
    for (const tab of TABS) {
      const button = $('tab-' + tab);
      const selected = tab === name;
      button.setAttribute('aria-selected', String(selected));
      button.tabIndex = selected ? 0 : -1;
      show($('panel-' + tab), selected);
    }
    if (focus) $('tab-' + name).focus();
    if (byPerson) send({ t: 'tab', tab: name });
  }

  // Left and Right move cyclically among the visible tabs of a tab bar.
  function arrowTarget(event, tabs) {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return null;
    const visible = tabs.filter((tab) => !tab.hidden);
    const at = visible.indexOf(event.currentTarget);
    if (at < 0 || visible.length === 0) return null;
    const step = event.key === 'ArrowRight' ? 1 : -1;
    return visible[(at + step + visible.length) % visible.length];
  }

  // ---- The view ---------------------------------------------------------------------------

  function renderView(view) {
    state.view = view;
    reveal();

    const status = $('status');
    status.dataset.state = text(view.state);
    $('state-text').textContent = text(view.state_text);
    $('note').textContent = text(view.note);

    const links = list(view.links);
    const linksJson = JSON.stringify(links);
    const cardsKey = linksJson + '\u0000' + t('field.mode');
    if (cardsKey !== state.lastCards) {
      state.lastCards = cardsKey;
      $('link-cards').replaceChildren(...links.filter(isObject).map(card));
    }
    const rowsKey = linksJson + '\u0000' + t('link.remove');
    if (rowsKey !== state.lastRows) {
      state.lastRows = rowsKey;
      $('binding-list').replaceChildren(...links.filter(isObject).map(row));
    }

    renderModeSummary();
    renderServiceButtons();
    renderLinkDialog();

    const name = $('agent-name');
    name.placeholder = text(view.hostname);
    if (!state.nameEdited && document.activeElement !== name) {
      name.value = text(view.agent_id) ? text(view.name) : text(view.hostname);
    }

    const checks = list(view.checks);
    const checksKey = JSON.stringify(checks) + '\u0000' + t('svc.start');
    if (checksKey !== state.lastChecks) {
      state.lastChecks = checksKey;
      $('checks').replaceChildren(...checks.filter(isObject).map(checkRow));
    }
    renderFixButtons();

    renderSwitch('autostart', view.autostart);
    renderSwitch('logging', view.logging);
    $('version').textContent = text(view.version_text);
  }

  function card(link) {
    const item = el('li', 'card');
    item.dataset.state = text(link.state);
    const header = el('div', 'card-header');
    header.append(named('h2', 'card-title', text(link.database)), el('span', 'pill', text(link.state_text)));
    item.append(header, el('p', 'card-summary', text(link.summary)));
    if (text(link.relay_line)) item.append(el('p', 'card-relay', text(link.relay_line)));

    const facts = el('dl', 'facts');
    const fact = (label, value, wide) => {
      const group = el('div', wide ? 'fact wide' : 'fact');
      const dd = el('dd');
      if (value instanceof Node) dd.append(value);
      else dd.textContent = value;
      group.append(el('dt', '', label), dd);
      facts.append(group);
      return dd;
    };
    fact(t('field.contact'), text(link.last_contact));
    fact(t('field.tunnels'), text(link.tunnels_text));
    const id = el('span', 'agent-id', text(link.agent_id_short));
    id.title = text(link.agent_id);
    const idBox = el('span', 'agent-id-box');
    idBox.append(id);
    if (text(link.agent_id)) {
      const copy = el('button', 'button small copy', t('copy.id'));
      copy.type = 'button';
      copy.addEventListener('click', () => copyId(copy, text(link.agent_id)));
      idBox.append(copy);
    }
    fact(t('field.id'), idBox, true);
    item.append(facts);

    const tunnels = list(link.tunnels).filter(isObject);
    if (tunnels.length > 0) {
      const lines = el('ul', 'tunnels');
      for (const tunnel of tunnels) {
        const line = el('li', 'tunnel');
        const what = el('span', 'tunnel-what');
        what.append(
          named('strong', '', text(tunnel.user)),
          document.createTextNode(' → '),
          named('span', 'tunnel-target', text(tunnel.target)),
        );
        what.title = text(tunnel.user) + ' → ' + text(tunnel.target);
        line.append(what, el('span', 'tunnel-since', text(tunnel.since)));
        lines.append(line);
      }
      item.append(lines);
    }
    return item;
  }

  function copyId(button, agentId) {
    let writing;
    try {
      writing = navigator.clipboard.writeText(agentId);
    } catch (e) {
      return;
    }
    writing.then(
      () => {
        button.textContent = t('copy.done');
        setTimeout(() => {
          button.textContent = t('copy.id');
        }, 1500);
      },
      () => {},
    );
  }

  function row(link) {
    const item = el('li', 'row');
    item.dataset.state = text(link.state);
    const dot = el('span', 'dot');
    dot.setAttribute('aria-hidden', 'true');
    const body = el('div', 'row-body');
    body.append(named('h3', 'row-title', text(link.database)), el('p', 'row-summary', text(link.summary)));
    if (text(link.relay_line)) body.append(el('p', 'row-relay', text(link.relay_line)));
    const remove = el('button', 'button small danger-quiet remove', t('link.remove'));
    remove.type = 'button';
    remove.disabled = state.enrolBusy;
    remove.addEventListener('click', () => confirmRemoval(link));
    item.append(dot, body, remove);
    return item;
  }

  function confirmRemoval(link) {
    const revoked = link.revoked === true;
    let message = text(link.remove_confirm);
    if (!revoked) message += '\n\n' + t('link.remove.uac');
    queueModal({
      title: t('link.remove'),
      text: message,
      ok: t('link.remove'),
      cancel: t('common.cancel'),
      danger: true,
      answer: (ok) => {
        if (!ok) return;
        state.removing = true;
        state.linkedBefore = null;
        show($('link-done'), false);
        send({ t: revoked ? 'removeLink' : 'removeAdmin', agent: text(link.agent_id) });
      },
    });
  }

  function checkRow(check) {
    const status = ['ok', 'bad', 'unknown'].includes(check.status) ? check.status : 'unknown';
    const item = el('li', 'check');
    item.dataset.status = status;
    const mark = el('span', 'mark', status === 'ok' ? '✓' : status === 'bad' ? '✕' : '?');
    mark.setAttribute('aria-hidden', 'true');
    const body = el('div', 'check-body');
    body.append(el('h3', 'check-title', text(check.title)), el('p', 'check-detail', text(check.detail)));
    item.append(mark, body);
    const action = text(check.fix);
    if (action) {
      const fix = el('button', 'button small fix', action === 'start' ? t('svc.start') : t('svc.fix'));
      fix.type = 'button';
      fix.addEventListener('click', () => {
        showFix('busy', true, action === 'start' ? t('svc.starting') : t('enrol.elevating'));
        send({ t: 'fix', action });
      });
      item.append(fix);
    }
    return item;
  }

  function renderSwitch(id, toggle) {
    const button = $(id);
    const value = isObject(toggle) ? toggle : {};
    button.setAttribute('aria-checked', String(value.on === true));
    button.disabled = value.locked === true;
    $(id + '-title').textContent = text(value.title);
    $(id + '-detail').textContent = text(value.detail);
  }

  function renderServiceButtons() {
    const svc = state.view ? state.view.svc_state : '';
    show($('svc-start'), svc === 'stopped');
    show($('svc-stop'), svc === 'running');
  }

  function showFix(phase, ok, message) {
    state.fixBusy = phase === 'busy';
    const outcome = $('fix-outcome');
    outcome.dataset.kind = state.fixBusy ? 'busy' : ok ? 'success' : 'failure';
    $('fix-message').textContent = message;
    show(outcome, true);
    renderFixButtons();
  }

  function renderFixButtons() {
    for (const button of document.querySelectorAll('#checks .fix, #svc-start, #svc-stop')) {
      button.disabled = state.fixBusy;
    }
  }

  // ---- Link dialog ------------------------------------------------------------------------

  const linkDialog = () => $('link-dialog');

  function dialogOpen() {
    return state.mode === 'adding' || (state.enrolBusy && !state.removing);
  }

  function openModal(dialog) {
    if (dialog.open) return;
    dialog.showModal();
    // The page's modal always stays on top of the dialogs.
    const modal = $('modal');
    if (dialog !== modal && modal.open) {
      modal.close();
      modal.showModal();
    }
  }

  function renderLinkDialog() {
    const view = state.view || {};
    const links = list(view.links);
    $('form-title').textContent = view.linked === true ? t('link.add.heading') : t('link.heading');
    show($('bindings'), links.length > 0);
    show($('unlinked'), links.length === 0);
    const canAdd = view.can_add === true;
    $('add-open').disabled = state.enrolBusy || !canAdd;
    $('add-limit').textContent = canAdd ? '' : text(view.add_limit);
    show($('add-limit'), !canAdd && text(view.add_limit) !== '');
    $('link-start').disabled = state.enrolBusy;
    for (const button of document.querySelectorAll('.form-back')) show(button, state.mode === 'adding');

    const dialog = linkDialog();
    if (dialogOpen()) openModal(dialog);
    else if (dialog.open) dialog.close();
  }

  function startAdding() {
    state.mode = 'adding';
    show($('link-done'), false);
    hideOutcome();
    showForm(state.currentForm);
    renderLinkDialog();
    $('agent-name').focus();
  }

  function closeLinkDialog() {
    if (state.enrolBusy) {
      if (!$('enrol-cancel').hidden) send({ t: 'cancelEnrol' });
      return;
    }
    // A question of the service that is left unanswered would hold the conversation open:
    // closing the dialog on it cancels the enrolment.
    if (state.shownForm === '2fa' || state.shownForm === 'db') {
      send({ t: 'cancelEnrol' });
      showForm(state.currentForm);
    }
    state.mode = 'none';
    $('password').value = '';
    hideOutcome();
    renderLinkDialog();
  }

  function showForm(name) {
    state.shownForm = name;
    for (const form of ['account', 'code', '2fa', 'db']) show($('form-' + form), form === name);
    const tabbed = name === 'account' || name === 'code';
    show($('form-tabs'), tabbed);
    if (tabbed) {
      for (const form of ['account', 'code']) {
        const tab = $('tab-' + form);
        tab.setAttribute('aria-selected', String(form === name));
        tab.tabIndex = form === name ? 0 : -1;
      }
    }
  }

  function chooseForm(name, focus) {
    state.currentForm = name;
    showForm(name);
    hideOutcome();
    if (focus) $('tab-' + name).focus();
  }

  function hideOutcome() {
    show($('enrol-outcome'), false);
  }

  // Fills an outcome box (`enrol` in the dialog, `link-done` on the Link panel): its kind
  // (busy, success, failure) and its texts; a detail only when there is one.
  function fillOutcome(id, messageId, detailId, kind, message, detail) {
    const box = $(id);
    box.dataset.kind = kind;
    $(messageId).textContent = message;
    $(detailId).textContent = detail;
    show($(detailId), detail !== '');
    return box;
  }

  function showOutcome(kind, message, detail) {
    show(fillOutcome('enrol-outcome', 'enrol-message', 'enrol-detail', kind, message, detail), true);
  }

  function showLinkDone(kind, message, detail) {
    const box = fillOutcome('link-done', 'link-done-message', 'link-done-detail', kind, message, detail);
    show(box, kind === 'busy' || message !== '');
  }

  // Linking starts: the links there are now are not the new one.
  function rememberLinks() {
    const links = list(state.view && state.view.links).filter(isObject);
    state.linkedBefore = new Set(links.map((link) => text(link.agent_id)));
  }

  // The "Linked as" banner has said its piece once the new link shows how it went: connected,
  // or revoked.
  function settleLinkDone() {
    const box = $('link-done');
    if (!state.linkedBefore || box.hidden || box.dataset.kind !== 'success') return;
    const settled = list(state.view && state.view.links)
      .filter(isObject)
      .some((link) => !state.linkedBefore.has(text(link.agent_id)) && ['connected', 'revoked'].includes(link.state));
    if (!settled) return;
    show(box, false);
    state.linkedBefore = null;
  }

  // While an enrolment or removal runs, the forms and the remove buttons take no input; only
  // the cancel buttons of an enrolment stay usable.
  function renderBusy() {
    const busy = state.enrolBusy;
    for (const control of $('link').querySelectorAll('input, button')) {
      if (control.classList.contains('enrol-cancel-button')) continue;
      control.disabled = busy;
    }
    for (const button of document.querySelectorAll('#binding-list .remove')) button.disabled = busy;
    renderLinkDialog();
  }

  function setupMessage() {
    const gateway = state.setup.mode === 'gateway';
    return { mode: gateway ? 'gateway' : 'self', networks: gateway ? [...(state.setup.networks || [])] : [] };
  }

  function submitCode(event) {
    event.preventDefault();
    if (state.enrolBusy) return;
    const field = $('code');
    const normal = field.value.replace(/[\s\-\u2010\u2013]/gu, '').toLowerCase();
    if (!CODE_PATTERN.test(normal)) {
      field.setAttribute('aria-invalid', 'true');
      show($('code-error'), true);
      field.focus();
      return;
    }
    const code = normal.match(/.{1,5}/g).join('-');
    field.value = code;
    rememberLinks();
    send({ t: 'enrolCode', code, force: false });
  }

  function submitAccount(event) {
    event.preventDefault();
    if (state.enrolBusy) return;
    const email = $('email');
    const password = $('password');
    const emailOk = email.value.includes('@');
    const passwordOk = password.value !== '';
    const mark = (field, ok) => {
      if (ok) field.removeAttribute('aria-invalid');
      else field.setAttribute('aria-invalid', 'true');
    };
    mark(email, emailOk);
    if (!emailOk) {
      email.focus();
      return;
    }
    mark(password, passwordOk);
    if (!passwordOk) {
      password.focus();
      return;
    }
    const setup = setupMessage();
    rememberLinks();
    send({
      t: 'enrolLogin',
      email: email.value.trim(),
      password: password.value,
      name: $('agent-name').value.trim(),
      mode: setup.mode,
      networks: setup.networks,
      force: false,
    });
  }

  function signInWith(provider) {
    if (state.enrolBusy) return;
    const setup = setupMessage();
    rememberLinks();
    send({
      t: 'enrolProvider',
      provider,
      name: $('agent-name').value.trim(),
      mode: setup.mode,
      networks: setup.networks,
      force: false,
    });
  }

  function submitSecondFactor(event) {
    event.preventDefault();
    const field = $('otp');
    const code = field.value.trim();
    if (code === '') {
      field.setAttribute('aria-invalid', 'true');
      field.focus();
      return;
    }
    field.removeAttribute('aria-invalid');
    send({ t: 'answerSecondFactor', code });
  }

  function submitDatabase(event) {
    event.preventDefault();
    const chosen = $('db-choices').querySelector('input:checked');
    if (!chosen) return;
    send({ t: 'answerDatabase', id: offeredIds[Number(chosen.dataset.index)] });
  }

  // The ids of the offered databases, by position; the page never shows them.
  let offeredIds = [];

  function askDatabase(databases) {
    const offers = list(databases).filter(isObject);
    const counts = new Map();
    for (const offer of offers) counts.set(text(offer.label), (counts.get(text(offer.label)) || 0) + 1);
    offeredIds = offers.map((offer) => offer.id);
    const choices = offers.map((offer, index) => {
      const option = el('label', 'option');
      const input = el('input');
      input.type = 'radio';
      input.name = 'database';
      input.dataset.index = String(index);
      input.checked = index === 0;
      const body = el('span', 'option-text');
      body.append(named('span', 'option-title', text(offer.label)));
      if (counts.get(text(offer.label)) > 1 && text(offer.owner)) {
        body.append(named('span', 'option-hint', text(offer.owner)));
      }
      option.append(input, body);
      return option;
    });
    $('db-choices').replaceChildren(...choices);
    showForm('db');
    const first = $('db-choices').querySelector('input');
    if (first) first.focus();
  }

  function onEnrol(message) {
    const phase = message.phase;
    if (phase === 'busy') {
      state.enrolBusy = true;
      if (state.removing) {
        showLinkDone('busy', text(message.message), '');
      } else {
        showOutcome('busy', text(message.message), '');
        show($('enrol-cancel'), message.cancellable === true);
      }
      renderBusy();
      return;
    }
    if (phase === 'ask2fa') {
      state.enrolBusy = false;
      renderBusy();
      showForm('2fa');
      if (text(message.message)) showOutcome('failure', text(message.message), '');
      else hideOutcome();
      show($('enrol-cancel'), false);
      const field = $('otp');
      field.value = '';
      field.removeAttribute('aria-invalid');
      field.focus();
      return;
    }
    if (phase === 'askDb') {
      state.enrolBusy = false;
      renderBusy();
      hideOutcome();
      show($('enrol-cancel'), false);
      askDatabase(message.databases);
      return;
    }
    if (phase !== 'done') return;
    const ok = message.ok === true;
    const kind = ok ? 'success' : 'failure';
    show($('enrol-cancel'), false);
    if (state.removing || message.removed === true) {
      state.enrolBusy = false;
      state.removing = false;
      showLinkDone(kind, text(message.message), '');
      renderBusy();
      return;
    }
    if (ok) {
      state.mode = 'none';
      state.nameEdited = false;
      showLinkDone(kind, text(message.message), text(message.detail));
      $('password').value = '';
      $('code').value = '';
    }
    state.enrolBusy = false;
    showForm(state.currentForm);
    showOutcome(kind, text(message.message), ok ? text(message.detail) : '');
    renderBusy();
    if (state.view) renderView(state.view);
  }

  // ---- Mode dialog ------------------------------------------------------------------------

  function renderModeSummary() {
    const summary =
      state.setup.mode === 'gateway'
        ? t('mode.gateway') + ': ' + (state.setup.networks || []).join(', ')
        : t('mode.self');
    $('mode-summary').textContent = summary;
  }

  function adapterName(network) {
    const cidr = text(network.cidr);
    const label = text(network.label);
    if (!label.startsWith(cidr)) return '';
    const rest = label.slice(cidr.length);
    return rest.replace(/^\s+\S\s+/u, '').trim();
  }

  function openModeDialog() {
    const gateway = state.setup.mode === 'gateway';
    $('mode-self').checked = !gateway;
    $('mode-gateway').checked = gateway;
    const networks = list(state.view && state.view.networks).filter(isObject);
    const chosen = state.setup.networks;
    const boxes = networks.map((network) => {
      const option = el('label', 'option network');
      const box = el('input');
      box.type = 'checkbox';
      box.value = text(network.cidr);
      box.checked = chosen ? chosen.includes(box.value) : network.preselected === true;
      const body = el('span', 'option-text');
      body.append(el('span', 'option-title mono', text(network.cidr)));
      const adapter = adapterName(network);
      if (adapter) body.append(el('span', 'option-hint', adapter));
      option.append(box, body);
      return option;
    });
    $('networks-list').replaceChildren(...boxes);
    show($('networks-none'), networks.length === 0);
    show($('networks-error'), false);
    renderNetworksEnabled();
    openModal($('mode-dialog'));
    (gateway ? $('mode-gateway') : $('mode-self')).focus();
  }

  function renderNetworksEnabled() {
    $('networks').disabled = !$('mode-gateway').checked;
  }

  function confirmMode(event) {
    event.preventDefault();
    const gateway = $('mode-gateway').checked;
    if (gateway) {
      const ticked = [...$('networks-list').querySelectorAll('input:checked')].map((box) => box.value);
      if (ticked.length === 0) {
        show($('networks-error'), true);
        return;
      }
      state.setup = { mode: 'gateway', networks: ticked };
    } else {
      state.setup = { mode: 'self', networks: state.setup.networks };
    }
    renderModeSummary();
    $('mode-dialog').close();
    $('mode-open').focus();
  }

  // ---- Modal ------------------------------------------------------------------------------

  function queueModal(entry) {
    state.modalQueue.push(entry);
    if (!state.modalOpen) showNextModal();
  }

  function showNextModal() {
    const entry = state.modalQueue.shift();
    state.modalOpen = entry || null;
    const modal = $('modal');
    if (!entry) {
      if (modal.open) modal.close();
      return;
    }
    $('modal-title').textContent = text(entry.title) || 'Wendrel';
    $('modal-text').textContent = text(entry.text);
    const ok = $('modal-ok');
    ok.textContent = text(entry.ok) || t('common.ok');
    ok.classList.toggle('danger', entry.danger === true);
    const cancel = $('modal-cancel');
    const hasCancel = text(entry.cancel) !== '';
    cancel.textContent = text(entry.cancel);
    show(cancel, hasCancel);
    openModal(modal);
    (entry.danger === true && hasCancel ? cancel : ok).focus();
  }

  function closeModal(ok) {
    const entry = state.modalOpen;
    if (!entry) return;
    state.modalOpen = null;
    if (state.modalQueue.length === 0) $('modal').close();
    entry.answer(ok);
    showNextModal();
  }

  function onModal(message) {
    const id = text(message.id);
    queueModal({
      title: message.title,
      text: message.text,
      ok: message.ok,
      cancel: message.cancel,
      danger: message.danger,
      answer: (ok) => {
        if (id !== 'notice') send({ t: 'modalAnswer', id, ok });
      },
    });
  }

  // ---- Messages from the program ----------------------------------------------------------

  function receive(message) {
    if (!isObject(message)) return;
    switch (message.type) {
      case 'strings':
        applyStrings(message.lang, message.strings);
        break;
      case 'view':
        if (isObject(message.view)) {
          renderView(message.view);
          settleLinkDone();
        }
        break;
      case 'tab':
        selectTab(message.tab, false, false);
        state.gotTab = true;
        // A page that was never given a tab it knows shows the first one rather than none.
        if (!TABS.some((tab) => $('tab-' + tab).getAttribute('aria-selected') === 'true')) {
          selectTab('status', false, false);
        }
        reveal();
        break;
      case 'modal':
        onModal(message);
        break;
      case 'enrol':
        onEnrol(message);
        break;
      case 'fix':
        showFix(message.phase === 'busy' ? 'busy' : 'done', message.ok === true, text(message.message));
        break;
      case 'focus':
        if (message.target === 'link') {
          selectTab('link', false, false);
          (state.currentForm === 'code' ? $('code') : $('email')).focus();
        }
        break;
      default:
        break;
    }
  }

  // ---- Wiring -----------------------------------------------------------------------------

  function wire() {
    const mainTabs = TABS.map((name) => $('tab-' + name));
    for (const tab of mainTabs) {
      const name = tab.id.slice('tab-'.length);
      tab.addEventListener('click', () => selectTab(name, true, false));
      tab.addEventListener('keydown', (event) => {
        const next = arrowTarget(event, mainTabs);
        if (!next) return;
        event.preventDefault();
        selectTab(next.id.slice('tab-'.length), true, true);
      });
    }
    const formTabs = [$('tab-account'), $('tab-code')];
    for (const tab of formTabs) {
      const name = tab.id.slice('tab-'.length);
      tab.addEventListener('click', () => chooseForm(name, false));
      tab.addEventListener('keydown', (event) => {
        const next = arrowTarget(event, formTabs);
        if (!next) return;
        event.preventDefault();
        chooseForm(next.id.slice('tab-'.length), true);
      });
    }

    $('link-start').addEventListener('click', startAdding);
    $('add-open').addEventListener('click', () => {
      if (state.view && state.view.can_add === true && !state.enrolBusy) startAdding();
    });
    $('link-close').addEventListener('click', closeLinkDialog);
    for (const back of document.querySelectorAll('.form-back')) back.addEventListener('click', closeLinkDialog);
    for (const cancel of document.querySelectorAll('.enrol-cancel-button')) {
      cancel.addEventListener('click', () => send({ t: 'cancelEnrol' }));
    }

    $('agent-name').addEventListener('input', () => {
      state.nameEdited = true;
    });
    $('code').addEventListener('input', () => {
      $('code').removeAttribute('aria-invalid');
      show($('code-error'), false);
    });
    $('form-code').addEventListener('submit', submitCode);
    $('form-account').addEventListener('submit', submitAccount);
    $('form-2fa').addEventListener('submit', submitSecondFactor);
    $('form-db').addEventListener('submit', submitDatabase);
    for (const button of document.querySelectorAll('[data-provider]')) {
      button.addEventListener('click', () => signInWith(button.dataset.provider));
    }

    $('mode-open').addEventListener('click', openModeDialog);
    $('mode-self').addEventListener('change', renderNetworksEnabled);
    $('mode-gateway').addEventListener('change', renderNetworksEnabled);
    $('mode-form').addEventListener('submit', confirmMode);
    $('mode-cancel').addEventListener('click', () => $('mode-dialog').close());

    $('svc-start').addEventListener('click', () => {
      showFix('busy', true, t('svc.starting'));
      send({ t: 'fix', action: 'start' });
    });
    $('svc-stop').addEventListener('click', () => {
      showFix('busy', true, t('svc.stopping'));
      send({ t: 'fix', action: 'stop' });
    });
    for (const id of ['autostart', 'logging']) {
      $(id).addEventListener('click', () => {
        const on = $(id).getAttribute('aria-checked') === 'true';
        send({ t: id === 'autostart' ? 'setAutostart' : 'setLogging', on: !on });
      });
    }
    $('open-portal').addEventListener('click', () => send({ t: 'openPortal' }));
    $('open-logs').addEventListener('click', () => send({ t: 'openLogs' }));

    $('modal-ok').addEventListener('click', () => closeModal(true));
    $('modal-cancel').addEventListener('click', () => closeModal(false));

    // Escape closes the topmost dialog the page's way; the browser never closes one by itself.
    document.addEventListener(
      'keydown',
      (event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        if ($('modal').open) closeModal(false);
        else if ($('mode-dialog').open) $('mode-dialog').close();
        else if (linkDialog().open) closeLinkDialog();
      },
      true,
    );
    for (const dialog of document.querySelectorAll('dialog')) {
      dialog.addEventListener('cancel', (event) => event.preventDefault());
    }

    document.addEventListener('contextmenu', (event) => {
      const target = event.target;
      if (!(target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement)) event.preventDefault();
    });
  }

  function start() {
    wire();
    const boot = $('boot');
    if (boot) {
      let data = null;
      try {
        data = JSON.parse(boot.textContent);
      } catch (e) {
        data = null;
      }
      if (isObject(data)) {
        receive({ type: 'strings', lang: data.lang, strings: data.strings });
        receive({ type: 'view', view: data.view });
        receive({ type: 'tab', tab: data.tab });
      }
    }
    send({ t: 'ready' });
    requestAnimationFrame(() => requestAnimationFrame(() => send({ t: 'painted' })));
  }

  Object.defineProperty(window, 'Zelm', {
    value: Object.freeze({ receive }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  start();
})();
