# Sourced by the archive fuzz scripts next to it (not run on its own): the seed
# archives of their corpora, made by tar, bsdtar and zip from a small tree with
# directories, a symbolic link and a hard link, and by Python for the entries
# the tools would not write: links and paths that point out of the destination.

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
  python3 - "$corpus/seed-escapes.tar" <<'PY'
import io, sys, tarfile
def add(t, name, kind=tarfile.REGTYPE, data=b"", link=""):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.size, i.mode = kind, link, len(data), 0o644
    t.addfile(i, io.BytesIO(data) if data else None)
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    add(t, "out", tarfile.SYMTYPE, link="../outside")
    add(t, "out/new", data=b"through a link\n")
    add(t, "out/victim", data=b"overwritten\n")
    add(t, "hard", tarfile.LNKTYPE, link="out/victim")
    add(t, "abs", tarfile.SYMTYPE, link="/tmp")
    add(t, "../up", data=b"up\n")
    add(t, "/root-file", data=b"root\n")
    add(t, "dir", tarfile.DIRTYPE)
    add(t, "dir/f", data=b"in dir\n")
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
  python3 - "$corpus/python.zip" "$corpus/escapes.zip" <<'PY'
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
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    link(z, 'out', '../outside')
    z.writestr('out/new', 'through a link\n')
    link(z, 'in', 'dir/f')
    link(z, 'dir/up', '../in')
    z.writestr('dir/f', 'in dir\n')
    z.writestr('../up', 'up\n')
    z.writestr('/root-file', 'root\n')
PY
}
