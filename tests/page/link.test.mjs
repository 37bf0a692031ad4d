// The link dialog: its forms and their checks, the mode dialog, the service's questions, the
// enrolment steps and the removal of links.
import assert from 'node:assert/strict';
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import { openPage, startBrowser } from './harness.mjs';
import { AGENT_IDS, boot, buildView, NETWORKS } from './views.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser.close();
});

// A fresh page on the Link tab of an unlinked computer, its link dialog open.
let handle;
let page;
async function openDialog(view = buildView('en'), form = 'account') {
  handle = await openPage(browser, boot('en', view, 'link'));
  page = handle.page;
  await page.click(view.linked ? '#add-open' : '#link-start');
  if (form === 'code') await page.click('#tab-code');
  await handle.mark();
}
afterEach(async () => {
  if (handle) await handle.close();
  handle = null;
});

const dialogOpen = () => page.evaluate(() => document.getElementById('link-dialog').open);

describe('code form', () => {
  beforeEach(() => openDialog(buildView('en'), 'code'));

  const valid = 'abcde-fghij-klmno-pqrst-uvwxy-z';
  const cases = [
    ['lower case, grouped', valid, valid],
    ['capitals, spaces, hyphens and dashes', ' ABCDE FGHIJ\u2010klmno\u2013PQRST-uvw xy--Z ', valid],
    ['all in one', 'abcdefghijklmnopqrstuvwxyz', valid],
    ['digits 2 to 7', '2345672345672345672345672a', '23456-72345-67234-56723-45672-a'],
    ['the digit 1', 'abcdefghijklmnopqrstuvwxy1', null],
    ['the digit 8', 'abcdefghijklmnopqrstuvwxy8', null],
    ['25 characters', 'abcdefghijklmnopqrstuvwxy', null],
    ['27 characters', 'abcdefghijklmnopqrstuvwxyza', null],
    ['a letter outside a to z', 'abcdefghijklmnopqrstuvwxyä', null],
    ['empty', '', null],
  ];
  for (const [name, typed, sent] of cases) {
    test(name, async () => {
      await page.fill('#code', typed);
      await page.press('#code', 'Enter');
      if (sent) {
        await handle.waitSent((m) => m.t === 'enrolCode');
        assert.deepEqual(await handle.fresh(), [{ t: 'enrolCode', code: sent, force: false }]);
        assert.equal(await page.inputValue('#code'), sent);
        assert.equal(await page.locator('#code-error').isVisible(), false);
      } else {
        assert.deepEqual(await handle.fresh(), []);
        assert.equal(await page.getAttribute('#code', 'aria-invalid'), 'true');
        assert.equal(await page.locator('#code-error').textContent(), 'A code has 26 characters: letters a–z and digits 2–7.');
        assert.equal(await page.locator('#code-error').isVisible(), true);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
        await page.type('#code', 'x');
        assert.equal(await page.getAttribute('#code', 'aria-invalid'), null);
        assert.equal(await page.locator('#code-error').isVisible(), false);
      }
    });
  }

  test('the field takes at most 64 characters', async () => {
    await page.fill('#code', 'a'.repeat(80));
    assert.equal((await page.inputValue('#code')).length, 64);
  });
});

describe('account form', () => {
  beforeEach(() => openDialog());

  test('an e-mail without "@" is refused before the password is looked at', async () => {
    await page.fill('#email', 'anna.example');
    await page.click('#form-account button[type=submit]');
    assert.deepEqual(await handle.fresh(), []);
    assert.equal(await page.getAttribute('#email', 'aria-invalid'), 'true');
    assert.equal(await page.getAttribute('#password', 'aria-invalid'), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
  });

  test('an empty password is refused; the valid e-mail loses its mark', async () => {
    await page.fill('#email', 'anna.example');
    await page.click('#form-account button[type=submit]');
    await page.fill('#email', 'anna@kavro.example');
    await page.click('#form-account button[type=submit]');
    assert.deepEqual(await handle.fresh(), []);
    assert.equal(await page.getAttribute('#email', 'aria-invalid'), null);
    assert.equal(await page.getAttribute('#password', 'aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  });

  test('both valid: the e-mail and name are trimmed, the password sent as typed', async () => {
    await page.fill('#agent-name', '  Front desk  ');
    await page.fill('#email', '  anna@kavro.example ');
    await page.fill('#password', ' pass word ');
    await page.press('#password', 'Enter');
    await handle.waitSent((m) => m.t === 'enrolLogin');
    assert.deepEqual(await handle.fresh(), [
      { t: 'enrolLogin', email: 'anna@kavro.example', password: ' pass word ', name: 'Front desk', mode: 'self', networks: [], force: false },
    ]);
  });

  test('field limits', async () => {
    for (const [id, limit] of [['agent-name', 100], ['email', 320], ['password', 1024]]) {
      await page.fill('#' + id, 'x'.repeat(limit + 10));
      assert.equal((await page.inputValue('#' + id)).length, limit, id);
    }
  });

  test('provider buttons send at once, with brand names and labels', async () => {
    const labels = await page.evaluate(() =>
      [...document.querySelectorAll('[data-provider]')].map((b) => [b.textContent, b.getAttribute('aria-label'), b.title]),
    );
    assert.deepEqual(labels, [
      ['Google', 'Sign in with Google', 'Sign in with Google'],
      ['Microsoft', 'Sign in with Microsoft', 'Sign in with Microsoft'],
      ['GitHub', 'Sign in with GitHub', 'Sign in with GitHub'],
      ['Apple', 'Sign in with Apple', 'Sign in with Apple'],
    ]);
    await page.fill('#email', 'no at sign');
    await page.click('[data-provider=github]');
    assert.deepEqual(await handle.fresh(), [
      { t: 'enrolProvider', provider: 'github', name: 'WS-0417', mode: 'self', networks: [], force: false },
    ]);
  });

  test('the computer name follows the view until the person types into it', async () => {
    assert.equal(await page.inputValue('#agent-name'), 'WS-0417');
    assert.equal(await page.getAttribute('#agent-name', 'placeholder'), 'WS-0417');
    await page.click('#tab-code');
    await handle.receive({ type: 'view', view: buildView('en', { hostname: 'WS-0999' }) });
    assert.equal(await page.inputValue('#agent-name'), 'WS-0999');
    await page.click('#tab-account');
    await page.fill('#agent-name', 'Mine');
    await page.click('#tab-code');
    await handle.receive({ type: 'view', view: buildView('en', { hostname: 'WS-1000' }) });
    assert.equal(await page.inputValue('#agent-name'), 'Mine');
    assert.equal(await page.getAttribute('#agent-name', 'placeholder'), 'WS-1000');
  });
});

describe('provider buttons', () => {
  // The window's default size and its smallest; the brand names are the same in every language,
  // the room around them is not.
  const sizes = [{ width: 600, height: 500 }, { width: 480, height: 420 }];
  for (const lang of ['en', 'de', 'ka']) {
    test(`show whole brand names at the window's sizes in ${lang}`, async () => {
      for (const viewport of sizes) {
        handle = await openPage(browser, boot(lang, buildView(lang), 'link'), { viewport });
        page = handle.page;
        await page.click('#link-start');
        const names = await page.evaluate(() =>
          [...document.querySelectorAll('.provider-name')].map((name) => [name.textContent, name.scrollWidth, name.clientWidth]),
        );
        assert.equal(names.length, 4);
        for (const [name, needed, shown] of names) {
          assert.ok(needed <= shown, `${name} needs ${needed} px, shows ${shown} px at ${viewport.width}×${viewport.height}`);
        }
        await handle.close();
        handle = null;
      }
    });
  }
});

describe('mode dialog', () => {
  beforeEach(() => openDialog());

  async function tickedNetworks() {
    return page.evaluate(() =>
      [...document.querySelectorAll('#networks-list input')].map((box) => [box.value, box.checked, box.closest('.option').textContent]),
    );
  }

  test('the gateway with the preselected networks, then back to self and again', async () => {
    assert.equal(await page.locator('#mode-summary').textContent(), 'This machine only');
    await page.click('#mode-open');
    assert.equal(await page.isChecked('#mode-self'), true);
    assert.equal(await page.evaluate(() => document.getElementById('networks').disabled), true);
    assert.deepEqual(await tickedNetworks(), [
      ['10.20.0.0/16', true, '10.20.0.0/16Ethernet'],
      ['192.168.10.0/24', true, '192.168.10.0/24Wi-Fi'],
      ['100.64.0.0/10', false, '100.64.0.0/10VPN'],
    ]);
    await page.check('#mode-gateway');
    assert.equal(await page.evaluate(() => document.getElementById('networks').disabled), false);
    await page.uncheck('#networks-list input[value="10.20.0.0/16"]');
    await page.check('#networks-list input[value="100.64.0.0/10"]');
    await page.click('#mode-ok');
    assert.equal(await page.evaluate(() => document.getElementById('mode-dialog').open), false);
    assert.equal(await page.locator('#mode-summary').textContent(), 'Gateway into my network: 192.168.10.0/24, 100.64.0.0/10');

    await page.click('[data-provider=google]');
    assert.deepEqual((await handle.fresh()).pop(), {
      t: 'enrolProvider', provider: 'google', name: 'WS-0417', mode: 'gateway', networks: ['192.168.10.0/24', '100.64.0.0/10'], force: false,
    });

    // Self forgets nothing: a later return to the gateway shows the networks chosen before.
    await page.click('#mode-open');
    await page.check('#mode-self');
    await page.click('#mode-ok');
    assert.equal(await page.locator('#mode-summary').textContent(), 'This machine only');
    await page.click('#mode-open');
    await page.check('#mode-gateway');
    assert.deepEqual((await tickedNetworks()).map(([cidr, on]) => [cidr, on]), [
      ['10.20.0.0/16', false], ['192.168.10.0/24', true], ['100.64.0.0/10', true],
    ]);
    // Cancel keeps self.
    await page.click('#mode-cancel');
    assert.equal(await page.locator('#mode-summary').textContent(), 'This machine only');
    await page.fill('#email', 'anna@kavro.example');
    await page.fill('#password', 'x');
    await page.press('#password', 'Enter');
    assert.deepEqual((await handle.fresh()).pop(), {
      t: 'enrolLogin', email: 'anna@kavro.example', password: 'x', name: 'WS-0417', mode: 'self', networks: [], force: false,
    });
  });

  test('the gateway with no network ticked keeps the dialog open with its error', async () => {
    await page.click('#mode-open');
    await page.check('#mode-gateway');
    for (const { cidr } of NETWORKS) await page.uncheck(`#networks-list input[value="${cidr}"]`);
    await page.click('#mode-ok');
    assert.equal(await page.evaluate(() => document.getElementById('mode-dialog').open), true);
    assert.equal(await page.locator('#networks-error').isVisible(), true);
    assert.equal(await page.locator('#networks-error').textContent(), 'Tick at least one network for the gateway.');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('mode-dialog').open), false);
    assert.equal(await dialogOpen(), true);
    assert.equal(await page.locator('#mode-summary').textContent(), 'This machine only');
  });

  test('a computer without networks says so', async () => {
    await handle.receive({ type: 'view', view: buildView('en', { networks: [] }) });
    await page.click('#mode-open');
    assert.equal(await page.locator('#networks-none').isVisible(), true);
    assert.equal(await page.locator('#networks-list input').count(), 0);
  });
});

describe('enrolment steps', () => {
  beforeEach(() => openDialog());

  test('busy, second factor refused once, database choice, done', async () => {
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    assert.equal(await page.locator('#enrol-message').textContent(), 'Linking…');
    assert.equal(await page.locator('#enrol-cancel').isVisible(), false);
    const disabled = await page.evaluate(() =>
      [...document.querySelectorAll('#link input, #link button')].filter((c) => !c.disabled).map((c) => c.id || c.className),
    );
    // Only the cancel buttons of an enrolment stay usable.
    assert.ok(disabled.every((name) => /enrol-cancel/.test(name)), disabled.join(', '));
    // Escape does not close the dialog while an enrolment runs.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(await dialogOpen(), true);

    await handle.receive({ type: 'enrol', phase: 'ask2fa', message: '' });
    assert.equal(await page.locator('#form-2fa').isVisible(), true);
    assert.equal(await page.locator('#form-tabs').isVisible(), false);
    assert.equal(await page.locator('#enrol-outcome').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'otp');
    await page.press('#otp', 'Enter');
    assert.deepEqual(await handle.fresh(), []);
    await page.fill('#otp', ' 123456 ');
    await page.press('#otp', 'Enter');
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    await handle.receive({ type: 'enrol', phase: 'ask2fa', message: 'That code was not accepted. Enter the current one.' });
    assert.equal(await page.inputValue('#otp'), '');
    assert.equal(await page.getAttribute('#enrol-outcome', 'data-kind'), 'failure');
    assert.equal(await page.locator('#enrol-message').textContent(), 'That code was not accepted. Enter the current one.');
    await page.fill('#otp', '654321');
    await page.click('#form-2fa button[type=submit]');

    await handle.receive({
      type: 'enrol', phase: 'askDb',
      databases: [
        { id: '7', label: 'Lab', owner: 'anna@kavro.example' },
        { id: '9', label: 'Clinic', owner: 'carl@kavro.example' },
        { id: '12', label: 'Lab', owner: 'bert@kavro.example' },
      ],
    });
    assert.equal(await page.locator('#form-db').isVisible(), true);
    const choices = await page.evaluate(() =>
      [...document.querySelectorAll('#db-choices .option')].map((o) => [o.textContent, o.querySelector('input').checked]),
    );
    // Owners only where two labels are alike; ids never.
    assert.deepEqual(choices, [['Labanna@kavro.example', true], ['Clinic', false], ['Labbert@kavro.example', false]]);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.option').textContent), 'Labanna@kavro.example');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');

    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    await handle.receive({ type: 'enrol', phase: 'done', ok: true, message: 'Linked as “WS-0417”.', detail: 'The service was restarted and is connecting now.' });
    assert.deepEqual(await handle.fresh(), [
      { t: 'answerSecondFactor', code: '123456' },
      { t: 'answerSecondFactor', code: '654321' },
      { t: 'answerDatabase', id: '12' },
    ]);
    assert.equal(await dialogOpen(), false);
    assert.equal(await page.locator('#link-done-message').textContent(), 'Linked as “WS-0417”.');
    assert.equal(await page.locator('#link-done-detail').textContent(), 'The service was restarted and is connecting now.');
    assert.equal(await page.inputValue('#password'), '');
  });

  test('a failure keeps the dialog open with the message and without detail', async () => {
    await page.fill('#email', 'anna@kavro.example');
    await page.fill('#password', 'secret');
    await page.press('#password', 'Enter');
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    await handle.receive({ type: 'enrol', phase: 'done', ok: false, message: 'The e-mail or password is wrong.', detail: 'hidden detail' });
    assert.equal(await dialogOpen(), true);
    assert.equal(await page.locator('#form-account').isVisible(), true);
    assert.equal(await page.getAttribute('#enrol-outcome', 'data-kind'), 'failure');
    assert.equal(await page.locator('#enrol-message').textContent(), 'The e-mail or password is wrong.');
    assert.equal(await page.locator('#enrol-detail').isVisible(), false);
    assert.equal(await page.inputValue('#password'), 'secret');
    assert.equal(await page.locator('#form-account button[type=submit]').isDisabled(), false);
    // Closing now clears the password and the outcome.
    await page.click('#link-close');
    assert.equal(await dialogOpen(), false);
    assert.equal(await page.inputValue('#password'), '');
  });

  test('a wait for the browser can be cancelled, also by closing the dialog', async () => {
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Continue in your browser…', cancellable: true });
    assert.equal(await page.locator('#enrol-cancel').isVisible(), true);
    await page.click('#enrol-cancel');
    await page.click('#link-close');
    assert.equal(await dialogOpen(), true);
    assert.deepEqual(await handle.fresh(), [{ t: 'cancelEnrol' }, { t: 'cancelEnrol' }]);
    await handle.receive({ type: 'enrol', phase: 'done', ok: false, message: 'Linking was cancelled.' });
    assert.equal(await page.locator('#enrol-cancel').isVisible(), false);
  });

  test('closing the dialog on an open question cancels the enrolment', async () => {
    await handle.receive({ type: 'enrol', phase: 'ask2fa', message: '' });
    await page.click('#form-2fa .enrol-cancel-button');
    await handle.receive({ type: 'enrol', phase: 'askDb', databases: [{ id: '1', label: 'Lab' }] });
    await page.keyboard.press('Escape');
    assert.equal(await dialogOpen(), false);
    assert.deepEqual(await handle.fresh(), [{ t: 'cancelEnrol' }, { t: 'cancelEnrol' }]);
    // Opened again, it shows the form tabs, not the old question.
    await page.click('#link-start');
    assert.equal(await page.locator('#form-account').isVisible(), true);
    assert.equal(await page.locator('#form-db').isVisible(), false);
  });

  test('database ids past 2^53 reach the service exactly as the service offered them', async () => {
    const ids = ['9007199254740993', '18446744073709551615', '7'];
    const offer = ids.map((id, index) => `{"id":${id},"label":"Lab ${index}"}`).join(',');
    for (let index = 0; index < ids.length; index += 1) {
      await handle.receiveFromService(`{"type":"ask","what":"database","databases":[${offer}]}`);
      assert.equal(await page.locator('#form-db').isVisible(), true);
      await page.check(`#db-choices input[data-index="${index}"]`);
      await page.click('#form-db button[type=submit]');
      const posted = (await handle.sentTexts()).filter((text) => JSON.parse(text).t === 'answerDatabase');
      assert.equal(posted.length, index + 1);
      assert.equal(await handle.answerLine(posted[index]), `{"database_id":${ids[index]}}\n`, ids[index]);
    }
  });

  test('the busy state opens the dialog even when it was closed', async () => {
    await page.click('#link-close');
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    assert.equal(await dialogOpen(), true);
    await handle.receive({ type: 'enrol', phase: 'done', ok: false, message: 'A code has 26 characters: letters a–z and digits 2–7.' });
    assert.equal(await dialogOpen(), false);
  });
});

describe('the banner after linking', () => {
  const withNew = (state) => buildView('en', { links: [{ database: 'Lab' }, { database: 'Clinic', state }] });
  for (const settled of ['connected', 'revoked']) {
    test(`goes once the new link shows ${settled}`, async () => {
      await openDialog(buildView('en', { links: [{ database: 'Lab' }] }), 'code');
      await page.fill('#code', 'abcde-fghij-klmno-pqrst-uvwxy-z');
      await page.press('#code', 'Enter');
      await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      await handle.receive({ type: 'enrol', phase: 'done', ok: true, message: 'Linked as “\u2068WS-0417\u2069”.', detail: 'The service was restarted and is connecting now.' });
      const banner = page.locator('#link-done');
      assert.equal(await banner.isVisible(), true);
      // The links there were before do not count, nor does the new one while it connects.
      await handle.receive({ type: 'view', view: buildView('en', { links: [{ database: 'Lab', state: 'revoked' }] }) });
      await handle.receive({ type: 'view', view: withNew('connecting') });
      assert.equal(await banner.isVisible(), true);
      await handle.receive({ type: 'view', view: withNew(settled) });
      assert.equal(await banner.isVisible(), false);
    });
  }
});

describe('removal', () => {
  const view = () =>
    buildView('en', { links: [{ database: 'Lab' }, { database: 'Head office', state: 'revoked' }] });

  test('a revoked link is removed through the service, a live one as administrator', async () => {
    handle = await openPage(browser, boot('en', view(), 'link'));
    page = handle.page;
    await handle.mark();
    const rows = page.locator('#binding-list .remove');

    await rows.nth(1).click();
    assert.equal(await page.locator('#modal-title').textContent(), 'Remove from this computer');
    assert.equal(
      await page.locator('#modal-text').textContent(),
      'Remove the link to “\u2068Head office\u2069” from this computer? People of that database will no longer reach it through Wendrel. Its agent stays in the portal until an administrator removes it there.',
    );
    assert.equal(await page.evaluate(() => document.activeElement.id), 'modal-cancel');
    await page.keyboard.press('Enter'); // the focus is on cancel: nothing is removed
    assert.deepEqual(await handle.fresh(), []);

    await rows.nth(1).click();
    await page.click('#modal-ok');
    assert.deepEqual(await handle.fresh(), [{ t: 'removeLink', agent: AGENT_IDS[1] }]);

    // The program's busy message during a removal stays on the Link panel.
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    assert.equal(await dialogOpen(), false);
    assert.equal(await page.getAttribute('#link-done', 'data-kind'), 'busy');
    assert.equal(await rows.nth(0).isDisabled(), true);
    assert.equal(await page.locator('#add-open').isDisabled(), true);
    await handle.receive({ type: 'enrol', phase: 'done', ok: true, message: 'The link was removed from this computer.', removed: true });
    assert.equal(await page.getAttribute('#link-done', 'data-kind'), 'success');
    assert.equal(await page.locator('#link-done-message').textContent(), 'The link was removed from this computer.');
    assert.equal(await rows.nth(0).isDisabled(), false);

    await handle.mark();
    await rows.nth(0).click();
    assert.match(await page.locator('#modal-text').textContent(), /“\u2068Lab\u2069”.*there\.\n\nWindows will ask for an administrator\.$/s);
    assert.equal(await page.evaluate(() => document.getElementById('modal-ok').classList.contains('danger')), true);
    await page.click('#modal-ok');
    await handle.receive({ type: 'enrol', phase: 'done', ok: false, message: 'Administrator permission was not given, so nothing changed.' });
    assert.deepEqual(await handle.fresh(), [{ t: 'removeAdmin', agent: AGENT_IDS[0] }]);
    assert.equal(await page.getAttribute('#link-done', 'data-kind'), 'failure');
    assert.equal(await dialogOpen(), false);
  });
});
