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
  await screenshot(page, 'burn-done.png');
  check(result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
