// Drives the operator page served by a real bridge's local API through a
// first setup: the setup form, a manual link, one MTC output, save. Prints
// one line of JSON with what the page showed afterwards.
// Usage: node first_setup.js <page url>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [url] = process.argv.slice(2);
const overall = setTimeout(() => {
  console.error('first setup: no result within 90 s');
  process.exit(2);
}, 90000);

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'first-setup-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    context.setDefaultTimeout(10000);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.route(/^https?:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort('internetdisconnected'));
    await page.goto(url);
    await page.locator('#setupTitle', { hasText: 'Set up this bridge' }).waitFor();
    const setupConn = await page.locator('#connText').innerText();
    await page.click('#manualSetup summary');
    await page.fill('#authUrl', 'ws://127.0.0.1:9/authority');
    await page.fill('#displayId', 'disp_bench');
    await page.fill('#token', 'bench-token');
    await page.click('#addMtc');
    await page.locator('.legrow input[type=text]').fill('Bench TC');
    await page.click('#saveBtn');
    const saved = await Promise.race([
      page.locator('#statusView').waitFor({ state: 'visible' }).then(() => true),
      page.locator('#problems li').first().waitFor().then(() => false),
    ]);
    console.log(JSON.stringify({
      setup_conn: setupConn,
      saved,
      problems: await page.locator('#problems li').allInnerTexts(),
      conn: await page.locator('#connText').innerText(),
      hero_label: saved ? await page.locator('#heroLabel').innerText() : null,
      mode_chip: await page.locator('#modeChip').innerText(),
      errors,
    }));
  } finally {
    if (context) await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    clearTimeout(overall);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
