// What the person chose, as the disc will hold it, and its upload into the
// open session. Files are read from disk a slice at a time (Blob.slice): no
// file is ever held in memory whole.
import { encodeName } from './names.js';
import { ProtocolError } from './protocol.js';

export const kWholeFile = 1 << 20;   // at most this goes in one putFile
export const kChunk = 4 << 20;       // bytes per putFileContinue, and read at once
export const kTrackChunk = 64 << 20; // bytes per putTrack
export const kWindowFiles = 64;      // commands sent before their replies are read
export const kWindowBytes = 8 << 20; // and their bytes
const kReadAheadFiles = 1024;
const kBatchFiles = 64;
const kLargeWindow = 32 << 20;  // pieces of a large file in flight
const kReadAheadBytes = 16 << 20;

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
    for (const entry of entries) {
      if (entry.isDirectory) await this.addFolder(entry, '');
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

// Bytes of a read that must hold exactly size bytes.
async function exactly(read, size, name) {
  const bytes = await read.catch(() => null);
  if (!bytes || bytes.byteLength !== size) throw new UnreadableFile(name);
  return bytes;
}

// Sends entries into the open session: mkdir for folders, putFile for small
// files (pipelined: up to 64 commands or 8 MiB go before their replies are
// read in order), putFileStart, putFileContinue and putFileEnd for large ones.
// A refusal ends the upload once the replies of those sent after it came.
export class Uploader {
  constructor(connection, onProgress) {
    this.connection = connection;
    this.onProgress = onProgress || (() => {});
    this.inFlight = [];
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

  async upload(entries) {
    this.total = entries.reduce((sum, e) => sum + e.size, 0);
    this.done = 0;
    // Small files are read ahead while those before them are sent, many in
    // one read of a Blob made of them: each read is a round trip to the
    // browser's file service.
    const reads = new Map();  // entry index -> promise of its bytes
    let ahead = 0;
    let aheadBytes = 0;
    const readAhead = (from) => {
      while (ahead < entries.length && ahead < from + kReadAheadFiles && aheadBytes < kReadAheadBytes) {
        const batch = [];
        let bytes = 0;
        while (ahead < entries.length && batch.length < kBatchFiles && bytes < kWholeFile) {
          const e = entries[ahead];
          if (e.directory) {
            ahead++;
            continue;
          }
          if (e.size > kWholeFile) break;
          batch.push(ahead);
          bytes += e.size;
          ahead++;
        }
        if (batch.length === 0) {
          ahead++;
          continue;
        }
        const read = new Blob(batch.map((i) => entries[i].file)).arrayBuffer();
        read.catch(() => {});  // a failed read is reported when its turn comes
        let at = 0;
        for (const i of batch) {
          const start = at;
          const size = entries[i].size;
          reads.set(i, read.then((all) => all.slice(start, start + size)));
          at += size;
        }
        aheadBytes += bytes;
      }
    };
    for (let i = 0; i < entries.length && !this.failed; i++) {
      if (this.stopped) throw new ProtocolError('cancelled');
      readAhead(i);
      const entry = entries[i];
      const name = encodeName(entry.name);
      if (entry.directory) {
        await this.makeRoom(0);
        this.connection.send(`mkdir ${name} ${kFolderMode} ${seconds(entry.modified)}`);
        this.inFlight.push({ name: entry.name, bytes: 0 });
      } else if (entry.size <= kWholeFile) {
        const content = await exactly(reads.get(i), entry.size, entry.name);
        reads.delete(i);
        aheadBytes -= entry.size;
        await this.makeRoom(entry.size);
        this.connection.send(`putFile ${name} ${entry.size} ${kFileMode} ${seconds(entry.modified)}`);
        await this.connection.sendBytes(content);
        this.inFlight.push({ name: entry.name, bytes: entry.size });
        this.inFlightBytes += entry.size;
        this.sent(entry.size);
      } else {
        await this.drain();
        if (this.failed) break;
        await this.large(entry, name);
      }
    }
    await this.drain();
    if (this.failed) throw this.failed;
  }

  // The pieces of a large file are pipelined like small files: up to 32 MiB
  // of them go before their replies are read, the next piece read meanwhile.
  async large(entry, name) {
    const refused = (reply) => new ProtocolError(reply.text, { ...reply, name: entry.name });
    let reply = await this.connection.command(`putFileStart ${name}`);
    if (reply.kind === 'error') throw refused(reply);
    let waiting = 0;
    let failed = null;
    const collect = async () => {
      const answer = await this.connection.finalReply();
      waiting--;
      if (answer.kind === 'error' && !failed) failed = refused(answer);
    };
    const read = (at) => {
      if (at >= entry.size) return null;
      const piece = entry.file.slice(at, Math.min(at + kChunk, entry.size)).arrayBuffer();
      piece.catch(() => {});
      return piece;
    };
    let next = read(0);
    for (let at = 0; at < entry.size && !failed; at += kChunk) {
      if (this.stopped) throw new ProtocolError('cancelled');
      const content = await exactly(next, Math.min(kChunk, entry.size - at), entry.name);
      next = read(at + kChunk);
      while (waiting >= kLargeWindow / kChunk) await collect();
      this.connection.send(`putFileContinue ${content.byteLength}`);
      await this.connection.sendBytes(content);
      waiting++;
      this.sent(content.byteLength);
    }
    while (waiting > 0) await collect();
    if (failed) throw failed;
    reply = await this.connection.command(`putFileEnd ${kFileMode} ${seconds(entry.modified)}`);
    if (reply.kind === 'error') throw refused(reply);
  }

  async collect() {
    const first = this.inFlight.shift();
    this.inFlightBytes -= first.bytes;
    const reply = await this.connection.finalReply();
    // Later files of the window are stored all the same; the first refusal is told.
    if (reply.kind === 'error' && !this.failed)
      this.failed = new ProtocolError(reply.text, { ...reply, name: first.name });
  }

  async makeRoom(bytes) {
    while (this.inFlight.length > 0 &&
      (this.inFlight.length >= kWindowFiles || this.inFlightBytes + bytes > kWindowBytes))
      await this.collect();
  }

  async drain() {
    while (this.inFlight.length > 0) await this.collect();
  }

  // A track or an image: putTrack KIND SIZE, then putTrack continue for the
  // rest, 64 MiB a command, each sent as 1 MiB slices of the file.
  async track(file, kind, name) {
    let first = true;
    for (let at = 0; at < file.size || first; at += kTrackChunk) {
      const end = Math.min(at + kTrackChunk, file.size);
      this.connection.send(`putTrack ${first ? kind : 'continue'} ${end - at}`);
      const read = (from) => {
        if (from >= end) return null;
        const piece = file.slice(from, Math.min(from + kChunk, end)).arrayBuffer();
        piece.catch(() => {});
        return piece;
      };
      let next = read(at);
      for (let from = at; from < end; from += kChunk) {
        if (this.stopped) throw new ProtocolError('cancelled');
        const content = await exactly(next, Math.min(kChunk, end - from), name);
        next = read(from + kChunk);
        await this.connection.sendBytes(content);
        this.sent(content.byteLength);
      }
      const reply = await this.connection.finalReply();
      if (reply.kind === 'error') throw new ProtocolError(reply.text, { ...reply, name });
      first = false;
    }
  }
}
