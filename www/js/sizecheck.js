// Whether a project fits, found out before anything is sent: the sectors of
// the image mkisofs will make against the medium asked for, and the upload
// against the server's limit per project. The same estimate as orvclient's.
export const kSector = 2048;
const kMiB = 1 << 20;

const kEmptyImage = 174;   // descriptors, path tables, root folder, 150 sectors of padding
const kRockRidgeArea = 1;
const kJolietTree = 6;
const kIsoName = 31;
const kJolietName = 64;
const kRecordBase = 33;
const kRockRidge = 72;
const kRockRidgeDot = 67;
const kLongestRecord = 254;

const utf8 = new TextEncoder();
const even = (n) => n + (n & 1);
const sectorsOf = (bytes) => Math.ceil(bytes / kSector);

function utf16Length(name) {
  return name.length;  // a JavaScript string counts UTF-16 units
}

function isoRecord(name, folder, layout) {
  const bytes = utf8.encode(name).length;
  let length = Math.min(bytes, kIsoName);
  if (!folder) length += (name.includes('.') ? 0 : 1) + 2;  // ".;1"
  let record = even(kRecordBase + length);
  if (layout.rockRidge) record = even(record + kRockRidge + bytes);
  return Math.min(record, kLongestRecord);
}

const jolietRecord = (name) => even(kRecordBase + 2 * Math.min(utf16Length(name), kJolietName));

function folderSectors(records) {
  let sectors = 1;
  let used = 0;
  for (const record of records) {
    if (used + record > kSector) {
      sectors++;
      used = 0;
    }
    used += record;
  }
  return sectors;
}

// entries: {name, directory, size}; layout: {rockRidge, joliet}.
export function imageSectors(entries, layout) {
  const folders = new Map([['', []]]);
  let sectors = kEmptyImage + (layout.rockRidge ? kRockRidgeArea : 0) + (layout.joliet ? kJolietTree : 0);
  for (const entry of entries) {
    const slash = entry.name.lastIndexOf('/');
    const parent = slash < 0 ? '' : entry.name.slice(0, slash);
    if (!folders.has(parent)) folders.set(parent, []);
    folders.get(parent).push([entry.name.slice(slash + 1), entry.directory]);
    if (entry.directory) {
      if (!folders.has(entry.name)) folders.set(entry.name, []);
    } else {
      sectors += sectorsOf(entry.size);
    }
  }
  let isoPathTable = 0;
  let jolietPathTable = 0;
  for (const [name, children] of folders) {
    const own = name.slice(name.lastIndexOf('/') + 1);
    const dot = even(34 + (layout.rockRidge ? kRockRidgeDot : 0));
    const iso = [dot, dot];
    const joliet = [34, 34];
    for (const [child, isFolder] of children) {
      iso.push(isoRecord(child, isFolder, layout));
      joliet.push(jolietRecord(child));
    }
    let ownSectors = folderSectors(iso) - (name === '' ? 1 : 0);
    if (layout.joliet) ownSectors += folderSectors(joliet) - (name === '' ? 1 : 0);
    sectors += ownSectors;
    isoPathTable += even(8 + (name === '' ? 1 : Math.min(utf8.encode(own).length, kIsoName)));
    jolietPathTable += even(8 + (name === '' ? 1 : 2 * Math.min(utf16Length(own), kJolietName)));
  }
  sectors += 2 * (sectorsOf(isoPathTable) - 1);
  if (layout.joliet) sectors += 2 * (sectorsOf(jolietPathTable) - 1);
  return sectors;
}

// What a blank medium holds, in sectors: an 80-minute CD, single and double
// layer DVDs; null for a type not known here.
const kCapacities = {
  '': 359847, 'CD-R': 359847, 'CD-RW': 359847,
  'DVD-R': 2295104, 'DVD-RW': 2295104, 'DVD+R': 2295104, 'DVD+RW': 2295104,
  'DVD+R DL': 4173824, 'DVD+R_DL': 4173824,
};

export function capacity(medium) {
  return Object.prototype.hasOwnProperty.call(kCapacities, medium) ? kCapacities[medium] : null;
}

export function megabytes(bytes, decimals = 0) {
  return (bytes / kMiB).toFixed(decimals) + ' MB';
}

// Why it cannot be written: {key, values} for the page's words; null when it fits.
// dvdMedia is the greeting's "media" list ("DVD+RW, DVD+R").
export function mediumProblem(sectors, medium, dvdMedia) {
  const room = capacity(medium);
  if (room === null || sectors <= room) return null;
  const decimals = megabytes(sectors * kSector) === megabytes(room * kSector) ? 1 : 0;
  const size = megabytes(sectors * kSector, decimals);
  const roomText = megabytes(room * kSector, decimals);
  const name = medium === '' ? 'CD-R' : medium === 'DVD+R_DL' ? 'DVD+R DL' : medium;
  const offered = new Set(dvdMedia ? dvdMedia.split(', ') : []);
  for (const larger of ['DVD+R', 'DVD-R', 'DVD+RW', 'DVD-RW', 'DVD+R DL']) {
    if (offered.has(larger) && sectors <= capacity(larger))
      return { key: 'tooBigUse', values: [size, name, roomText, larger] };
  }
  return { key: offered.size ? 'tooBigNone' : 'tooBigNoDVD', values: [size, name, roomText] };
}

// The server counts whole KiB against its limit in MiB.
export function limitProblem(uploadBytes, limitMB) {
  if (limitMB === null || Math.ceil(uploadBytes / 1024) <= limitMB * 1024) return null;
  const limit = limitMB * kMiB;
  const decimals = megabytes(uploadBytes) === megabytes(limit) ? 1 : 0;
  return { key: 'overLimit', values: [megabytes(uploadBytes, decimals), megabytes(limit, decimals)] };
}
