// Streams an image the burn page receives into the browser's own download:
// the page hands over a port, then opens /js/download/<id>; this worker
// answers that request with a stream fed from the port, asking the page for
// the next piece only when the download has taken the last ones.
const streams = new Map();  // id -> {stream, name}

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const { id, name } = event.data || {};
  const port = event.ports[0];
  if (!id || !port) return;
  const stream = new ReadableStream({
    start(controller) {
      port.onmessage = ({ data }) => {
        if (data === 'end') controller.close();
        else if (data === 'abort') controller.error(new Error('aborted'));
        else controller.enqueue(new Uint8Array(data));
      };
    },
    pull() {
      port.postMessage('pull');
    },
    cancel() {
      port.postMessage('cancel');
    },
  }, new CountQueuingStrategy({ highWaterMark: 4 }));
  streams.set(id, { stream, name });
  port.postMessage('ready');
});

self.addEventListener('fetch', (event) => {
  const match = /\/js\/download\/([A-Za-z0-9]+)$/.exec(new URL(event.request.url).pathname);
  if (!match || !streams.has(match[1])) return;
  const { stream, name } = streams.get(match[1]);
  streams.delete(match[1]);
  event.respondWith(new Response(stream, {
    headers: {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': "attachment; filename*=UTF-8''" + encodeURIComponent(name),
    },
  }));
});
