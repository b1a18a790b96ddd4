#!/usr/bin/env bash
# Builds the Debian package into a temporary folder and checks it as apt and dpkg would see it:
# its control fields and Depends line, its file list, stripped programs, lintian, and the unpacked
# tree running from /usr-style folders.
# usage: package_test.sh BUILD_DIR
build=$1
source "$(dirname "$0")/common.sh"

# cpack packs the build tree as the "package" target does, but into our folder.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$work"/out/pelorin_*_amd64.deb)
[[ ${#debs[@]} -eq 1 ]] || { ls -R "$work/out"; fail "expected one pelorin_<version>_amd64.deb"; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == pelorin ]] || fail "package name"
[[ "$(field Architecture)" == amd64 ]] || fail "architecture"
[[ "$deb" == *"_$(field Version)_amd64.deb" ]] || fail "file name and version disagree"
[[ -n "$(field Maintainer)" && -n "$(field Homepage)" ]] || fail "maintainer or homepage missing"
[[ "$(field Section)" == utils ]] || fail "section"
depends=$(field Depends)
echo "Depends: $depends"
# Found by dpkg-shlibdeps from the programs' links, and the packages no link shows.
names=$(sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends")
for p in libc6 libstdc++6 libgtk-3-0 libcurl4 libarchive13 fonts-wqy-microhei glib-networking; do
  grep -qxF "$p" <<<"$names" || fail "Depends lacks $p"
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' | sort >"$work/files"
for f in /usr/bin/pelorin-deploy /usr/bin/pelorin-layout-preview /usr/lib/pelorin/libinfostat.so \
         /usr/lib/pelorin/libpelorin-unpack.so \
         /usr/share/pelorin/data/settings.ini /usr/share/pelorin/data/model_config.dat \
         /usr/share/doc/pelorin/copyright /usr/share/doc/pelorin/changelog.gz \
         /usr/share/man/man1/pelorin-deploy.1.gz /usr/share/man/man1/pelorin-layout-preview.1.gz; do
  grep -qx "$f" "$work/files" || fail "$f not in the package"
done
# Only the installed layout: no build or test leftovers, nothing outside /usr.
unexpected=$(grep -v -E '^/(usr/?)?$|^/usr/(bin|lib|share)/?$|^/usr/bin/pelorin|^/usr/lib/pelorin/|^/usr/share/(pelorin|doc/pelorin|man/man1|man|doc|applications|metainfo|icons)(/|$)' \
  "$work/files" || true)
[[ -z "$unexpected" ]] || fail "unexpected files in the package: $unexpected"

dpkg-deb -x "$deb" "$work/root"
for f in "$work"/root/usr/bin/* "$work"/root/usr/lib/pelorin/*.so; do
  if readelf -S "$f" | grep -q '\.debug_info'; then fail "$f is not stripped"; fi
done
check_installed_tree "$work/root/usr"
# The archive library is the unpacker's alone: the programs load it only when they unpack.
for f in "$work"/root/usr/bin/*; do
  if readelf -d "$f" | grep -q 'NEEDED.*libarchive'; then fail "$f links the archive library"; fi
done
readelf -d "$work/root/usr/lib/pelorin/libpelorin-unpack.so" | grep -q 'NEEDED.*libarchive' ||
  fail "the unpacker does not link the archive library"

# Lintian: errors fail the test; the tags we accept are listed with the reason in lintian.supp.
if command -v lintian >/dev/null; then
  lintian --fail-on error --suppress-tags-from-file "$(dirname "$0")/lintian.supp" "$deb" ||
    fail "lintian found errors"
else
  echo "lintian not installed (scripts/deps installs it); skipped"
fi

# The dependencies resolve against this machine's package lists (a simulation changes nothing).
if command -v apt-get >/dev/null && [[ -d /var/lib/apt/lists ]]; then
  apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt cannot install the package"; }
  grep -q '^Inst pelorin ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install it"; }
fi
echo "package $deb checked"
