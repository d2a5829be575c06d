// An upload the server refuses: the page says which file and why, in words.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  await (await page.$('#files')).uploadFile(...process.env.ORV_FILES.split(':'));
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  const result = await burnAndWait(page, 60000);
  await screenshot(page, 'burn-refused.png');
  check(!result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
