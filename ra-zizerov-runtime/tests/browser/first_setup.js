// Drives the operator page served by a real bridge's local API through a
// first setup: the setup form, a manual link, one MTC output, save. Prints
// one line of JSON with what the page showed afterwards.
// Usage: node first_setup.js <page url> [<options as JSON>]
//   authority_url, display_id, token, virtual_port: what the form is given
//   manual_clock: tick "Run on the local clock"
//   await_conn: after the save, wait until the connection indicator reads this
//   await_ms: how long to wait for it (bounded by the run's own limit)
'use strict';
const { launchChromium } = require('./chromium_profile');

const [url, optionsText] = process.argv.slice(2);
const options = {
  authority_url: 'ws://127.0.0.1:9/authority',
  display_id: 'disp_bench',
  token: 'bench-token',
  virtual_port: 'Bench TC',
  manual_clock: false,
  await_conn: null,
  await_ms: 45000,
  ...(optionsText ? JSON.parse(optionsText) : {}),
};
const overall = setTimeout(() => {
  console.error('first setup: no result within 100 s');
  process.exit(2);
}, 100000);

async function main() {
  let browser;
  try {
    browser = await launchChromium('first-setup');
    const { context } = browser;
    context.setDefaultTimeout(10000);
    const page = await context.newPage();
    // The page's faults: script errors and, while it loads, console errors and
    // requests of its own that failed or were refused (the web fonts' failures
    // are the browser's to report).
    const fonts = /^https?:\/\/fonts\.(googleapis|gstatic)\.com\//;
    const errors = [];
    let loading = true;
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('console', (message) => {
      if (loading && message.type() === 'error' && !fonts.test(message.location().url)) errors.push(message.text());
    });
    page.on('requestfailed', (request) => {
      if (loading && !fonts.test(request.url())) errors.push(`${request.url()} ${request.failure().errorText}`);
    });
    page.on('response', (response) => {
      if (loading && response.status() >= 400) errors.push(`${response.url()} ${response.status()}`);
    });
    await page.route(fonts, (route) => route.abort('internetdisconnected'));
    await page.goto(url);
    // A bridge whose file holds no usable configuration yet shows its status
    // first: the operator opens the form from there.
    const firstView = await Promise.race([
      page.locator('#setupView').waitFor({ state: 'visible' }).then(() => 'setup'),
      page.locator('#statusView').waitFor({ state: 'visible' }).then(() => 'status'),
    ]);
    loading = false;
    if (firstView === 'status') await page.click('#editBtn');
    await page.locator('#setupView').waitFor({ state: 'visible' });
    const setupTitle = await page.locator('#setupTitle').innerText();
    const setupConn = await page.locator('#connText').innerText();
    await page.click('#modeGenerate');
    await page.click('#manualSetup summary');
    await page.fill('#authUrl', options.authority_url);
    await page.fill('#displayId', options.display_id);
    await page.fill('#token', options.token);
    if (options.manual_clock) {
      await page.click('#benchOptions summary');
      await page.check('#manualClock');
    }
    await page.click('#addMtc');
    await page.locator('.legrow input[type=text]').fill(options.virtual_port);
    await page.click('#saveBtn');
    const saved = await Promise.race([
      page.locator('#statusView').waitFor({ state: 'visible' }).then(() => true),
      page.locator('#problems li').first().waitFor().then(() => false),
    ]);
    let connSeen = null;
    if (saved && options.await_conn) {
      connSeen = await page.locator('#connText', { hasText: options.await_conn })
        .waitFor({ timeout: options.await_ms })
        .then(() => true, () => false);
    }
    console.log(JSON.stringify({
      first_view: firstView,
      setup_title: setupTitle,
      setup_conn: setupConn,
      saved,
      problems: await page.locator('#problems li').allInnerTexts(),
      conn: await page.locator('#connText').innerText(),
      conn_seen: connSeen,
      banners: await page.locator('#banners .banner').allInnerTexts(),
      hero_label: saved ? await page.locator('#heroLabel').innerText() : null,
      mode_chip: await page.locator('#modeChip').innerText(),
      errors,
    }));
  } finally {
    if (browser) await browser.close();
    clearTimeout(overall);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
