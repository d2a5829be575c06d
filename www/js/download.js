// Where an image the page receives goes, in order of preference: the
// browser's download, fed as it arrives through download-sw.js (pages of a
// secure origin: https, or this machine); a file the person picks, written as
// it arrives (the File System Access API); or, failing both, a download made
// at the end from memory, whose limit the page tells.
const kScope = '/js/';
let registration = null;

// Registered when the page opens, so that it is active by the time it is needed.
export function prepareDownloads() {
  if (!window.isSecureContext || !('serviceWorker' in navigator)) return;
  registration = navigator.serviceWorker.register(kScope + 'download-sw.js', { scope: kScope })
    .catch(() => null);
}

async function activeWorker() {
  const found = registration && (await registration);
  if (!found) return null;
  if (found.active) return found.active;
  const waiting = found.installing || found.waiting;
  if (!waiting) return null;
  await new Promise((resolve) => {
    waiting.addEventListener('statechange', () => { if (waiting.state === 'activated') resolve(); });
  });
  return found.active;
}

async function streamedDownload(name) {
  const worker = await activeWorker();
  if (!worker) return null;
  const channel = new MessageChannel();
  const port = channel.port1;
  const id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
  let credits = 0;
  let wake = null;
  let cancelled = false;
  const ready = new Promise((resolve) => {
    port.onmessage = ({ data }) => {
      if (data === 'ready') resolve();
      else if (data === 'pull') credits++;
      else if (data === 'cancel') cancelled = true;
      if (wake) { const w = wake; wake = null; w(); }
    };
  });
  worker.postMessage({ id, name }, [channel.port2]);
  await ready;
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = kScope + 'download/' + id;
  document.body.append(frame);
  return {
    name,
    async write(blob) {
      while (credits === 0 && !cancelled) await new Promise((resolve) => { wake = resolve; });
      if (cancelled) throw new Error('the download was cancelled');
      credits--;
      const bytes = await blob.arrayBuffer();
      port.postMessage(bytes, [bytes]);
    },
    close() {
      port.postMessage('end');
      setTimeout(() => frame.remove(), 60000);
    },
    abort() {
      port.postMessage('abort');
      frame.remove();
    },
  };
}

async function pickedFile(name) {
  try {
    const handle = await window.showSaveFilePicker({ suggestedName: name,
      types: [{ description: 'ISO', accept: { 'application/x-iso9660-image': ['.iso'] } }] });
    const out = await handle.createWritable();
    return { name: handle.name, write: (b) => out.write(b), close: () => out.close(), abort: () => out.abort() };
  } catch (e) {
    if (e.name === 'AbortError') return 'cancelled';
    return null;
  }
}

function inMemory(name) {
  const parts = [];
  return {
    limited: true,
    name,
    write: (b) => { parts.push(b); },
    close: () => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(parts, { type: 'application/x-iso9660-image' }));
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    },
    abort: () => { parts.length = 0; },
  };
}

// Called from the click itself: the file dialog needs the click's activation.
// Null when the person cancelled the dialog.
export async function imageSink(name) {
  if (!registration && window.showSaveFilePicker) {
    const picked = await pickedFile(name);
    if (picked === 'cancelled') return null;
    if (picked) return picked;
  }
  return (await streamedDownload(name).catch(() => null)) || inMemory(name);
}
