// Steps on the burn page shared by the scripts.
import { check } from './browser.mjs';

// Opens burn.html and waits until it has read what the server offers.
export async function openBurnPage(page, url, language) {
  if (language) await page.setExtraHTTPHeaders({ 'Accept-Language': language });
  const response = await page.goto(url + '/burn.html', { waitUntil: 'load' });
  check(response.status() === 200, 'burn.html: status ' + response.status());
  await page.waitForFunction(() => document.body.dataset.server === 'known', { timeout: 60000 });
}

export async function choose(page, kind) {
  await page.click(`input[name="kind"][value="${kind}"]`);
}

// Starts and waits for the result box; returns {ok, text}.
export async function burnAndWait(page, timeout = 300000) {
  await page.waitForFunction(() => !document.getElementById('start').disabled, { timeout: 30000 });
  await page.click('#start');
  return waitForResult(page, timeout);
}

export async function waitForResult(page, timeout = 300000) {
  await page.waitForFunction(() => !document.getElementById('result').hidden, { timeout });
  return page.$eval('#result', (r) => ({ ok: r.classList.contains('good'), text: r.textContent }));
}
