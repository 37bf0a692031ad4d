// The three tabs rendered from every kind of view the program builds, and the page's answers to
// the controls of the Status and Service tabs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, startBrowser } from './harness.mjs';
import { AGENT_IDS, boot, buildView, DATABASE_NAMES, STRINGS, TUNNELS } from './views.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser.close();
});

// What a person sees of the view, read from the page.
async function readPage(page) {
  return page.evaluate(() => {
    const visible = (id) => !document.getElementById(id).hidden;
    const texts = (selector) => [...document.querySelectorAll(selector)].map((node) => node.textContent);
    return {
      state: document.getElementById('status').dataset.state,
      stateText: document.getElementById('state-text').textContent,
      note: document.getElementById('note').textContent,
      cards: texts('#link-cards .card-title'),
      cardStates: [...document.querySelectorAll('#link-cards .card')].map((card) => card.dataset.state),
      pills: texts('#link-cards .pill'),
      relays: texts('#link-cards .card-relay'),
      rows: texts('#binding-list .row-title'),
      unlinked: visible('unlinked'),
      bindings: visible('bindings'),
      addDisabled: document.getElementById('add-open').disabled,
      addLimit: visible('add-limit') ? document.getElementById('add-limit').textContent : null,
      checks: [...document.querySelectorAll('#checks .check')].map((check) => [
        check.dataset.status,
        check.querySelector('.mark').textContent,
        check.querySelector('.fix') ? check.querySelector('.fix').textContent : null,
      ]),
      start: visible('svc-start'),
      stop: visible('svc-stop'),
      autostart: [document.getElementById('autostart').getAttribute('aria-checked'), document.getElementById('autostart').disabled],
      logging: [document.getElementById('logging').getAttribute('aria-checked'), document.getElementById('logging').disabled],
      loggingDetail: document.getElementById('logging-detail').textContent,
    };
  });
}

describe('views', () => {
  const cases = [
    {
      name: 'not linked, service missing',
      view: buildView('en', { service: 'missing' }),
      expect: {
        state: 'not-enrolled', stateText: 'Not linked', note: 'Link it to your Tarnwick database to reach it from anywhere.',
        cards: [], rows: [], unlinked: true, bindings: false, start: false, stop: false,
        checks: [['bad', '✕', 'Fix'], ['bad', '✕', null], ['bad', '✕', null]],
        logging: ['false', true],
      },
    },
    {
      name: 'one link connected with tunnels',
      view: buildView('en', { links: [{ database: 'Lab', tunnels: TUNNELS }] }),
      expect: {
        state: 'connected', stateText: 'Connected', cards: ['Lab'], cardStates: ['connected'], pills: ['Connected'],
        relays: ['Relay: \u2068relay-eu.kavro.example:443\u2069'], rows: ['Lab'], unlinked: false, bindings: true,
        addDisabled: false, addLimit: null, start: false, stop: true,
        checks: [['ok', '✓', null], ['ok', '✓', null], ['ok', '✓', null]], logging: ['false', false],
      },
    },
    {
      name: 'eight links: no further link',
      view: buildView('en', { links: DATABASE_NAMES.map((database) => ({ database })) }),
      expect: {
        cards: DATABASE_NAMES, rows: DATABASE_NAMES, addDisabled: true,
        addLimit: 'This computer is linked to 8 databases, the most it can be. Remove one to add another.',
      },
    },
    {
      name: 'revoked only',
      view: buildView('en', { links: [{ database: 'Lab', state: 'revoked' }] }),
      expect: { state: 'revoked', stateText: 'Revoked', note: 'It was removed in the portal. Link it again to use it.', cards: ['Lab'], cardStates: ['revoked'], relays: [], bindings: true, unlinked: false },
    },
    {
      name: 'offline while the service runs',
      view: buildView('en', { links: [{ database: 'Lab', state: 'offline' }] }),
      expect: { state: 'offline', stateText: 'Offline', note: 'The service cannot reach the portal right now. It keeps trying.', cardStates: ['offline'] },
    },
    {
      name: 'service stopped: stale links are offline',
      view: buildView('en', { links: [{ database: 'Lab', tunnels: TUNNELS }], service: 'stopped' }),
      expect: {
        state: 'offline', note: 'The service is not running, so nobody can reach this computer.', cardStates: ['offline'], relays: [],
        start: true, stop: false, checks: [['bad', '✕', 'Start'], ['ok', '✓', null], ['ok', '✓', null]],
        logging: ['false', true], loggingDetail: 'Off: the service writes no log file. Turn it on when support asks for one. Start the service to change this.',
      },
    },
    {
      name: 'service starting or stopping: neither button',
      view: buildView('en', { links: [{ database: 'Lab' }], service: 'pending' }),
      expect: { start: false, stop: false },
    },
    {
      name: 'service state unreadable',
      view: buildView('en', { links: [{ database: 'Lab' }], service: 'unknown' }),
      expect: { checks: [['unknown', '?', null], ['unknown', '?', null], ['unknown', '?', null]], start: false, stop: false },
    },
  ];

  for (const { name, view, expect } of cases) {
    test(name, async () => {
      const handle = await openPage(browser, boot('en', view, 'status'));
      try {
        const seen = await readPage(handle.page);
        for (const [key, value] of Object.entries(expect)) assert.deepEqual(seen[key], value, key);
        // The same view as a later message renders the same page.
        await handle.receive({ type: 'view', view: buildView('en') });
        await handle.receive({ type: 'view', view });
        assert.deepEqual(await readPage(handle.page), seen);
      } finally {
        await handle.close();
      }
    });
  }

  test('the empty Link panel offers the dialog titled for a first link, a linked one for another', async () => {
    const handle = await openPage(browser, boot('en', buildView('en'), 'link'));
    try {
      const page = handle.page;
      await page.click('#link-start');
      assert.equal(await page.locator('#form-title').textContent(), 'Link this computer');
      await page.click('#link-close');
      await handle.receive({ type: 'view', view: buildView('en', { links: [{ database: 'Lab' }] }) });
      await page.click('#add-open');
      assert.equal(await page.locator('#form-title').textContent(), 'Link this computer to another database');
    } finally {
      await handle.close();
    }
  });

  test('an unchanged list is not rebuilt: the copy button keeps "Copied"', async () => {
    const view = buildView('en', { links: [{ database: 'Lab' }] });
    const handle = await openPage(browser, boot('en', view, 'status'));
    try {
      const page = handle.page;
      const copy = page.locator('#link-cards .copy');
      assert.equal(await page.locator('#link-cards .agent-id').getAttribute('title'), AGENT_IDS[0]);
      await copy.click();
      await page.waitForFunction(() => document.querySelector('#link-cards .copy').textContent === 'Copied');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), AGENT_IDS[0]);
      await handle.receive({ type: 'view', view: { ...view, note: 'Another note' } });
      assert.equal(await page.locator('#note').textContent(), 'Another note');
      assert.equal(await copy.textContent(), 'Copied');
      await page.waitForFunction(() => document.querySelector('#link-cards .copy').textContent === 'Copy');
      // A changed list is rebuilt.
      await copy.click();
      await page.waitForFunction(() => document.querySelector('#link-cards .copy').textContent === 'Copied');
      await handle.receive({ type: 'view', view: buildView('en', { links: [{ database: 'Lab', lastContact: '1 min ago' }] }) });
      assert.equal(await copy.textContent(), 'Copy');
    } finally {
      await handle.close();
    }
  });

  test('a link without an agent id has no copy button', async () => {
    const view = buildView('en', { links: [{ database: 'Lab' }] });
    view.links[0].agent_id = '';
    const handle = await openPage(browser, boot('en', view, 'status'));
    try {
      assert.equal(await handle.page.locator('#link-cards .copy').count(), 0);
    } finally {
      await handle.close();
    }
  });
});

describe('odd messages', () => {
  test('views and messages with missing or odd members render without a script error', async () => {
    const handle = await openPage(browser, boot('en', buildView('en', { links: [{}] }), 'status'));
    try {
      const page = handle.page;
      for (const message of [
        { type: 'view', view: {} },
        { type: 'view', view: null },
        { type: 'view', view: { links: null, checks: 'x', autostart: 3, logging: [], networks: {}, state: 7 } },
        { type: 'view', view: { links: [null, 1, 'x', { tunnels: [null, 2] }], checks: [null, { status: 'weird', fix: 'start' }] } },
        { type: 'enrol', phase: 'askDb', databases: 'none' },
        { type: 'enrol', phase: 'unknown' },
        { type: 'modal', id: 5, title: ['x'], ok: null },
        { type: 'fix' },
        { type: 'strings', lang: 3, strings: null },
        { type: 'tab' },
        'not an object',
      ]) {
        await handle.receive(message);
      }
      await page.click('#modal-ok');
      // A status that is none of the three reads as unknown.
      assert.deepEqual(
        await page.evaluate(() => [...document.querySelectorAll('#checks .check')].map((c) => [c.dataset.status, c.querySelector('.mark').textContent])),
        [['unknown', '?']],
      );
      await page.click('#tab-link');
      assert.deepEqual(handle.consoleErrors, []);
      // The page goes on working.
      await handle.receive({ type: 'strings', lang: 'en', strings: STRINGS.en });
      await handle.receive({ type: 'view', view: buildView('en', { links: [{ database: 'Lab' }] }) });
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#binding-list .row-title')].map((n) => n.textContent)), ['Lab']);
    } finally {
      await handle.close();
    }
  });
});

describe('service tab', () => {
  test('switches send the opposite state and stay as they are until the next view', async () => {
    const view = buildView('en', { links: [{}], autostart: 'user', logging: false });
    const handle = await openPage(browser, boot('en', view, 'service'));
    try {
      const page = handle.page;
      await handle.mark();
      await page.click('#autostart');
      await page.click('#logging');
      assert.deepEqual(await handle.fresh(), [{ t: 'setAutostart', on: false }, { t: 'setLogging', on: true }]);
      assert.equal(await page.getAttribute('#autostart', 'aria-checked'), 'true');
      assert.equal(await page.getAttribute('#logging', 'aria-checked'), 'false');
      await handle.receive({ type: 'view', view: buildView('en', { links: [{}], autostart: 'off', logging: true }) });
      assert.equal(await page.getAttribute('#autostart', 'aria-checked'), 'false');
      assert.equal(await page.getAttribute('#logging', 'aria-checked'), 'true');
      assert.equal(await page.locator('#autostart-detail').textContent(), 'Off. Open Wendrel from the Start menu when you need it.');
    } finally {
      await handle.close();
    }
  });

  test('repair, start and stop show the outcome and lock the buttons while busy', async () => {
    const handle = await openPage(browser, boot('en', buildView('en', { service: 'missing' }), 'service'));
    try {
      const page = handle.page;
      await handle.mark();
      await page.click('#checks .fix');
      assert.deepEqual(await handle.fresh(), [{ t: 'fix', action: 'install' }]);
      assert.equal(await page.locator('#fix-message').textContent(), 'Waiting for administrator permission…');
      assert.equal(await page.getAttribute('#fix-outcome', 'data-kind'), 'busy');
      assert.equal(await page.locator('#checks .fix').isDisabled(), true);
      await handle.receive({ type: 'fix', phase: 'done', ok: false, message: 'The fix did not complete: denied' });
      assert.equal(await page.getAttribute('#fix-outcome', 'data-kind'), 'failure');
      assert.equal(await page.locator('#checks .fix').isDisabled(), false);

      await handle.receive({ type: 'view', view: buildView('en', { links: [{}], service: 'stopped' }) });
      await handle.mark();
      await page.click('#svc-start');
      assert.equal(await page.locator('#fix-message').textContent(), 'Starting the service…');
      assert.equal(await page.locator('#svc-start').isDisabled(), true);
      await handle.receive({ type: 'fix', phase: 'done', ok: true, message: 'Done.' });
      await handle.receive({ type: 'view', view: buildView('en', { links: [{}], service: 'running' }) });
      await page.click('#svc-stop');
      assert.equal(await page.locator('#fix-message').textContent(), 'Stopping the service…');
      assert.deepEqual(await handle.fresh(), [{ t: 'fix', action: 'start' }, { t: 'fix', action: 'stop' }]);
    } finally {
      await handle.close();
    }
  });

  test('the footer buttons and tabs report to the program', async () => {
    const handle = await openPage(browser, boot('en', buildView('en', { links: [{}] }), 'status'));
    try {
      const page = handle.page;
      await handle.mark();
      await page.click('#open-portal');
      await page.click('#open-logs');
      await page.click('#tab-service');
      await page.click('#tab-link');
      assert.deepEqual(await handle.fresh(), [{ t: 'openPortal' }, { t: 'openLogs' }, { t: 'tab', tab: 'service' }, { t: 'tab', tab: 'link' }]);
      // A tab from the program is not reported back, and an unknown one changes nothing.
      await handle.mark();
      await handle.receive({ type: 'tab', tab: 'status' });
      await handle.receive({ type: 'tab', tab: 'settings' });
      await handle.receive({ type: 'nonsense' });
      assert.equal(await page.getAttribute('#tab-status', 'aria-selected'), 'true');
      assert.equal(await page.locator('#panel-status').isVisible(), true);
      assert.deepEqual(await handle.fresh(), []);
    } finally {
      await handle.close();
    }
  });
});
