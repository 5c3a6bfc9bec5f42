// The operator page in a real browser, against fixture state documents.
// Run by CTest: node --test operator_page.test.js
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {
  Browser, UNREACHABLE, BUSY, SCREENSHOT_DIR, FONT_SERVICE, until, deliver,
  stateDoc, generateConfig, consumeConfig, generateSession, rollingOutput, consumeSession, lockedInput,
  cloudMapping, clockDoc,
} = require('./bridge_fixture');

const T0 = Date.parse('2026-03-01T12:00:00Z');
const browser = new Browser();
before(() => browser.start());
after(() => browser.stop());

// Opens the page, runs `body`, and closes the page whatever happens.
async function withPage(state, options, body) {
  const { page, bridge } = await browser.open(state, options);
  try {
    await body(page, bridge);
    assert.deepEqual(bridge.called('pageerror'), [], 'the page script threw');
  } finally {
    await page.close();
  }
}
const text = (page, selector) => page.locator(selector).innerText();
// The page's clock as "hh:mm:ss", `offsetMs` from now.
const clockTextAt = (page, offsetMs) => page.evaluate((o) => new Date(Date.now() + o).toISOString().slice(11, 19), offsetMs);
// The hero as drawn at this very instant (animation frames come at their own phase).
const heroNow = (page) => page.evaluate(() => { drawFlywheel(); return document.getElementById('heroTc').textContent; });
const openManualSetup = (page) => page.click('#manualSetup summary');
const texts = (page, selector) => page.locator(selector).allInnerTexts();
const hidden = (page, selector) => page.locator(selector).evaluate((e) => e.hidden || e.closest('[hidden]') !== null);
async function banners(page) {
  return page.locator('#banners .banner').evaluateAll((list) => list.map((b) => ({
    kind: b.classList.contains('bad') ? 'bad' : 'warn', key: b.dataset.key, text: b.querySelector('.text').innerText })));
}
// Tabs through the page from the top and calls `visit(name)` at every control
// the keyboard reaches (named by its id, or its tag and text), until `visit`
// returns true or the keyboard is back at the first; returns the names.
async function tabThrough(page, visit) {
  const reached = [];
  // A click on the top bar starts keyboard navigation from the top.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.mouse.click(4, 4);
  for (let i = 0; i < 100; ++i) {
    await page.keyboard.press('Tab');
    const name = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      return e.id || `${e.tagName.toLowerCase()}${e.type ? `[${e.type}]` : ''} "${(e.closest('label') || e).textContent.trim().slice(0, 24)}"`;
    });
    if (!name || name === reached[0]) break;
    reached.push(name);
    if (await visit(name)) break;
  }
  return reached;
}
async function putBody(bridge) {
  await until(() => bridge.called('PUT /api/config').length === 1, 'the save request');
  return JSON.parse(bridge.called('PUT /api/config')[0].body);
}

describe('format helpers', () => {
  test('frame counts, millisecond readings, offsets and uptimes', async () => {
    await withPage(stateDoc(), {}, async (page) => {
      const cases = [
        ['fmtFrames', [17981, '29.97DF'], '00:09:59;29'],
        ['fmtFrames', [17982, '29.97DF'], '00:10:00;00'],
        ['fmtFrames', [1799, '29.97DF'], '00:00:59;29'],
        ['fmtFrames', [1800, '29.97DF'], '00:01:00;02'],
        ['fmtFrames', [3596, '29.97DF'], '00:01:59;28'],
        ['fmtFrames', [3598, '29.97DF'], '00:02:00;02'],
        ['fmtFrames', [107892, '29.97DF'], '01:00:00;00'],
        ['fmtFrames', [107892, '29.97NDF'], '00:59:56:12'],
        ['fmtFrames', [90000, '25'], '01:00:00:00'],
        ['fmtFrames', [86400 * 24 * 5, '24'], '120:00:00:00'],
        ['fmtFrames', [29.9, '30'], '00:00:00:29'],
        ['fmtFrames', [-5, '30'], '00:00:00:00'],
        ['fmtFrames', [null, '30'], '--:--:--:--'],
        ['fmtFrames', [100, '23.976'], '--:--:--:--'],
        ['fmtFrames', [100, 'constructor'], '--:--:--:--'],
        ['fmtMs', [3723004.9], '01:02:03.004'],
        ['fmtMs', [-1500], '-00:00:01.500'],
        ['fmtMs', [360000000 + 1], '100:00:00.001'],
        ['fmtMs', [null], '--:--:--.---'],
        ['fmtOffset', [3600000], '\u221201:00:00.000'],
        ['fmtOffset', [-5000], '+00:00:05.000'],
        ['fmtOffset', [0], '00:00:00.000'],
        ['fmtOffset', [null], '\u2014'],
        ['fmtUptime', [0], '0s'],
        ['fmtUptime', [1.5], '1.5s'],
        ['fmtUptime', [89], '89s'],
        ['fmtUptime', [90], '2m'],
        ['fmtUptime', [5399], '90m'],
        ['fmtUptime', [5400], '1.5h'],
        ['fmtUptime', [86400], '24.0h'],
      ];
      const got = await page.evaluate((list) => list.map(([fn, args]) => window[fn](...args)), cases);
      assert.deepEqual(got.map((value, i) => [cases[i][0], cases[i][1], value]), cases.map(([fn, args, want]) => [fn, args, want]));
    });
  });
});

describe('loading without the internet', () => {
  // From the page's document to its first state: far below the 27 s of a name
  // server that never answers, with room for a loaded machine.
  const FIRST_STATE_MS = 3000;
  for (const fonts of ['refused', 'held']) {
    test(`the first state shows at once and nothing of the page's own fails: font requests ${fonts}`, async () => {
      const { page, bridge } = await browser.open(stateDoc({ configured: false, config: null }), { fonts })
        .catch((error) => assert.fail(`no first state: ${error.message}`));
      try {
        assert.ok(bridge.firstStateMs < FIRST_STATE_MS, `the first state took ${Math.round(bridge.firstStateMs)} ms`);
        assert.equal(await text(page, '#connText'), 'setup');
        // The fonts are still asked for, and a refused request has failed by now.
        await until(() => bridge.fontRequests.length > 0, 'the font request');
        if (fonts === 'refused') await until(() => bridge.consoleErrors.length > 0, 'the refused font request reported');
        const own = (url) => !FONT_SERVICE.test(url);
        assert.deepEqual(bridge.consoleErrors.filter((error) => own(error.url)), [], 'console errors');
        assert.deepEqual(bridge.failedRequests.filter(own), [], 'failed requests');
        // The icon comes with the page: the browser has nothing to ask the bridge for.
        assert.match(await page.evaluate(() => document.querySelector('link[rel~="icon"]')?.href ?? 'none'), /^data:/);
        assert.deepEqual(bridge.called('pageerror'), []);
      } finally {
        await page.close();
      }
    });
  }
});

describe('status faces', () => {
  const faces = [
    {
      name: 'a configured bridge whose session has not started',
      state: stateDoc(),
      conn: 'starting session', label: 'starting', hero: '--:--:--:--', live: false, chips: [], meta: 'uptime 67m',
    },
    {
      name: 'generate, idle engine with nothing emitted',
      state: stateDoc({ session: generateSession() }),
      conn: 'authority connected', label: 'emitted timecode', hero: '--:--:--:--', live: false, chips: ['IDLE'],
      show: /^No show cued on this bridge\./, meta: 'uptime 67m · link connected',
    },
    {
      name: 'generate, armed',
      state: stateDoc({ session: generateSession({ state: 'armed', output_id: 'out_show_1', output_seq: 4,
        legs: [{ kind: 'mtc', target: 'IAC Driver Bus 1', frame_rate: '30' }], armed_despite_requirements: true }) }),
      label: 'emitted timecode', hero: '--:--:--:--', live: false, chips: ['ARMED', 'MTC · 30', 'CLOCK NOT AT SPEC'],
      showRows: { 'show output': 'out_show_1', position: '—', holdover: 'no',
        clock: 'running before full lock — timing may drift until the clock settles', 'command seq': '4' },
    },
    {
      name: 'generate, rolling in holdover',
      state: stateDoc({ session: generateSession(rollingOutput({ holdover: true, send_failures: 2 }),
        { connected: false, connection_error: 'connect failed: connection refused' }) }),
      conn: 'reconnecting', label: 'emitted timecode', live: true,
      chips: ['ROLLING', 'MTC · 29.97DF', 'LTC · 25', 'HOLDOVER'], outputsChip: '2 SEND FAILURES',
      legRates: ['29.97DF', '25'], legDots: ['good', 'good'],
      banners: [{ kind: 'warn', key: 'authority', text: 'connect failed: connection refused' }],
      showRows: { position: '00:12:34.321', holdover: 'yes — network lost, finishing on the local clock' },
      meta: 'uptime 67m · link reconnecting…',
    },
    {
      name: 'generate, fault',
      state: stateDoc({ session: generateSession(rollingOutput({ state: 'fault', reason: 'midi_device_lost', send_failures: 5 })) }),
      hero: '01:00:00:00', live: false, chips: ['FAULT', 'MTC · 29.97DF', 'LTC · 25', 'MIDI_DEVICE_LOST'],
      outputsChip: 'FAULT', legDots: ['bad', 'bad'], showRows: { reason: 'midi_device_lost' },
    },
    {
      name: 'generate, stopped after the show',
      state: stateDoc({ session: generateSession(rollingOutput({ state: 'stopped', reason: 'show_complete',
        last_emitted_label: '01:02:03:04' })) }),
      hero: '01:02:03:04', live: false, chips: ['STOPPED', 'MTC · 29.97DF', 'LTC · 25', 'SHOW_COMPLETE'],
      outputsChip: '', legRates: ['29.97DF', '25'], legDots: ['', ''],
    },
    {
      name: 'consume, locked under a cloud mapping',
      state: stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput({ timecode_offset_ms: 7200000 }),
        { local_media_id: 'media_local', commanded_mapping: cloudMapping() }) }),
      label: 'house timecode', live: true, chips: ['LOCKED', 'RATE · 25'], sub: /^media \d\d:\d\d:\d\d\.\d{3} · offset −02:00:00\.000$/,
      mapChip: 'COMMANDED',
      mapRows: { media: 'media_cloud', source: 'commanded from cloud', offset: '−02:00:00.000', show: 'show_gala v3', 'mapping seq': '12' },
    },
    {
      name: 'consume, locked on the local form',
      state: stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(),
        { local_media_id: ' media_local ', commanded_mapping: cloudMapping({ mode: 'local', media_id: 'ignored', timecode_offset_ms: 5000 }) }) }),
      chips: ['LOCKED', 'RATE · 25'], mapChip: 'LOCAL',
      mapRows: { media: 'media_local', source: 'local form', offset: '−01:00:00.000', 'mapping seq': '—' },
    },
    {
      name: 'consume, suspended mapping without a media id',
      state: stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(),
        { commanded_mapping: cloudMapping({ mode: 'suspended', show_ref: { show_id: 'show_gala', plan_version: null } }) }) }),
      mapChip: 'SUSPENDED', sub: 'no mapping engaged — tracking house timecode, asserting no media timeline',
      mapRows: { media: 'none', source: 'suspended from cloud', show: 'show_gala', 'mapping seq': '12' },
    },
    {
      name: 'consume, waiting for the cloud player',
      state: stateDoc({ config: consumeConfig(), session: consumeSession({ lock_state: 'acquiring', frame_rate: '30' }) }),
      hero: '--:--:--:--', live: false, chips: ['ACQUIRING', 'RATE · 30'],
      sub: 'no mapping engaged — tracking house timecode, waiting for the cloud player', mapChip: 'WAITING',
      mapRows: { media: 'none — waiting for the cloud player', source: 'waiting for a commanded mapping' },
    },
    {
      name: 'unlinked, no restart pending',
      state: stateDoc({ session: generateSession({}, { connected: false, unlinked: true, connection_error: 'pairing revoked' }) }),
      conn: 'unlinked', banners: [{ kind: 'bad', key: 'unlinked', text: 'This bridge’s pairing was revoked. Check againLink again' }],
      meta: 'uptime 67m · unlinked — pair again',
    },
    {
      name: 'unlinked with a restart pending',
      state: stateDoc({ restart_pending: true, session: generateSession({}, { connected: false, unlinked: true }) }),
      banners: [
        { kind: 'bad', key: 'unlinked', text: 'This bridge’s pairing was revoked. The new pairing applies when you restart the session below.Link again' },
        { kind: 'warn', key: 'saved', text: 'The saved configuration differs from the running session. Restart session to apply' }],
    },
    {
      name: 'load and session errors on a bench clock',
      state: stateDoc({ config_error: 'reading config.toml: expected `=`', session_error: 'session unavailable: no MIDI destination',
        config: generateConfig({ bvtime: { manual_clock: true, skip_cert_verify: false } }), session: null }),
      banners: [
        { kind: 'bad', key: 'config file', text: 'reading config.toml: expected `=`' },
        { kind: 'bad', key: 'session', text: 'session unavailable: no MIDI destination — retrying every 5 s' },
        { kind: 'warn', key: 'bench clock', text: 'Running on the local clock — reported clock quality is fabricated. Never for a real show.' }],
    },
  ];

  for (const face of faces) {
    test(face.name, async () => {
      await withPage(face.state, {}, async (page) => {
        assert.equal(await hidden(page, '#statusView'), false);
        if (face.conn) assert.equal(await text(page, '#connText'), face.conn);
        if (face.label) assert.equal(await text(page, '#heroLabel'), face.label.toUpperCase());
        if (face.hero) assert.equal(await text(page, '#heroTc'), face.hero);
        if (face.live !== undefined) {
          assert.equal(await page.locator('#heroTc').evaluate((e) => e.classList.contains('live')), face.live);
        }
        if (face.chips) assert.deepEqual(await texts(page, '#heroChips .chip'), face.chips);
        if (face.sub) {
          const sub = await text(page, '#heroSub');
          if (face.sub instanceof RegExp) assert.match(sub, face.sub); else assert.equal(sub, face.sub);
        }
        if (face.outputsChip !== undefined) assert.equal(await text(page, '#card1 .chipslot'), face.outputsChip);
        if (face.legRates) assert.deepEqual(await texts(page, '#card1 .leg .rate'), face.legRates);
        if (face.legDots) {
          const dots = await page.locator('#card1 .leg .dot').evaluateAll((l) => l.map((d) => d.className.replace('dot', '').trim()));
          assert.deepEqual(dots, face.legDots);
        }
        if (face.show) assert.match(await text(page, '#card3 .body'), face.show);
        for (const [card, rows] of [['#card3', face.showRows], ['#card3', face.mapRows]]) {
          if (!rows) continue;
          const drawn = Object.fromEntries(await page.locator(`${card} .row`).evaluateAll((l) =>
            l.map((r) => [r.querySelector('.k').innerText, r.querySelector('.v').innerText])));
          for (const [key, value] of Object.entries(rows)) assert.equal(drawn[key], value, `row ${key}`);
        }
        if (face.mapChip) assert.equal(await text(page, '#card3 .chipslot'), face.mapChip);
        if (face.banners) assert.deepEqual(await banners(page), face.banners);
        if (face.meta) assert.equal(await text(page, '#statusMeta'), face.meta);
      });
    });
  }

  test('the clock card before the first sync, and with a seeded frequency', async () => {
    const state = stateDoc({ session: generateSession({}, { clock: clockDoc({ lock_state: 'acquiring', offset_uncertainty_ms: 1e9,
      freq_uncertainty_ppm: 1e9, last_sync_age_ms: 1000000000 }) }) });
    await withPage(state, {}, async (page) => {
      assert.deepEqual(await texts(page, '#card2 .row .v'), ['acquiring', 'measuring…', 'measuring…', 'never']);
      assert.equal(await page.locator('#card2 .row .v.dim').count(), 3);
      state.session.clock = clockDoc({ freq_from_seed: true, offset_uncertainty_ms: 12.345, last_sync_age_ms: 120000 });
      await page.evaluate(() => poll());
      assert.deepEqual(await texts(page, '#card2 .row .v'), ['locked', '12.3 ms', '0.8 ppm · seeded', '2m ago']);
    });
  });

  test('setup mode, then the bridge unreachable, then back', async () => {
    const state = stateDoc({ configured: false, config: null });
    await withPage(state, {}, async (page, bridge) => {
      assert.equal(await text(page, '#connText'), 'setup');
      assert.equal(await hidden(page, '#setupView'), false);
      assert.equal(await page.locator('#modeChip').isHidden(), true);
      assert.equal(await text(page, '#pageFoot'), 'Vudiduri Vodovi v0.1.4 · config /home/op/.config/ra-zizerov/config.toml');
      bridge.state = UNREACHABLE;
      await page.evaluate(() => poll());
      assert.equal(await text(page, '#connText'), 'bridge unreachable');
      assert.equal(await page.locator('#connDot').getAttribute('class'), 'dot bad');
      assert.equal(await hidden(page, '#setupView'), false, 'the rest of the page keeps what it showed');
      bridge.state = stateDoc({ session: generateSession() });
      await page.evaluate(() => poll());
      assert.equal(await text(page, '#connText'), 'authority connected');
      assert.equal(await text(page, '#modeChip'), 'GENERATE');
    });
  });

  test('a bridge that stops answering is shown unreachable once a poll goes unanswered for 5 s', async () => {
    await withPage(stateDoc({ session: generateSession() }), { clock: T0 }, async (page, bridge) => {
      bridge.holdStatePolls = true;
      await page.clock.runFor(4900);
      assert.equal(await text(page, '#connText'), 'authority connected');
      await page.clock.runFor(3000);  // the first unanswered poll started at most 2 s into the run
      await until(async () => (await text(page, '#connText')) === 'bridge unreachable', 'the unreachable mark');
    });
  });

  test('an answer that is not JSON marks the bridge unreachable and freezes the hero', async () => {
    const state = stateDoc({ session: generateSession(rollingOutput()) });
    await withPage(state, {}, async (page) => {
      assert.equal(await page.evaluate(() => flywheel !== null), true);
      await page.route('**/api/state', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>bad gateway</h1>' }));
      await page.evaluate(() => poll());
      assert.equal(await text(page, '#connText'), 'bridge unreachable');
      assert.equal(await page.evaluate(() => flywheel), null);
      assert.equal(await page.locator('#heroTc').evaluate((e) => e.classList.contains('live')), false);
    });
  });

  test('a bridge that stops answering keeps its last values, marked stale, until it answers again', async () => {
    const state = stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(), { local_media_id: 'media_local' }) });
    await withPage(state, { clock: T0 }, async (page, bridge) => {
      assert.equal(await page.evaluate(() => flywheel !== null), true);
      const chips = await texts(page, '#heroChips .chip');
      const [earliest, latest] = [await clockTextAt(page, -1000), await clockTextAt(page, 3000)];
      bridge.state = UNREACHABLE;
      await page.clock.runFor(2500);
      await until(async () => (await banners(page)).length === 1, 'the stale banner');
      const [stale] = await banners(page);
      assert.deepEqual([stale.kind, stale.key], ['bad', 'stale']);
      const since = stale.text.match(/^bridge unreachable since (\d\d:\d\d:\d\d): the values below are the last it reported$/);
      assert.ok(since, stale.text);
      assert.ok(since[1] >= earliest && since[1] <= latest, `polls failed from ${since[1]}`);
      assert.equal(await text(page, '#connText'), 'bridge unreachable');
      assert.deepEqual(await texts(page, '#heroChips .chip'), chips, 'the last values stay');
      assert.equal(await page.locator('#statusView').evaluate((e) => e.classList.contains('stale')), true);
      assert.equal(await page.locator('#statusView .hero').evaluate((e) => getComputedStyle(e).filter), 'grayscale(1)');
      assert.equal(await page.locator('#heroTc').evaluate((e) => e.classList.contains('live')), false);
      const frozen = await text(page, '#heroTc');
      await page.clock.runFor(4000);
      assert.equal(await heroNow(page), frozen, 'the flywheel stopped');
      assert.equal((await banners(page))[0].text, stale.text, 'the time is that of the first failure');
      // Redrawing from the last document (the form opened and closed) keeps it stale.
      await page.click('#editBtn');
      await page.click('#cancelBtn');
      assert.equal(await page.evaluate(() => flywheel), null);
      assert.equal(await text(page, '#connText'), 'bridge unreachable');
      assert.equal((await banners(page))[0].key, 'stale');

      bridge.state = state;
      await page.clock.runFor(2000);
      await until(async () => (await banners(page)).length === 0, 'the stale banner gone');
      assert.equal(await page.locator('#statusView').evaluate((e) => e.classList.contains('stale')), false);
      assert.equal(await page.evaluate(() => flywheel !== null), true);
      assert.equal(await text(page, '#connText'), 'authority connected');
    });
  });

  test('a busy bridge reads as busy and keeps its values running; they grey only when it stays busy', async () => {
    const state = stateDoc({ session: generateSession(rollingOutput()) });
    await withPage(state, { clock: T0 }, async (page, bridge) => {
      await deliver(page, state);
      const polls = () => bridge.called('GET /api/state').length;
      const stale = () => page.locator('#statusView').evaluate((e) => e.classList.contains('stale'));
      bridge.state = BUSY;
      const busyFrom = await clockTextAt(page, 0);
      await page.evaluate(() => poll());
      assert.equal(await text(page, '#connText'), 'bridge busy \u2014 retrying');
      assert.equal(await page.locator('#connDot').getAttribute('class'), 'dot warn');
      assert.equal(await stale(), false);
      assert.deepEqual(await banners(page), []);
      assert.equal(await page.locator('#heroTc').evaluate((e) => e.classList.contains('live')), true);
      const running = await heroNow(page);
      // Asked again once the answer's Retry-After has passed.
      const asked = polls();
      await page.clock.runFor(1000);
      await until(() => polls() > asked, 'a retry');
      assert.notEqual(await heroNow(page), running, 'the hero runs on');
      assert.equal(await stale(), false);

      await page.clock.runFor(6000);
      await until(async () => (await banners(page)).length === 1, 'the busy banner');
      const [busy] = await banners(page);
      assert.deepEqual([busy.kind, busy.key], ['warn', 'busy']);
      assert.equal(busy.text, `bridge busy since ${busyFrom}: the values below are the last it reported`);
      assert.equal(await stale(), true);
      assert.equal(await page.evaluate(() => flywheel), null);
      assert.equal(await text(page, '#connText'), 'bridge busy \u2014 retrying');

      bridge.state = state;
      await page.clock.runFor(2000);
      await until(async () => (await banners(page)).length === 0, 'the busy banner gone');
      assert.equal(await stale(), false);
      assert.equal(await text(page, '#connText'), 'authority connected');
      assert.equal(await page.evaluate(() => flywheel !== null), true);
    });
  });

  test('relative times count on from the last answer while the bridge does not answer', async () => {
    const state = stateDoc({ uptime_s: 30, session: generateSession({}, { clock: clockDoc({ last_sync_age_ms: 1500 }) }) });
    await withPage(state, { clock: T0 }, async (page, bridge) => {
      await deliver(page, state);
      const lastSync = async () => (await texts(page, '#card2 .row .v'))[3];
      assert.equal(await text(page, '#statusMeta'), 'uptime 30s \u00b7 link connected');
      assert.equal(await lastSync(), '1.5s ago');
      for (const [trouble, uptime, age] of [[UNREACHABLE, '37s', '8.5s ago'], [BUSY, '44s', '15.5s ago']]) {
        bridge.state = trouble;
        await page.clock.runFor(7000);
        await until(async () => (await banners(page)).length === 1, 'the stale banner');
        assert.equal(await page.locator('#statusView').evaluate((e) => e.classList.contains('stale')), true);
        assert.equal(await text(page, '#statusMeta'), `uptime ${uptime} \u00b7 link connected`);
        assert.equal(await lastSync(), age);
      }
    });
  });

  test('a configuration file error keeps its line breaks', async () => {
    const error = 'reading config.toml: TOML parse error at line 2, column 11\n  |\n2 | [authority\n  |           ^\ninvalid table header';
    await withPage(stateDoc({ config_error: error, configured: false, config: null }), {}, async (page) => {
      const shown = page.locator('#banners .banner[data-key="config file"] pre');
      assert.equal(await shown.innerText(), error);
      assert.equal(await shown.evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
    });
  });
});

describe('hero flywheel', () => {
  test('a report within one frame keeps the count running; two frames off snaps to the report', async () => {
    const rolling = (frames) => stateDoc({ session: generateSession(rollingOutput({ last_emitted_frames: frames, last_emitted_frame_rate: '30' })) });
    await withPage(rolling(1000), { clock: T0 }, async (page, bridge) => {
      bridge.holdStatePolls = true;
      await deliver(page, rolling(1000));
      assert.equal(await text(page, '#heroTc'), '00:00:33:10');
      await page.clock.runFor(1000);
      assert.equal(await heroNow(page), '00:00:34:10');
      await deliver(page, rolling(1031));  // one frame ahead of the running count
      assert.equal(await text(page, '#heroTc'), '00:00:34:10');
      await page.clock.runFor(1000);
      await deliver(page, rolling(1059));  // one frame behind
      assert.equal(await text(page, '#heroTc'), '00:00:35:10');
      await deliver(page, rolling(1062));  // two frames off
      assert.equal(await text(page, '#heroTc'), '00:00:35:12');
      await deliver(page, stateDoc({ session: generateSession(rollingOutput({ last_emitted_frames: 1062, last_emitted_frame_rate: '25' })) }));
      assert.equal(await text(page, '#heroTc'), '00:00:42:12', 'another rate starts a new count');
    });
  });

  test('a 29.97DF count runs across the minute and ten-minute boundaries', async () => {
    const at = (frames) => stateDoc({ session: generateSession(rollingOutput({ last_emitted_frames: frames, last_emitted_frame_rate: '29.97DF' })) });
    await withPage(at(0), { clock: T0 }, async (page, bridge) => {
      bridge.holdStatePolls = true;
      for (const [frames, before, after] of [[17981, '00:09:59;29', '00:10:00;00'], [1799, '00:00:59;29', '00:01:00;02']]) {
        await deliver(page, at(frames));
        assert.equal(await text(page, '#heroTc'), before);
        await page.clock.runFor(50);  // one 29.97 frame is 33.4 ms; animation frames come every 16 ms
        assert.equal(await text(page, '#heroTc'), after);
      }
    });
  });

  test('a locked input runs the media reading on its own base; a lost one freezes', async () => {
    const locked = (over) => stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(over), { local_media_id: 'media_local' }) });
    await withPage(locked(), { clock: T0 }, async (page, bridge) => {
      bridge.holdStatePolls = true;
      await deliver(page, locked());
      assert.equal(await text(page, '#heroTc'), '01:02:03:00');
      assert.equal(await text(page, '#mediaReading'), '00:02:03.000');
      await page.clock.runFor(510);  // last drawn by an animation frame 494 to 510 ms on
      assert.equal(await text(page, '#heroTc'), '01:02:03:12');
      assert.match(await text(page, '#mediaReading'), /^00:02:03\.(49[4-9]|50\d|510)$/);
      // A changed offset moves the media reading at once, without restarting the count.
      await deliver(page, locked({ timecode_frames: 93088, media_position_ms: 3000, timecode_offset_ms: 3720000 }));
      assert.equal(await heroNow(page), '01:02:03:12');
      assert.equal(await text(page, '#mediaReading'), '00:00:03.000');
      await deliver(page, locked({ lock_state: 'lost' }));
      assert.equal(await text(page, '#heroTc'), '--:--:--:--');
      assert.equal(await page.evaluate(() => flywheel), null);
    });
  });

  test('the setup view freezes the hero', async () => {
    await withPage(stateDoc({ session: generateSession(rollingOutput()) }), {}, async (page) => {
      assert.equal(await page.evaluate(() => flywheel !== null), true);
      await page.click('#editBtn');
      assert.equal(await page.evaluate(() => flywheel), null);
    });
  });
});

describe('buttons of the status view', () => {
  test('Check again: two clicks within 10 s send one re-check; the button comes back after the window', async () => {
    const state = stateDoc({ session: generateSession({}, { connected: false, unlinked: true }) });
    await withPage(state, { clock: T0 }, async (page, bridge) => {
      const button = page.locator('#banners button[data-act="recheck"]');
      await button.click();
      // The banner may be rebuilt under the click by a poll; a click that
      // cannot land sends nothing either, which is what is checked.
      await button.click({ force: true, timeout: 2000 }).catch(() => {});
      await until(() => bridge.called('GET /api/state').length >= 2, 'the poll after the re-check');
      assert.equal(bridge.called('POST /api/link/recheck').length, 1);
      await page.evaluate(() => poll());
      assert.equal(await button.innerText(), 'Checking…', 'the rebuilt banner keeps the quiet window');
      assert.equal(await button.isDisabled(), true);
      await page.clock.runFor(10000);
      await until(async () => (await button.innerText()) === 'Check again', 'the button enabled again');
      await button.click();
      await until(() => bridge.called('POST /api/link/recheck').length === 2, 'the second re-check');
    });
  });

  test('Link again opens the setup form and starts pairing', async () => {
    const state = stateDoc({ session: generateSession({}, { connected: false, unlinked: true }) });
    await withPage(state, {}, async (page, bridge) => {
      await page.click('#banners button[data-act="relink"]');
      await until(() => bridge.called('POST /api/provision/start').length === 1, 'the pairing start');
      assert.equal(await hidden(page, '#setupView'), false);
      assert.equal(await text(page, '#setupTitle'), 'Edit configuration');
      assert.equal(await page.locator('#cancelBtn').isVisible(), true);
    });
  });

  test('a refused restart raises an alert with the reason and enables the button again', async () => {
    const refusal = 'restart refused: output is rolling — stop the output from the operator surface first';
    for (const [answer, alert] of [[[409, { error: refusal }], refusal], [[500, {}], 'restart refused'], [UNREACHABLE, 'restart refused']]) {
      await withPage(stateDoc({ session: generateSession(rollingOutput()) }), { answers: { 'POST /api/restart': answer } }, async (page, bridge) => {
        await page.click('#restartBtn');
        await until(() => bridge.dialogs.length === 1, 'the alert');
        assert.equal(bridge.dialogs[0], alert);
        await until(async () => !(await page.locator('#restartBtn').isDisabled()), 'the button enabled again');
      });
    }
  });

  test('an accepted restart raises no alert and polls at once; the banner button restarts too', async () => {
    await withPage(stateDoc({ restart_pending: true, session: generateSession() }), {}, async (page, bridge) => {
      const polls = bridge.called('GET /api/state').length;
      await page.click('#banners button[data-act="restart"]');
      await until(() => bridge.called('GET /api/state').length > polls, 'the poll after the restart');
      assert.equal(bridge.called('POST /api/restart').length, 1);
      assert.deepEqual(bridge.dialogs, []);
    });
  });
});

describe('setup form', () => {
  const devices = { outputs: ['IAC Driver Bus 1', 'Network Session'], inputs: ['House MTC In', 'Spare In'],
    audio_outputs: ['MOTU UltraLite', 'Built-in Output'], audio_inputs: ['MOTU UltraLite In'] };

  test('first start without a configuration shows the built-in values and saves them', async () => {
    await withPage(stateDoc({ configured: false, config: null }), { devices }, async (page, bridge) => {
      assert.equal(await text(page, '#setupTitle'), 'Set up this bridge');
      assert.equal(await page.locator('#cancelBtn').isHidden(), true);
      assert.equal(await page.locator('.modecard.on').count(), 0);
      assert.equal(await text(page, '#sec3Title'), 'Outputs');
      assert.equal(await page.locator('#sec5').isHidden(), true);
      assert.match(await text(page, '#legs'), /No outputs configured/);
      await page.click('#saveBtn');
      assert.deepEqual(await putBody(bridge), {
        mode: 'generate',
        authority: { url: '', display_id: '', connector_id: 'ra-zizerov', heartbeat_s: 10 },
        outputs: [], midi: {}, audio: {},
        bvtime: { wt_url: null, ws_url: null, manual_clock: false, skip_cert_verify: false },
        consume: {},
      });
    });
  });

  test('heartbeat, offset and connector fields are read by the save rules', async () => {
    const cases = [
      { heartbeat: '0', offset: '-20', connector: '  ', want: { heartbeat_s: 10, offset: 0, connector: 'ra-zizerov' } },
      { heartbeat: '', offset: '', connector: 'ra-zizerov', want: { heartbeat_s: 10, offset: 0, connector: 'ra-zizerov' } },
      { heartbeat: '-5', offset: '5000', connector: ' stage-left ', want: { heartbeat_s: 1, offset: 5000, connector: 'stage-left' } },
      { heartbeat: '30', offset: '3600000', connector: 'x', want: { heartbeat_s: 30, offset: 3600000, connector: 'x' } },
    ];
    const state = stateDoc({ config: consumeConfig(), session: consumeSession() });
    await withPage(state, { devices }, async (page) => {
      await page.click('#editBtn');
      await openManualSetup(page);
      for (const c of cases) {
        await page.fill('#heartbeat', c.heartbeat);
        await page.fill('#tcOffset', c.offset);
        await page.fill('#connectorId', c.connector);
        const body = await page.evaluate(() => collectForm());
        assert.deepEqual([body.authority.heartbeat_s, body.consume.timecode_offset_ms, body.authority.connector_id],
          [c.want.heartbeat_s, c.want.offset, c.want.connector], JSON.stringify(c));
      }
    });
  });

  test('a stored token is never shown and a blank token field sends none', async () => {
    const config = generateConfig();
    config.authority = { ...config.authority, heartbeat_s: 0, connector_id: '' };
    await withPage(stateDoc({ config, session: generateSession() }), { devices }, async (page, bridge) => {
      await page.click('#editBtn');
      await openManualSetup(page);
      assert.equal(await page.inputValue('#token'), '');
      assert.equal(await page.getAttribute('#token', 'placeholder'), '•••••• (unchanged)');
      assert.equal(await text(page, '#tokenNote'), 'A token is set. Leave blank to keep it.');
      assert.equal(await page.inputValue('#heartbeat'), '10');
      assert.equal(await page.inputValue('#connectorId'), 'ra-zizerov');
      let body = await page.evaluate(() => collectForm());
      assert.equal('token' in body.authority, false);
      for (const key of ['token_set', 'device_token', 'device_token_set', 'provisioned']) {
        assert.equal(key in body.authority, false, key);
      }
      assert.deepEqual(body.web, { enabled: true, bind: '127.0.0.1', port: 9130 });
      await page.fill('#token', '  new-secret ');
      body = await page.evaluate(() => collectForm());
      assert.equal(body.authority.token, 'new-secret');
      await page.click('#cancelBtn');
      assert.equal(await hidden(page, '#statusView'), false);
      assert.equal(bridge.called('PUT /api/config').length, 0);
    });
    const noToken = generateConfig();
    noToken.authority = { ...noToken.authority, token_set: false };
    await withPage(stateDoc({ config: noToken }), {}, async (page) => {
      await page.click('#editBtn');
      await openManualSetup(page);
      assert.equal(await page.getAttribute('#token', 'placeholder'), '');
      assert.equal(await text(page, '#tokenNote'), 'Stored in the config file on this machine (or set BV_GATEWAY_TOKEN).');
    });
  });

  test('output rows: pickers, not-connected devices, virtual ports, add and remove', async () => {
    const config = generateConfig({ outputs: [
      { kind: 'mtc', port: 'Unplugged Interface', virtual_port: null, frame_rate: '25' },
      { kind: 'mtc', port: null, virtual_port: 'Show TC', frame_rate: '30' },
      { kind: 'ltc', device: 'MOTU UltraLite', frame_rate: '29.97DF', differential: true }] });
    await withPage(stateDoc({ config, session: generateSession() }), { devices }, async (page) => {
      await page.click('#editBtn');
      await until(async () => (await page.locator('.legrow').count()) === 3, 'three rows');
      const firstPort = page.locator('.legrow').nth(0).locator('select').first();
      assert.deepEqual(await firstPort.locator('option').allInnerTexts(),
        ['none — create a virtual port', 'IAC Driver Bus 1', 'Network Session', 'Unplugged Interface — not connected']);
      assert.equal(await firstPort.inputValue(), 'Unplugged Interface');
      assert.equal(await page.locator('.legrow').nth(0).locator('input[type=text]').count(), 0);
      assert.equal(await page.locator('.legrow').nth(1).locator('input[type=text]').inputValue(), 'Show TC');
      const ltcDevice = page.locator('.legrow').nth(2).locator('select').first();
      assert.equal(await ltcDevice.locator('option').first().innerText(), 'system default output');
      assert.deepEqual((await page.evaluate(() => collectForm())).outputs, config.outputs, 'an unchanged form saves what it was given');

      // Typing a virtual name, then choosing a port: the name is not sent.
      await page.locator('.legrow').nth(1).locator('input[type=text]').fill('Typed Name');
      await page.locator('.legrow').nth(1).locator('input[type=text]').blur();
      await page.locator('.legrow').nth(1).locator('select').first().selectOption('Network Session');
      assert.equal(await page.locator('.legrow').nth(1).locator('input[type=text]').count(), 0);
      await page.locator('.legrow').nth(2).locator('input[type=checkbox]').uncheck();
      await page.locator('.legrow').nth(0).locator('button').click();
      await page.click('#addMtc');
      await page.click('#addLtc');
      assert.deepEqual((await page.evaluate(() => collectForm())).outputs, [
        { kind: 'mtc', port: 'Network Session', virtual_port: null, frame_rate: '30' },
        { kind: 'ltc', device: 'MOTU UltraLite', frame_rate: '29.97DF', differential: false },
        { kind: 'mtc', port: null, virtual_port: null, frame_rate: '30' },
        { kind: 'ltc', device: '', frame_rate: '30', differential: false },
      ]);
    });
  });

  test('keyboard focus stays on the control that redrew the output rows', async () => {
    const config = generateConfig({ outputs: [
      { kind: 'mtc', port: null, virtual_port: 'Show TC', frame_rate: '30' },
      { kind: 'ltc', device: 'MOTU UltraLite', frame_rate: '25', differential: false }] });
    await withPage(stateDoc({ config, session: generateSession() }), { devices }, async (page) => {
      await page.click('#editBtn');
      const focused = () => page.evaluate(() => {
        const e = document.activeElement;
        const row = e.closest('.legrow');
        return row ? [[...document.querySelectorAll('.legrow')].indexOf(row), e.dataset.part, e.value ?? null] : e.id || e.tagName;
      });
      const control = (row, part) => page.locator(`.legrow:nth-child(${row + 1}) [data-part="${part}"]`);
      await control(0, 'device').focus();
      await control(0, 'device').selectOption('Network Session');
      assert.deepEqual(await focused(), [0, 'device', 'Network Session']);
      await control(1, 'rate').focus();
      await control(1, 'rate').selectOption('29.97DF');
      assert.deepEqual(await focused(), [1, 'rate', '29.97DF']);
      await page.evaluate(() => refreshDevices());
      assert.deepEqual(await focused(), [1, 'rate', '29.97DF'], 'new device lists');
      await control(0, 'remove').focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(await focused(), [0, 'remove', ''], 'the next row\u2019s remove button');
      await page.keyboard.press('Enter');
      assert.equal(await focused(), 'addMtc');
    });
  });

  test('every control shows a focus ring when the keyboard reaches it', async () => {
    const config = generateConfig({ outputs: [
      { kind: 'mtc', port: null, virtual_port: 'Show TC', frame_rate: '30' },
      { kind: 'ltc', device: 'MOTU UltraLite', frame_rate: '25', differential: true }] });
    await withPage(stateDoc({ config, restart_pending: true, session: generateSession() }), { devices }, async (page) => {
      // Tabs through the page: every control reached, and those drawn without a ring.
      const walk = async () => {
        const missing = [];
        const reached = await tabThrough(page, async (name) => {
          const ring = await page.evaluate(() => {
            const style = getComputedStyle(document.activeElement);
            return (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1) || style.boxShadow !== 'none';
          });
          if (!ring) missing.push(name);
        });
        return { reached, missing };
      };
      const status = await walk();
      await page.click('#editBtn');
      await openManualSetup(page);
      await page.click('#benchOptions summary');
      const setup = await walk();
      assert.deepEqual(status.missing, [], 'status view: controls without a focus ring');
      assert.deepEqual(setup.missing, [], 'setup view: controls without a focus ring');
      for (const control of ['editBtn', 'restartBtn']) assert.ok(status.reached.includes(control), status.reached.join(' '));
      for (const control of ['manualClock', 'skipCert', 'input[checkbox] "Balanced', 'modeGenerate', 'authUrl', 'saveBtn']) {
        assert.ok(setup.reached.some((name) => name.startsWith(control)), `${control} not reached: ${setup.reached.join(' | ')}`);
      }
    });
  });

  test('the setup view names every control for assistive technology', async () => {
    const config = generateConfig({ outputs: [
      { kind: 'mtc', port: null, virtual_port: 'Show TC', frame_rate: '30' },
      { kind: 'ltc', device: 'MOTU UltraLite', frame_rate: '25', differential: true }] });
    await withPage(stateDoc({ config, session: generateSession() }), { devices }, async (page) => {
      await page.click('#editBtn');
      await openManualSetup(page);
      await page.click('#benchOptions summary');
      const snapshot = await page.locator('#setupView').ariaSnapshot();
      const unnamed = snapshot.split('\n').filter((line) =>
        /^\s*- (button|combobox|textbox|checkbox|spinbutton|link|radio)\s*(\[[^\]]*\])?\s*(:|$)/.test(line));
      assert.deepEqual(unnamed, [], snapshot);
      for (const expected of ['heading "Edit configuration"', 'button "Remove this output"', 'combobox "MIDI port"',
        'combobox "Audio device"', 'combobox "Frame rate"', 'textbox "Virtual port name"', 'textbox "Endpoint URL"',
        'spinbutton "Heartbeat (s)"', 'checkbox "Balanced (differential) drive', 'button "Save configuration"']) {
        assert.ok(snapshot.includes(expected), `${expected} in\n${snapshot}`);
      }
      assert.equal(snapshot.split('\n').filter((line) => line.includes('button "Remove this output"')).length, 2);
      assert.equal(snapshot.includes('button "\u2715"'), false, snapshot);
    });
  });

  test('switching to consume and back keeps the rows; each consume source sends only its own input', async () => {
    const config = generateConfig({ midi: { midi_in: 'Spare In' }, audio: { input_device: 'Gone Audio' } });
    await withPage(stateDoc({ config, session: generateSession() }), { devices }, async (page) => {
      await page.click('#editBtn');
      await page.click('#modeConsume');
      assert.equal(await text(page, '#sec3Title'), 'Input');
      assert.equal(await page.locator('#sec5').isVisible(), true);
      assert.equal(await page.locator('#midiIn').inputValue(), 'Spare In');
      let body = await page.evaluate(() => collectForm());
      assert.deepEqual([body.mode, body.midi, body.audio], ['consume', { midi_in: 'Spare In' }, {}]);
      assert.equal(body.outputs.length, 2, 'rows are sent in both modes');
      await page.click('#srcLtc');
      assert.deepEqual(await page.locator('#audioIn option').allInnerTexts(), ['none', 'MOTU UltraLite In', 'Gone Audio — not connected']);
      body = await page.evaluate(() => collectForm());
      assert.deepEqual([body.midi, body.audio], [{}, { input_device: 'Gone Audio' }]);
      await page.selectOption('#audioIn', 'MOTU UltraLite In');
      assert.deepEqual((await page.evaluate(() => collectForm())).audio, { input_device: 'MOTU UltraLite In' });
      await page.click('#modeGenerate');
      body = await page.evaluate(() => collectForm());
      assert.deepEqual([body.mode, body.consume, body.midi, body.audio, body.outputs.length], ['generate', {}, {}, {}, 2]);
    });
    // A configuration with an audio input and no MIDI input opens on the LTC source.
    const ltc = consumeConfig({ midi: { midi_in: '' }, audio: { input_device: 'MOTU UltraLite In' } });
    await withPage(stateDoc({ config: ltc }), { devices }, async (page) => {
      await page.click('#editBtn');
      assert.equal(await page.locator('#audioInField').isVisible(), true);
      assert.equal(await page.locator('#midiInField').isVisible(), false);
    });
  });

  test('a configured input name survives device lists that arrive late or fail', async () => {
    const config = consumeConfig({ midi: { midi_in: 'House MTC In' } });
    await withPage(stateDoc({ config }), { devices: { outputs: [], inputs: [], audio_outputs: [], audio_inputs: [] } }, async (page, bridge) => {
      await page.click('#editBtn');
      assert.equal(await page.locator('#midiIn').inputValue(), 'House MTC In');
      bridge.devices = devices;
      await page.click('#refreshDevicesBtn');
      await until(async () => (await page.locator('#midiIn option').count()) === 3, 'the new list');
      assert.deepEqual(await page.locator('#midiIn option').allInnerTexts(), ['none', 'House MTC In', 'Spare In']);
      await page.route('**/api/devices', (route) => route.abort('connectionrefused'));
      await page.click('#refreshDevicesBtn');
      await page.evaluate(() => refreshDevices());
      assert.deepEqual(await page.locator('#midiIn option').allInnerTexts(), ['none', 'House MTC In', 'Spare In'], 'the old lists stay');
    });
  });

  test('a commanded mapping locks the fields, is never saved, and hands back the saved values when released', async () => {
    const config = consumeConfig();
    const withMapping = (mapping) => stateDoc({ config, session: consumeSession(lockedInput(), { local_media_id: 'media_local', commanded_mapping: mapping }) });
    await withPage(withMapping(cloudMapping()), { devices }, async (page, bridge) => {
      await page.click('#editBtn');
      assert.equal(await text(page, '#mapChip'), 'COMMANDED FROM CLOUD');
      assert.match(await text(page, '#mapNote'), /\(show show_gala · v3\)/);
      assert.deepEqual([await page.inputValue('#mediaId'), await page.inputValue('#tcOffset'), await page.inputValue('#declRate')],
        ['media_cloud', '7200000', '29.97DF']);
      for (const id of ['#mediaId', '#tcOffset', '#declRate']) assert.equal(await page.locator(id).isDisabled(), true, id);
      assert.deepEqual((await page.evaluate(() => collectForm())).consume,
        { media_id: 'media_local', timecode_offset_ms: 3600000, frame_rate: '25' });

      bridge.state = withMapping(cloudMapping({ mode: 'suspended' }));
      await page.evaluate(() => poll());
      assert.equal(await text(page, '#mapChip'), 'SUSPENDED FROM CLOUD');
      assert.deepEqual([await page.inputValue('#mediaId'), await page.inputValue('#tcOffset'), await page.inputValue('#declRate')],
        ['media_local', '3600000', '25'], 'the operator’s own values come back');
      assert.equal(await page.locator('#mediaId').isDisabled(), true);

      bridge.state = withMapping(cloudMapping());
      await page.evaluate(() => poll());
      bridge.state = withMapping(cloudMapping({ mode: 'local' }));
      await page.evaluate(() => poll());
      assert.equal(await page.inputValue('#mediaId'), 'media_local');
      assert.equal(await page.locator('#mediaId').isDisabled(), false);
      assert.equal(await page.locator('#mapChip').isHidden(), true);
      await page.fill('#mediaId', 'media_new');
      assert.equal((await page.evaluate(() => collectForm())).consume.media_id, 'media_new');
    });
  });

  test('while waiting for a mapping the chip shows only with a blank media id', async () => {
    const config = consumeConfig({ consume: {} });
    await withPage(stateDoc({ config, session: consumeSession() }), {}, async (page) => {
      await page.click('#editBtn');
      assert.equal(await page.inputValue('#mediaId'), '');
      assert.equal(await page.inputValue('#tcOffset'), '3600000');
      assert.equal(await page.inputValue('#declRate'), '');
      assert.equal(await text(page, '#mapChip'), 'WAITING FOR THE CLOUD PLAYER');
      assert.match(await text(page, '#mapNote'), /Engage/);
      await page.fill('#mediaId', 'media_x');
      assert.equal(await page.locator('#mapChip').isHidden(), true);
    });
  });

  test('save answers: problems, an error, a failed request, and success', async () => {
    const cases = [
      { answer: [422, { error: 'config incomplete', problems: ['authority.url is empty', 'authority.display_id is empty'] }],
        items: ['authority.url is empty', 'authority.display_id is empty'] },
      { answer: [500, { error: 'save failed: writing config.toml.tmp: permission denied' }],
        items: ['save failed: writing config.toml.tmp: permission denied'] },
      { answer: [422, {}], items: ['save failed'] },
      { answer: UNREACHABLE, items: [/fetch/i] },
      { answer: 'hold', items: ['no answer within 15 s'] },
    ];
    for (const c of cases) {
      const options = { answers: { 'PUT /api/config': c.answer }, clock: c.answer === 'hold' ? T0 : undefined };
      await withPage(stateDoc({ session: generateSession() }), options, async (page, bridge) => {
        await page.click('#editBtn');
        await page.click('#saveBtn');
        if (c.answer === 'hold') await page.clock.runFor(15000);
        await until(async () => (await page.locator('#problems li').count()) === c.items.length, 'the problem list');
        const items = await texts(page, '#problems li');
        c.items.forEach((want, i) => (want instanceof RegExp ? assert.match(items[i], want) : assert.equal(items[i], want)));
        assert.equal(await hidden(page, '#setupView'), false, 'the form stays');
        assert.equal(bridge.called('PUT /api/config')[0].body !== undefined, true);
      });
    }
    await withPage(stateDoc({ session: generateSession() }), {}, async (page, bridge) => {
      await page.click('#editBtn');
      await openManualSetup(page);
      await page.fill('#displayId', 'disp_other');
      const polls = bridge.called('GET /api/state').length;
      await page.click('#saveBtn');
      await until(() => bridge.called('GET /api/state').length > polls, 'the poll after the save');
      await until(async () => !(await hidden(page, '#statusView')), 'the status view');
      assert.equal((await putBody(bridge)).authority.display_id, 'disp_other');
    });
  });
});

describe('pairing panel', () => {
  const faces = [
    { name: 'awaiting a claim', provision: { phase: 'awaiting_claim', code: 'KX7-42Q', claim_url: 'https://site.test/dashboard/devices?code=KX7-42Q',
      expires_at_unix_ms: T0 + 1000 + 125000 }, want: /KX7-42Q\s+expires 2:05[\s\S]*Waiting for the claim/, link: 'https://site.test/dashboard/devices?code=KX7-42Q' },
    { name: 'an expired code', provision: { phase: 'awaiting_claim', code: 'OLD-111', claim_url: 'https://site.test/c',
      expires_at_unix_ms: T0 - 60000 }, want: /expires 0:00/ },
    { name: 'linked, though also provisioned', provisioned: true, provision: { phase: 'linked', display_id: 'disp_lobby' },
      want: /^✓ Linked to disp_lobby\. The session is starting\.$/ },
    { name: 'failed', provision: { phase: 'failed', reason: 'edge service answered 503' },
      want: /^Pairing hit a problem: edge service answered 503 — retrying\.\s+Start over$/, button: 'Start over' },
    { name: 'provisioned, flow requesting', provisioned: true, provision: { phase: 'requesting' },
      want: /^✓ This bridge is linked to disp_main\.\s+Re-link to a different display$/, button: 'Re-link to a different display' },
    { name: 'provisioned, no display id', provisioned: true, displayId: '', provision: null,
      want: /linked to its display\./ },
    { name: 'not linked', provision: { phase: 'idle' }, want: /Nothing to paste\.\s+Link to Brenovalt$/, button: 'Link to Brenovalt' },
  ];
  for (const face of faces) {
    test(face.name, async () => {
      const config = generateConfig();
      config.authority = { ...config.authority, provisioned: !!face.provisioned, token_set: false,
        display_id: face.displayId ?? config.authority.display_id };
      await withPage(stateDoc({ config, provision: face.provision }), { clock: T0 }, async (page, bridge) => {
        await page.click('#editBtn');
        assert.match(await text(page, '#provision'), face.want);
        if (face.link) {
          assert.equal(await page.getAttribute('#claimLink', 'href'), face.link);
          assert.equal(await page.getAttribute('#claimLink', 'target'), '_blank');
        }
        if (face.button) {
          const polls = bridge.called('GET /api/state').length;
          await page.locator('#provision button', { hasText: face.button }).click();
          await until(() => bridge.called('POST /api/provision/start').length === 1, 'the pairing start');
          await until(() => bridge.called('GET /api/state').length > polls, 'the poll after it');
        }
      });
    });
  }

  test('the expiry counts down at each draw', async () => {
    const provision = { phase: 'awaiting_claim', code: 'KX7-42Q', claim_url: 'https://site.test/c', expires_at_unix_ms: T0 + 1000 + 65000 };
    await withPage(stateDoc({ configured: false, config: null, provision }), { clock: T0 }, async (page) => {
      await page.evaluate(() => poll());
      assert.equal(await text(page, '#pairExpiry'), 'expires 1:05');
      await page.clock.runFor(6000);
      await until(async () => (await text(page, '#pairExpiry')) === 'expires 0:59', 'the countdown');
    });
  });
});

describe('keyboard focus across polls', () => {
  const devices = { outputs: ['IAC Driver Bus 1'], inputs: ['House MTC In'], audio_outputs: ['MOTU UltraLite'], audio_inputs: [] };
  const pairing = (provision, provisioned = false) => {
    const config = generateConfig();
    config.authority = { ...config.authority, provisioned };
    return stateDoc({ config, provision, session: generateSession() });
  };
  const claim = (code) => ({ phase: 'awaiting_claim', code, claim_url: `https://site.test/c?code=${code}`, expires_at_unix_ms: T0 + 600000 });
  // The same document with more to show: a banner above everything and the
  // pairing panel's text changed.
  const more = (doc) => {
    const phase = doc.provision && doc.provision.phase;
    const provision = phase === 'failed' ? { ...doc.provision, reason: 'edge service timed out' }
      : phase === 'awaiting_claim' ? claim('NEW-999') : doc.provision;
    return { ...doc, session_error: 'session unavailable: no MIDI destination', provision };
  };
  // Keyboard focus stays on the control across three polls: one answering the
  // same (every element of the page stays in place), one with more to show,
  // and one back as before.
  async function holdFocus(page, bridge, doc, name) {
    for (const [answer, what] of [[doc, 'the same state'], [more(doc), 'more to show'], [doc, 'the state as before']]) {
      bridge.state = answer;
      const after = await page.evaluate(async (first) => {
        if (first) {
          document.activeElement.heldByTest = true;
          window.elementsBeforePolls = [...document.querySelectorAll('body *')];
        }
        await poll();
        const e = document.activeElement;
        return {
          focus: e.heldByTest ? 'held' : `${e.tagName} "${e.textContent.trim().slice(0, 24)}"`,
          replaced: window.elementsBeforePolls.filter((old) => !old.isConnected)
            .map((old) => `${old.tagName}.${old.className} "${old.textContent.trim().slice(0, 24)}"`),
        };
      }, what === 'the same state');
      assert.equal(after.focus, 'held', `${name}: focus after a poll with ${what}`);
      if (what === 'the same state') assert.deepEqual(after.replaced, [], `${name}: elements replaced by a poll that changed nothing`);
    }
  }
  // Tabs to every control of the view and holds focus on each.
  async function holdEach(page, bridge, doc) {
    bridge.state = doc;
    await page.evaluate(() => poll());
    return tabThrough(page, async (name) => {
      await holdFocus(page, bridge, doc, name);
      return false;
    });
  }
  // Tabs to the control named `wanted` and holds focus on it.
  async function holdOne(page, bridge, doc, wanted) {
    bridge.state = doc;
    await page.evaluate(() => poll());
    const reached = await tabThrough(page, async (name) => {
      if (!name.startsWith(wanted)) return false;
      await holdFocus(page, bridge, doc, name);
      return true;
    });
    assert.ok(reached.at(-1).startsWith(wanted), `${wanted} not reached: ${reached.join(' | ')}`);
  }

  test('every control of every view keeps focus while the page polls, at 1280 and 390 px', async () => {
    const unlinked = stateDoc({ session: generateSession({}, { connected: false, unlinked: true }) });
    const saved = stateDoc({ restart_pending: true, session: generateSession() });
    const idle = pairing({ phase: 'idle' });
    const failed = pairing({ phase: 'failed', reason: 'edge service answered 503' });
    const provisioned = pairing({ phase: 'requesting' }, true);
    const claiming = pairing(claim('KX7-42Q'));
    const openSetup = async (page, bridge) => {
      bridge.state = idle;
      await page.evaluate(() => poll());
      await page.click('#editBtn');
    };
    await withPage(unlinked, { viewport: { width: 1280, height: 800 }, clock: T0, devices }, async (page, bridge) => {
      const status = await holdEach(page, bridge, unlinked);
      for (const control of ['button[button] "Check again"', 'button[button] "Link again"', 'editBtn', 'restartBtn']) {
        assert.ok(status.includes(control), `${control} not reached: ${status.join(' | ')}`);
      }
      const restart = await holdEach(page, bridge, saved);
      assert.ok(restart.includes('button[button] "Restart session to apply"'), restart.join(' | '));
      // Cards full of rows, a hero sub-line and chips.
      await holdOne(page, bridge, stateDoc({ session: generateSession(rollingOutput({ send_failures: 1 })) }), 'editBtn');
      await holdOne(page, bridge, stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(),
        { local_media_id: 'media_local', commanded_mapping: cloudMapping() }) }), 'editBtn');

      await openSetup(page, bridge);
      await openManualSetup(page);
      await page.click('#benchOptions summary');
      const setup = await holdEach(page, bridge, idle);
      for (const control of ['button[button] "Link to Brenovalt"', 'modeGenerate', 'authUrl', 'manualClock', 'saveBtn', 'cancelBtn']) {
        assert.ok(setup.includes(control), `${control} not reached: ${setup.join(' | ')}`);
      }
      await holdOne(page, bridge, failed, 'button[button] "Start over"');
      await holdOne(page, bridge, provisioned, 'button[button] "Re-link');
      await holdOne(page, bridge, claiming, 'claimLink');
      // The consume form, whose mapping note and chip every poll draws.
      await page.click('#modeConsume');
      await holdOne(page, bridge, stateDoc({ config: consumeConfig({ consume: {} }), session: consumeSession() }), 'mediaId');

      // At a phone's width, the controls in what the polls draw.
      await page.setViewportSize({ width: 390, height: 844 });
      await page.click('#cancelBtn');
      await holdOne(page, bridge, unlinked, 'button[button] "Check again"');
      await holdOne(page, bridge, unlinked, 'button[button] "Link again"');
      await holdOne(page, bridge, saved, 'button[button] "Restart session to apply"');
      await openSetup(page, bridge);
      await holdOne(page, bridge, idle, 'button[button] "Link to Brenovalt"');
      await holdOne(page, bridge, failed, 'button[button] "Start over"');
      await holdOne(page, bridge, provisioned, 'button[button] "Re-link');
      await holdOne(page, bridge, claiming, 'claimLink');
    });
  });
});

describe('text from the bridge is inert', () => {
  test('markup in names, errors, ids and device lists runs no script and reads as text', async () => {
    const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"><script>window.__pwned='${tag}'</script>`;
    const config = consumeConfig({ midi: { midi_in: evil('midi_in') } });
    config.authority = { ...config.authority, provisioned: true, display_id: evil('display') };
    const state = stateDoc({
      config, config_error: evil('config_error'), session_error: evil('session_error'), config_path: evil('path'), version: evil('version'),
      provision: { phase: 'failed', reason: evil('reason') },
      session: consumeSession(lockedInput({ frame_rate: evil('rate') }), {
        connected: false, connection_error: evil('connection_error'), midi_port: evil('port'), local_media_id: evil('media'),
        clock: clockDoc({ lock_state: evil('lock') }),
        commanded_mapping: cloudMapping({ mode: 'suspended', media_id: evil('cm_media'), show_ref: { show_id: evil('show'), plan_version: evil('plan') } }) }),
    });
    const devices = { outputs: [evil('dev_out')], inputs: [evil('dev_in')], audio_outputs: [], audio_inputs: [] };
    await withPage(state, { devices }, async (page, bridge) => {
      assert.match(await text(page, '#card1'), /<img src=x onerror=/);
      assert.match(await text(page, '#banners'), /<script>window.__pwned='session_error'<\/script>/);
      await page.click('#editBtn');
      await page.click('#modeGenerate');
      await page.click('#addMtc');
      assert.match(await text(page, '#provision'), /<img src=x/);
      // Generate faces and an awaiting claim with a script URL.
      bridge.state = stateDoc({ provision: { phase: 'awaiting_claim', code: evil('code'), claim_url: 'javascript:window.__pwned="claim"',
        expires_at_unix_ms: 0 }, session: generateSession(rollingOutput({ reason: evil('reason2'), output_id: evil('out'),
        last_emitted_label: evil('label'), legs: [{ kind: evil('kind'), target: evil('target'), frame_rate: evil('r') }] }),
      { outputs: [{ kind: evil('kind'), target: evil('target'), frame_rate: evil('r') }] }) });
      await page.evaluate(() => poll());
      assert.equal(await page.locator('#claimLink').count(), 0, 'a claim URL that is not http(s) is not a link');
      await page.click('#cancelBtn');
      await page.evaluate(() => poll());
      assert.match(await text(page, '#card3'), /<img src=x/);
      await page.waitForTimeout(100);  // let any injected image fail and fire its handler
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('img, #banners script, main script').count(), 0);
    });
  });
});

describe('contrast', () => {
  // Every visible text against what is drawn behind it (backgrounds and
  // opacities composed up the tree); disabled controls are exempt.
  const lowContrastTexts = (page) => page.evaluate(() => {
    const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number); return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]; };
    const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3]));
    const lum = (c) => {
      const [r, g, b] = c.map((x) => { const s = x / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const low = [];
    for (const e of document.querySelectorAll('body *')) {
      if (!e.checkVisibility({ checkOpacity: false, checkVisibilityCSS: true }) || e.closest(':disabled, option')) continue;
      if (![...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')) continue;
      const layers = [];
      let opacity = 1;
      for (let a = e; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        opacity *= Number(style.opacity);
        const back = rgba(style.backgroundColor);
        if (back[3] > 0) layers.push(back);
      }
      let behind = [255, 255, 255];
      for (const layer of layers.reverse()) behind = over(layer, behind);
      const fg = rgba(getComputedStyle(e).color);
      const drawn = over([fg[0], fg[1], fg[2], fg[3] * opacity], behind);
      const [hi, lo] = [lum(drawn), lum(behind)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) low.push(`${e.tagName}.${e.className} "${e.textContent.trim().slice(0, 40)}" ${ratio.toFixed(2)}:1`);
    }
    return low;
  });
  const views = [
    { name: 'generate, rolling with banners', state: stateDoc({ restart_pending: true, session: generateSession(rollingOutput({ send_failures: 1 }),
      { connected: false, connection_error: 'connect failed: connecting to authority.test:443: Connection refused' }) }) },
    { name: 'consume, locked under a cloud mapping', state: stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(),
      { local_media_id: 'media_local', commanded_mapping: cloudMapping() }) }) },
    { name: 'setup form with its notes', state: stateDoc({ configured: false, config: null, config_error: 'line 1\nline 2' }),
      open: async (page) => {
        await page.click('#addMtc');
        await page.click('#addLtc');
        await openManualSetup(page);
        await page.click('#benchOptions summary');
      } },
    { name: 'consume setup form', state: stateDoc({ config: consumeConfig(), session: consumeSession() }),
      open: async (page) => { await page.click('#editBtn'); } },
    { name: 'stale status view', state: stateDoc({ session: generateSession(rollingOutput()) }),
      open: async (page, bridge) => {
        bridge.state = UNREACHABLE;
        await page.evaluate(() => poll());
      } },
  ];
  for (const view of views) {
    test(`every text reads at 4.5:1 or better: ${view.name}`, async () => {
      await withPage(view.state, {}, async (page, bridge) => {
        if (view.open) await view.open(page, bridge);
        assert.deepEqual(await lowContrastTexts(page), []);
      });
    });
  }
});

describe('screenshots', () => {
  const views = [
    { name: 'setup', state: stateDoc({ configured: false, config: null, provision: { phase: 'awaiting_claim', code: 'KX7-42Q',
      claim_url: 'https://site.test/dashboard/devices?code=KX7-42Q', expires_at_unix_ms: T0 + 1000 + 540000 } }), open: async (page) => {
      await page.click('#addMtc');
      await page.click('#addLtc');
      await page.locator('#manualSetup').evaluate((d) => { d.open = true; });
    } },
    { name: 'generate-rolling', state: stateDoc({ session: generateSession(rollingOutput({ send_failures: 1 })) }) },
    { name: 'consume-locked', state: stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(),
      { local_media_id: 'media_local', commanded_mapping: cloudMapping({ timecode_offset_ms: 3600000, frame_rate: '25' }) }) }) },
    { name: 'stale', state: stateDoc({ config: consumeConfig(), session: consumeSession(lockedInput(),
      { local_media_id: 'media_local', commanded_mapping: cloudMapping({ timecode_offset_ms: 3600000, frame_rate: '25' }) }) }),
    open: async (page, bridge) => {
      bridge.state = UNREACHABLE;
      await page.clock.runFor(2500);
      await until(async () => (await page.locator('#banners .banner[data-key="stale"]').count()) === 1, 'the stale banner');
    } },
    { name: 'busy', state: stateDoc({ session: generateSession(rollingOutput()) }), open: async (page, bridge) => {
      bridge.state = BUSY;
      await page.evaluate(() => poll());
    } },
  ];
  const sizes = [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
  for (const view of views) {
    test(view.name, async () => {
      fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
      const devices = { outputs: ['IAC Driver Bus 1'], inputs: [], audio_outputs: ['MOTU UltraLite'], audio_inputs: [] };
      for (const [label, viewport] of sizes) {
        await withPage(view.state, { viewport, clock: T0, devices }, async (page, bridge) => {
          if (view.open) await view.open(page, bridge);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.equal(overflow, 0, `${label}: the page is wider than the screen`);
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${view.name}-${label}.png`), fullPage: true });
        });
      }
    });
  }
});
