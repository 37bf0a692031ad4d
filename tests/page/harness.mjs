// Runs the real page in headless Chromium: the page server (the program's responder over
// loopback) serves index.html, app.js and app.css with the program's own headers, window.ipc is
// recorded, and messages reach the page in the exact script form the program runs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const SERVER = process.env.WENDREL_PAGE_SERVER;
export const OUTPUT = process.env.WENDREL_PAGE_OUTPUT || fs.mkdtempSync(path.join(os.tmpdir(), 'wendrel-page-out-'));

// Generous bound for every wait: the suite must pass on a loaded two-core machine.
export const WAIT = 30000;

const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One headless Chromium with a fresh profile folder; close() removes both.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'wendrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
    viewport: { width: 600, height: 500 },
    reducedMotion: 'reduce',
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  context.setDefaultTimeout(WAIT);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page server for one page: `boot` is the boot object (or null for a page without boot
// data). Resolves once it listens.
async function startServer(boot) {
  if (!SERVER) throw new Error('WENDREL_PAGE_SERVER names no page server program');
  const args = [];
  let folder = null;
  if (boot !== null) {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'wendrel-boot-'));
    const file = path.join(folder, 'boot.json');
    fs.writeFileSync(file, JSON.stringify(boot));
    args.push(file);
  }
  const child = spawn(SERVER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else early.push(line);
  });
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (early.length > 0) return resolve(early.shift());
      const timer = setTimeout(() => reject(new Error('the page server did not answer')), WAIT);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const first = await nextLine();
  const match = /^port (\d+)$/.exec(first);
  if (!match) throw new Error('unexpected first line of the page server: ' + first);
  return {
    origin: `http://127.0.0.1:${match[1]}`,
    // The script the program runs in the web view to deliver `message`.
    async script(message) {
      return this.ask(JSON.stringify(message));
    },
    // Hands the server one line of its protocol and returns its answer, parsed.
    async ask(line) {
      if (line.includes('\n')) throw new Error('one line only');
      child.stdin.write(line + '\n');
      return JSON.parse(await nextLine());
    },
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await ended;
      if (folder) fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Loads the page with `boot` and waits until it reported "painted". Returns helpers to drive it.
export async function openPage(browser, boot, { colorScheme = 'light', waitPainted = true, viewport } = {}) {
  const server = await startServer(boot);
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  const requests = [];
  page.on('request', (request) => requests.push(new URL(request.url()).pathname));
  const consoleErrors = [];
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  // Refusals of the content security policy, among others, are reported here.
  page.on('console', (message) => {
    if (message.type() === 'error' && !/favicon\.ico/.test(message.location().url)) consoleErrors.push(message.text());
  });
  // What the window's user script does: a frozen window.ipc whose postMessage hands text over.
  await page.addInitScript(() => {
    const sent = [];
    Object.defineProperty(window, '__sent', { value: sent });
    Object.defineProperty(window, 'ipc', {
      value: Object.freeze({
        postMessage(text) {
          sent.push(typeof text === 'string' ? text : { notText: String(text) });
        },
      }),
      writable: false,
      configurable: false,
    });
  });
  await page.goto(server.origin + '/');
  const handle = {
    page,
    server,
    requests,
    consoleErrors,
    // Every message the page posted so far, parsed.
    async sent() {
      const texts = await page.evaluate(() => window.__sent.slice());
      return texts.map((text) => {
        if (typeof text !== 'string') throw new Error('the page posted something other than text');
        return JSON.parse(text);
      });
    },
    // The messages posted after those already seen by `mark()`.
    async mark() {
      handle.seen = (await handle.sent()).length;
    },
    async fresh() {
      return (await handle.sent()).slice(handle.seen || 0);
    },
    // Waits until the page posted a message for which `test` holds, and returns it.
    async waitSent(test) {
      const deadline = Date.now() + WAIT;
      for (;;) {
        const found = (await handle.sent()).find(test);
        if (found) return found;
        if (Date.now() > deadline) throw new Error('the page never posted a message for ' + test);
        await page.waitForTimeout(20);
      }
    },
    // Delivers a program message exactly as the program does.
    async receive(message) {
      const script = await server.script(message);
      await page.evaluate(script);
    },
    // Delivers a line of the service (JSON text, so that numbers past 2^53 stay exact) as the
    // program turns it into a page message.
    async receiveFromService(line) {
      await page.evaluate(await server.ask('service ' + line));
    },
    // The texts the page posted, as posted.
    async sentTexts() {
      return page.evaluate(() => window.__sent.slice());
    },
    // The line the program writes to the service for a database choice the page posted.
    async answerLine(text) {
      return server.ask('answer ' + text);
    },
    async close() {
      await page.close();
      await server.stop();
    },
  };
  if (waitPainted) await handle.waitSent((m) => m.t === 'painted');
  return handle;
}

export function screenshotPath(name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  return path.join(OUTPUT, name + '.png');
}
