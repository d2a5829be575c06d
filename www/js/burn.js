// The burn page: what to write, options, upload, then the job as it runs.
import { Connection, ProtocolError, after } from './protocol.js';
import { encodeName } from './names.js';
import { Selection, Uploader, UnreadableFile } from './upload.js';
import { imageSink, prepareDownloads } from './download.js';
import { imageSectors, capacity, mediumProblem, limitProblem, megabytes, kSector } from './sizecheck.js';

const $ = (id) => document.getElementById(id);

// The page's words, in the visitor's language (translated by the server).
const words = {};
for (const b of $('words').content.querySelectorAll('[data-w]')) words[b.dataset.w] = b.textContent;
function say(key, ...values) {
  const text = words[key] ?? key;
  return text.replace(/\{(\d)\}/g, (_, n) => values[Number(n)] ?? '');
}

// A refusal of the server in plain words, with its own words after them.
function explain(text) {
  let meaning = words[text];
  if (!meaning) {
    const known = Object.keys(words).find((k) => k.length > 8 && (text.endsWith(k) || text.startsWith(k)));
    if (known) meaning = words[known];
  }
  const said = say('server said', text);
  return meaning ? meaning + ' ' + said : said;
}

const selection = new Selection();
const tracks = [];  // {file, kind}
let iso = null;
let server = { features: [], writers: [], limitMB: null, media: '', kinds: ['wav'] };
let running = null;  // the job under way: {connection, uploader, cancelled, writing}

function kind() {
  return document.querySelector('input[name="kind"]:checked').value;
}

function feature(word) {
  for (const line of server.features) {
    if (line === word) return '';
    if (line.startsWith(word) && (line[word.length] === ' ' || line[word.length] === '='))
      return line.slice(word.length + 1);
  }
  return null;
}

// What the server offers, from a greeting read when the page opens.
async function learnServer() {
  let connection;
  try {
    connection = await Connection.open();
  } catch (e) {
    showProblem(say('noConnection') + (e.reply ? ' ' + explain(e.reply.text) : ''));
    document.body.dataset.server = 'unreachable';
    return;
  }
  server.features = connection.features;
  const limit = feature('maxMBTransferPerProject');
  server.limitMB = limit !== null && /^\d+$/.test(limit) ? Number(limit) : null;
  server.media = feature('media') || '';
  for (const medium of server.media ? server.media.split(', ') : []) {
    const option = document.createElement('option');
    option.value = medium;
    option.textContent = medium;
    $('medium').append(option);
  }
  const copies = Number(feature('maxCopies') || 1);
  for (let n = 2; n <= copies; n++) $('copies').append(new Option(String(n)));
  $('row-copies').hidden = copies < 2;
  $('row-verify').hidden = feature('verify') === null;
  if (feature('audioCDSupport') !== null) {
    $('kind-audio').hidden = false;
    if (feature('mp3') !== null) server.kinds.push('mp3');
    if (feature('ogg') !== null) server.kinds.push('ogg');
    $('track-kinds').textContent = say('kinds', server.kinds.map((k) => k.toUpperCase()).join(', '));
  }
  try {
    await connection.require('listWriters', (reply) => {
      if (reply.tag === 'HINT') server.writers.push(reply.text);
    });
  } catch {}
  for (const label of server.writers) $('writer').append(new Option(label.trim(), label));
  connection.close();
  document.body.dataset.server = 'known';
  update();
}

function showProblem(text) {
  $('problem').textContent = text;
  $('problem').hidden = !text;
}

// The chosen things against the medium and the server's limit.
function update() {
  const k = kind();
  for (const pick of ['data', 'audio', 'iso']) $('pick-' + pick).hidden = (k === 'image' ? 'data' : k) !== pick;
  for (const el of document.querySelectorAll('.fs')) el.hidden = k === 'audio' || k === 'iso';
  $('row-multi').hidden = k === 'image' || k === 'audio';
  for (const id of ['row-medium', 'row-copies', 'row-writer']) $(id).classList.toggle('off', k === 'image');
  $('start').textContent = say(k === 'image' ? 'make' : 'burn');
  let problem = null;
  let bytes = 0;
  let sectors = null;
  let any = false;
  if (k === 'data' || k === 'image') {
    const entries = selection.entries();
    const count = entries.filter((e) => !e.directory).length;
    bytes = selection.size;
    any = count > 0;
    $('chosen').textContent = any ? (count === 1 ? say('file', megabytes(bytes, 1)) : say('files', count, megabytes(bytes, 1))) : say('nothing');
    $('clear').hidden = !any;
    if (k === 'data') sectors = imageSectors(entries, { rockRidge: $('rockridge').checked, joliet: $('joliet').checked });
  } else if (k === 'audio') {
    any = tracks.length > 0;
    bytes = tracks.reduce((sum, t) => sum + t.file.size, 0);
    const wrong = tracks.find((t) => !server.kinds.includes(t.kind));
    if (wrong) problem = say('notTrack', wrong.file.name);
  } else if (k === 'iso') {
    any = iso !== null;
    $('iso-chosen').textContent = iso ? iso.name + ', ' + megabytes(iso.size, 1) : '';
    if (iso) {
      if (iso.size === 0 || iso.size % kSector !== 0) problem = say('notIso', iso.name);
      else sectors = iso.size / kSector;
    }
  }
  const medium = $('medium').value;
  if (!problem && sectors !== null && any) {
    const why = mediumProblem(sectors, medium, server.media);
    if (why) problem = say(why.key, ...why.values);
  }
  if (!problem && any) {
    const why = limitProblem(bytes, server.limitMB);
    if (why) problem = say(why.key, ...why.values);
  }
  const room = capacity(medium);
  $('meter').hidden = !(any && sectors !== null && room);
  if (!$('meter').hidden) {
    $('meter-fill').style.width = Math.min(100, (100 * sectors) / room).toFixed(1) + '%';
    $('meter-fill').classList.toggle('over', sectors > room);
    $('meter-text').textContent = say('fits', megabytes(sectors * kSector, 1), megabytes(room * kSector, 0));
  }
  showProblem(problem || '');
  $('start').disabled = !any || !!problem || running !== null;
}

function renderTracks() {
  const list = $('track-list');
  list.replaceChildren();
  tracks.forEach((track, i) => {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = track.file.name + ' (' + megabytes(track.file.size, 1) + ')';
    li.append(name);
    for (const [label, move] of [['up', -1], ['down', 1], ['remove', 0]]) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'quiet';
      button.textContent = say(label);
      button.disabled = (move === -1 && i === 0) || (move === 1 && i === tracks.length - 1);
      button.onclick = () => {
        if (move === 0) tracks.splice(i, 1);
        else [tracks[i], tracks[i + move]] = [tracks[i + move], tracks[i]];
        renderTracks();
      };
      li.append(button);
    }
    list.append(li);
  });
  update();
}

function trackKind(name) {
  const m = /\.(wav|mp3|ogg)$/i.exec(name);
  return m ? m[1].toLowerCase() : '';
}

// --- the job ---

const steps = ['upload', 'wait', 'write', 'fixate', 'verify'];

function step(name, text) {
  const at = steps.indexOf(name);
  for (const li of document.querySelectorAll('.steps li')) {
    const i = steps.indexOf(li.dataset.step);
    li.classList.toggle('done', i < at);
    li.classList.toggle('now', i === at);
  }
  if (text !== undefined) state(text);
}

function state(text, detail = '') {
  $('job-state').textContent = text;
  $('job-detail').textContent = detail;
}

function bar(percent) {
  $('job-fill').style.width = Math.max(0, Math.min(100, percent)).toFixed(1) + '%';
}

function finish(ok, text) {
  const result = $('result');
  result.textContent = text;
  result.className = 'result ' + (ok ? 'good' : 'bad');
  result.hidden = false;
  state('');
  $('cancel').hidden = true;
  $('again').hidden = false;
  document.querySelector('.steps').classList.add(ok ? 'finished' : 'stopped');
  if (ok) {
    // A job that ended well went through every step it shows.
    for (const li of document.querySelectorAll('.steps li')) {
      li.classList.add('done');
      li.classList.remove('now');
    }
    bar(100);
  }
  if (running) running.connection.close();
  running = null;
}

function onJobLine(reply, job) {
  let rest;
  if (reply.tag === 'HINT') {
    if ((rest = after(reply, 'percentDone')) !== null) {
      bar(Number(rest));
    } else if ((rest = after(reply, 'rank')) !== null) {
      const ahead = Number(rest);
      step('wait', say(ahead === 0 ? 'rank0' : ahead === 1 ? 'rank1' : 'rankN', ahead));
    } else if ((rest = after(reply, 'Track')) !== null) {
      const m = /: (\d+) of (\d+)/.exec(rest);
      if (m) {
        if (Number(m[2]) > 0) bar((100 * Number(m[1])) / Number(m[2]));
        $('job-detail').textContent = m[1] + ' / ' + m[2] + ' MB';
      }
    } else if (reply.text === 'writer reserved') {
      step('wait', say('reserved'));
    } else if (reply.text === 'CD detected') {
      step('wait', say('medium'));
    } else if (reply.text === 'making image') {
      job.writing = true;
      bar(0);
      step('write', say('imaging'));
    } else if (reply.text === 'cdrecord started' || reply.text === 'growisofs started') {
      job.writing = true;
      bar(0);
      step('write', say('writing'));
    } else if (reply.text === 'fixating') {
      step('fixate', say('fixating'));
    } else if (reply.text === 'verifying' || reply.text === 'reload medium' || reply.text === 'reload medium done') {
      job.verified = true;
      bar(0);
      step('verify', say('verifying'));
    }
  } else if (reply.kind === 'numbered' && reply.code >= 900 && reply.code <= 905) {
    state(say('insert'), reply.text);
  }
}

async function follow(job, line, takeBytes) {
  job.started = true;
  job.connection.send(line);
  for (;;) {
    const reply = await job.connection.next();
    if (reply.kind === 'ok') return reply;
    if (reply.kind === 'error') throw new ProtocolError(reply.text, reply);
    if (!(takeBytes && (await takeBytes(reply)))) onJobLine(reply, job);
  }
}

async function setOptions(job, k) {
  const c = job.connection;
  const medium = $('medium').value;
  if (k !== 'image') {
    if (medium) await c.require('setMedium ' + encodeName(medium));
    if ($('copies').value !== '1') await c.require('setCopies ' + $('copies').value);
    if ($('writer').value) await c.require('setWriter ' + encodeName($('writer').value));
    if (!$('row-verify').hidden && $('verify').checked) await c.require('setVerify');
  }
  if (k === 'data' || k === 'image') {
    const volume = $('volume').value.trim();
    if (volume) await c.require('setVolumeID ' + encodeName(volume.slice(0, 32)));
    if ($('joliet').checked) await c.require('setJoliet');
    if ($('rockridge').checked) await c.require('setRockRidge');
  }
}

async function start(event) {
  event.preventDefault();
  if (running) return;
  const k = kind();
  // The save dialog needs the click itself: it comes before anything waits.
  let sink = null;
  if (k === 'image') {
    sink = await imageSink(($('volume').value.trim() || 'disc') + '.iso');
    if (!sink) return;
  }
  const job = { connection: null, uploader: null, started: false, cancelled: false, writing: false, verified: false };
  running = job;
  $('burn').hidden = true;
  $('job').hidden = false;
  $('result').hidden = true;
  $('cancel').hidden = false;
  $('cancel').disabled = false;
  $('again').hidden = true;
  document.querySelector('.steps').classList.remove('finished', 'stopped');
  $('job-title').textContent = say(k === 'image' ? 'make' : 'burn');
  for (const li of document.querySelectorAll('.steps li'))
    li.hidden = (k === 'image' && ['wait', 'fixate', 'verify'].includes(li.dataset.step)) ||
      (li.dataset.step === 'verify' && !(k !== 'image' && !$('row-verify').hidden && $('verify').checked));
  bar(0);
  step('upload', say('connecting'));
  try {
    job.connection = await Connection.open();
    const c = job.connection;
    if (job.cancelled) c.abandon();
    const user = $('user').value.trim();
    if (user) await c.require('login ' + encodeName(user) + ' ' + encodeName($('password').value));
    await c.require('system Browser ' + encodeName(navigator.platform || 'unknown'));
    await c.require('user noID web');
    await c.require('newSession');
    await setOptions(job, k);
    job.uploader = new Uploader(c, (done, total) => {
      bar(total ? (100 * done) / total : 100);
      state(say('uploading', megabytes(done, 1), megabytes(total, 1)));
    });
    if (k === 'data' || k === 'image') {
      await job.uploader.upload(selection.entries());
    } else if (k === 'audio') {
      job.uploader.total = tracks.reduce((sum, t) => sum + t.file.size, 0);
      for (const t of tracks) await job.uploader.track(t.file, t.kind, t.file.name);
    } else {
      job.uploader.total = iso.size;
      await job.uploader.track(iso, 'iso', iso.name);
    }
    if (job.cancelled) throw new ProtocolError('cancelled');
    bar(0);
    if (k === 'image') {
      step('write', say('imaging'));
      await receiveImage(job, sink);
      finish(true, say('doneImage', sink.name) + (sink.limited ? ' ' + say('memoryLimit') : ''));
    } else {
      step('wait', say('rank0'));
      await follow(job, $('multi').checked && k !== 'audio' ? 'burnSession multi' : 'burnSession');
      const copies = Number($('copies').value);
      finish(true, copies > 1 ? say('doneCopies', copies) : say(job.verified ? 'doneVerified' : 'done'));
    }
  } catch (e) {
    if (sink) sink.abort();
    if (job.cancelled) finish(false, say(job.writing ? 'cancelledLate' : 'cancelled'));
    else if (e instanceof UnreadableFile) finish(false, say('unreadable', e.file));
    else if (e.reply && e.reply.name) finish(false, say('refusedFile', e.reply.name, explain(e.reply.text)));
    else if (e.reply) finish(false, say('failed', explain(e.reply.text)));
    else finish(false, say(job.connection ? 'lost' : 'noConnection'));
  }
  update();
}

// createImage: "701 sector N" lines, each followed by the sector's bytes.
async function receiveImage(job, sink) {
  let buffered = [];
  let size = 0;
  const flush = async () => {
    if (buffered.length) await sink.write(new Blob(buffered));
    buffered = [];
    size = 0;
  };
  await follow(job, 'createImage', async (reply) => {
    if (reply.kind !== 'numbered' || reply.code !== 701) return false;
    buffered.push(await job.connection.readBytes(kSector));
    size += kSector;
    if (size >= 1 << 20) await flush();
    job.writing = true;
    return true;
  });
  await flush();
  await sink.close();
}

function cancel() {
  const job = running;
  if (!job || job.cancelled) return;
  job.cancelled = true;
  $('cancel').disabled = true;
  state(say('cancelling'));
  // Before the job the session goes with the connection (a line sent between
  // uploads would be taken as a command); during the job the server is asked.
  if (!job.started) {
    if (job.uploader) job.uploader.stop();
    if (job.connection) job.connection.abandon();
    return;
  }
  try {
    job.connection.send('cancel');
  } catch {}
}

function again() {
  $('job').hidden = true;
  $('burn').hidden = false;
  update();
}

// --- choosing ---

$('files').addEventListener('change', (e) => { selection.addFileList(e.target.files); e.target.value = ''; update(); });
$('folder').addEventListener('change', (e) => { selection.addFileList(e.target.files); e.target.value = ''; update(); });
$('clear').addEventListener('click', () => { selection.clear(); update(); });
$('tracks').addEventListener('change', (e) => {
  for (const file of e.target.files) tracks.push({ file, kind: trackKind(file.name) });
  e.target.value = '';
  renderTracks();
});
$('iso').addEventListener('change', (e) => { iso = e.target.files[0] || null; update(); });
for (const id of ['medium', 'rockridge', 'joliet', 'copies']) $(id).addEventListener('change', update);
for (const radio of document.querySelectorAll('input[name="kind"]')) radio.addEventListener('change', update);
const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', async (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  await selection.addDropped([...e.dataTransfer.items]);
  update();
});
$('burn').addEventListener('submit', start);
$('cancel').addEventListener('click', cancel);
$('again').addEventListener('click', again);
$('plain-warning').hidden = location.protocol === 'https:';
prepareDownloads();
update();
learnServer();
