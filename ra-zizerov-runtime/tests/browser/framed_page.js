// A page of another origin frames the operator page served by a real bridge,
// nearly transparent, and clicks where the page's "Restart session" button
// is. Prints one line of JSON with what happened.
// Usage: node framed_page.js <page url>
'use strict';
const http = require('http');
const { launchChromium } = require('./chromium_profile');

const [pageUrl] = process.argv.slice(2);
const overall = setTimeout(() => {
  console.error('framed page: no result within 60 s');
  process.exit(2);
}, 60000);

// Where the button sits in a 1280x800 window.
async function restartButtonBox(context) {
  const page = await context.newPage();
  try {
    await page.goto(pageUrl);
    const button = page.locator('#restartBtn');
    await button.waitFor({ state: 'visible' });
    return await button.boundingBox();
  } finally {
    await page.close();
  }
}

async function main() {
  const attacker = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end('<!doctype html><html><body style="margin:0">' +
      '<p>Click the button to win</p>' +
      `<iframe id="victim" src="${pageUrl}" style="position:absolute;top:0;left:0;width:1280px;height:800px;` +
      'border:0;opacity:0.01"></iframe></body></html>');
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  // "localhost" is another origin than the bridge's "127.0.0.1" (and another port).
  const attackerUrl = `http://localhost:${attacker.address().port}/`;
  let browser;
  try {
    browser = await launchChromium('framed-page');
    const { context } = browser;
    context.setDefaultTimeout(10000);
    const box = await restartButtonBox(context);
    const page = await context.newPage();
    const console_ = [];
    page.on('console', (message) => console_.push(message.text()));
    await page.goto(attackerUrl);
    await page.locator('#victim').waitFor({ state: 'attached' });
    // Give a page that did load in the frame time for its first poll.
    await page.waitForTimeout(1500);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const framed = frame ? await frame.locator('#restartBtn').count().catch(() => 0) : 0;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForTimeout(1000);
    console.log(JSON.stringify({
      frame_url: frame ? frame.url() : null,
      page_in_frame: framed > 0,
      console: console_,
    }));
  } finally {
    if (browser) await browser.close();
    await new Promise((resolve) => attacker.close(resolve));
    clearTimeout(overall);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
