// Folders and a file dropped onto the page (as the browser hands over a drop
// from the desktop) are burnt onto a virtual writer. The C++ side reads the
// disc back.
import { run, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  const zone = await page.$('#drop');
  const box = await zone.boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: process.env.ORV_DROP.split(':'), dragOperationsMask: 1 };
  const cdp = await page.createCDPSession();
  for (const type of ['dragEnter', 'dragOver', 'drop'])
    await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  const chosen = await page.$eval('#chosen', (p) => p.textContent);
  check(chosen.startsWith(process.env.ORV_FILES + ' files'), 'chosen: ' + chosen);
  const result = await burnAndWait(page);
  check(result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
