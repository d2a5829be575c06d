// Opens Debian's chromium through puppeteer-core for a script of this folder.
// The C++ side (BrowserTest.h) starts the daemon and passes in the environment:
//   ORV_URL        the server's base URL: http://127.0.0.1:PORT, or https:// for
//                  TLS on the same port (its certificate is the generated one)
//   ORV_ARTIFACTS  where screenshots go
//   ORV_PROFILE    a fresh directory for the browser's profile
import puppeteer from 'puppeteer-core';
import path from 'node:path';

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
    acceptInsecureCerts: true,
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
export async function run(body, options) {
  const { browser, page, problems } = await openBrowser(options);
  let status = 0;
  try {
    await body({ browser, page, problems, url: baseUrl });
  } catch (e) {
    console.log('FAILED: ' + (e && e.stack ? e.stack : e));
    try { await screenshot(page, 'failure-' + path.basename(process.argv[1], '.mjs') + '.png'); } catch {}
    status = 1;
  }
  for (const p of problems) { console.log(p); status = 1; }
  await browser.close();
  process.exit(status);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}
