// The harness itself: the status page loads, with its style, and is drawn.
import { baseUrl, run, screenshot, check } from './lib/browser.mjs';

await run(async ({ page }) => {
  const response = await page.goto(baseUrl + '/status.html', { waitUntil: 'load' });
  check(response.status() === 200, 'status ' + response.status());
  const headings = await page.$$eval('th', (ths) => ths.map((th) => th.textContent));
  check(headings.includes('Writer'), 'headings ' + headings.join(', '));
  const styled = await page.evaluate(() => document.styleSheets.length);
  check(styled > 0, 'no style sheet');
  await screenshot(page, 'harness-status.png');
});
