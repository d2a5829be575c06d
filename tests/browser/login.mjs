// A server without anonymous use: the page says so in words; logged in on
// the page, the same files are burnt.
import { run, screenshot, check } from './lib/browser.mjs';
import { openBurnPage, burnAndWait } from './lib/burnpage.mjs';

await run(async ({ page, url }) => {
  await openBurnPage(page, url);
  await (await page.$('#files')).uploadFile(process.env.ORV_FILE);
  await page.waitForFunction(() => /^\d/.test(document.getElementById('chosen').textContent));
  const refused = await burnAndWait(page, 60000);
  check(!refused.ok, 'without login: ' + refused.text);
  console.log('REFUSED ' + refused.text);
  await page.click('#again');
  await page.click('#account summary');
  await page.type('#user', process.env.ORV_USER);
  await page.type('#password', process.env.ORV_PASSWORD);
  await screenshot(page, 'burn-login.png');
  const result = await burnAndWait(page);
  check(result.ok, 'logged in: ' + result.text);
  console.log('RESULT ' + result.text);
});
