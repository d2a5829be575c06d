// Opens Debian's chromium through puppeteer-core for a script of this folder.
// The C++ side (BrowserTest.h) starts the daemon and passes in the environment:
//   ORV_URL        the server's base URL, such as http://127.0.0.1:PORT
//   ORV_ARTIFACTS  where screenshots go
//   ORV_PROFILE    a fresh directory for the browser's profile
import puppeteer from 'puppeteer-core';
import path from 'node:path';
import WebSocket from 'ws';
import { startBridge } from './bridge.mjs';

export const baseUrl = process.env.ORV_URL;
const artifacts = process.env.ORV_ARTIFACTS;

// A browser with one phone-sized page. Console errors and failed page loads
// are collected in `problems`: a script fails when any is left at its end.
export async function openBrowser({ width = 412, height = 915 } = {}) {
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps',
    '--disable-extensions', '--disable-breakpad', '--no-pings'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: process.env.ORV_PROFILE,
    args,
    protocolTimeout: 600000,
  });
  const page = await browser.newPage();
  await page.setViewport({ width, height, isMobile: width < 600, hasTouch: width < 600 });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('requestfailed', (r) => {
    // A download handed to the browser ends its request as aborted.
    if (!/ERR_ABORTED/.test(r.failure()?.errorText || '')) problems.push('request failed: ' + r.url());
  });
  return { browser, page, problems };
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name), fullPage: true });
}

// Runs body(browser, page, problems); prints what went wrong and sets the
// exit status: 0 when the body finished and nothing went wrong on the page.
// True when the daemon answers a WebSocket at /client itself.
function servesClient(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url.replace(/^http/, 'ws') + '/client', { origin: url });
    ws.on('open', () => { ws.close(); resolve(true); });
    ws.on('error', () => resolve(false));
    ws.on('unexpected-response', (request) => { request.destroy(); resolve(false); });
  });
}

// The address of the pages for the script: the daemon's, or, while it has
// no /client of its own, that of the stand-in of bridge.mjs before it.
export async function site() {
  if (await servesClient(baseUrl)) return { url: baseUrl, stop: async () => {} };
  return startBridge(baseUrl);
}

export async function run(body, options) {
  const { browser, page, problems } = await openBrowser(options);
  const where = await site();
  let status = 0;
  try {
    await body({ browser, page, problems, url: where.url });
  } catch (e) {
    console.log('FAILED: ' + (e && e.stack ? e.stack : e));
    try { await screenshot(page, 'failure-' + path.basename(process.argv[1], '.mjs') + '.png'); } catch {}
    status = 1;
  }
  for (const p of problems) { console.log(p); status = 1; }
  await browser.close();
  await where.stop();
  process.exit(status);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}
