// Screenshots of the main views in light and dark, in English, German and Georgian, into the output
// folder; and at the window's smallest size, in German and Georgian, no text is cut off or
// spills out of its box.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { OUTPUT, openPage, screenshotPath, startBrowser } from './harness.mjs';
import { boot, buildView, DATABASE_NAMES, TUNNELS } from './views.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser.close();
});

const SCREENS = {
  status: (lang) => [buildView(lang, { links: [{ database: 'Lab', tunnels: TUNNELS }, { database: 'Head office', state: 'connecting' }] }), 'status'],
  link: (lang) => [buildView(lang, { links: [{ database: 'Lab' }, { database: 'Head office', state: 'revoked' }] }), 'link'],
  'not-linked': (lang) => [buildView(lang, { service: 'missing' }), 'link'],
  service: (lang) => [buildView(lang, { links: [{ database: 'Lab' }], service: 'stopped' }), 'service'],
  dialog: (lang) => [buildView(lang), 'link', (page) => page.click('#link-start')],
  'code-form': (lang) => [buildView(lang), 'link', async (page) => {
    await page.click('#link-start');
    await page.click('#tab-code');
    await page.fill('#code', 'abc');
    await page.press('#code', 'Enter');
  }],
  'mode-dialog': (lang) => [buildView(lang), 'link', async (page) => {
    await page.click('#link-start');
    await page.click('#mode-open');
    await page.check('#mode-gateway');
  }],
  modal: (lang) => [buildView(lang, { links: [{ database: 'Lab' }] }), 'link', (page) => page.click('#binding-list .remove')],
};

// Elements whose text is cut off or runs past their box.
function overflowing(page) {
  return page.evaluate(() => {
    const bad = [];
    for (const node of document.querySelectorAll('button, .tab, .pill, h1, h2, h3, p, label, dt, dd, .switch-title, .switch-detail, .option-title, .setup-value')) {
      if (node.closest('.visually-hidden')) continue; // for screen readers only
      if (!node.offsetParent && getComputedStyle(node).position !== 'fixed') continue; // not shown
      const box = node.getBoundingClientRect();
      if (box.width === 0) continue;
      if (node.scrollWidth > node.clientWidth + 1) bad.push(`${node.id || node.className}: ${node.textContent.trim().slice(0, 40)}`);
    }
    const panels = document.querySelector('.panels');
    if (panels.scrollWidth > panels.clientWidth + 1) bad.push('the panel scrolls sideways');
    if (document.documentElement.scrollWidth > window.innerWidth) bad.push('the page scrolls sideways');
    return bad;
  });
}

describe('screens', () => {
  for (const lang of ['en', 'de', 'ka']) {
    for (const scheme of ['light', 'dark']) {
      test(`${lang} ${scheme}`, async () => {
        for (const [name, make] of Object.entries(SCREENS)) {
          const [view, tab, act] = make(lang);
          const handle = await openPage(browser, boot(lang, view, tab), { colorScheme: scheme });
          try {
            if (act) await act(handle.page);
            await handle.page.screenshot({ path: screenshotPath(`${name}-${lang}-${scheme}`) });
            assert.deepEqual(await overflowing(handle.page), [], name);
          } finally {
            await handle.close();
          }
        }
      });
    }
  }

  // The two longest languages at the window's smallest size.
  for (const lang of ['de', 'ka']) {
    test(`the smallest window, ${lang}: every screen fits`, async () => {
      const small = { width: 480, height: 420 };
      for (const [name, make] of Object.entries({
        ...SCREENS,
        eight: (l) => [buildView(l, { links: DATABASE_NAMES.map((database) => ({ database })) }), 'link'],
      })) {
        const [view, tab, act] = make(lang);
        const handle = await openPage(browser, boot(lang, view, tab), { viewport: small });
        try {
          if (act) await act(handle.page);
          assert.deepEqual(await overflowing(handle.page), [], name);
          await handle.page.screenshot({ path: screenshotPath(`${name}-${lang}-small`) });
        } finally {
          await handle.close();
        }
      }
      console.log(`screenshots in ${OUTPUT}`);
    });
  }
});
