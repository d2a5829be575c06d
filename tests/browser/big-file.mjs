// One file larger than putFile's 32-bit size, chosen through the file input,
// is burnt onto a DVD of a virtual writer. The C++ side checks the receipt.
import { run, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  const input = await page.$('#files');
  await input.uploadFile(process.env.ORV_FILE);
  await page.select('#medium', 'DVD+R');
  const result = await burnAndWait(page, 600000);
  check(result.ok, 'result: ' + result.text);
  console.log('RESULT ' + result.text);
});
