// Three tracks chosen on the page, the last moved up once, as an audio CD.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, choose, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  await choose(page, 'audio');
  await (await page.$('#tracks')).uploadFile(...process.env.ORV_FILES.split(':'));
  await page.click('#track-list li:nth-child(3) button:nth-of-type(1)');  // up
  const order = await page.$$eval('#track-list li span', (s) => s.map((e) => e.textContent.split(' ')[0]));
  console.log('ORDER ' + order.join(' '));
  await screenshot(page, 'burn-audio-chosen.png');
  const result = await burnAndWait(page);
  await screenshot(page, 'burn-audio-done.png');
  check(result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
