#!/usr/bin/env bash
# The desktop entry, the AppStream metainfo and the manual pages, as their own validators see them.
# usage: validate_test.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
source "$(dirname "$0")/common.sh"

desktop="$src/packaging/io.pelorin.Pelorin.desktop"
metainfo="$build/packaging/io.pelorin.Pelorin.metainfo.xml"

# Hints (such as two main categories, on purpose) are fine; warnings and errors are not.
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
if grep -E ': (warning|error):' <<<"$out"; then fail "desktop-file-validate: $out"; fi

out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) || fail "appstreamcli: $out"
# The entry the metainfo launches, and the icon, are the ones we install.
grep -q '<launchable type="desktop-id">io.pelorin.Pelorin.desktop</launchable>' "$metainfo" ||
  fail "metainfo launches another desktop entry"
grep -qx 'Icon=pelorin' "$desktop" || fail "icon name"
for shot in deploy-start deploy-progress deploy-done; do
  grep -q "/$shot.png</image>" "$metainfo" || fail "screenshot $shot missing"
done

for page in "$src"/packaging/*.1; do
  warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >/dev/null; } 2>&1)
  [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
  name=$(basename "$page" .1)
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q "^NAME" ||
    fail "$name: no NAME section"
done
echo "desktop entry, metainfo and manual pages are valid"
