// Names taken from archives and from the file system that try to drive the
// terminal: escape sequences, a bell, a carriage return that overwrites the
// line, NUL bytes in a link target, bidirectional overrides and isolates that
// reorder what is shown, bytes that are not UTF-8. Whatever message or text
// listing shows such a name shows it escaped, and the JSON listing stays JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/text.hpp"
#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// The hostile part of every name: ESC ] 0 ; (set the window title) ended by
// BEL, a carriage return, U+202E (right-to-left override), U+2066
// (left-to-right isolate). Tar names also end in a lone 0x9B, which an 8-bit
// terminal takes for a control sequence introducer.
const std::string kHostile = "x\x1b]0;T\x07\rF\xe2\x80\xae\xe2\x81\xa6";
const std::string kHostileShown = "x\\u{1b}]0;T\\u{7}\\rF\\u{202e}\\u{2066}";
const std::string kTarHostile = kHostile + "\x9b";
const std::string kTarHostileShown = kHostileShown + "\xef\xbf\xbd";

constexpr const char* kNamesFixtures = R"SH(set -e
python3 - <<'EOF'
import gzip, io, json, os, struct, sys, tarfile, zipfile, zlib
H = 'x\x1b]0;T\x07\rF\u202e\u2066'
TH = H + '\udc9b'

def tgz(path, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT, encoding='utf-8',
                      errors='surrogateescape') as t:
        for kind, name, arg in members:
            i = tarfile.TarInfo(name)
            i.mtime = 1600000000
            data = None
            if kind == 'file':
                data = arg
                i.size = len(data)
            elif kind == 'sym':
                i.type, i.linkname = tarfile.SYMTYPE, arg
            elif kind == 'link':
                i.type, i.linkname = tarfile.LNKTYPE, arg
            t.addfile(i, io.BytesIO(data) if data is not None else None)
    open(path, 'wb').write(gzip.compress(buf.getvalue()))

tgz('unpack.tgz', [('file', 'f', b'x'), ('file', 'f/' + TH, b'y')])
tgz('hard.tgz', [('link', TH, 'nowhere' + TH)])
tgz('outside.tgz', [('sym', 'l', '/'), ('file', 'l/' + TH, b'y')])
tgz('tar-empty-target.tgz', [('sym', 'e' + TH, '')])

def link(name, target):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = 0o120777 << 16
    return i, target

def zip_of(path, entries):
    with zipfile.ZipFile(path, 'w') as z:
        for info, data in entries:
            z.writestr(info, data)

zip_of('nul-target.zip', [link('l' + H, b'..\x00x')])
zip_of('bidi-target.zip', [link('m\u202e', '../\x1b[2J\u202e'.encode())])
zip_of('zip-empty-target.zip', [link('empty\u202e', b'')])
zip_of('names.zip', [(H, b'x'), ('b\u2066c\u200f', b'y')])
zip_of('unsafe.zip', [('../\u202e', b'x')])
zip_of('crc.zip', [(H, b'hello')])
b = bytearray(open('crc.zip', 'rb').read())
at = b.index(b'hello')
b[at] ^= 1
open('crc.zip', 'wb').write(b)

# Names holding each character a listing escapes, beside ordinary letters
# that stay as they are: in a ZIP archive's entries, in the name and comment
# of a gzip member (a compressed tar is listed as its stream), and in the
# names of the inputs themselves.
HIDDEN = ['\x7f', '\x85', '\x9b', '\u061c', '\u200b', '\u200d', '\u200e', '\u2028', '\u2029', '\u202e',
          '\u2066', '\u2069', '\U000e0041', '\ufeff']
PLAIN = 'caf\u00e9 \u65e5\u672c'
json.dump({'hidden': HIDDEN, 'plain': PLAIN}, open('hidden.json', 'w'))
zip_of('hidden' + ''.join(HIDDEN) + '.zip', [('n%d' % i + c + PLAIN, b'x') for i, c in enumerate(HIDDEN)])
tar = io.BytesIO()
with tarfile.open(fileobj=tar, mode='w') as t:
    t.addfile(tarfile.TarInfo('e'), io.BytesIO(b''))
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
body = raw.compress(tar.getvalue()) + raw.flush()
member = (b'\x1f\x8b\x08\x18\0\0\0\0\0\x03' + ('m' + ''.join(HIDDEN) + PLAIN).encode() + b'\0' +
          ('c' + ''.join(HIDDEN)).encode() + b'\0' + body +
          struct.pack('<II', zlib.crc32(tar.getvalue()), len(tar.getvalue())))
open('hidden' + ''.join(HIDDEN) + '.tgz', 'wb').write(member)

# Names far longer than any path, in entries that fail: a tar file name that no
# file system takes, a ZIP file name likewise, and a ZIP name that climbs out.
tgz('long.tgz', [('file', 'head-' + 'x' * 1000000 + '-tail', b'x')])
zip_of('long.zip', [('head-' + 'y' * 60000 + '-tail', b'x')])
zip_of('long-unsafe.zip', [('../head-' + 'z' * 60000 + '-tail', b'x')])

os.makedirs('t/' + H)
open('t/' + H + '/f', 'w').close()
os.makedirs('p')
os.mkfifo('p/q' + H)
open(H + '.dat', 'w').write('hello')
EOF
)SH";

class HostileNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    const auto r = sh(kNamesFixtures, {.cwd = dir_->path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static Outcome run(const std::vector<std::string>& args) { return qel(args, {.cwd = dir_->path()}); }

  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> HostileNames::dir_;

// Nothing in `s` that moves the cursor, rings, sets a title or reorders the
// line: well-formed UTF-8 with no C0 control but the line feed (and the tab
// when `tabs`), no DEL, no C1 control, none of the bidirectional marks,
// embeddings, overrides and isolates.
::testing::AssertionResult terminal_safe(const std::string& s, bool tabs) {
  if (!text::is_utf8(s)) return ::testing::AssertionFailure() << "not UTF-8: " << text::quoted(s);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
    const auto third = i + 2 < s.size() ? static_cast<uint8_t>(s[i + 2]) : 0;
    const bool control = (b < 0x20 && b != '\n' && !(tabs && b == '\t')) || b == 0x7F;
    const bool c1 = b == 0xC2 && next >= 0x80 && next <= 0x9F;
    const bool alm = b == 0xD8 && next == 0x9C;                                           // U+061C
    const bool marks = b == 0xE2 && next == 0x80 && (third == 0x8E || third == 0x8F);     // U+200E..F
    const bool embeddings = b == 0xE2 && next == 0x80 && third >= 0xAA && third <= 0xAE;  // U+202A..E
    const bool isolates = b == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9;    // U+2066..9
    if (control || c1 || alm || marks || embeddings || isolates)
      return ::testing::AssertionFailure() << "raw byte " << unsigned{b} << " at " << i << " of " << text::quoted(s);
  }
  return ::testing::AssertionSuccess();
}

TEST_F(HostileNames, MessagesAndListingsShowNamesEscaped) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string shown;  // what the output contains
  };
  const std::string unpack_outside = "its parent directory lies outside the extraction directory";
  const Case cases[] = {
      // Tar extraction.
      {{"d", "-x", "unpack.tgz", "-C", "o1"},
       3,
       false,
       "qel: unpack.tgz: refusing to unpack `f/" + kTarHostileShown +
           "`: the archive made `f` a file, not a directory\n"},
      {{"d", "-x", "hard.tgz", "-C", "o2"},
       3,
       false,
       "qel: hard.tgz: refusing hard link `" + kTarHostileShown + "` to `nowhere" + kTarHostileShown + "`: "},
      {{"d", "-x", "outside.tgz", "-C", "o3"},
       3,
       false,
       "qel: outside.tgz: refusing to unpack `l/" + kTarHostileShown + "`: " + unpack_outside + "\n"},
      {{"d", "-x", "tar-empty-target.tgz", "-C", "o4"},
       3,
       false,
       "qel: tar-empty-target.tgz: refusing to unpack `e" + kTarHostileShown + "`: its link target is empty\n"},
      // ZIP extraction: link targets with a NUL byte, with controls and an override.
      {{"d", "-x", "nul-target.zip", "-C", "o5"},
       3,
       false,
       "qel: nul-target.zip: invalid ZIP archive: entry l" + kHostileShown + " has escaping symlink target ..\\0x\n"},
      {{"d", "-x", "bidi-target.zip", "-C", "o6"},
       3,
       false,
       "qel: bidi-target.zip: invalid ZIP archive: entry m\\u{202e} has escaping symlink target "
       "../\\u{1b}[2J\\u{202e}\n"},
      // An empty link target is refused by the system; the message names the entry.
      {{"d", "-x", "zip-empty-target.zip", "-C", "o7"},
       1,
       false,
       "qel: zip-empty-target.zip: failed to unpack `empty\\u{202e}`: No such file or directory (os error 2)\n"},
      // Test and list.
      {{"test", "crc.zip"},
       3,
       false,
       "qel: crc.zip: invalid ZIP archive: entry " + kHostileShown + " CRC32 mismatch: "},
      {{"test", "unsafe.zip"}, 3, false, "qel: unsafe.zip: invalid ZIP archive: unsafe entry path \"../\\u{202e}\"\n"},
      {{"list", "names.zip"}, 0, true, "\tpath=" + kHostileShown + "\n"},
      {{"list", "names.zip"}, 0, true, "\tpath=b\\u{2066}c\\u{200f}\n"},
      // Names from the file system.
      {{"d", kHostile + ".gz"}, 1, false, "qel: " + kHostileShown + ".gz: No such file or directory (os error 2)\n"},
      {{"d", kHostile + ".dat"}, 3, false, "qel: cannot determine compression format for " + kHostileShown + ".dat;"},
      {{"c", "t", "-o", "t.zip", "-n"}, 0, true, "t/" + kHostileShown + "/f\n"},
      {{"c", "p", "-o", "p.zip"}, 2, false, "/p/q" + kHostileShown + "\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    const std::string where = text::quoted(c.args[1]) + " " + text::quoted(c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
    const std::string& shown = c.on_stdout ? r.out : r.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << where << "\nwant " << c.shown << "\ngot  " << shown;
    EXPECT_TRUE(terminal_safe(r.out, true)) << where;
    EXPECT_TRUE(terminal_safe(r.err, false)) << where;
  }
}

// JSON carries the names exactly: the document parses and gives them back.
TEST_F(HostileNames, JsonListingStaysJson) {
  const auto r = run({"list", "--json", "names.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir_->path() / "names.json", r.out);
  const auto check =
      sh("python3 -c \"import json; d = json.load(open('names.json', encoding='utf-8')); "
         "assert [e['path'] for e in d['entries']] == ['x\\x1b]0;T\\x07\\rF\\u202e\\u2066', 'b\\u2066c\\u200f'], d\"",
         {.cwd = dir_->path()});
  EXPECT_EQ(check.status, 0) << check.err << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// A JSON listing writes every character that the text listing escapes as a
// \u escape (a surrogate pair above U+FFFF), in names taken from the inputs and
// in the inputs' own names, so a terminal shown the document acts on none of
// them; the document still gives the names back exactly, and other letters
// stay as they are.
TEST_F(HostileNames, JsonListingEscapesWhatTheTextListingEscapes) {
  const auto r =
      sh("set -e; H=$(python3 -c \"import json; print(''.join(json.load(open('hidden.json'))['hidden']))\");"
         " " +
             qel_quoted() + " l --json \"hidden$H.zip\" \"hidden$H.tgz\" >hidden-out.json",
         {.cwd = dir_->path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto check = sh(R"PY(python3 - <<'EOF'
import json
want = json.load(open('hidden.json'))
hidden, plain = want['hidden'], want['plain']
raw = open('hidden-out.json', 'rb').read()
for c in hidden:
    assert c.encode() not in raw, ('raw', hex(ord(c)))
for e in [b'\\u007f', b'\\u0085', b'\\u009b', b'\\u202e', b'\\udb40\\udc41', b'\\ufeff']:
    assert e in raw, e
assert plain.encode() in raw
all_hidden = ''.join(hidden)
z, t = json.loads(raw.decode('utf-8'))
assert z['input'] == 'hidden' + all_hidden + '.zip', z['input']
assert [e['path'] for e in z['entries']] == ['n%d' % i + c + plain for i, c in enumerate(hidden)], z['entries']
assert t['input'] == 'hidden' + all_hidden + '.tgz', t['input']
assert t['members'][0]['name'] == 'm' + all_hidden + plain, t['members']
assert t['members'][0]['comment'] == 'c' + all_hidden, t['members']
EOF
)PY",
                        {.cwd = dir_->path()});
  EXPECT_EQ(check.status, 0) << check.err;
}

// A message names an entry whose name is far longer than any path by its two
// ends and its length, on one short line; the listings still carry the name
// whole.
TEST_F(HostileNames, MessagesShortenLongNames) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string start, shown_length, end;
  };
  const Case cases[] = {
      {{"d", "-x", "long.tgz", "-C", "long1"},
       1,
       "qel: long.tgz: failed to unpack `head-xxx",
       "…[1000010 bytes]…",
       "xxx-tail`: "},
      {{"d", "-x", "long.zip", "-C", "long2"},
       1,
       "qel: long.zip: failed to unpack `head-yyy",
       "…[60010 bytes]…",
       "yyy-tail`: "},
      {{"test", "long-unsafe.zip"},
       3,
       "qel: long-unsafe.zip: invalid ZIP archive: unsafe entry path \"../head-zzz",
       "…[60013 bytes]…",
       "zzz-tail\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    const std::string where = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_LT(r.err.size(), 3000u) << where;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << where << "\n" << r.err.substr(0, 300);
    EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << where << "\n" << r.err.substr(0, 300);
    const auto at = r.err.find(c.shown_length);
    EXPECT_NE(at, std::string::npos) << where << "\n" << r.err.substr(0, 300);
    if (at != std::string::npos) {
      EXPECT_NE(r.err.find(c.end, at), std::string::npos) << where;
    }
  }
  // Listings carry the name whole.
  const std::string name = "head-" + std::string(60000, 'y') + "-tail";
  const auto text = run({"l", "long.zip"});
  EXPECT_NE(text.out.find("\tpath=" + name + "\n"), std::string::npos);
  const auto json = run({"l", "--json", "long.zip"});
  EXPECT_NE(json.out.find("\"path\": \"" + name + "\"\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
