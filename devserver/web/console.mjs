// The development server's web console: a device list, the device report, a terminal, the forwarding and
// installation forms, and the log of control messages. Everything the server or an agent sends is inserted
// as text (textContent), never as markup.
import { Terminal } from './node_modules/@xterm/xterm/lib/xterm.mjs';
import { FitAddon } from './node_modules/@xterm/addon-fit/lib/addon-fit.mjs';

const DEVICE_POLL_MS = 2000;
const LOG_POLL_MS = 1500;
// The first look at a job comes soon; a long one is asked about less often, so that its polls do not crowd the
// log of control messages.
const JOB_POLL_FIRST_MS = 1000;
const JOB_POLL_MAX_MS = 5000;
const LOG_KEEP = 500;

const $ = (id) => document.getElementById(id);

// The key arrives in the address's fragment, which the browser never sends to the server; it is kept for the
// tab's life and taken out of the address bar so that it does not end up in screenshots or bookmarks.
function consoleKey() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const fromUrl = fragment.get('key');
  if (fromUrl) {
    sessionStorage.setItem('vok-console-key', fromUrl);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('vok-console-key');
}

const key = consoleKey();

// An address with a new key pasted into this tab's address bar changes only the fragment, which loads nothing:
// take the key and start again with it.
window.addEventListener('hashchange', () => {
  if (new URLSearchParams(location.hash.slice(1)).get('key')) {
    consoleKey();
    location.reload();
  }
});

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function api(method, path, body) {
  const init = { method, headers: { Authorization: `Bearer ${key}` } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (!response.ok) {
    const message = parsed && typeof parsed.error === 'string' ? parsed.error : text || response.statusText;
    if (response.status === 401) {
      showNoKey();
    }
    throw new ApiError(response.status, `${response.status}: ${message}`);
  }
  return { text, json: parsed };
}

function sendToDevice(deviceId, request) {
  return api('POST', `/api/devices/${encodeURIComponent(deviceId)}/request`, request);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function setStatus(text, isError = false) {
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('error', isError);
}

function showNoKey() {
  $('no-key').hidden = false;
  setStatus('no access key', true);
}

// ---- Devices ----

let devices = [];
let selectedId = null;

function formatTime(iso) {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? String(iso ?? '') : date.toLocaleString();
}

function renderDevices() {
  const list = $('devices');
  list.replaceChildren();
  $('devices-empty').hidden = devices.length > 0;
  for (const device of devices) {
    const item = el('li');
    const button = el('button', 'device');
    button.type = 'button';
    button.dataset.id = device.id;
    button.classList.toggle('selected', device.id === selectedId);
    button.append(el('span', device.connected ? 'dot on' : 'dot off'));
    const label = el('span', 'device-label');
    label.append(el('strong', null, device.host_name || '(no host name)'));
    label.append(el('small', null, `${device.id} · ${device.connected ? 'connected' : 'gone'} since ` +
                                   formatTime(device.connected_since)));
    button.append(label);
    button.addEventListener('click', () => selectDevice(device.id));
    item.append(button);
    list.append(item);
  }
}

function selected() {
  return devices.find((d) => d.id === selectedId);
}

function renderSelected() {
  const device = selected();
  $('device').hidden = !device;
  if (!device) return;
  $('device-name').textContent = `${device.host_name || '(no host name)'} (${device.id})`;
  const state = $('device-state');
  state.textContent = device.connected ? 'connected' : 'not connected';
  state.classList.toggle('off', !device.connected);
  // A device that is gone can answer nothing; what is on the page stays for reading.
  for (const button of document.querySelectorAll('#device form button, #refresh-report')) {
    button.disabled = !device.connected || (button.id === 'refresh-report' && reportBusy);
  }
  $('terminal-open').disabled = !device.connected || session !== null || terminalOpening;
}

async function pollDevices() {
  try {
    const { json } = await api('GET', '/api/devices');
    devices = Array.isArray(json?.devices) ? json.devices : [];
    setStatus(`${devices.filter((d) => d.connected).length} of ${devices.length} device(s) connected`);
    renderDevices();
    renderSelected();
    if (!selectedId && devices.length > 0) {
      const first = devices.find((d) => d.connected) ?? devices[0];
      selectDevice(first.id);
    }
  } catch (error) {
    setStatus(`server unreachable: ${error.message}`, true);
  }
}

function selectDevice(id) {
  if (id === selectedId) return;
  closeTerminal();
  selectedId = id;
  $('report').replaceChildren();
  $('report-status').textContent = '';
  $('proxy-answer').textContent = '';
  $('install-answer').textContent = '';
  forgetJob();
  renderDevices();
  renderSelected();
  if (selected()?.connected) refreshReport();
}

// ---- Device report ----

function mib(value) {
  if (typeof value !== 'number') return '?';
  return value >= 1024 ? `${(value / 1024).toFixed(1)} GiB` : `${value.toFixed(0)} MiB`;
}

function percent(value) {
  return typeof value === 'number' ? `${value.toFixed(1)} %` : '?';
}

function bar(label, used, total, usedPercent) {
  const row = el('div', 'bar-row');
  row.append(el('span', 'bar-label', label));
  const track = el('div', 'bar');
  track.setAttribute('role', 'meter');
  track.setAttribute('aria-label', label);
  const share = typeof usedPercent === 'number' ? usedPercent
      : typeof used === 'number' && total > 0 ? (100 * used) / total : 0;
  track.setAttribute('aria-valuenow', share.toFixed(1));
  const fill = el('div', 'bar-fill');
  fill.style.width = `${Math.min(100, Math.max(0, share))}%`;
  fill.classList.toggle('high', share >= 90);
  track.append(fill);
  row.append(track);
  row.append(el('span', 'bar-value', `${mib(used)} of ${mib(total)} (${percent(share)})`));
  return row;
}

function renderReport(info) {
  const report = $('report');
  report.replaceChildren();
  const facts = el('dl', 'facts');
  const fact = (name, value) => {
    facts.append(el('dt', null, name), el('dd', null, value));
  };
  const records = Array.isArray(info.dynamic) ? info.dynamic : [];
  const cpu = records.find((r) => r?.measurement === 'cpu_data')?.fields ?? {};
  fact('Operating system', info.os_name ?? '?');
  fact('CPU', `${info.cpu_name ?? '?'} (${info.arch ?? '?'}, ${info.cpu_count ?? '?'} logical)`);
  fact('CPU load', percent(cpu.cpu_used_percent));
  fact('Public IP', info.ip_address ?? 'unknown: the device could not ask its public-IP service ' +
                                      '(its standard output says why)');
  fact('Agent version', info.agent_version ?? '?');
  fact('Updated', info.update_time ? `${formatTime(info.update_time)} (${info.update_time})` : '?');
  report.append(facts);

  const bars = el('div', 'bars');
  const memory = records.find((r) => r?.measurement === 'mem_data')?.fields;
  if (memory) {
    const memoryBar = bar('Memory', memory.memory_used, memory.memory_total, memory.memory_used_percent);
    memoryBar.id = 'memory-bar';
    bars.append(memoryBar);
  }
  for (const disk of records.filter((r) => r?.measurement === 'disk_data')) {
    const f = disk.fields ?? {};
    const diskBar = bar(`Disk ${disk.tags?.name ?? '?'}`, f.used, f.total, f.used_percent);
    diskBar.classList.add('disk-bar');
    bars.append(diskBar);
  }
  report.append(bars);
}

let reportSerial = 0;
let reportBusy = false;

async function refreshReport() {
  const device = selected();
  if (!device) return;
  const serial = ++reportSerial;
  reportBusy = true;
  renderSelected();
  $('report-status').textContent = 'Asking the device… (the public IP lookup can take a few seconds)';
  try {
    const { json } = await sendToDevice(device.id, { type: 'agent', service: 'devinfo' });
    if (serial !== reportSerial || device.id !== selectedId) return;
    if (json?.ok && json.info && typeof json.info === 'object') {
      renderReport(json.info);
      $('report-status').textContent = '';
    } else {
      $('report-status').textContent = `The device answered with a failure: ${json?.message ?? '(no message)'}`;
    }
  } catch (error) {
    if (serial === reportSerial) $('report-status').textContent = `No report: ${error.message}`;
  } finally {
    if (serial === reportSerial) {
      reportBusy = false;
      renderSelected();
    }
  }
}

// ---- Terminal ----

// One terminal at a time; `session` is null when none is open. The server gives the device's terminal to the
// console that opened it last: a tab whose terminal another console took is told so by the relay's Close
// frame, and can no longer close the session, which is not its own.
const TAKEN_OVER_CODE = 4000;
let session = null;
let terminalOpening = false;
let shownTerminal = null;  // stays on the page after its session ended, for reading

function terminalStatus(text) {
  $('terminal-status').textContent = text;
}

function sendFrame(frame) {
  if (session?.socket.readyState === WebSocket.OPEN) {
    session.socket.send(JSON.stringify(frame));
  }
}

function sendSize() {
  if (!session) return;
  sendFrame({ type: 'resize', id: session.roomId, rows: session.term.rows, cols: session.term.cols });
}

async function openTerminal() {
  const device = selected();
  if (!device || session || terminalOpening) return;
  terminalOpening = true;
  renderSelected();
  terminalStatus('Asking the device for a terminal…');
  let answer;
  try {
    ({ json: answer } = await api('POST', `/api/devices/${encodeURIComponent(device.id)}/terminal`));
  } catch (error) {
    terminalStatus(`No terminal: ${error.message}`);
    return;
  } finally {
    terminalOpening = false;
    renderSelected();
  }
  if (!answer?.answer?.ok) {
    terminalStatus(`The device refused: ${answer?.answer?.message ?? JSON.stringify(answer)}`);
    return;
  }
  if (device.id !== selectedId) {
    // Another device was chosen meanwhile: end the session that nobody is going to look at.
    api('DELETE', `/api/devices/${encodeURIComponent(device.id)}/terminal?room=${encodeURIComponent(answer.room_id)}`)
      .catch(() => {});
    return;
  }

  // A little line spacing keeps underscores from being clipped by the next row.
  const term = new Terminal({ cursorBlink: true, fontSize: 14, lineHeight: 1.2, scrollback: 2000 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  const host = $('terminal');
  shownTerminal?.dispose();
  shownTerminal = term;
  host.replaceChildren();
  term.open(host);
  fit.fit();

  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const separator = answer.relay_path.includes('?') ? '&' : '?';
  const socket = new WebSocket(`${scheme}://${location.host}${answer.relay_path}${separator}key=` +
                               encodeURIComponent(key));
  // Until the device's shell has printed something it does not exist yet, and a size or keystrokes sent to it
  // would be dropped on the device: keystrokes wait in `pending`, the size is sent again on the first output.
  session = { deviceId: device.id, roomId: answer.room_id, term, fit, socket, shellUp: false, pending: [] };
  window.vokTerminal = term;  // lets the browser test read the screen

  socket.addEventListener('open', () => {
    terminalStatus('Connected to the relay; the shell starts when the device joins.');
  });
  socket.addEventListener('message', (event) => {
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      return;
    }
    if (frame?.type !== 'pty' || typeof frame.output !== 'string') return;
    if (session?.socket === socket && !session.shellUp) {
      session.shellUp = true;
      terminalStatus('Shell open.');
      sendSize();
      for (const data of session.pending.splice(0)) sendFrame({ type: 'pty', id: answer.room_id, output: data });
    }
    term.write(frame.output);
  });
  socket.addEventListener('close', (event) => {
    if (event.code === TAKEN_OVER_CODE) {
      term.write(`\r\n\x1b[2m[${event.reason}]\x1b[0m\r\n`);
      if (session?.socket === socket) {
        session = null;
        $('terminal-close').disabled = true;
        renderSelected();
        terminalStatus(`This terminal was ${event.reason || 'taken over by another console'}.`);
      }
      return;
    }
    term.write('\r\n\x1b[2m[relay connection closed]\x1b[0m\r\n');
    if (session?.socket === socket) terminalStatus('The relay connection has closed.');
  });
  term.onData((data) => {
    if (session?.socket !== socket) return;
    if (session.shellUp) {
      sendFrame({ type: 'pty', id: answer.room_id, output: data });
    } else {
      session.pending.push(data);
    }
  });
  term.onResize(() => sendSize());
  term.focus();
  $('terminal-close').disabled = false;
  renderSelected();
}

// Ends this tab's own session on the device; the server refuses when another console has taken it.
function closeTerminal() {
  if (!session) return;
  const { deviceId, roomId, socket } = session;
  session = null;
  $('terminal-close').disabled = true;
  renderSelected();
  terminalStatus('Closing the session on the device…');
  api('DELETE', `/api/devices/${encodeURIComponent(deviceId)}/terminal?room=${encodeURIComponent(roomId)}`)
    .then(({ json }) => terminalStatus(json?.ok ? 'Terminal closed.' : `Close: ${json?.message ?? '?'}`))
    .catch((error) => terminalStatus(`Close failed: ${error.message}`))
    .finally(() => socket.close());
}

// The terminal fills its box, which follows the window: fit it whenever the box changes size.
let resizeTimer = null;
new ResizeObserver(() => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => session?.fit.fit(), 50);
}).observe($('terminal'));

// ---- Forwarding and installation forms ----

function parseOptionalJson(text, what) {
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new Error(`${what} is not JSON: ${error.message}`);
  }
}

function prettyAnswer(text) {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

// `onAnswer(json, device)`, when given, may give the text shown in place of the raw answer.
function bindForm(formId, answerId, buildRequest, { beforeSend, onAnswer } = {}) {
  const form = $(formId);
  const output = $(answerId);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const device = selected();
    if (!device) return;
    beforeSend?.();
    let request;
    try {
      request = buildRequest(new FormData(form), form);
    } catch (error) {
      output.textContent = error.message;
      return;
    }
    output.textContent = 'Waiting for the answer…';
    try {
      const { text, json } = await sendToDevice(device.id, request);
      output.textContent = (await onAnswer?.(json, device, request)) ?? prettyAnswer(text);
    } catch (error) {
      output.textContent = error.message;
    }
  });
}

bindForm('proxy-form', 'proxy-answer', (data, form) => {
  const request = {
    type: 'proxy',
    target: data.get('target'),
    base_url: data.get('base_url'),
    url: data.get('url'),
    method: data.get('method'),
    verify: form.elements.verify.checked,
  };
  const headers = parseOptionalJson(data.get('headers'), 'Headers');
  if (headers !== undefined) request.headers = headers;
  const body = parseOptionalJson(data.get('body'), 'Body');
  if (body !== undefined) request.body = body;
  return request;
});

// ---- Installation outcomes ----

// The agent answers "Installing..." as soon as the job has started; what became of it, it tells on a request
// of its own, {"type": "agent", "service": "job"}: the latest job in its one job slot (an installation or a
// terminal session), whether it runs, how it ended and the end of its output. The console asks after each
// installation until the job has ended. An agent that does not know the request answers it with a failure.
const SLOT_BUSY = 'Please disconnect the remote terminal and try again';
let jobSerial = 0;  // a new installation, or another device, ends the following of the last one

function forgetJob() {
  jobSerial++;
  $('install-outcome').hidden = true;
}

// The latest job: an object, null when the device has run none, undefined when it does not tell.
async function latestJob(deviceId) {
  const { json } = await sendToDevice(deviceId, { type: 'agent', service: 'job' });
  return json?.ok === true && json.job !== undefined ? json.job : undefined;
}

function showOutcome(state, summary, output) {
  const box = $('install-outcome');
  box.hidden = false;
  box.dataset.state = state;
  $('install-outcome-summary').textContent = summary;
  $('install-outcome-output').textContent = output ?? '';
  box.querySelector('p.muted').hidden = !output;
}

function jobSummary(job) {
  const name = job.name ?? '(no name)';
  if (job.state === 'running') return `${name}: installing since ${formatTime(job.started)}…`;
  const ended = job.ended ? ` at ${formatTime(job.ended)}` : '';
  if (job.state === 'succeeded') return `${name}: installed${ended} (exit status 0).`;
  return `${name}: the installation failed${ended} (exit status ${job.exit_status ?? '?'}).`;
}

// Shows the installation in the device's job slot until it has ended.
async function followJob(device) {
  const serial = ++jobSerial;
  const following = () => serial === jobSerial && device.id === selectedId;
  for (let asked = 0; following(); asked++) {
    let job;
    try {
      job = await latestJob(device.id);
    } catch (error) {
      if (following()) showOutcome('unknown', `Lost track of the installation: ${error.message}`);
      return;
    }
    if (!following()) return;
    if (job === undefined) {
      showOutcome('unknown', 'This agent does not report how its jobs end; its log shows the outcome.');
      return;
    }
    if (job?.kind !== 'install') {
      showOutcome('unknown', 'The device no longer holds the installation in its job slot.');
      return;
    }
    showOutcome(job.state, jobSummary(job), job.output);
    if (job.state !== 'running') return;
    const pause = Math.min(JOB_POLL_MAX_MS, JOB_POLL_FIRST_MS + 250 * asked);
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

// The agent refuses an installation with the same words whatever job holds its slot: say which it is.
async function whyBusy(device) {
  let job;
  try {
    job = await latestJob(device.id);
  } catch {
    job = undefined;
  }
  if (job?.state === 'running' && job.kind === 'terminal') {
    return `${SLOT_BUSY}: a terminal session holds the device's job slot.`;
  }
  if (job?.state === 'running' && job.kind === 'install') {
    followJob(device);
    return `Not started: the installation of ${job.name} is still running; try again when it has ended.`;
  }
  if (job?.state) return 'Not started: the device was busy with a job that has just ended; try again.';
  return 'Not started: the device is busy with another job; try again when it has ended.';
}

function afterInstallAnswer(json, device) {
  if (json?.ok === true && json.message === 'Installing...') {
    followJob(device);
  } else if (json?.ok === false && json.message === SLOT_BUSY) {
    return whyBusy(device);
  }
  return undefined;
}

// The agent installs whatever version the package file or the apt sources hold, so the form asks for none; the
// request still carries the "version" member, which the agent requires.
bindForm('install-form', 'install-answer', (data, form) => {
  const request = {
    type: 'agent',
    service: 'install',
    name: data.get('name'),
    version: '',
    software_type: data.get('software_type'),
    reboot: form.elements.reboot.checked,
  };
  if (request.software_type === 'deb') {
    request.url = data.get('url');
    const sha256 = data.get('sha256').trim().toLowerCase();
    if (sha256 !== '') request.sha256 = sha256;
    // The agent refuses the same; saying so here saves a round trip.
    if (/^http:\/\//i.test(request.url) && sha256 === '') {
      throw new Error('A plain http:// package URL needs the SHA-256 of the file: anyone on the way could ' +
                      'change the package.');
    }
  }
  if (request.reboot && !window.confirm(`Reboot ${selected()?.host_name ?? 'the device'} after the installation?`)) {
    throw new Error('Not sent: the reboot was not confirmed.');
  }
  return request;
}, { beforeSend: forgetJob, onAnswer: afterInstallAnswer });

// ---- Log of control messages ----

let logAfter = 0;

async function pollLog() {
  let entries;
  try {
    ({ json: { entries } } = await api('GET', `/api/log?after=${logAfter}`));
  } catch {
    return;
  }
  if (!Array.isArray(entries) || entries.length === 0) return;
  const log = $('log');
  for (const entry of entries) {
    logAfter = Math.max(logAfter, Number(entry.seq) || 0);
    const toAgent = entry.direction === 'to-agent';
    const item = el('li', toAgent ? 'to-agent' : 'from-agent');
    const time = new Date(entry.time);
    const shown = Number.isNaN(time.getTime()) ? String(entry.time ?? '') : time.toLocaleTimeString();
    const meta = el('span', 'log-meta', `${shown} ${toAgent ? 'to' : 'from'} ${entry.device}`);
    meta.title = `#${entry.seq} ${entry.time}`;
    item.append(meta);
    item.append(el('code', null, entry.text));
    log.append(item);
  }
  while (log.childElementCount > LOG_KEEP) log.firstElementChild.remove();
  if ($('log-follow').checked) log.scrollTop = log.scrollHeight;
}

// ---- Start ----

$('refresh-report').addEventListener('click', refreshReport);
$('terminal-open').addEventListener('click', openTerminal);
$('terminal-close').addEventListener('click', closeTerminal);

if (!key) {
  showNoKey();
} else {
  // A poll starts only after the previous one has ended, so a slow server never piles requests up.
  const every = (ms, poll) => {
    const run = () => poll().finally(() => setTimeout(run, ms));
    run();
  };
  every(DEVICE_POLL_MS, pollDevices);
  every(LOG_POLL_MS, pollLog);
}
