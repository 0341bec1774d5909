# Sourced by the archive fuzz scripts next to it, after tests/support/fuzz.sh
# (not run on its own): the seed archives of their corpora, made by tar, bsdtar
# and zip from a small tree with directories, a symbolic link and a hard link,
# and by Python for the entries the tools would not write: links and paths that
# point out of the destination.

# archive_seed_tree DIR: the tree the tools archive, as DIR/d.
archive_seed_tree() {
  local tree=$1 long
  long=$(printf 'n%.0s' $(seq 120))
  mkdir -p "$tree/d/$long" "$tree/d/empty"
  printf 'hello\n' >"$tree/d/f"
  printf 'x' >"$tree/d/$long/$(printf 'm%.0s' $(seq 90))"
  fuzz_text 3000 5 >"$tree/d/words"
  ln -s f "$tree/d/link"
  ln -s "$(printf 't%.0s' $(seq 130))" "$tree/d/long-link"
  ln "$tree/d/f" "$tree/d/hard"
}

# archive_tar_seeds CORPUS SCRATCH: uncompressed tar archives.
archive_tar_seeds() {
  local corpus=$1 tmp=$2 f
  archive_seed_tree "$tmp"
  for f in gnu pax ustar; do
    tar -C "$tmp" --format=$f -cf "$corpus/seed-$f.tar" d 2>/dev/null || true
  done
  if command -v bsdtar >/dev/null; then bsdtar -C "$tmp" -cf "$corpus/seed-bsdtar.tar" d; fi
  python3 - "$corpus" <<'PY'
import io, sys, tarfile
def add(t, name, kind=tarfile.REGTYPE, data=b"", link=""):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.size, i.mode = kind, link, len(data), 0o644
    t.addfile(i, io.BytesIO(data) if data else None)
# One way out of the destination per archive, beside ordinary entries.
escapes = {
    "through-link": [("out", tarfile.SYMTYPE, b"", "../outside"), ("out/new", tarfile.REGTYPE, b"new\n", "")],
    "over-link": [("out", tarfile.SYMTYPE, b"", "../outside/victim"), ("out", tarfile.REGTYPE, b"over\n", "")],
    "hard-link": [("up", tarfile.SYMTYPE, b"", ".."), ("h", tarfile.LNKTYPE, b"", "up/outside/victim")],
    "paths": [("../up", tarfile.REGTYPE, b"up\n", ""), ("/root-file", tarfile.REGTYPE, b"root\n", ""),
              ("abs", tarfile.SYMTYPE, b"", "/tmp")],
}
for name, entries in escapes.items():
    with tarfile.open(f"{sys.argv[1]}/seed-escape-{name}.tar", "w", format=tarfile.GNU_FORMAT) as t:
        add(t, "dir", tarfile.DIRTYPE)
        add(t, "dir/f", data=b"in dir\n")
        for n, kind, data, link in entries:
            add(t, n, kind, data, link)
PY
}

# archive_zip_seeds CORPUS SCRATCH: ZIP archives.
archive_zip_seeds() {
  local corpus=$1 tmp=$2
  archive_seed_tree "$tmp"
  (
    cd "$tmp"
    if command -v zip >/dev/null; then
      zip -qry "$corpus/zip.zip" d
      zip -qry0 "$corpus/stored.zip" d
      zip -qry -fz "$corpus/zip64.zip" d
      zip -qr -z "$corpus/comment.zip" d/f <<<"a comment"
    fi
    if command -v bsdtar >/dev/null; then bsdtar --format zip -cf "$corpus/bsdtar.zip" d; fi
  )
  python3 - "$corpus/python.zip" "$corpus" <<'PY'
import stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('\u00e9t\u00e9/x.txt', 'utf-8 name')
    with z.open('big', 'w', force_zip64=True) as f:
        f.write(b'data ' * 100)
def link(z, name, target):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(i, target)
# One way out of the destination per archive, beside ordinary entries.
escapes = {
    "through-link": [("out", "../outside", True), ("out/new", "new\n", False)],
    "chained-links": [("in", "dir/up", True), ("dir/up", "../..", True), ("dir/f2", "f2\n", False)],
    "paths": [("../up", "up\n", False), ("/root-file", "root\n", False)],
}
for name, entries in escapes.items():
    with zipfile.ZipFile(f"{sys.argv[2]}/escape-{name}.zip", 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('dir/f', 'in dir\n')
        for n, text, is_link in entries:
            if is_link:
                link(z, n, text)
            else:
                z.writestr(n, text)
PY
}
