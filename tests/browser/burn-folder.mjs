// A folder chosen through the page's folder input is burnt onto a virtual
// writer; the page shows its result. The C++ side reads the disc back.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  const input = await page.$('#folder');
  await input.uploadFile(process.env.ORV_TREE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  const chosen = await page.$eval('#chosen', (p) => p.textContent);
  check(chosen.startsWith(process.env.ORV_FILES + ' files'), 'chosen: ' + chosen);
  await page.type('#volume', 'BROWSER');
  await screenshot(page, 'burn-chosen.png');
  const result = await burnAndWait(page);
  check(result.ok, 'result: ' + result.text);
  // Every step shown is ticked off and the bar is full (once its transition ends).
  const steps = await page.$$eval('.steps li:not([hidden])', (items) =>
    items.map((li) => li.dataset.step + ':' + li.className));
  check(steps.every((s) => / done/.test(' ' + s.split(':')[1])), 'steps: ' + steps.join(' '));
  await page.waitForFunction(() => {
    const fill = document.getElementById('job-fill');
    return fill.getBoundingClientRect().width >= fill.parentElement.clientWidth - 1;
  }, { timeout: 5000 });
  await screenshot(page, 'burn-done.png');
  console.log('RESULT ' + result.text);
});
