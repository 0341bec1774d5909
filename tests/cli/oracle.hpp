// Independent checks of `qel list --json` documents: each format's fields are
// recomputed by other programs (b3sum, bzip2recover, Python's bz2, zlib and
// zipfile modules, lz4 --list) and compared one by one.
#pragma once

namespace qel::test {

// python3 oracle.py FORMAT INPUT JSON: prints "ok" or fails with the field that
// differs.
inline constexpr const char* kListOracle =
    R"PY(import bz2, json, os, re, shutil, subprocess, sys, tempfile, zipfile, zlib

fmt, path, doc = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
data = open(path, 'rb').read()

def eq(what, got, want):
    assert got == want, f'{what}: listed {got!r}, expected {want!r}'

eq('format', doc['format'], fmt)
eq('input', doc['input'], path)
eq('source_bytes', doc['source_bytes'], len(data))

def check_bzip2():
    eq('source_hash', doc['source_hash'],
       subprocess.run(['b3sum', '--no-names', path], capture_output=True, text=True, check=True).stdout.split()[0])
    # Streams one by one: where each starts and what it decodes to.
    streams, pos = [], 0
    while pos < len(data):
        d = bz2.BZ2Decompressor()
        out = d.decompress(data[pos:])
        streams.append((pos, len(out)))
        pos = len(data) - len(d.unused_data)
    eq('stream count', len(doc['streams']), len(streams))
    eq('decoded_bytes', doc['decoded_bytes'], sum(n for _, n in streams))
    # bzip2recover names the bits of every block after its 48-bit magic and
    # writes each block as a file of its own, which decodes to the block's bytes.
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, 'in.bz2')
        shutil.copy(path, copy)
        log = subprocess.run(['bzip2recover', copy], capture_output=True, text=True).stderr
        # The stretch after the last end-of-stream magic is shown as an incomplete block.
        ranges = [(int(a) - 48, int(b) + 1)
                  for a, b in re.findall(r'block \d+ runs from (\d+) to (\d+)$', log, re.MULTILINE)]
        sizes = [len(bz2.decompress(open(os.path.join(tmp, f), 'rb').read()))
                 for f in sorted(os.listdir(tmp)) if f.startswith('rec')]
    eq('block count', len(doc['blocks']), len(ranges))
    decoded = 0
    for k, b in enumerate(doc['blocks']):
        eq(f'block {k} number', b['number'], k)
        eq(f'block {k} bits', (b['compressed_start_bit'], b['compressed_end_bit']), ranges[k])
        eq(f'block {k} decoded_bytes', b['decoded_bytes'], sizes[k])
        eq(f'block {k} decoded_start', b['decoded_start'], decoded)
        decoded += sizes[k]
    decoded = 0
    for i, s in enumerate(doc['streams']):
        eq(f'stream {i} number', s['number'], i)
        eq(f'stream {i} header_byte', s['header_byte'], streams[i][0])
        eq(f'stream {i} level', s['block_size_100k'], data[streams[i][0] + 3] - ord('0'))
        eq(f'stream {i} decoded', (s['decoded_start'], s['decoded_bytes']), (decoded, streams[i][1]))
        mine = doc['blocks'][s['first_block']:s['first_block'] + s['block_count']]
        eq(f'stream {i} blocks', [b['stream'] for b in mine], [i] * s['block_count'])
        eq(f'stream {i} decoded by blocks', sum(b['decoded_bytes'] for b in mine), s['decoded_bytes'])
        if mine:
            eq(f'stream {i} eos_bit', s['eos_bit'], mine[-1]['compressed_end_bit'])
        decoded += streams[i][1]

def gzip_header(at):
    flags, mtime, xfl, os_byte = data[at + 3], int.from_bytes(data[at + 4:at + 8], 'little'), data[at + 8], data[at + 9]
    p, fields = at + 10, {}
    if flags & 4:
        p += 2 + int.from_bytes(data[p:p + 2], 'little')
    for bit, key in ((8, 'name'), (16, 'comment')):
        fields[key] = None
        if flags & bit:
            end = data.index(0, p)
            fields[key] = data[p:end].decode('utf-8', 'replace')
            p = end + 1
    if flags & 2:
        p += 2
    return mtime, xfl, os_byte, fields, p

def check_gzip():
    members, pos, decoded = [], 0, 0
    while pos < len(data):
        d = zlib.decompressobj(31)
        out = d.decompress(data[pos:]) + d.flush()
        end = len(data) - len(d.unused_data)
        members.append((pos, end, out))
        pos = end
    eq('member count', len(doc['members']), len(members))
    for i, (m, (start, end, out)) in enumerate(zip(doc['members'], members)):
        mtime, xfl, os_byte, fields, deflate_start = gzip_header(start)
        eq(f'member {i}', (m['number'], m['compressed_start'], m['compressed_end'], m['deflate_start']),
           (i, start, end, deflate_start))
        eq(f'member {i} decoded', (m['decoded_start'], m['decoded_bytes'], m['expected_crc']),
           (decoded, len(out), zlib.crc32(out)))
        eq(f'member {i} header', (m['mtime'], m['extra_flags'], m['operating_system'], m['name'], m['comment']),
           (mtime, xfl, os_byte, fields['name'], fields['comment']))
        mine = [b for b in doc['blocks'] if b['member'] == i]
        eq(f'member {i} blocks decode to', sum(b['decoded_bytes'] for b in mine), len(out))
        eq(f'member {i} finals', [b['final'] for b in mine], [False] * (len(mine) - 1) + [True])
        eq(f'member {i} first bit', mine[0]['compressed_start_bit'], 8 * deflate_start)
        decoded += len(out)
    eq('decoded_bytes', doc['decoded_bytes'], decoded)
    for k, b in enumerate(doc['blocks']):
        eq(f'block {k} number', b['number'], k)
        assert b['kind'] in ('stored', 'fixed', 'dynamic'), b['kind']
        if k:
            prev = doc['blocks'][k - 1]
            eq(f'block {k} decoded_start', b['decoded_start'], prev['decoded_start'] + prev['decoded_bytes'])
            if prev['member'] == b['member']:
                eq(f'block {k} start bit', b['compressed_start_bit'], prev['compressed_end_bit'])

def check_lz4():
    # The listing goes to standard error.
    listed = subprocess.run(['lz4', '--list', '-v', path], capture_output=True, text=True, check=True).stderr
    rows = [line.split() for line in listed.splitlines() if 'LZ4Frame' in line.split()[1:2]]
    sizes = {'4': 65536, '5': 262144, '6': 1048576, '7': 4194304}
    eq('frame count', len(doc['frames']), len(rows))
    for i, (f, row) in enumerate(zip(doc['frames'], rows)):
        code, check, packed, declared = row[2], row[3], int(row[4]), row[5]
        eq(f'frame {i} number', f['number'], i)
        eq(f'frame {i} block_max_size', f['block_max_size'], sizes[code[1]])
        eq(f'frame {i} block_mode', f['block_mode'], 'linked' if code[2] == 'D' else 'independent')
        eq(f'frame {i} content_checksum', f['content_checksum'], check == 'XXH32')
        eq(f'frame {i} compressed', f['compressed_end'] - f['compressed_start'], packed)
        eq(f'frame {i} declared_content_size', f['declared_content_size'], None if declared == '-' else int(declared))
        mine = doc['blocks'][f['first_block']:f['first_block'] + f['block_count']]
        eq(f'frame {i} blocks', [b['frame'] for b in mine], [i] * f['block_count'])
        eq(f'frame {i} decoded by blocks', sum(b['decoded_bytes'] for b in mine), f['decoded_bytes'])
    plain = subprocess.run(['lz4', '-dc', path], capture_output=True, check=True).stdout
    eq('decoded_bytes', doc['decoded_bytes'], len(plain))

def check_zip():
    infos = zipfile.ZipFile(path).infolist()
    eq('entry count', len(doc['entries']), len(infos))
    for i, (e, info) in enumerate(zip(doc['entries'], infos)):
        eq(f'entry {i}', (e['number'], e['path'], e['compression_method'], e['compressed_bytes'], e['decoded_bytes'],
                          e['expected_crc']),
           (i, info.filename.rstrip('/'), info.compress_type, info.compress_size, info.file_size, info.CRC))
    eq('decoded_bytes', doc['decoded_bytes'], sum(i.file_size for i in infos))

{'bzip2': check_bzip2, 'gzip': check_gzip, 'lz4': check_lz4, 'zip': check_zip}[fmt]()
print('ok')
)PY";

// python3 sorted.py < DOC: the document parsed and written again with sorted keys
// and two-blank indentation, which must give back the same bytes.
inline constexpr const char* kSortedJson =
    "import json, sys\n"
    "sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2, sort_keys=True, ensure_ascii=False) + '\\n')\n";

}  // namespace qel::test
