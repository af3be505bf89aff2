// Opens a page in the system chromium (headless, fresh profile) over the DevTools protocol and reports
// what it shows, as one JSON line per phase:
//
//   node dashboard_probe.mjs <url> <condition> [<condition> ...]
//
// Each condition is a JavaScript expression evaluated in the page; the probe waits until it holds (or
// 30 seconds pass: "timedOut" is then true) and prints a report of the page. Between phases the caller
// may change the world, for example stop the server. Reports carry console errors, uncaught page
// errors and dialogs seen so far.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [url, ...conditions] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'quellbox-chromium-'));
const browserProcess = spawn('/usr/bin/chromium', [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe'] });

// Chromium names its DevTools endpoint on standard error once it listens.
// The start-up timer is cleared once it has served: left pending, it would keep node running for its
// whole 30 seconds after the probe's work is done.
const endpoint = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('chromium did not start')), 30000);
  const lines = createInterface({ input: browserProcess.stderr });
  lines.on('line', (line) => {
    const match = /DevTools listening on (ws:\/\/\S+)/.exec(line);
    if (match) {
      clearTimeout(timer);
      resolve(match[1]);
    }
  });
  browserProcess.on('exit', (code) => {
    clearTimeout(timer);
    reject(new Error(`chromium exited with ${code}`));
  });
});

const consoleErrors = [];
const pageErrors = [];
const dialogs = [];
let browser;
try {
  browser = await chromium.connectOverCDP(endpoint);
  const context = browser.contexts()[0] ?? await browser.newContext();
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
  await page.goto(url);

  for (const condition of conditions) {
    // Polled from here: the page's content security policy forbids the eval that waitForFunction uses.
    let timedOut = false;
    const deadline = Date.now() + 30000;
    while (!(await page.evaluate(condition))) {
      if (Date.now() > deadline) {
        timedOut = true;
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const shown = await page.evaluate(() => {
      const rows = (id) => Array.from(document.querySelectorAll(`#${id} tr`),
        (tr) => Array.from(tr.cells, (cell) => cell.textContent));
      const texts = {};
      for (const node of document.querySelectorAll('[id]')) {
        if (node.children.length === 0) texts[node.id] = node.textContent;
      }
      return {
        texts,
        models: rows('models'),
        latency: rows('latency'),
        shortening: rows('shortening'),
        moneyShown: !document.getElementById('money').hidden,
        offlineShown: !document.getElementById('offline').hidden,
        offlineText: document.getElementById('offline').textContent.replace(/\s+/g, ' ').trim(),
        images: document.querySelectorAll('img').length,
      };
    });
    console.log(JSON.stringify({ timedOut, ...shown, consoleErrors, pageErrors, dialogs }));
  }
} finally {
  // Closed through the protocol, so that chromium and its helper processes are gone before the
  // profile is removed.
  const exited = new Promise((resolve) => {
    if (browserProcess.exitCode !== null) resolve();
    browserProcess.on('exit', resolve);
  });
  const closed = browser
    ? browser.newBrowserCDPSession().then((session) => session.send('Browser.close')).catch(() => {})
    : Promise.resolve();
  await closed;
  const timer = setTimeout(() => browserProcess.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
