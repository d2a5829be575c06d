// A chosen file that is gone by the time it would be sent: the page says so.
import fs from 'node:fs';
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  await (await page.$('#files')).uploadFile(process.env.ORV_FILE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  fs.unlinkSync(process.env.ORV_FILE);
  const result = await burnAndWait(page, 60000);
  await screenshot(page, 'burn-unreadable.png');
  check(!result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
