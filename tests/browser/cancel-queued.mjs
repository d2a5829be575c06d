// A job waiting in the queue of a writer another job holds is cancelled
// from the page.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, waitForResult } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  await (await page.$('#files')).uploadFile(process.env.ORV_FILE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  await page.click('#start');
  await page.waitForFunction(
    () => /ahead of this one/.test(document.getElementById('job-state').textContent), { timeout: 60000 });
  await screenshot(page, 'burn-queued.png');
  await page.click('#cancel');
  const result = await waitForResult(page, 60000);
  await screenshot(page, 'burn-cancelled.png');
  check(!result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
