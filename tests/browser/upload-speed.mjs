// For bench_burnpage: chooses ORV_TREE (a folder) or ORV_FILE on the burn page,
// starts the job and prints "UPLOADED <seconds>" once the upload is over
// (the page has gone on to the job), then waits for the result.
import { run, check } from './lib/browser.mjs';
import { openBurnPage, waitForResult } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  if (process.env.ORV_MEDIUM) await page.select('#medium', process.env.ORV_MEDIUM);
  const input = await page.$(process.env.ORV_TREE ? '#folder' : '#files');
  await input.uploadFile(process.env.ORV_TREE || process.env.ORV_FILE);
  await page.waitForFunction(() => !document.getElementById('start').disabled, { timeout: 600000 });
  const start = Date.now();
  await page.click('#start');
  await page.waitForFunction(
    () => document.querySelector('li[data-step="upload"]').classList.contains('done'),
    { timeout: 600000, polling: 10 });
  console.log('UPLOADED ' + (Date.now() - start) / 1000);
  const result = await waitForResult(page, 600000);
  check(result.ok, 'result: ' + result.text);
});
