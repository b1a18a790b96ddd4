# Shared by the packaging tests: a temporary folder removed on exit, and an environment in which
# every user folder and the registry store point into it.
set -euo pipefail

work=$(mktemp -d /tmp/pelorin-packaging-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command with HOME, XDG_* and the registry store inside $work, no program folder override
# (the program must find its own files) and no route beyond this machine.
isolated() {
  mkdir -p "$work/home" "$work/config" "$work/cache" "$work/state" "$work/runtime" "$work/registry"
  chmod 700 "$work/runtime"
  env -u PELORIN_PROGRAM_DIR \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
    PELORIN_REGISTRY_DIR="$work/registry" PELORIN_SYSTEMCTL= PELORIN_HEADLESS=1 \
    PELORIN_MODEL_SERVER=http://127.0.0.1:9 PELORIN_RESOURCE_SERVER=http://127.0.0.1:9 \
    http_proxy= https_proxy= all_proxy= HTTP_PROXY= HTTPS_PROXY= ALL_PROXY= \
    "$@"
}

# Width and height of a PNG file, from its header.
png_size() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
print(*struct.unpack(">II", data[16:24]))
PY
}

# A small layout every preview must be able to draw.
write_layout() {
  cat > "$1" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<layer width="120" height="60">
  <header height="20"><text pos="0,0,-0,-0" crbg="FF0000">标题</text></header>
  <body><text id="5" pos="10,10,60,40" crbg="0000FF">按钮</text></body>
</layer>
XML
}

# Checks a Pelorin tree installed under $1 (a prefix): the files of each part and the programs
# run from there, finding their data under share/pelorin.
check_installed_tree() {
  local prefix=$1
  local f
  for f in bin/pelorin-deploy bin/pelorin-layout-preview lib/pelorin/libinfostat.so \
           lib/pelorin/libpelorin-unpack.so \
           share/pelorin/data/settings.ini share/pelorin/data/chatbox_config.json \
           share/pelorin/data/pelor_config.dat share/pelorin/data/model_config.dat \
           share/pelorin/data/switch_config.dat share/doc/pelorin/copyright \
           share/doc/pelorin/changelog.gz share/man/man1/pelorin-deploy.1.gz \
           share/man/man1/pelorin-layout-preview.1.gz; do
    [[ -e "$prefix/$f" ]] || fail "$f is not installed"
  done
  [[ ! -e "$prefix/bin/data" ]] || fail "data files installed beside the programs"
  # The window program comes with its menu entry, icon, metainfo and manual page, or none of them.
  if [[ -e "$prefix/bin/pelorin" ]]; then
    for f in share/applications/io.pelorin.Pelorin.desktop \
             share/metainfo/io.pelorin.Pelorin.metainfo.xml share/man/man1/pelorin.1.gz; do
      [[ -e "$prefix/$f" ]] || fail "$f is not installed beside bin/pelorin"
    done
  else
    [[ ! -e "$prefix/share/applications/io.pelorin.Pelorin.desktop" ]] ||
      fail "a menu entry for a program that is not installed"
  fi

  # Icons only as the menu entry names them: hicolor/<N>x<N>/apps/pelorin.png.
  if [[ -d "$prefix/share/icons" ]]; then
    local stray
    stray=$(cd "$prefix/share/icons" && find . -type f ! -regex '\./hicolor/\([0-9]+\)x\1/apps/pelorin\.png')
    [[ -z "$stray" ]] || fail "unexpected icon files: $stray"
  fi

  local out
  out=$(isolated "$prefix/bin/pelorin-deploy" --list 2>&1) || fail "pelorin-deploy --list: $out"
  grep -q '^Models:' <<<"$out" || fail "pelorin-deploy --list shows no catalogue: $out"
  grep -q 'deepseek-r1' <<<"$out" || fail "pelorin-deploy --list misses the models: $out"
  grep -q "Install folder: $work/home/Vo" <<<"$out" || fail "install folder not in HOME: $out"

  write_layout "$work/layout.xml"
  isolated "$prefix/bin/pelorin-layout-preview" "$work/layout.xml" -o "$work/layout.png" ||
    fail "pelorin-layout-preview failed"
  [[ "$(png_size "$work/layout.png")" == "120 60" ]] || fail "preview has the wrong size"
}
