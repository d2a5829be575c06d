// A folder made into an image on the page, saved into ORV_DOWNLOADS by the
// way ORV_SINK names: "stream", the browser's download fed as it arrives (the
// service worker); "picked", a file the person picks (the File System Access
// API: the picker answers with a file of the origin's private file system,
// copied out at the end); "memory", neither of the two is there, so the page
// keeps the image and hands it to the browser's download at the end.
import fs from 'node:fs';
import path from 'node:path';
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, choose, burnAndWait } from './lib/burnpage.mjs';

const sink = process.env.ORV_SINK || 'stream';

await run(async ({ browser, page, url }) => {
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior',
    { behavior: 'allow', downloadPath: process.env.ORV_DOWNLOADS, eventsEnabled: true });
  const downloaded = new Promise((resolve) => {
    cdp.on('Browser.downloadProgress', (e) => { if (e.state !== 'inProgress') resolve(e.state); });
  });
  if (sink !== 'stream') {
    await page.evaluateOnNewDocument((picked) => {
      delete Navigator.prototype.serviceWorker;
      if (!picked) {
        delete window.showSaveFilePicker;
        return;
      }
      window.showSaveFilePicker = async ({ suggestedName }) =>
        (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
    }, sink === 'picked');
  }
  await openBurnPage(page, url);
  await choose(page, 'image');
  await (await page.$('#folder')).uploadFile(process.env.ORV_TREE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  await page.type('#volume', 'IMAGE');
  const result = await burnAndWait(page);
  await screenshot(page, `burn-image-made-${sink}.png`);
  check(result.ok, 'result: ' + result.text);
  if (sink === 'picked') {
    const bytes = await page.evaluate(async () => {
      const file = await (await (await navigator.storage.getDirectory()).getFileHandle('IMAGE.iso')).getFile();
      const data = new Uint8Array(await file.arrayBuffer());
      let text = '';
      for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
      return btoa(text);
    });
    fs.writeFileSync(path.join(process.env.ORV_DOWNLOADS, 'IMAGE.iso'), Buffer.from(bytes, 'base64'));
  } else {
    check((await downloaded) === 'completed', 'the download did not complete');
  }
  console.log('RESULT ' + result.text);
});
