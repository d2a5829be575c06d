// An ISO file written as it is, on the page in the language asked for.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, choose, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url, process.env.ORV_LANGUAGE);
  console.log('TITLE ' + (await page.$eval('h1', (h) => h.textContent)));
  await choose(page, 'iso');
  await (await page.$('#iso')).uploadFile(process.env.ORV_FILE);
  await screenshot(page, 'burn-image-chosen.png');
  const result = await burnAndWait(page);
  await screenshot(page, 'burn-image-done.png');
  check(result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
