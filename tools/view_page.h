// The page tavrik-view serves: one document, its style and script inside, so
// that it needs nothing from anywhere else.
//
// The picture comes over /api/frames as tavrik's own frame records (VSCP,
// length, JPEG), read from a fetch() body as they arrive and drawn on a
// canvas; a browser slower than the camera is sent the newest frame each time
// it is ready for one. Lines and the state come over /api/events
// (server-sent events); commands go to /api/command.
#pragma once

namespace view {

// The raw string ends at the first )page", so that sequence must not occur in the page. readFrames
// gathers chunks until an 8-byte header is in, reads the length from bytes 4 to 7, low byte first,
// and waits for 8 plus that many bytes: bytes 0, 16, 0, 0 give 4096 and a need of 4104. What is
// left over starts the next record, and a stream that ends or fails is fetched again after 500 ms.
// show keeps one waiting frame while draw decodes another. showControls rebuilds inputs only when
// the controls' shape changes.
inline constexpr const char* page_html = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tavrik-view</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #f4f4f2; color: #222; }
  header { display: flex; gap: 1em; align-items: baseline; padding: .6em 1em; background: #263238; color: #fff; }
  header h1 { font-size: 1.2em; margin: 0; }
  #connection { padding: 0 .5em; border-radius: 3px; background: #607d8b; }
  #connection.streaming { background: #2e7d32; }
  #connection.disconnected, #connection.exited { background: #c62828; }
  main { display: grid; grid-template-columns: minmax(320px, 2fr) minmax(260px, 1fr); gap: 1em; padding: 1em; }
  canvas { max-width: 100%; background: #000; display: block; }
  dl { display: grid; grid-template-columns: auto 1fr; gap: .1em 1em; }
  dt { color: #666; }
  dd { margin: 0; font-variant-numeric: tabular-nums; }
  .error { color: #c62828; min-height: 1.4em; }
  .control { display: grid; grid-template-columns: 12em 1fr 5em; gap: .5em; align-items: center; margin: .2em 0; }
  .control.inactive { opacity: .5; }
  ol { max-height: 14em; overflow: auto; padding-left: 3.5em; font-family: ui-monospace, monospace; font-size: 12px; }
  li.error-line { color: #c62828; }
  #still { max-width: 100%; }
</style>
</head>
<body>
<header><h1 id="camera">tavrik-view</h1><span id="connection">starting</span></header>
<main>
<section>
  <canvas id="picture" width="640" height="480"></canvas>
  <dl>
    <dt>Camera port</dt><dd id="port">-</dd>
    <dt>Page</dt><dd id="address">-</dd>
    <dt>Mode</dt><dd id="mode">-</dd>
    <dt>Frame rate</dt><dd id="fps">-</dd>
    <dt>Frames lost</dt><dd id="lost">-</dd>
  </dl>
  <p><select id="modes"></select> <button id="set-mode">Change mode</button>
     <button id="take-still">Take a still</button></p>
  <p id="error" class="error"></p>
  <figure id="still-box" hidden><img id="still" alt="the last still"><figcaption id="still-caption"></figcaption></figure>
</section>
<section>
  <h2>Controls</h2><div id="controls"></div>
  <h2>Buttons</h2><ol id="events"></ol>
  <h2>Status</h2><ol id="log"></ol>
</section>
</main>
<script>
'use strict';
const $ = id => document.getElementById(id);
// onPaint(jpeg, time), when set, is called once each frame has been painted
// (performance.now() just after the paint): for latency measurements.
const view = { painted: 0, onPaint: null };
window.tavrikView = view;

async function command(line) {
  const response = await fetch('/api/command', { method: 'POST', body: new URLSearchParams({ line }) });
  const answer = await response.json();
  const last = answer.reply.length ? answer.reply[answer.reply.length - 1] : '';
  $('error').textContent = answer.ok ? '' : last;
  return answer;
}

// --- the picture ---
const canvas = $('picture');
const context = canvas.getContext('2d');
let waiting = null;
let drawing = false;
const afterPaint = new MessageChannel();
const paintQueue = [];
afterPaint.port1.onmessage = () => { const [jpeg] = paintQueue.splice(0, 1); view.onPaint && view.onPaint(jpeg, performance.now()); };

async function draw() {
  drawing = true;
  while (waiting) {
    const jpeg = waiting;
    waiting = null;
    try {
      const bitmap = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      context.drawImage(bitmap, 0, 0);
      bitmap.close();
      view.painted++;
      if (view.onPaint) requestAnimationFrame(() => { paintQueue.push(jpeg); afterPaint.port2.postMessage(0); });
    } catch (e) { /* a frame that does not decode is passed over */ }
  }
  drawing = false;
}

function show(jpeg) {  // only the newest frame waits; an older one is dropped
  waiting = jpeg;
  if (!drawing) draw();
}

function joined(chunks, size) {
  if (chunks.length === 1) return chunks[0];
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) { all.set(chunk, at); at += chunk.length; }
  return all;
}

async function readFrames() {
  for (;;) {
    try {
      const reader = (await fetch('/api/frames', { cache: 'no-store' })).body.getReader();
      let chunks = [], have = 0, need = 8, header = false;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        chunks.push(value);
        have += value.length;
        while (have >= need) {
          const all = joined(chunks, have);
          chunks = [all];
          if (!header) {
            need = 8 + ((all[4] | all[5] << 8 | all[6] << 16 | all[7] << 24) >>> 0);
            header = true;
            continue;
          }
          if (String.fromCharCode(all[0], all[1], all[2], all[3]) === 'VSCP') show(all.slice(8, need));
          const rest = all.subarray(need);
          chunks = rest.length ? [rest] : [];
          have = rest.length;
          need = 8;
          header = false;
        }
      }
    } catch (e) { /* the page's server went away: try again */ }
    await new Promise(resolve => setTimeout(resolve, 500));
  }
}

// --- the controls, from tavrik's CONTROL lines ---
function parseControl(line) {
  const menuAt = line.indexOf(' menu=');
  const words = (menuAt >= 0 ? line.slice(0, menuAt) : line).split(' ');
  const control = { name: words[1], type: words[2], menu: [] };
  for (const word of words.slice(3)) {
    const at = word.indexOf('=');
    control[word.slice(0, at)] = word.slice(at + 1);
  }
  if (menuAt >= 0)
    control.menu = line.slice(menuAt + 6).split(',').map(entry => {
      const at = entry.indexOf(':');
      return { value: entry.slice(0, at), label: entry.slice(at + 1) };
    });
  return control;
}

let controlsShape = '';
function element(tag, props) { return Object.assign(document.createElement(tag), props); }

function buildControls(controls) {
  const box = $('controls');
  box.textContent = '';
  for (const c of controls) {
    const row = element('div', { className: 'control' });
    row.dataset.name = c.name;
    row.append(element('label', { textContent: c.name, htmlFor: 'control-' + c.name }));
    const set = value => command('set ' + c.name + ' ' + value);
    let input;
    if (c.type === 'menu') {
      input = element('select', { id: 'control-' + c.name });
      for (const entry of c.menu) input.append(element('option', { value: entry.value, textContent: entry.label }));
      input.onchange = () => set(input.value);
      row.append(input, element('span'));
    } else if (c.type === 'boolean') {
      input = element('input', { type: 'checkbox', id: 'control-' + c.name });
      input.onchange = () => set(input.checked ? 1 : 0);
      row.append(input, element('span'));
    } else {
      input = element('input', { type: 'range', id: 'control-' + c.name, min: c.min, max: c.max, step: c.step });
      // The number box takes any value, so that tavrik's own check answers.
      const number = element('input', { type: 'number', id: 'number-' + c.name });
      input.oninput = () => { number.value = input.value; };
      input.onchange = () => set(input.value);
      number.onchange = () => set(number.value);
      row.append(input, number);
    }
    box.append(row);
  }
}

function showValue(name, value) {
  const input = $('control-' + name);
  if (!input || value === '-') return;
  if (input.type === 'checkbox') input.checked = value === '1';
  else input.value = value;
  const number = $('number-' + name);
  if (number) number.value = value;
}

function showControls(lines) {
  const controls = lines.map(parseControl);
  const shape = controls.map(c => [c.name, c.type, c.min, c.max, c.step, c.menu.length].join()).join(';');
  if (shape !== controlsShape) { buildControls(controls); controlsShape = shape; }
  for (const c of controls) {
    showValue(c.name, c.value);
    const row = document.querySelector('.control[data-name="' + c.name + '"]');
    row.classList.toggle('inactive', !!c.inactive);
    row.firstChild.textContent = c.name + (c.inactive ? ' (set by ' + c.inactive + ')' : '');
  }
}

// --- lines and state ---
function addLine(text) {
  const isEvent = text.startsWith('EVENT ');
  const list = $(isEvent ? 'events' : 'log');
  const item = element('li', { textContent: new Date().toLocaleTimeString() + ' ' + text });
  if (text.startsWith('ERROR')) item.className = 'error-line';
  list.append(item);
  while (list.children.length > 300) list.firstChild.remove();
  list.scrollTop = list.scrollHeight;
  const value = /^VALUE (\S+) (\S+)/.exec(text);
  if (value) showValue(value[1], value[2]);
}

let modesShown = false;
let agreedShown = '';
let stillShown = '';
function showState(s) {
  const exited = s.tavrik_exit !== '';
  $('connection').textContent = exited ? 'tavrik exited (status ' + s.tavrik_exit + ')' : s.connection;
  $('connection').className = exited ? 'exited' : s.connection;
  const camera = s.listing && s.listing.cameras.find(c => c.selected);
  if (camera) {
    $('camera').textContent = camera.product || (camera.vid + ':' + camera.pid);
    $('port').textContent = (camera.port || '-') + '  (' + camera.vid + ':' + camera.pid + ', serial ' + (camera.serial || '-') + ')';
    if (!modesShown) {
      for (const m of camera.modes)
        for (const rate of m.range ? [m.range.max, m.range.min] : m.rates)
          $('modes').append(element('option', { value: m.width + 'x' + m.height + ' ' + rate, textContent: m.width + 'x' + m.height + ' at ' + rate + ' fps' }));
      modesShown = true;
    }
  }
  $('address').textContent = s.address;
  if (s.agreed) {
    const rate = 1e7 / s.agreed.interval;
    $('mode').textContent = s.agreed.width + 'x' + s.agreed.height + ' at ' + rate.toFixed(2) + ' fps';
    const agreed = s.agreed.width + 'x' + s.agreed.height + ' ' + Number(rate.toFixed(2));
    if (agreed !== agreedShown && modesShown) {  // the picker starts from the mode streaming
      agreedShown = agreed;
      if ([...$('modes').options].some(o => o.value === agreed)) $('modes').value = agreed;
    }
  }
  $('fps').textContent = s.fps.toFixed(1) + ' fps';
  $('lost').textContent = (s.lost_damaged + s.lost_slow) + ' (damaged ' + s.lost_damaged + ', for a slow reader ' + s.lost_slow + ')';
  showControls(s.controls);
  if (s.still && s.still !== stillShown) showStill(s.still);
}

function showStill(url) {
  stillShown = url;
  $('still').onload = () => { $('still-caption').textContent = url + ', ' + $('still').naturalWidth + 'x' + $('still').naturalHeight; };
  $('still').src = url;
  $('still-box').hidden = false;
}

$('set-mode').onclick = () => command('mode ' + $('modes').value);
$('take-still').onclick = async () => { const answer = await command('still'); if (answer.still) showStill(answer.still); };

const events = new EventSource('/api/events');
events.onopen = () => { $('events').textContent = ''; $('log').textContent = ''; };  // it sends every line again
events.addEventListener('line', e => addLine(e.data));
events.addEventListener('state', e => showState(JSON.parse(e.data)));
readFrames();
</script>
</body>
</html>
)page";

}  // namespace view
