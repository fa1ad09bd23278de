// Drives the web console in headless Chromium against a running development server with one real agent:
//   node console_test.mjs CONSOLE_URL
// CONSOLE_URL is the address the server printed, with its #key=... fragment. With VOK_CONSOLE_SCREENSHOT set
// to a file name, a picture of the console with the device's report and a terminal is saved there.
import assert from 'node:assert/strict';
import net from 'node:net';
import { chromium } from 'playwright-core';

const consoleUrl = process.argv[2];
assert.ok(consoleUrl?.includes('#key='), 'usage: node console_test.mjs CONSOLE_URL (with #key=...)');
const origin = new URL(consoleUrl).origin;
const screenshotPath = process.env.VOK_CONSOLE_SCREENSHOT;

// Generous: the machine is small and busy, and the report waits for the public IP lookup (up to 10 s).
const WAIT = 90_000;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});

function step(name) {
  console.log(`-- ${name}`);
}

// Types a command line into the terminal and waits for a line of its output that matches `wanted` as a
// whole (trimmed); gives back the pattern's groups. Only lines below the prompt line count, so the echo of the
// command line itself never matches.
async function runCommand(page, command, wanted) {
  const promptLine = await page.evaluate(() => {
    const buffer = window.vokTerminal.buffer.active;
    return buffer.baseY + buffer.cursorY;
  });
  await page.locator('#terminal').click();
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
  const handle = await page.waitForFunction(
    ([from, pattern]) => {
      const buffer = window.vokTerminal.buffer.active;
      const re = new RegExp(pattern);
      for (let i = from + 1; i < buffer.length; i++) {
        const match = re.exec((buffer.getLine(i)?.translateToString(true) ?? '').trim());
        if (match) return match.slice(1);
      }
      return null;
    },
    [promptLine, wanted.source],
    { timeout: WAIT, polling: 100 });
  return handle.jsonValue();
}

// Opens a terminal on `page` and waits for the shell's first output (keystrokes sent before the device's shell
// exists are lost).
async function openTerminal(page) {
  await page.click('#terminal-open');
  await page.waitForFunction(() => document.getElementById('terminal-status').textContent === 'Shell open.',
                             null, { timeout: WAIT, polling: 100 });
}

const terminalSize = (page) => page.evaluate(() => `${window.vokTerminal.rows} ${window.vokTerminal.cols}`);

// Sends the installation form for the apt package `name` and gives back what the console shows as the answer
// once it has one (the raw answer, or its own words for a refusal).
async function installApt(page, name) {
  await page.selectOption('#install-form select[name=software_type]', 'apt');
  await page.fill('#install-form input[name=name]', name);
  await page.evaluate(() => { document.getElementById('install-answer').textContent = ''; });
  await page.click('#install-form button[type=submit]');
  await page.waitForFunction(() => {
    const text = document.getElementById('install-answer').textContent;
    return text !== '' && text !== 'Waiting for the answer…';
  }, null, { timeout: WAIT });
  return page.locator('#install-answer').textContent();
}

// Sends it until the answer matches `wanted` (the device frees its job slot a moment after its terminal
// session ends); gives back the last answer.
async function installUntil(page, name, wanted) {
  const deadline = Date.now() + WAIT;
  let answer = '';
  while (Date.now() < deadline) {
    answer = await installApt(page, name);
    if (wanted.test(answer)) break;
    await page.waitForTimeout(500);
  }
  return answer;
}

async function waitForOutcome(page, state) {
  await page.waitForFunction(
    (wanted) => {
      const box = document.getElementById('install-outcome');
      return !box.hidden && box.dataset.state === wanted;
    },
    state, { timeout: WAIT });
  return page.locator('#install-outcome-summary').textContent();
}

let failed = false;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1100 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  step('without its key the console says so, shows nothing and claims nothing about devices');
  const bare = await context.newPage();
  await bare.goto(`${origin}/`);
  await bare.locator('#no-key').waitFor({ state: 'visible', timeout: WAIT });
  assert.equal(await bare.locator('#devices li').count(), 0);
  assert.ok(await bare.locator('#devices-empty').isHidden(), '"No device has connected yet" without a key');
  await bare.goto(`${origin}/#key=${'0'.repeat(32)}`);
  await bare.locator('#no-key').waitFor({ state: 'visible', timeout: WAIT });

  step('an address with the key pasted into the tab applies without a manual reload');
  await bare.evaluate((fragment) => { location.hash = fragment; }, new URL(consoleUrl).hash);
  await bare.locator('#devices .dot.on').first().waitFor({ timeout: WAIT });
  assert.ok(await bare.locator('#no-key').isHidden());
  await bare.close();

  step('the console lists the connected device and takes the key out of the address bar');
  await page.goto(consoleUrl);
  await page.locator('#devices .dot.on').first().waitFor({ timeout: WAIT });
  assert.ok(!page.url().includes('key='), `the key stays in the address bar: ${page.url()}`);
  const deviceText = await page.locator('#devices button.device').first().textContent();
  assert.match(deviceText, /connected since/);

  step('it shows the device report with a memory bar');
  await page.locator('#memory-bar').waitFor({ timeout: WAIT });
  const reportText = await page.locator('#report').textContent();
  assert.match(reportText, /Operating system/);
  assert.match(reportText, /Memory/);
  assert.match(reportText, /Public IP([0-9a-f.:]+|unknown: the device could not ask its public-IP service)/);
  const memoryShare = Number(await page.locator('#memory-bar .bar').getAttribute('aria-valuenow'));
  assert.ok(memoryShare > 0 && memoryShare <= 100, `memory in use: ${memoryShare} %`);

  step('a terminal opens and the shell answers');
  await openTerminal(page);
  await runCommand(page, 'echo hello-console', /^(hello-console)$/);
  assert.doesNotMatch(await page.locator('#terminal-status').textContent(), /[0-9a-f]{32}/,
                      'the relay room id is shown');
  if (screenshotPath) {
    await runCommand(page, 'uname -srm; uptime', /(load average)/);
    // From the top: the device list and the report above the terminal that fills the window.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshotPath });
    console.log(`screenshot: ${screenshotPath}`);
  }

  step('the terminal fills the window both ways, and the shell sees its size after the window changes');
  assert.deepEqual(await runCommand(page, 'stty size', /^(\d+ \d+)$/), [await terminalSize(page)]);
  const tall = (await terminalSize(page)).split(' ').map(Number);
  assert.ok(tall[0] > 40, `a window 1100 px high gives ${tall[0]} rows`);
  for (const viewport of [{ width: 1000, height: 1100 }, { width: 1000, height: 700 }, { width: 700, height: 800 }]) {
    const before = await terminalSize(page);
    await page.setViewportSize(viewport);
    await page.waitForFunction((old) => `${window.vokTerminal.rows} ${window.vokTerminal.cols}` !== old, before,
                               { timeout: WAIT });
    assert.deepEqual(await runCommand(page, 'stty size', /^(\d+ \d+)$/), [await terminalSize(page)],
                     `at ${viewport.width}x${viewport.height}`);
    // Nothing leaves the window sideways: no horizontal scrolling, the terminal's buttons on screen.
    const layout = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      width: document.documentElement.clientWidth,
      close: document.getElementById('terminal-close').getBoundingClientRect().right,
      terminal: document.getElementById('terminal').getBoundingClientRect().right,
    }));
    assert.ok(layout.scroll <= layout.width, `the page scrolls sideways at ${viewport.width} px: ${JSON.stringify(layout)}`);
    assert.ok(layout.close <= layout.width && layout.terminal <= layout.width, JSON.stringify(layout));
  }
  await page.setViewportSize({ width: 1280, height: 1100 });

  step('a second tab takes the terminal over: the first is told so and loses its Close');
  const second = await context.newPage();
  second.on('pageerror', (error) => pageErrors.push(String(error)));
  await second.goto(consoleUrl);
  await second.locator('#devices .dot.on').first().waitFor({ timeout: WAIT });
  await openTerminal(second);
  await page.waitForFunction(
    () => /taken over by another console/.test(document.getElementById('terminal-status').textContent), null,
    { timeout: WAIT });
  assert.ok(await page.locator('#terminal-close').isDisabled());
  await runCommand(second, 'echo second-tab', /^(second-tab)$/);

  step('closing the tab without "Close terminal" frees the device for installations');
  await second.close();
  assert.match(await installUntil(page, 'bash', /Package already installed/), /Package already installed/);

  step('the first tab can take the terminal back');
  await openTerminal(page);
  await runCommand(page, 'echo back-again', /^(back-again)$/);

  step('an installation refused for the terminal says so');
  assert.match(await installApt(page, 'bash'),
               /^Please disconnect the remote terminal and try again: a terminal session holds/);
  assert.ok(await page.locator('#install-outcome').isHidden());

  step('closing the terminal ends the session on the device');
  await page.click('#terminal-close');
  await page.waitForFunction(() => document.getElementById('terminal-status').textContent === 'Terminal closed.',
                             null, { timeout: WAIT });

  step('the forwarding form shows the raw answer of a forwarded request');
  await page.selectOption('#proxy-form select[name=target]', 'port');
  await page.fill('#proxy-form input[name=base_url]', origin);
  await page.fill('#proxy-form input[name=url]', '/package.json');
  await page.click('#proxy-form button[type=submit]');
  await page.waitForFunction(() => /"ok": true/.test(document.getElementById('proxy-answer').textContent), null,
                             { timeout: WAIT });
  const proxyAnswer = JSON.parse(await page.locator('#proxy-answer').textContent());
  assert.equal(proxyAnswer.type, 'proxy');
  assert.equal(proxyAnswer.response[1], 200);
  assert.equal(proxyAnswer.response[0].name, 'vok-devserver-console');

  step('the installation form shows the raw answer');
  await page.selectOption('#install-form select[name=software_type]', 'apt');
  await page.fill('#install-form input[name=name]', 'bash');
  await page.click('#install-form button[type=submit]');
  await page.waitForFunction(() => /"ok"/.test(document.getElementById('install-answer').textContent), null,
                             { timeout: WAIT });
  assert.match(await page.locator('#install-answer').textContent(), /Package already installed/);

  step('the installation form asks for the SHA-256 of a plain http download and confirms a reboot');
  await page.selectOption('#install-form select[name=software_type]', 'deb');
  await page.fill('#install-form input[name=name]', 'tool_1.0_all.deb');
  await page.fill('#install-form input[name=url]', 'http://127.0.0.1:9/tool_1.0_all.deb');
  await page.click('#install-form button[type=submit]');
  await page.waitForFunction(() => /needs the SHA-256/.test(document.getElementById('install-answer').textContent),
                             null, { timeout: WAIT });
  await page.selectOption('#install-form select[name=software_type]', 'apt');
  await page.fill('#install-form input[name=name]', 'bash');
  await page.check('#install-form input[name=reboot]');
  let asked = '';
  page.once('dialog', (dialog) => {
    asked = dialog.message();
    dialog.dismiss();
  });
  await page.click('#install-form button[type=submit]');
  await page.waitForFunction(() => /reboot was not confirmed/.test(document.getElementById('install-answer').textContent),
                             null, { timeout: WAIT });
  assert.match(asked, /^Reboot .* after the installation\?$/);
  await page.uncheck('#install-form input[name=reboot]');

  step('an installation shows its outcome under the form: running, then failed with the end of its output');
  // A package host that takes the connection and sends nothing until the test lets it go.
  const held = new Set();
  const stalling = net.createServer((socket) => {
    held.add(socket);
    socket.on('error', () => {});
  });
  await new Promise((resolve) => stalling.listen(0, '127.0.0.1', resolve));
  const packageUrl = `http://127.0.0.1:${stalling.address().port}/tool_1.0_all.deb`;
  try {
    await page.selectOption('#install-form select[name=software_type]', 'deb');
    await page.fill('#install-form input[name=name]', 'tool_1.0_all.deb');
    await page.fill('#install-form input[name=url]', packageUrl);
    await page.fill('#install-form input[name=sha256]', 'ab'.repeat(32));
    await page.click('#install-form button[type=submit]');
    assert.match(await waitForOutcome(page, 'running'), /^tool_1\.0_all\.deb: installing since /);

    step('an installation refused for a running installation says so, not "disconnect the terminal"');
    const refused = await installApt(page, 'bash');
    assert.match(refused, /^Not started: the installation of tool_1\.0_all\.deb is still running/);
    assert.doesNotMatch(refused, /terminal/);
    await waitForOutcome(page, 'running');

    step('the package host hangs up: the outcome turns to failed, with the job\'s own words');
    const connected = Date.now() + WAIT;
    while (held.size === 0 && Date.now() < connected) await page.waitForTimeout(100);
    assert.ok(held.size > 0, 'the job never asked the package host');
    for (const socket of held) socket.destroy();
    const summary = await waitForOutcome(page, 'failed');
    assert.match(summary, /^tool_1\.0_all\.deb: the installation failed at .* \(exit status 1\)\.$/);
    const output = await page.locator('#install-outcome-output').textContent();
    assert.match(output, /VokAgentApi - ERROR - Installation failed: /);
    assert.ok(output.length <= 4096, `${output.length} characters of output`);
  } finally {
    for (const socket of held) socket.destroy();
    stalling.close();
  }

  step('the log shows the control messages both ways');
  await page.waitForFunction(
    () => {
      const items = [...document.querySelectorAll('#log li')];
      const has = (cls, text) => items.some((li) => li.classList.contains(cls) && li.textContent.includes(text));
      return has('to-agent', '"devinfo"') && has('from-agent', '"info"') && has('from-agent', 'disconnected') &&
             has('to-agent', '"job"');
    },
    null, { timeout: WAIT });

  assert.deepEqual(pageErrors, [], 'the page threw');
  console.log('console test passed');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
