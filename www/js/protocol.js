// The client protocol over a WebSocket at /client. The server reads the
// messages as one byte stream: a text message is a command line, a binary
// message raw protocol bytes (an upload's bytes, or command lines with the
// bytes of their uploads, as on a plain connection). Every reply line comes
// as a text message, bytes the server streams (an image) as binary ones.

// A reply line: kind "ok", "error", "tagged" (tag and text) or "numbered"
// (code and text); writer is the number of a "W<n> " prefix, 0 without one.
export function parseReply(line) {
  const reply = { line, writer: 0, kind: 'tagged', tag: '', code: 0, text: '' };
  let rest = line;
  const prefix = /^W(\d+) /.exec(rest);
  if (prefix) {
    reply.writer = Number(prefix[1]);
    rest = rest.slice(prefix[0].length);
  }
  if (rest === 'OK' || rest.startsWith('OK ')) {
    reply.kind = 'ok';
    reply.text = rest.slice(3);
    return reply;
  }
  if (rest === 'ERR' || rest.startsWith('ERR ')) {
    reply.kind = 'error';
    reply.text = rest.slice(4);
    return reply;
  }
  const blank = rest.indexOf(' ');
  const word = blank < 0 ? rest : rest.slice(0, blank);
  reply.text = blank < 0 ? '' : rest.slice(blank + 1);
  if (/^\d{1,4}$/.test(word)) {
    reply.kind = 'numbered';
    reply.code = Number(word);
  } else {
    reply.tag = word;
  }
  return reply;
}

// The word after a tagged line's first word: startsWith(reply, "rank") of
// "HINT rank 2" is "2"; null when the text begins otherwise.
export function after(reply, word) {
  if (reply.text === word) return '';
  return reply.text.startsWith(word + ' ') ? reply.text.slice(word.length + 1) : null;
}

export class ProtocolError extends Error {
  constructor(message, reply) {
    super(message);
    this.reply = reply;  // the server's ERR line; absent when the connection failed
  }
}

// Bytes queued in the browser before sending waits. A queued Blob is read
// only when its turn to be sent comes.
const kHighWater = 64 << 20;

export class Connection {
  // Opens the connection of the page's own server and reads the greeting.
  static async open(url = Connection.defaultUrl()) {
    const connection = new Connection(new WebSocket(url));
    await connection.opened;
    await connection.greet();
    return connection;
  }

  static defaultUrl() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/client';
  }

  constructor(socket) {
    this.socket = socket;
    socket.binaryType = 'arraybuffer';
    this.items = [];    // replies and byte chunks not taken yet, in order
    this.waiter = null; // the read waiting for the next item
    this.closed = null; // why the connection ended
    this.features = [];
    this.greeting = [];
    this.opened = new Promise((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(new ProtocolError('cannot connect'));
    });
    socket.onmessage = (event) => this.arrive(
      typeof event.data === 'string' ? parseReply(event.data) : new Uint8Array(event.data));
    socket.onclose = () => {
      this.closed = this.closed || 'connection lost';
      this.arrive(null);
    };
  }

  arrive(item) {
    if (item !== null) this.items.push(item);
    const waiter = this.waiter;
    if (waiter) {
      this.waiter = null;
      waiter();
    }
  }

  async item() {
    while (this.items.length === 0) {
      if (this.closed) throw new ProtocolError(this.closed);
      await new Promise((resolve) => { this.waiter = resolve; });
    }
    return this.items.shift();
  }

  // The next reply line.
  async next() {
    const item = await this.item();
    if (item instanceof Uint8Array) throw new ProtocolError('bytes where a reply was expected');
    return item;
  }

  // Exactly count bytes the server streams, in one array.
  async readBytes(count) {
    const out = new Uint8Array(count);
    let have = 0;
    while (have < count) {
      const item = await this.item();
      if (!(item instanceof Uint8Array)) throw new ProtocolError('a reply where bytes were expected');
      const take = Math.min(item.length, count - have);
      out.set(item.subarray(0, take), have);
      have += take;
      if (take < item.length) this.items.unshift(item.subarray(take));
    }
    return out;
  }

  send(line) {
    if (this.closed || this.socket.readyState !== WebSocket.OPEN)
      throw new ProtocolError(this.closed || 'connection lost');
    this.socket.send(line);
  }

  // Raw protocol bytes (an ArrayBuffer or a Blob); waits while much is still
  // queued in the browser, so that a large file never lies in memory whole.
  async sendBytes(bytes) {
    if (this.closed || this.socket.readyState !== WebSocket.OPEN)
      throw new ProtocolError(this.closed || 'connection lost');
    this.socket.send(bytes);
    while (this.socket.bufferedAmount > kHighWater && !this.closed)
      await new Promise((resolve) => setTimeout(resolve, 2));
  }

  // Reads up to the final reply; onLine sees the lines before it.
  async finalReply(onLine) {
    for (;;) {
      const reply = await this.next();
      if (reply.kind === 'ok' || reply.kind === 'error') return reply;
      if (onLine) onLine(reply);
    }
  }

  async command(line, onLine) {
    this.send(line);
    return this.finalReply(onLine);
  }

  // A command that must succeed: its refusal throws.
  async require(line, onLine) {
    const reply = await this.command(line, onLine);
    if (reply.kind === 'error') throw new ProtocolError(reply.text, reply);
    return reply;
  }

  async greet() {
    for (;;) {
      const reply = await this.next();
      if (reply.kind === 'error') throw new ProtocolError(reply.text, reply);
      if (reply.kind === 'ok') break;
      if (reply.tag === 'HINT') this.features.push(reply.text);
      else if (reply.tag === 'INFO') this.greeting.push(reply.text);
    }
    await this.require('setProtocol 6');
  }

  // A feature line of the greeting: "" for a bare word, the value after its
  // blank or "=", null when the server did not send it.
  feature(word) {
    for (const line of this.features) {
      if (line === word) return '';
      if (line.startsWith(word) && (line[word.length] === ' ' || line[word.length] === '='))
        return line.slice(word.length + 1);
    }
    return null;
  }

  close() {
    if (this.closed) return;
    this.closed = 'closed';
    try {
      if (this.socket.readyState === WebSocket.OPEN) this.socket.send('quit');
    } catch {}
    this.socket.close(1000);
  }

  // Ends at once, without waiting for anything the server still sends.
  abandon() {
    this.closed = 'closed';
    this.socket.close(1000);
  }
}
