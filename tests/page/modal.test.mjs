// The page's one modal, and the page used from the keyboard alone.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { openPage, startBrowser } from './harness.mjs';
import { boot, buildView } from './views.mjs';

let browser;
let handle;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser.close();
});
afterEach(async () => {
  if (handle) await handle.close();
  handle = null;
});

const STOP = {
  type: 'modal', id: 'stop', title: 'Stop service and quit', ok: 'Stop service and quit', cancel: 'Cancel', danger: true,
  text: 'Stop the Wendrel service? This computer will not be reachable through Wendrel until the service is started again or Windows restarts.',
};
const QUIT = {
  type: 'modal', id: 'quit', title: 'Quit tray', ok: 'Quit tray', cancel: 'Cancel', danger: false,
  text: 'Close the Wendrel icon? The service keeps running and this computer stays reachable; only the tray icon closes.',
};

async function modalState(page) {
  return page.evaluate(() => {
    const modal = document.getElementById('modal');
    return {
      open: modal.open,
      title: document.getElementById('modal-title').textContent,
      ok: document.getElementById('modal-ok').textContent,
      cancel: document.getElementById('modal-cancel').hidden ? null : document.getElementById('modal-cancel').textContent,
      danger: document.getElementById('modal-ok').classList.contains('danger'),
      focus: document.activeElement.id,
    };
  });
}

// Presses a key and tells where the focus went.
async function pressKey(page, key) {
  await page.keyboard.press(key);
  return page.evaluate(() => document.activeElement.id);
}

// The dialog that the point at the modal's centre belongs to: the one on top.
function topDialog(page) {
  return page.evaluate(() => {
    const box = document.getElementById('modal').getBoundingClientRect();
    return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2).closest('dialog').id;
  });
}

describe('modal', () => {
  test('modals arriving together are shown one after the other and answered by id', async () => {
    handle = await openPage(browser, boot('en', buildView('en', { links: [{}] }), 'status'));
    const page = handle.page;
    await handle.mark();
    await handle.receive(STOP);
    await handle.receive(QUIT);
    await handle.receive({ type: 'modal', id: 'notice', text: 'The service could not be stopped: access denied' });

    assert.deepEqual(await modalState(page), {
      open: true, title: 'Stop service and quit', ok: 'Stop service and quit', cancel: 'Cancel', danger: true, focus: 'modal-cancel',
    });
    // Dangerous: Enter on the focused cancel button answers no.
    await page.keyboard.press('Enter');
    assert.deepEqual(await modalState(page), { open: true, title: 'Quit tray', ok: 'Quit tray', cancel: 'Cancel', danger: false, focus: 'modal-ok' });
    await page.keyboard.press('Escape');
    // The notice: title and OK label fall back, no cancel button, no answer.
    assert.deepEqual(await modalState(page), { open: true, title: 'Wendrel', ok: 'OK', cancel: null, danger: false, focus: 'modal-ok' });
    assert.equal(await page.locator('#modal-text').textContent(), 'The service could not be stopped: access denied');
    await page.keyboard.press('Enter');
    assert.equal((await modalState(page)).open, false);
    assert.deepEqual(await handle.fresh(), [
      { t: 'modalAnswer', id: 'stop', ok: false },
      { t: 'modalAnswer', id: 'quit', ok: false },
    ]);

    await handle.receive(QUIT);
    await page.click('#modal-ok');
    assert.deepEqual((await handle.fresh()).pop(), { t: 'modalAnswer', id: 'quit', ok: true });
  });

  test('a modal from the program stands above an open link dialog', async () => {
    handle = await openPage(browser, boot('en', buildView('en'), 'link'));
    const page = handle.page;
    await page.click('#link-start');
    await handle.receive(STOP);
    assert.equal(await topDialog(page), 'modal');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('link-dialog').open), true);
    // A busy state that opens the link dialog under an open modal keeps the modal on top.
    await page.click('#link-close');
    await handle.receive(QUIT);
    await handle.receive({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    assert.equal(await topDialog(page), 'modal');
  });
});

describe('keyboard', () => {
  test('arrow keys move among the main tabs, cyclically, and report the choice', async () => {
    handle = await openPage(browser, boot('en', buildView('en', { links: [{}] }), 'status'));
    const page = handle.page;
    await handle.mark();
    const order = await page.evaluate(() =>
      [...document.querySelectorAll('.tabbar [role=tab]')].map((tab) => [tab.id, tab.tabIndex]),
    );
    assert.deepEqual(order, [['tab-status', 0], ['tab-link', -1], ['tab-service', -1]]);
    assert.equal(await pressKey(page, 'Tab'), 'tab-status');
    assert.equal(await pressKey(page, 'ArrowLeft'), 'tab-service');
    assert.equal(await page.locator('#panel-service').isVisible(), true);
    await page.keyboard.press('ArrowRight');
    assert.equal(await pressKey(page, 'ArrowRight'), 'tab-link');
    assert.deepEqual(await handle.fresh(), [
      { t: 'tab', tab: 'service' },
      { t: 'tab', tab: 'status' },
      { t: 'tab', tab: 'link' },
    ]);
    // Tab leaves the tab bar for the panel: the other tabs are not in the keyboard order.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('remove')), true);
  });

  test('a whole link by keyboard: open, switch form tab, type, submit, close', async () => {
    handle = await openPage(browser, boot('en', buildView('en'), 'link'));
    const page = handle.page;
    await handle.mark();
    await page.focus('#link-start');
    assert.equal(await pressKey(page, 'Enter'), 'agent-name');
    assert.equal(await pressKey(page, 'Shift+Tab'), 'tab-account');
    assert.equal(await pressKey(page, 'ArrowRight'), 'tab-code');
    assert.equal(await page.locator('#form-code').isVisible(), true);
    assert.equal(await pressKey(page, 'Tab'), 'code');
    await page.keyboard.type('ABCDE FGHIJ KLMNO PQRST UVWXY Z');
    await page.keyboard.press('Enter');
    assert.deepEqual(await handle.fresh(), [{ t: 'enrolCode', code: 'abcde-fghij-klmno-pqrst-uvwxy-z', force: false }]);
    // The focus stays inside the open dialog.
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement.closest('#link-dialog') || document.activeElement === document.body));
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('link-dialog').open), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'link-start');
  });

  test('the switches answer Space, and "focus" brings the person to the form', async () => {
    handle = await openPage(browser, boot('en', buildView('en', { links: [{}] }), 'service'));
    const page = handle.page;
    await handle.mark();
    await page.focus('#autostart');
    await page.keyboard.press('Space');
    assert.deepEqual(await handle.fresh(), [{ t: 'setAutostart', on: false }]);
    await handle.mark();
    assert.equal(await page.getAttribute('#autostart', 'role'), 'switch');

    await handle.receive({ type: 'focus', target: 'link' });
    assert.equal(await page.getAttribute('#tab-link', 'aria-selected'), 'true');
    assert.deepEqual(await handle.fresh(), []);
    await page.click('#add-open');
    await page.click('#tab-code');
    await page.focus('#link-close');
    await handle.receive({ type: 'focus', target: 'link' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
    await page.click('#tab-account');
    await handle.receive({ type: 'focus', target: 'link' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
  });

  test('the context menu is offered only in input fields', async () => {
    handle = await openPage(browser, boot('en', buildView('en'), 'link'));
    const page = handle.page;
    await page.click('#link-start');
    const prevented = await page.evaluate(() => {
      const fire = (node) => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        node.dispatchEvent(event);
        return event.defaultPrevented;
      };
      return [fire(document.getElementById('email')), fire(document.getElementById('form-title')), fire(document.body)];
    });
    assert.deepEqual(prevented, [false, true, true]);
  });
});
