// What the person chose, as the disc will hold it, and its upload into the
// open session. Small files are read many at a time and sent with their
// command lines; large ones go as slices (Blob.slice) that the browser reads
// from disk as it sends: no large file is ever held in memory whole.
import { encodeName } from './names.js';
import { ProtocolError } from './protocol.js';

export const kWholeFile = 1 << 20;    // files up to this go many to a message
export const kPiece = 16 << 20;       // bytes of a larger file per message
export const kTrackChunk = 64 << 20;  // bytes per putTrack
export const kWindowFiles = 1024;     // commands sent before their replies are read
export const kWindowBytes = 16 << 20; // and the bytes of the small files among them
const kBatchFiles = 256;
const kBatchBytes = 1 << 20;
const kReadAhead = 16;  // batches read while those before them are sent
const kReadAheadBytes = 16 << 20;  // and their bytes
const kMaxPutFile = 2147483647;  // putFile's size is a 32-bit number
const kContinue = 1 << 30;       // bytes per putFileContinue of a file larger than that

const kFileMode = '644';
const kFolderMode = '755';

// The protocol's times are 32-bit seconds.
const seconds = (ms) => String(Math.min(Math.max(Math.floor(ms / 1000), -2147483648), 2147483647));

// A set of files by their names on the disc ("a/b/c.txt"). Folders given
// whole are merged at the disc's root, as orvclient does with its folders.
export class Selection {
  constructor() {
    this.files = new Map();  // name -> File
  }

  // Files of an <input type=file>; with folder selection each carries its
  // path below the chosen folder, whose own name is left out.
  addFileList(list) {
    for (const file of list) {
      const path = file.webkitRelativePath || file.name;
      const parts = path.split('/').filter((p) => p !== '');
      this.add(parts.length > 1 ? parts.slice(1).join('/') : parts[0], file);
    }
  }

  // Dropped items: files and whole folders (read through webkitGetAsEntry).
  async addDropped(items) {
    const entries = [];
    for (const item of items) {
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) entries.push(entry);
      else if (item.kind === 'file') this.add(item.getAsFile().name, item.getAsFile());
    }
    // A folder dropped alone is taken as the folder chooser takes it (its
    // content is the disc); dropped with others it keeps its name.
    const alone = entries.length === 1 && items.length === 1;
    for (const entry of entries) {
      if (entry.isDirectory) await this.addFolder(entry, alone ? '' : entry.name + '/');
      else this.add(entry.name, await new Promise((ok, fail) => entry.file(ok, fail)));
    }
  }

  async addFolder(folder, prefix) {
    const reader = folder.createReader();
    for (;;) {
      // readEntries answers in batches until it answers none.
      const batch = await new Promise((ok, fail) => reader.readEntries(ok, fail));
      if (batch.length === 0) break;
      for (const entry of batch) {
        const name = prefix + entry.name;
        if (entry.isDirectory) await this.addFolder(entry, name + '/');
        else this.add(name, await new Promise((ok, fail) => entry.file(ok, fail)));
      }
    }
  }

  add(name, file) {
    this.files.set(name, file);
  }

  clear() {
    this.files.clear();
  }

  get size() {
    let bytes = 0;
    for (const file of this.files.values()) bytes += file.size;
    return bytes;
  }

  // Upload order: each folder's entries by name, files before the folder
  // that holds them, every folder after its contents, so that the times the
  // server sets stay.
  entries() {
    const root = { folders: new Map(), files: [] };
    for (const [name, file] of this.files) {
      const parts = name.split('/');
      let node = root;
      for (const part of parts.slice(0, -1)) {
        if (!node.folders.has(part)) node.folders.set(part, { folders: new Map(), files: [] });
        node = node.folders.get(part);
      }
      node.files.push([parts[parts.length - 1], file]);
    }
    const out = [];
    const now = Date.now();
    const walk = (node, prefix) => {
      const names = [...node.files.map(([n]) => n), ...node.folders.keys()].sort(
        (a, b) => (a < b ? -1 : a > b ? 1 : 0));
      const files = new Map(node.files);
      for (const name of names) {
        const full = prefix + name;
        if (node.folders.has(name)) {
          walk(node.folders.get(name), full + '/');
          out.push({ name: full, directory: true, size: 0, modified: now });
        } else {
          const file = files.get(name);
          out.push({ name: full, directory: false, size: file.size, modified: file.lastModified, file });
        }
      }
    };
    walk(root, '');
    return out;
  }
}

// A chosen file that can no longer be read as it was chosen (changed or gone).
export class UnreadableFile extends Error {
  constructor(name) {
    super(name);
    this.file = name;
  }
}

// Whether a chosen file can still be read.
async function readable(file) {
  return file.slice(0, 1).arrayBuffer().then(() => true, () => false);
}

// Sends entries into the open session: mkdir for folders, putFile for files.
// Lines and bytes follow each other as on a plain connection: up to 256
// small files with their lines in one binary message, a large file's bytes
// as slices of 16 MiB after its line. Up to 1024 commands or 16 MiB of small
// files go before their replies are read in order. A refusal ends the
// upload once the replies of those sent after it came. A chosen file the browser can no
// longer read is named; should one fail while it is sent, the browser closes
// the connection, and the file is looked for among those not answered yet.
export class Uploader {
  constructor(connection, onProgress) {
    this.connection = connection;
    this.onProgress = onProgress || (() => {});
    this.inFlight = [];  // { name, bytes, file } of commands not answered yet
    this.inFlightBytes = 0;
    this.failed = null;
    this.done = 0;
    this.total = 0;
    this.stopped = false;
  }

  stop() {
    this.stopped = true;
  }

  sent(bytes) {
    this.done += bytes;
    this.onProgress(this.done, this.total);
  }

  checkStopped() {
    if (this.stopped) throw new ProtocolError('cancelled');
  }

  async upload(entries) {
    this.total = entries.reduce((sum, e) => sum + e.size, 0);
    this.done = 0;
    try {
      await this.sendEntries(entries);
      await this.drain();
    } catch (e) {
      throw await this.unreadable(e, this.inFlight);
    }
    if (this.failed) throw this.failed;
  }

  // Entries as the messages that carry them: batches of small files and
  // folders, and large files on their own.
  static units(entries) {
    const units = [];
    let batch = null;
    for (const entry of entries) {
      if (entry.size > kWholeFile) {
        units.push({ large: entry, items: [{ name: entry.name, file: entry.file }], bytes: 0 });
        batch = null;
        continue;
      }
      if (!batch || batch.items.length >= kBatchFiles || batch.bytes + entry.size > kBatchBytes) {
        batch = { large: null, items: [], bytes: 0 };
        units.push(batch);
      }
      const name = encodeName(entry.name);
      const time = seconds(entry.modified);
      if (entry.directory) {
        batch.items.push({ name: entry.name, bytes: 0, file: null,
          line: `mkdir ${name} ${kFolderMode} ${time}\n` });
      } else {
        batch.items.push({ name: entry.name, bytes: entry.size, file: entry.file,
          line: `putFile ${name} ${entry.size} ${kFileMode} ${time}\n` });
        batch.bytes += entry.size;
      }
    }
    return units;
  }

  // A batch read as the one message it goes as: its lines with the bytes
  // of its files; null when a file can no longer be read as it was chosen.
  // Its files are read as one Blob: the browser then reads them one after
  // the other in its file service and hands over one buffer, far cheaper
  // than a read of their own each.
  static read(unit) {
    const files = unit.items.filter((item) => item.file);
    const encoder = new TextEncoder();
    const lines = unit.items.map((item) => encoder.encode(item.line));
    return new Blob(files.map((item) => item.file)).arrayBuffer().then((contents) => {
      if (contents.byteLength !== unit.bytes) return null;
      const message = new Uint8Array(lines.reduce((sum, line) => sum + line.byteLength, unit.bytes));
      let at = 0;
      let from = 0;
      for (let i = 0; i < lines.length; i++) {
        message.set(lines[i], at);
        at += lines[i].byteLength;
        const bytes = unit.items[i].file ? unit.items[i].bytes : 0;
        message.set(new Uint8Array(contents, from, bytes), at);
        at += bytes;
        from += bytes;
      }
      return message;
    }, () => null);
  }

  async sendEntries(entries) {
    const units = Uploader.units(entries);
    // Batches are read ahead, several at once, while those before them are
    // sent: each read is a round trip to the browser's file service.
    const reads = new Map();  // unit index -> promise of its message
    let ahead = 0;
    let aheadBytes = 0;
    for (let u = 0; u < units.length && !this.failed; u++) {
      this.checkStopped();
      for (ahead = Math.max(ahead, u);
        ahead < units.length && ahead < u + kReadAhead && aheadBytes < kReadAheadBytes; ahead++) {
        if (units[ahead].large) continue;
        reads.set(ahead, Uploader.read(units[ahead]));
        aheadBytes += units[ahead].bytes;
      }
      const unit = units[u];
      if (unit.large) {
        await this.large(unit.large, encodeName(unit.large.name));
        continue;
      }
      const message = await reads.get(u);
      reads.delete(u);
      aheadBytes -= unit.bytes;
      if (!message) {
        for (const item of unit.items)
          if (item.file && !(await readable(item.file))) throw new UnreadableFile(item.name);
        throw new UnreadableFile(unit.items.find((item) => item.file).name);
      }
      await this.makeRoom(unit.items.length, unit.bytes);
      await this.connection.sendBytes(message);
      for (const item of unit.items) this.inFlight.push(item);
      this.inFlightBytes += unit.bytes;
      this.sent(unit.bytes);
    }
  }

  // One putFile for the whole file where its size fits the command, else
  // putFileStart, putFileContinue of up to 1 GiB each and putFileEnd; the
  // bytes go as slices of 16 MiB, pipelined like small files.
  async large(entry, name) {
    if (!(await readable(entry.file))) throw new UnreadableFile(entry.name);
    const commands = [];  // [line, from, to]
    const time = seconds(entry.modified);
    if (entry.size <= kMaxPutFile) {
      commands.push([`putFile ${name} ${entry.size} ${kFileMode} ${time}`, 0, entry.size]);
    } else {
      commands.push([`putFileStart ${name}`, 0, 0]);
      for (let at = 0; at < entry.size; at += kContinue) {
        const to = Math.min(at + kContinue, entry.size);
        commands.push([`putFileContinue ${to - at}`, at, to]);
      }
      commands.push([`putFileEnd ${kFileMode} ${time}`, 0, 0]);
    }
    for (const [line, from, to] of commands) {
      await this.makeRoom(1, 0);
      if (this.failed) return;
      this.connection.send(line);
      this.inFlight.push({ name: entry.name, bytes: 0, file: entry.file });
      await this.sendSlices(entry.file, from, to);
    }
  }

  // The bytes from..to of a file; every byte announced is sent.
  async sendSlices(file, from, to) {
    for (let at = from; at < to; at += kPiece) {
      this.checkStopped();
      const end = Math.min(at + kPiece, to);
      await this.connection.sendBytes(file.slice(at, end));
      this.sent(end - at);
    }
  }

  // The error that ended an upload: a lost connection becomes the chosen
  // file that could not be read, when one of those not answered is.
  async unreadable(error, unanswered) {
    if (!(error instanceof ProtocolError) || error.reply || this.stopped) return error;
    for (const item of unanswered)
      if (item.file && !(await readable(item.file))) return new UnreadableFile(item.name);
    return error;
  }

  async collect() {
    const reply = await this.connection.finalReply();
    const first = this.inFlight.shift();
    this.inFlightBytes -= first.bytes;
    // Later files of the window are stored all the same; the first refusal is told.
    if (reply.kind === 'error' && !this.failed)
      this.failed = new ProtocolError(reply.text, { ...reply, name: first.name });
  }

  async makeRoom(files, bytes) {
    while (this.inFlight.length > 0 &&
      (this.inFlight.length + files > kWindowFiles || this.inFlightBytes + bytes > kWindowBytes))
      await this.collect();
  }

  async drain() {
    while (this.inFlight.length > 0) await this.collect();
  }

  // A track or an image: putTrack KIND SIZE, then putTrack continue for the
  // rest, 64 MiB a command, each sent as slices of the file.
  async track(file, kind, name) {
    if (!(await readable(file))) throw new UnreadableFile(name);
    try {
      let first = true;
      for (let at = 0; at < file.size || first; at += kTrackChunk) {
        const end = Math.min(at + kTrackChunk, file.size);
        this.connection.send(`putTrack ${first ? kind : 'continue'} ${end - at}`);
        await this.sendSlices(file, at, end);
        const reply = await this.connection.finalReply();
        if (reply.kind === 'error') throw new ProtocolError(reply.text, { ...reply, name });
        first = false;
      }
    } catch (e) {
      throw await this.unreadable(e, [{ name, file }]);
    }
  }
}
