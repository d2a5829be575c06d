// A folder made into an image on the page, saved through the browser's own
// download into ORV_DOWNLOADS as it arrives.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, choose, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ browser, page, url }) => {
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior',
    { behavior: 'allow', downloadPath: process.env.ORV_DOWNLOADS, eventsEnabled: true });
  const downloaded = new Promise((resolve) => {
    cdp.on('Browser.downloadProgress', (e) => { if (e.state !== 'inProgress') resolve(e.state); });
  });
  await openBurnPage(page, url);
  await choose(page, 'image');
  await (await page.$('#folder')).uploadFile(process.env.ORV_TREE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  await page.type('#volume', 'IMAGE');
  const result = await burnAndWait(page);
  await screenshot(page, 'burn-image-made.png');
  check(result.ok, 'result: ' + result.text);
  check((await downloaded) === 'completed', 'the download did not complete');
  console.log('RESULT ' + result.text);
});
