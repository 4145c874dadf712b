// The examples' pages read every answer with this: corvane answers in MessagePack, and this
// small reader covers every message the servers send. Pages load it with
// <script src="../../page/msgpack-reader.js">, so they work straight from disk.
function unpack(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = new TextDecoder();
  let at = 0;
  const take = (n) => { const b = bytes.subarray(at, at + n); at += n; return b; };
  const u = (n) => { const v = [0, view.getUint8, view.getUint16, 0, view.getUint32][n].call(view, at); at += n; return v; };
  const list = (n) => Array.from({ length: n }, read);
  const map = (n) => { const m = {}; for (let i = 0; i < n; ++i) { const k = read(); m[k] = read(); } return m; };
  function read() {
    const t = u(1);
    if (t < 0x80) return t;
    if (t < 0x90) return map(t & 0x0f);
    if (t < 0xa0) return list(t & 0x0f);
    if (t < 0xc0) return text.decode(take(t & 0x1f));
    if (t >= 0xe0) return t - 0x100;
    let v;
    switch (t) {
      case 0xc0: return null;
      case 0xc2: return false;
      case 0xc3: return true;
      case 0xc4: case 0xc5: case 0xc6: return take(u(1 << (t - 0xc4))).slice();
      case 0xca: v = view.getFloat32(at); at += 4; return v;
      case 0xcb: v = view.getFloat64(at); at += 8; return v;
      case 0xcc: case 0xcd: case 0xce: return u(1 << (t - 0xcc));
      case 0xcf: v = Number(view.getBigUint64(at)); at += 8; return v;
      case 0xd0: v = view.getInt8(at); at += 1; return v;
      case 0xd1: v = view.getInt16(at); at += 2; return v;
      case 0xd2: v = view.getInt32(at); at += 4; return v;
      case 0xd3: v = Number(view.getBigInt64(at)); at += 8; return v;
      case 0xd9: case 0xda: case 0xdb: return text.decode(take(u(1 << (t - 0xd9))));
      case 0xdc: return list(u(2));
      case 0xdd: return list(u(4));
      case 0xde: return map(u(2));
      case 0xdf: return map(u(4));
      default: throw new Error(`MessagePack type 0x${t.toString(16)} not read here`);
    }
  }
  return read();
}
