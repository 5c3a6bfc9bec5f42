// A page of another origin sends a real bridge's API the requests any web
// page can send without reading the answers (reads in no-cors mode, in
// loops, and a post), then links to the operator page, which the user
// follows. Prints one line of JSON with the status of every request that
// reached the bridge, before and after the navigation.
// Usage: node cross_site_page.js <page url>
'use strict';
const http = require('http');
const { launchChromium } = require('./chromium_profile');

const [pageUrl] = process.argv.slice(2);
const LOOPS = 8;
const ROUNDS = 5;
const overall = setTimeout(() => {
  console.error('cross-site page: no result within 60 s');
  process.exit(2);
}, 60000);

function hostilePage() {
  return `<!doctype html><html><body><a id="open" href="${pageUrl}">open the bridge</a><script>
    const bridge = ${JSON.stringify(pageUrl)};
    async function loop() {
      for (let i = 0; i < ${ROUNDS}; ++i) {
        await fetch(bridge + 'api/devices', { mode: 'no-cors' }).catch(() => {});
        await fetch(bridge + 'api/state', { mode: 'no-cors' }).catch(() => {});
      }
    }
    const loops = [];
    for (let i = 0; i < ${LOOPS}; ++i) loops.push(loop());
    loops.push(fetch(bridge + 'api/restart', { method: 'POST', mode: 'no-cors' }).catch(() => {}));
    Promise.all(loops).then(() => { document.title = 'done'; });
  </script></body></html>`;
}

async function main() {
  const hostile = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(hostilePage());
  });
  await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));
  // "localhost" is another site than the bridge's "127.0.0.1".
  const hostileUrl = `http://localhost:${hostile.address().port}/`;
  let browser;
  try {
    browser = await launchChromium('cross-site-page');
    const { context } = browser;
    context.setDefaultTimeout(20000);
    const page = await context.newPage();
    await page.route(/^https?:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort('internetdisconnected'));
    let phase = 'hostile';
    const seen = { hostile: [], page: [] };
    page.on('response', (response) => {
      const url = response.url();
      if (!url.startsWith(pageUrl)) return;
      seen[phase].push(`${response.request().method()} /${url.slice(pageUrl.length)} ${response.status()}`);
    });
    page.on('requestfailed', (request) => {
      if (request.url().startsWith(pageUrl)) seen[phase].push(`${request.method()} ${request.url()} failed`);
    });
    await page.goto(hostileUrl);
    await page.waitForFunction(() => document.title === 'done');
    phase = 'page';
    // The page asks for the device lists at load.
    const devicesAnswered = page.waitForResponse(`${pageUrl}api/devices`);
    await page.click('#open');
    await page.waitForURL(pageUrl);
    await page.locator('#connText', { hasText: 'setup' }).waitFor();
    await devicesAnswered;
    console.log(JSON.stringify({
      hostile: seen.hostile,
      page: seen.page,
      conn: await page.locator('#connText').innerText(),
    }));
  } finally {
    if (browser) await browser.close();
    await new Promise((resolve) => hostile.close(resolve));
    clearTimeout(overall);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
