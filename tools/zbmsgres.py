#!/usr/bin/env python3
"""Builds the zip component's "ZEResSTR" language resource from a readable text file.

Input (UTF-8):
    [US 0x0409]            one section per language: name and Windows language id
    10102=Error - no zip file specified!
    11035=\\nin drive: %s  (\\n is a line break)

Output: the resource bytes: per language a 6-byte header (LangId, DataLen, NameLen, all
16-bit little-endian), the name, then the LZ77-packed .RES image of its string tables.

    zbmsgres.py INPUT OUTPUT
"""
import struct
import sys

RING = 4096
RING_START = 4080


def res_entry(type_id, name_id, data):
    head = struct.pack('<IIHHHHIHHII', len(data), 32, 0xFFFF, type_id, 0xFFFF, name_id,
                       0, 0x1030, 0x0409, 0, 0)
    out = head + data
    while len(out) % 4:
        out += b'\0'
    return out


def res_image(texts):
    img = res_entry(0, 0, b'')
    blocks = {}
    for ident, text in texts.items():
        blocks.setdefault(ident // 16, {})[ident % 16] = text
    for block in sorted(blocks):
        data = b''
        for i in range(16):
            w = blocks[block].get(i, '').encode('utf-16-le')
            data += struct.pack('<H', len(w) // 2) + w
        img += res_entry(6, block + 1, data)
    return img


def pack(data):
    """The component's LZ77: flag bytes read from the lowest bit, 1 = literal, 0 = a
    reference (12-bit ring position, length 3..18) into a 4096-byte ring starting at 4080."""
    out = bytearray(struct.pack('<I', len(data)))
    ring = bytearray(RING)
    w = RING_START
    filled = 0  # ring bytes written so far (references may use only these)
    i = 0
    while i < len(data):
        flag_at = len(out)
        out.append(0)
        flags = 0
        for bit in range(8):
            if i >= len(data):
                break
            best_len, best_pos = 0, 0
            limit = min(18, len(data) - i)
            if limit >= 3:
                span = min(filled, 1024)
                for back in range(1, span + 1):
                    pos = (w - back) % RING
                    n = 0
                    while n < limit and n < back and ring[(pos + n) % RING] == data[i + n]:
                        n += 1
                    if n > best_len:
                        best_len, best_pos = n, pos
                        if n == limit:
                            break
            if best_len >= 3:
                out.append(best_pos & 0xFF)
                out.append(((best_pos >> 4) & 0xF0) | (best_len - 3))
                for _ in range(best_len):
                    ring[w] = data[i]
                    w = (w + 1) % RING
                    i += 1
                filled += best_len
            else:
                flags |= 1 << bit
                out.append(data[i])
                ring[w] = data[i]
                w = (w + 1) % RING
                i += 1
                filled += 1
        out[flag_at] = flags
    return bytes(out)


def parse(path):
    langs = []
    with open(path, encoding='utf-8') as f:
        for raw in f:
            line = raw.rstrip('\r\n')
            if not line or line.startswith('#'):
                continue
            if line.startswith('['):
                name, ident = line.strip('[]').split()
                langs.append((name, int(ident, 0), {}))
                continue
            key, _, text = line.partition('=')
            langs[-1][2][int(key)] = text.replace('\\n', '\n')
    return langs


def build(langs):
    out = b''
    for name, ident, texts in langs:
        packed = pack(res_image(texts))
        raw_name = name.encode('ascii')
        out += struct.pack('<HHH', ident, len(packed), len(raw_name)) + raw_name + packed
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = build(parse(sys.argv[1]))
    with open(sys.argv[2], 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
