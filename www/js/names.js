// Names as the server wants them in a command line: the bytes of the UTF-8
// text read as two- and three-byte characters where they form one; printable
// ASCII other than "%" stays, everything else becomes %XX or %uXXXX.
const utf8 = new TextEncoder();

function hex(value, digits) {
  return value.toString(16).toUpperCase().padStart(digits, '0');
}

export function encodeName(text) {
  const bytes = utf8.encode(text);
  let out = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    let code = b;
    let length = 1;
    const follows = (k) => i + k < bytes.length && (bytes[i + k] & 0xC0) === 0x80;
    if (b >= 0xC2 && b <= 0xDF && follows(1)) {
      code = ((b & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF && follows(1) && follows(2)) {
      const c = ((b & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
      if (c >= 2048) {
        code = c;
        length = 3;
      }
    }
    if (code >= 33 && code <= 126 && code !== 37) out += String.fromCharCode(code);
    else if (code <= 255) out += '%' + hex(code, 2);
    else out += '%u' + hex(code, 4);
    i += length;
  }
  return out;
}
