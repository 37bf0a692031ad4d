// Start of the page, its headers and policy, and hostile texts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, startBrowser } from './harness.mjs';
import { boot, buildView, STRINGS } from './views.mjs';

const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; " +
  "font-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser.close();
});

describe('start', () => {
  test('the boot data is in place before "ready", and "painted" follows it', async () => {
    const view = buildView('en', { links: [{ database: 'Lab' }] });
    const handle = await openPage(browser, boot('en', view, 'service'));
    try {
      const sent = await handle.sent();
      assert.deepEqual(sent, [{ t: 'ready' }, { t: 'painted' }]);
      // What "ready" stood for: strings, view and tab applied, the shell revealed.
      const state = await handle.page.evaluate(() => ({
        busy: document.querySelector('.page').getAttribute('aria-busy'),
        lang: document.documentElement.lang,
        tab: document.querySelector('[role=tab][aria-selected=true]').id,
        panel: [...document.querySelectorAll('[role=tabpanel].panel')].filter((p) => !p.hidden).map((p) => p.id),
        footer: document.getElementById('version').textContent,
      }));
      assert.deepEqual(state, { busy: 'false', lang: 'en', tab: 'tab-service', panel: ['panel-service'], footer: 'Version 0.1.21' });
      assert.deepEqual(handle.consoleErrors, []);
    } finally {
      await handle.close();
    }
  });

  test('without boot data the shell stays unpainted until a view and a tab arrived', async () => {
    const handle = await openPage(browser, null);
    try {
      assert.deepEqual(await handle.sent(), [{ t: 'ready' }, { t: 'painted' }]);
      const hidden = () =>
        handle.page.evaluate(() => {
          const shell = document.querySelector('.page');
          return [shell.getAttribute('aria-busy'), getComputedStyle(shell).visibility];
        });
      assert.deepEqual(await hidden(), ['true', 'hidden']);
      await handle.receive({ type: 'strings', lang: 'de', strings: STRINGS.de });
      await handle.receive({ type: 'view', view: buildView('de') });
      assert.deepEqual(await hidden(), ['true', 'hidden']);
      await handle.receive({ type: 'tab', tab: 'link' });
      assert.deepEqual(await hidden(), ['false', 'visible']);
      assert.equal(await handle.page.locator('#tab-link').textContent(), 'Registrierung');
      assert.equal(await handle.page.getAttribute('html', 'lang'), 'de');
    } finally {
      await handle.close();
    }
  });

  test('the page loads only its own three files and runs no inline script', async () => {
    const handle = await openPage(browser, boot('en', buildView('en')));
    try {
      const own = handle.requests.filter((p) => p !== '/favicon.ico');
      assert.deepEqual(own.sort(), ['/', '/app.css', '/app.js']);
      const result = await handle.page.evaluate(async () => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.body.append(inline);
        const holder = document.createElement('div');
        holder.innerHTML = '<img src="missing.png" onerror="window.__handlerRan = true">';
        const failed = new Promise((resolve) => holder.firstChild.addEventListener('error', resolve));
        document.body.append(holder);
        await failed;
        let fetched = 'no';
        try {
          await fetch('/app.css');
          fetched = 'yes';
        } catch (e) {
          fetched = 'refused';
        }
        await new Promise((resolve) => setTimeout(resolve, 0));
        let evaluated = 'no';
        try {
          // eslint-disable-next-line no-new-func
          new Function('return 1')();
          evaluated = 'yes';
        } catch (e) {
          evaluated = 'refused';
        }
        return { inline: window.__inlineRan === true, handler: window.__handlerRan === true, fetched, evaluated, violations };
      });
      assert.equal(result.inline, false);
      assert.equal(result.handler, false);
      assert.equal(result.fetched, 'refused');
      assert.equal(result.evaluated, 'refused');
      assert.ok(result.violations.includes('script-src-elem'), JSON.stringify(result.violations));
      assert.ok(result.violations.includes('script-src-attr'), JSON.stringify(result.violations));
      assert.ok(result.violations.includes('connect-src'), JSON.stringify(result.violations));
    } finally {
      await handle.close();
    }
  });

  test('every method gets the same answer with the program\'s headers', async () => {
    const handle = await openPage(browser, boot('en', buildView('en')), { waitPainted: false });
    try {
      for (const [path, status, type] of [
        ['/', 200, 'text/html; charset=utf-8'],
        ['/index.html?x=1', 200, 'text/html; charset=utf-8'],
        ['/app.js', 200, 'text/javascript; charset=utf-8'],
        ['/app.css', 200, 'text/css; charset=utf-8'],
        ['/App.js', 404, 'text/plain; charset=utf-8'],
        ['/favicon.ico', 404, 'text/plain; charset=utf-8'],
      ]) {
        const bodies = new Set();
        for (const method of ['GET', 'POST', 'HEAD']) {
          const response = await fetch(handle.server.origin + path, { method });
          assert.equal(response.status, status, `${method} ${path}`);
          assert.equal(response.headers.get('content-type'), type);
          assert.equal(response.headers.get('content-security-policy'), CSP);
          assert.equal(response.headers.get('x-content-type-options'), 'nosniff');
          assert.equal(response.headers.get('cache-control'), 'no-store');
          if (method !== 'HEAD') bodies.add(await response.text());
        }
        assert.equal(bodies.size, 1, path);
        if (status === 404) assert.deepEqual([...bodies], ['not found']);
      }
    } finally {
      await handle.close();
    }
  });
});

describe('hostile texts', () => {
  const HOSTILE = '<img src=x onerror="window.__pwned=1"></script><script>window.__pwned=2</script>\u2028&amp;';

  test('names from the boot data and from later messages are shown as text only', async () => {
    const view = buildView('en', { links: [{ database: HOSTILE, name: HOSTILE, tunnels: [{ since: '09:00', target: HOSTILE, user: HOSTILE }] }] });
    view.note = HOSTILE;
    const handle = await openPage(browser, boot('en', view, 'status'));
    try {
      const page = handle.page;
      assert.equal(await page.locator('#link-cards .card-title').textContent(), HOSTILE);
      assert.equal(await page.locator('#note').textContent(), HOSTILE);
      assert.equal(await page.locator('#link-cards .tunnel strong').textContent(), HOSTILE);
      await handle.receive({ type: 'modal', id: 'notice', title: HOSTILE, text: HOSTILE, ok: 'OK' });
      assert.equal(await page.locator('#modal-title').textContent(), HOSTILE);
      await handle.receive({ type: 'enrol', phase: 'askDb', databases: [{ id: 1, label: HOSTILE }, { id: 2, label: HOSTILE, owner: HOSTILE }] });
      const counts = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        scripts: document.querySelectorAll('script').length,
        pwned: window.__pwned,
      }));
      // The only scripts are app.js and the boot block.
      assert.deepEqual(counts, { images: 0, scripts: 2, pwned: undefined });
      assert.deepEqual(handle.consoleErrors, []);
    } finally {
      await handle.close();
    }
  });

  test('a name with a direction override turns no words around; a long one is short, whole in its title', async () => {
    const long = 'Head office of the northern region '.repeat(300);
    const view = buildView('en', {
      links: [{ database: long, name: long, tunnels: [{ since: '09:00', target: 'db1.kavro.example:5432', user: '\u202eana' }] }],
    });
    const handle = await openPage(browser, boot('en', view, 'status'));
    try {
      const page = handle.page;
      assert.equal(await page.locator('#link-cards .card-title').getAttribute('title'), long);
      const card = await page.locator('#link-cards .card').boundingBox();
      assert.ok(card.height < 400, `a card ${card.height} px tall`);
      // Left to right after the name: the arrow, then the target, as written.
      const order = await page.evaluate(() => {
        const what = document.querySelector('#link-cards .tunnel-what');
        const rectOf = (needle) => {
          const walker = document.createTreeWalker(what, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const at = node.data.indexOf(needle);
            if (at < 0) continue;
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + needle.length);
            return range.getBoundingClientRect();
          }
          return null;
        };
        const arrow = rectOf('→');
        const target = rectOf('db1.kavro');
        return { arrowRight: arrow.right, targetLeft: target.left };
      });
      assert.ok(order.targetLeft >= order.arrowRight - 0.5, JSON.stringify(order));

      await page.click('#tab-link');
      assert.equal(await page.locator('#binding-list .row-title').getAttribute('title'), long);
      const row = await page.locator('#binding-list .row').boundingBox();
      assert.ok(row.height < 300, `a row ${row.height} px tall`);
    } finally {
      await handle.close();
    }
  });

  test('a message holding U+2028 and U+2029 arrives intact', async () => {
    const handle = await openPage(browser, boot('en', buildView('en', { links: [{}] }), 'status'));
    try {
      const text = 'one\u2028two\u2029three "quoted" \\ </script>';
      const script = await handle.server.script({ type: 'enrol', phase: 'busy', message: text });
      assert.ok(!script.includes('\u2028') && !script.includes('\u2029'), script);
      assert.ok(script.startsWith('window.Zelm&&window.Zelm.receive({'), script);
      await handle.page.evaluate(script);
      assert.equal(await handle.page.locator('#enrol-message').textContent(), text);
    } finally {
      await handle.close();
    }
  });
});
