// Until the daemon serves /client itself, this stands in for its WebSocket
// endpoint: the page and every other request are passed to the daemon, and a
// WebSocket at /client is relayed to an ORVP connection of the daemon, frames
// as the daemon will send them (a reply line a text frame, a sector of an
// image after its "701 sector" line a binary frame).
import http from 'node:http';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const kSector = 2048;

function relay(ws, daemonPort) {
  const tcp = net.connect(daemonPort, '127.0.0.1');
  tcp.setNoDelay(true);
  tcp.write('ORVP\r\n');
  let pending = Buffer.alloc(0);
  let bytesDue = 0;
  tcp.on('data', (data) => {
    pending = pending.length ? Buffer.concat([pending, data]) : data;
    for (;;) {
      if (bytesDue > 0) {
        if (pending.length < bytesDue) break;
        ws.send(pending.subarray(0, bytesDue), { binary: true });
        pending = pending.subarray(bytesDue);
        bytesDue = 0;
        continue;
      }
      const end = pending.indexOf(10);
      if (end < 0) break;
      const line = pending.subarray(0, end).toString('latin1');
      pending = pending.subarray(end + 1);
      ws.send(Buffer.from(line, 'latin1').toString(), { binary: false });
      if (/^(W\d+ )?701 sector \d+/.test(line)) bytesDue = kSector;
    }
    if (ws.bufferedAmount > 16 << 20) {
      tcp.pause();
      const wait = setInterval(() => {
        if (ws.bufferedAmount < 4 << 20) { clearInterval(wait); tcp.resume(); }
      }, 5);
    }
  });
  ws.on('message', (data, isBinary) => {
    const ok = isBinary ? tcp.write(data) : tcp.write(String(data).replace(/\n?$/, '\n'));
    if (!ok) {
      ws.pause();
      tcp.once('drain', () => ws.resume());
    }
  });
  ws.on('close', () => tcp.end());
  ws.on('error', () => tcp.destroy());
  tcp.on('close', () => ws.close());
  tcp.on('error', () => ws.terminate());
}

// Listens on a free loopback port; resolves to its base URL and a stop function.
export async function startBridge(daemonUrl) {
  const daemonPort = Number(new URL(daemonUrl).port);
  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
  const server = http.createServer((req, res) => {
    const forward = http.request({ host: '127.0.0.1', port: daemonPort, method: req.method,
      path: req.url, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    forward.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(forward);
  });
  server.on('upgrade', (req, socket, head) => {
    if (req.url !== '/client') return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => relay(ws, daemonPort));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = 'http://127.0.0.1:' + server.address().port;
  return {
    url,
    stop: () => new Promise((resolve) => {
      for (const ws of wss.clients) ws.terminate();
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
