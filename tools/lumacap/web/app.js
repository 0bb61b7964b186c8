// The lumacap control panel: the live picture (/stream), the format choice,
// one row per published control, the still button and the statistics, all
// over the JSON API of `lumacap serve`.
'use strict';

const FLAGS_AUTO = 0x0001;
const FLAGS_MANUAL = 0x0002;

const $ = (id) => document.getElementById(id);
let formats = [];

function say(text, isError) {
  const m = $('message');
  m.textContent = text || '';
  m.className = isError ? 'error' : '';
}

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const type = res.headers.get('Content-Type') || '';
  const data = type.startsWith('application/json') ? await res.json() : await res.blob();
  if (!res.ok) {
    const why = data && data.error ? data.error : 'HTTP ' + res.status;
    throw new Error(data && data.status ? why + ' (' + data.status + ')' : why);
  }
  return data;
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------

function fps(interval) {
  return interval > 0 ? Math.round(1e7 / interval) : 0;
}

function fillSelect(select, items, selected) {
  select.replaceChildren();
  for (const [value, label] of items) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = label;
    if (value === selected) option.selected = true;
    select.appendChild(option);
  }
}

function rangesOf(subtype) {
  return formats.filter((f) => f.subtype === subtype);
}

function showSizes(selectedSize) {
  const sizes = rangesOf($('format-subtype').value).map((f) => {
    const size = f.width + 'x' + Math.abs(f.height);
    return [size, size];
  });
  fillSelect($('format-size'), sizes, selectedSize);
  showRates();
}

function showRates(selectedRate) {
  const [w, h] = $('format-size').value.split('x').map(Number);
  const range = rangesOf($('format-subtype').value).find(
      (f) => f.width === w && Math.abs(f.height) === h);
  const rates = [['', 'default']];
  if (range) {
    for (const interval of range.frameIntervals) {
      const r = fps(interval);
      if (r > 0) rates.push([String(r), r + ' fps']);
    }
  }
  fillSelect($('format-rate'), rates, selectedRate || '');
}

function showFormat(current) {
  if (!current) return;
  const subtypes = [...new Set(formats.map((f) => f.subtype))];
  fillSelect($('format-subtype'), subtypes.map((s) => [s, s]), current.subtype);
  showSizes(current.width + 'x' + current.height);
}

async function applyFormat(event) {
  event.preventDefault();
  const [width, height] = $('format-size').value.split('x').map(Number);
  const body = { format: $('format-subtype').value.toLowerCase(), width, height };
  if ($('format-rate').value) body.rate = Number($('format-rate').value);
  $('format-apply').disabled = true;
  try {
    const answer = await api('POST', '/api/format', body);
    say('format ' + answer.format.subtype + ' ' + answer.format.width + 'x' +
        answer.format.height);
    reconnectStream();
    await loadControls();
  } catch (e) {
    say('format: ' + e.message, true);
  } finally {
    $('format-apply').disabled = false;
  }
}

// The stream is reopened so that the picture of the new format shows at once.
function reconnectStream() {
  $('live').src = '/stream?t=' + Date.now();
}

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

function controlRow(c) {
  const row = document.createElement('div');
  row.className = 'control';
  row.dataset.control = c.name;
  const label = document.createElement('label');
  label.textContent = c.name;
  // A control of two values is a switch, any other a slider.
  const slider = document.createElement('input');
  const isSwitch = c.min === 0 && c.max === 1;
  slider.type = isSwitch ? 'checkbox' : 'range';
  slider.dataset.control = c.name;
  const value = document.createElement('span');
  value.className = 'value';
  const auto = document.createElement('label');
  auto.className = 'auto';
  const autoBox = document.createElement('input');
  autoBox.type = 'checkbox';
  autoBox.dataset.auto = c.name;
  auto.append(autoBox, ' auto');
  row.append(label, slider, value, auto);
  updateRow(row, c);

  const current = () => (isSwitch ? (slider.checked ? 1 : 0) : Number(slider.value));
  slider.addEventListener('input', () => { value.textContent = String(current()); });
  slider.addEventListener('change', () => setControl(row, { value: current() }));
  autoBox.addEventListener('change', () => setControl(row, {
    value: current(),
    flags: autoBox.checked ? 'auto' : 'manual',
  }));
  return row;
}

function updateRow(row, c) {
  const [slider, value, autoBox] = [row.children[1], row.children[2], row.children[3].firstChild];
  const enabled = c.enable !== 0 && c.canSet && c.min !== null && c.max !== null;
  row.classList.toggle('disabled', !enabled);
  row.title = enabled ? '' : 'not offered by this camera';
  slider.disabled = !enabled;
  if (c.min !== null) slider.min = c.min;
  if (c.max !== null) slider.max = c.max;
  slider.step = c.delta || 1;
  if (c.current !== null) {
    slider.value = c.current;
    slider.checked = c.current === 1;
  }
  value.textContent = c.current === null ? '-' : String(c.current);
  const canAuto = c.autoCb !== null && (c.autoCb & FLAGS_AUTO) !== 0;
  autoBox.disabled = !enabled || !canAuto;
  autoBox.parentElement.hidden = !canAuto;
  autoBox.checked = c.autoFg !== null && (c.autoFg & FLAGS_AUTO) !== 0;
}

async function setControl(row, body) {
  body.name = row.dataset.control;
  try {
    const answer = await api('POST', '/api/controls', body);
    updateRow(row, answer.control);
    say(answer.name + ': ' + answer.status);
  } catch (e) {
    say(body.name + ': ' + e.message, true);
  }
}

async function loadControls() {
  const controls = await api('GET', '/api/controls');
  const box = $('controls');
  box.replaceChildren(...controls.map(controlRow));
}

// ---------------------------------------------------------------------------
// Still picture and statistics
// ---------------------------------------------------------------------------

async function takeStill() {
  $('still').disabled = true;
  try {
    const png = await api('POST', '/api/still');
    const link = document.createElement('a');
    link.href = URL.createObjectURL(png);
    link.download = 'still-' + new Date().toISOString().replace(/[:.]/g, '-') + '.png';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    say('still picture saved');
  } catch (e) {
    say('still: ' + e.message, true);
  } finally {
    $('still').disabled = false;
  }
}

async function pollStats() {
  try {
    const s = await api('GET', '/api/stats');
    const d = s.drops;
    $('stat-frames').textContent = s.frames;
    $('stat-fps').textContent = s.fps.toFixed(1);
    $('stat-drops').textContent = d.noPicture + d.badOrCut + d.wrongSize + d.otherFailures;
    $('stat-drops').title = 'no picture ' + d.noPicture + ', bad or cut ' + d.badOrCut +
        ', wrong size ' + d.wrongSize + ', other ' + d.otherFailures +
        ', KS drop count ' + d.ksDropCount;
    $('stat-viewers').textContent = s.stream.viewers;
    if (s.format) {
      $('stat-format').textContent = s.format.subtype + ' ' + s.format.width + 'x' +
          s.format.height + (s.format.rate ? ' @ ' + s.format.rate.toFixed(1) : '');
    }
  } catch (e) {
    say('statistics: ' + e.message, true);
  }
  setTimeout(pollStats, 1000);
}

async function start() {
  $('format-subtype').addEventListener('change', () => showSizes());
  $('format-size').addEventListener('change', () => showRates());
  $('format-form').addEventListener('submit', applyFormat);
  $('still').addEventListener('click', takeStill);
  try {
    const [info, list, stats] = await Promise.all(
        [api('GET', '/api/info'), api('GET', '/api/formats'), api('GET', '/api/stats')]);
    $('camera-name').textContent = info.name || '';
    formats = list;
    showFormat(stats.format);
    await loadControls();
  } catch (e) {
    say(e.message, true);
  }
  pollStats();
}

start();
