// A chosen file that is gone by the time it would be sent: the page says so.
// ORV_FILE is chosen alone; or the folder ORV_TREE is chosen and its file
// ORV_GONE removed, one among many that go in the same message.
import fs from 'node:fs';
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  const tree = process.env.ORV_TREE;
  await (await page.$(tree ? '#folder' : '#files')).uploadFile(tree || process.env.ORV_FILE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  fs.unlinkSync(tree ? tree + '/' + process.env.ORV_GONE : process.env.ORV_FILE);
  const result = await burnAndWait(page, 60000);
  await screenshot(page, 'burn-unreadable.png');
  check(!result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
