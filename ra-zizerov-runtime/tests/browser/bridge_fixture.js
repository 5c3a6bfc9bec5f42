// A headless Chromium showing the operator page against a fake bridge: the
// page comes from a loopback HTTP server, every /api request is answered by
// the test (state documents, device lists, action answers), and the web-font
// service does not serve, as offline: its requests are refused at once, or
// never answered, as behind a name server that does not answer.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { launchChromium } = require('./chromium_profile');

const PAGE_FILE = process.env.RZ_OPERATOR_PAGE || path.join(__dirname, '..', '..', 'src', 'web', 'operator_page.html');
const SCREENSHOT_DIR = process.env.RZ_SCREENSHOTS || path.join(os.tmpdir(), 'operator-page-screenshots');
const WAIT_MS = 5000;
// The web-font service the page asks for its fonts.
const FONT_SERVICE = /^https?:\/\/fonts\.(googleapis|gstatic)\.com\//;

// ---- state documents ----
function clockDoc(over = {}) {
  return {
    freq_from_seed: false, freq_uncertainty_ppm: 0.82, has_reference_time: true, last_sync_age_ms: 1500,
    lock_state: 'locked', offset_uncertainty_ms: 0.42, ...over,
  };
}
function generateConfig(over = {}) {
  return {
    mode: 'generate',
    authority: { url: 'wss://authority.test/ws', display_id: 'disp_main', connector_id: 'ra-zizerov', heartbeat_s: 10,
      token_set: true, device_token_set: false, provisioned: false },
    outputs: [{ kind: 'mtc', port: 'IAC Driver Bus 1', virtual_port: null, frame_rate: '30' },
      { kind: 'ltc', device: 'MOTU UltraLite', frame_rate: '25', differential: true }],
    midi: {}, audio: {}, bvtime: { manual_clock: false, skip_cert_verify: false }, consume: {},
    web: { enabled: true, bind: '127.0.0.1', port: 9130 },
    ...over,
  };
}
function consumeConfig(over = {}) {
  return generateConfig({
    mode: 'consume', outputs: [], midi: { midi_in: 'House MTC In' },
    consume: { media_id: 'media_local', timecode_offset_ms: 3600000, frame_rate: '25' }, ...over,
  });
}
function stateDoc(over = {}) {
  return {
    config: generateConfig(), config_error: null, config_path: '/home/op/.config/ra-zizerov/config.toml',
    config_problems: [], configured: true, platform: 'macos', provision: null, restart_pending: false,
    session: null, session_error: null, uptime_s: 4000, version: '0.1.4', windows_midi: null, ...over,
  };
}
function outputBlock(over = {}) {
  return {
    armed_despite_requirements: false, holdover: false, last_emitted_frame_rate: null, last_emitted_frames: null,
    last_emitted_label: null, last_emitted_position_ms: null, legs: [], output_id: null, output_seq: null,
    reason: null, send_failures: 0, state: null, ...over,
  };
}
const OPENED_LEGS = [{ kind: 'mtc', target: 'IAC Driver Bus 1', frame_rate: '30' },
  { kind: 'ltc', target: 'MOTU UltraLite', frame_rate: '25' }];
function generateSession(output = {}, over = {}) {
  return {
    mode: 'generate', connected: true, unlinked: false, connection_error: null, midi_port: 'IAC Driver Bus 1',
    clock: clockDoc(), outputs: OPENED_LEGS, output: outputBlock(output), ...over,
  };
}
// A rolling show on both opened legs, the MTC leg commanded at 29.97DF.
function rollingOutput(over = {}) {
  return {
    state: 'rolling', output_id: 'out_show_1', output_seq: 7,
    legs: [{ kind: 'mtc', target: 'IAC Driver Bus 1', frame_rate: '29.97DF' },
      { kind: 'ltc', target: 'MOTU UltraLite', frame_rate: '25' }],
    last_emitted_frames: 108000, last_emitted_frame_rate: '30', last_emitted_label: '01:00:00:00',
    last_emitted_position_ms: 754321, ...over,
  };
}
function consumeSession(input = {}, over = {}) {
  return {
    mode: 'consume', connected: true, unlinked: false, connection_error: null, midi_port: 'House MTC In',
    clock: clockDoc(), local_media_id: null, commanded_mapping: null,
    input: { lock_state: 'lost', timecode_position_ms: null, timecode_frames: null, frame_rate: null,
      media_position_ms: null, timecode_offset_ms: 3600000, ...input },
    ...over,
  };
}
function lockedInput(over = {}) {
  return { lock_state: 'locked', timecode_position_ms: 3723000, timecode_frames: 93075, frame_rate: '25',
    media_position_ms: 123000, timecode_offset_ms: 3600000, ...over };
}
function cloudMapping(over = {}) {
  return { mapping_seq: 12, mode: 'cloud', media_id: 'media_cloud', timecode_offset_ms: 7200000, frame_rate: '29.97DF',
    show_ref: { show_id: 'show_gala', plan_version: 3 }, ...over };
}

// ---- the browser and the fake bridge ----
const UNREACHABLE = Symbol('unreachable');
// What the bridge answers while all its connections are taken.
const BUSY = Symbol('busy');

class Bridge {
  constructor(state, options) {
    this.state = state;
    this.devices = options.devices ?? { outputs: [], inputs: [], audio_outputs: [], audio_inputs: [] };
    this.answers = { 'PUT /api/config': [200, { saved: true, restart_pending: false }],
      'POST /api/provision/start': [200, { phase: 'requesting' }], 'POST /api/link/recheck': [200, { rechecking: true }],
      'POST /api/restart': [200, { restarting: true }], ...options.answers };
    this.calls = [];
    this.dialogs = [];
    this.holdStatePolls = false;  // leave /api/state requests unanswered
    this.fontRequests = [];  // the URLs the page asked the web-font service for
    this.consoleErrors = [];  // { text, url }: the console's errors, with the resource they name
    this.failedRequests = [];  // "<url> <error>": requests failed or answered 4xx/5xx
    // How long the page took from the start of its document to drawing its
    // first state, on its own clock (without a fake one).
    this.firstStateMs = null;
  }
  called(key) { return this.calls.filter((call) => call.key === key); }
}

function json(route, status, body) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

// Pauses the page's fake clock at `at`, or a moment later when a loaded
// machine took longer than that to load the page.
async function pauseClock(page, at) {
  for (let attempt = 0; ; ++attempt) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(Math.max(at, now + 200 * (attempt + 1)));
      return;
    } catch (error) {
      if (attempt >= 4 || !/past/.test(error.message)) throw error;
    }
  }
}

class Browser {
  async start() {
    const page = fs.readFileSync(PAGE_FILE);
    this.server = http.createServer((req, res) => {
      if (req.url === '/') {
        res.setHeader('content-type', 'text/html; charset=utf-8');
        res.end(page);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    this.chromium = await launchChromium('operator-page', { timezoneId: 'UTC' });
    this.context = this.chromium.context;
    this.context.setDefaultTimeout(WAIT_MS);
  }

  async stop() {
    if (this.chromium) await this.chromium.close();
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
  }

  // Opens the page on a bridge answering with `state`; resolves once the
  // first state document is drawn. options: devices, answers, viewport,
  // clock (a wall-clock ms to install a paused fake clock at), fonts (the
  // web-font service's requests 'refused', the default, or 'held').
  async open(state, options = {}) {
    const bridge = new Bridge(state, options);
    const page = await this.context.newPage();
    if (options.viewport) await page.setViewportSize(options.viewport);
    if (options.clock !== undefined) await page.clock.install({ time: options.clock });
    // Notes when the page's document begins and when its first state is drawn.
    await page.addInitScript(() => {
      window.documentBegunAt = performance.now();
      new MutationObserver((changes, observer) => {
        const text = document.getElementById('connText');
        if (!text || text.textContent === 'starting') return;
        window.firstStateAt = performance.now();
        observer.disconnect();
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    page.on('dialog', (dialog) => {
      bridge.dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    page.on('pageerror', (error) => bridge.calls.push({ key: 'pageerror', body: String(error) }));
    page.on('console', (message) => {
      if (message.type() === 'error') bridge.consoleErrors.push({ text: message.text(), url: message.location().url });
    });
    page.on('requestfailed', (request) => bridge.failedRequests.push(`${request.url()} ${request.failure().errorText}`));
    page.on('response', (response) => {
      if (response.status() >= 400) bridge.failedRequests.push(`${response.url()} ${response.status()}`);
    });
    const fonts = options.fonts ?? 'refused';
    await page.route(FONT_SERVICE, (route) => {
      bridge.fontRequests.push(route.request().url());
      return fonts === 'held' ? undefined : route.abort('internetdisconnected');
    });
    await page.route(`${this.origin}/api/**`, async (route) => {
      const request = route.request();
      const key = `${request.method()} ${new URL(request.url()).pathname}`;
      bridge.calls.push({ key, body: request.postData() });
      if (key === 'GET /api/state') {
        if (bridge.holdStatePolls) return undefined;  // never answered: nothing redraws behind the test
        if (bridge.state === UNREACHABLE) return route.abort('connectionrefused');
        if (bridge.state === BUSY) {
          return route.fulfill({ status: 503, contentType: 'text/plain; charset=utf-8', headers: { 'Retry-After': '1' },
            body: 'Too many connections: try again in a moment' });
        }
        return json(route, 200, bridge.state);
      }
      if (key === 'GET /api/devices') return json(route, 200, bridge.devices);
      const answer = bridge.answers[key];
      if (answer === UNREACHABLE) return route.abort('connectionrefused');
      if (answer === 'hold') return undefined;  // never answered
      return json(route, answer[0], answer[1]);
    });
    await page.goto(`${this.origin}/`);
    if (options.clock !== undefined) await pauseClock(page, options.clock + 1000);
    await page.waitForFunction(() => lastState !== null || document.getElementById('connText').textContent !== 'starting');
    if (options.clock === undefined) {
      bridge.firstStateMs = await page.evaluate(() => window.firstStateAt - window.documentBegunAt);
    }
    return { page, bridge };
  }
}

// Polls `check` (which may throw or return false) until it passes, for at most WAIT_MS.
async function until(check, what) {
  const deadline = Date.now() + WAIT_MS;
  let last;
  for (;;) {
    try {
      if (await check()) return;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Draws a state document as if a poll had just answered it.
function deliver(page, doc) {
  return page.evaluate((d) => { polledAt = performance.now(); render(d); }, doc);
}

module.exports = {
  Browser, UNREACHABLE, BUSY, SCREENSHOT_DIR, FONT_SERVICE, until, deliver,
  stateDoc, generateConfig, consumeConfig, generateSession, outputBlock, rollingOutput, consumeSession, lockedInput,
  cloudMapping, clockDoc, OPENED_LEGS,
};
