// Opens a WebTransport session from headless Chromium to the URL given,
// trusting the certificate by its SHA-256 hash, sends one 8-byte ping
// datagram and prints what came back as one line of JSON.
// Usage: node wt_ping.js <url> <certificate sha-256 hex>
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [url, hashHex] = process.argv.slice(2);
const overall = setTimeout(() => {
  console.error('browser check: no result within 90 s');
  process.exit(2);
}, 90000);

async function main() {
  // A page served from loopback is a secure context, where WebTransport exists.
  const pageServer = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html');
    res.end('<!doctype html><title>wt</title>');
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wt-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${pageServer.address().port}/`);
    const result = await page.evaluate(async ({ url, hashHex }) => {
      const hash = new Uint8Array(hashHex.match(/../g).map((h) => parseInt(h, 16)));
      const transport = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }] });
      const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms));
      await Promise.race([transport.ready, timeout(20000, 'session not ready in 20 s')]);
      const writer = transport.datagrams.writable.getWriter();
      const reader = transport.datagrams.readable.getReader();
      const t1 = BigInt(Date.now()) * 1000000n;
      const request = new Uint8Array(8);
      new DataView(request.buffer).setBigInt64(0, t1);
      await writer.write(request);
      const { value } = await Promise.race([reader.read(), timeout(10000, 'no reply in 10 s')]);
      const view = new DataView(value.buffer, value.byteOffset, value.byteLength);
      const answer = {
        length: value.byteLength,
        echo_matches: value.byteLength >= 8 && view.getBigInt64(0) === t1,
        t2_minus_t1_ms: value.byteLength >= 16 ? Number(view.getBigUint64(8) - BigInt.asUintN(64, t1)) / 1e6 : null,
        region: String.fromCharCode(...value.slice(24, 27)),
      };
      transport.close();
      return answer;
    }, { url, hashHex });
    console.log(JSON.stringify(result));
  } finally {
    if (context) await context.close();
    pageServer.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().then(() => {
  clearTimeout(overall);
  process.exit(0);
}, (error) => {
  console.error(`browser check failed: ${error && error.message ? error.message : error}`);
  process.exit(1);
});
