// The status page while a writer is busy: its progress bar moves without the
// page being loaded again. ORV_WRITER is the row of the busy writer (0 first).
import { baseUrl, run, screenshot, check } from './lib/browser.mjs';

const row = Number(process.env.ORV_WRITER || '0');

await run(async ({ page }) => {
  let loads = 0;
  page.on('load', () => loads++);
  const response = await page.goto(baseUrl + '/status.html', { waitUntil: 'load' });
  check(response.status() === 200, 'status ' + response.status());
  await page.evaluate(() => { window.stillTheSamePage = true; });

  const barValue = (r) => {
    const bar = document.querySelectorAll('#writers tr')[r]?.querySelector('progress');
    return bar ? bar.value : -1;
  };
  await page.waitForFunction((r) => {
    const bar = document.querySelectorAll('#writers tr')[r]?.querySelector('progress');
    return bar !== null && bar !== undefined;
  }, { timeout: 60000 }, row);
  const first = await page.evaluate(barValue, row);
  check(first >= 0, 'no progress bar');
  await page.waitForFunction((r, was) => {
    const bar = document.querySelectorAll('#writers tr')[r]?.querySelector('progress');
    return bar && bar.value > was;
  }, { timeout: 60000 }, row, first);
  const later = await page.evaluate(barValue, row);
  const cells = await page.evaluate(
    (r) => [...document.querySelectorAll('#writers tr')[r].cells].map((c) => c.textContent), row);
  await screenshot(page, 'status-live.png');

  check(later > first, `bar went from ${first} to ${later}`);
  check(cells[3].startsWith('writing'), 'state cell ' + JSON.stringify(cells));
  check(cells[4].includes(later + '%'), 'progress cell ' + JSON.stringify(cells));
  check(await page.evaluate(() => window.stillTheSamePage === true), 'the page was loaded again');
  check(loads === 1, loads + ' loads');
});
