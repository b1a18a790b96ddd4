#!/usr/bin/env bash
# cmake --install into a temporary prefix, then the installed programs run from there.
# usage: install_test.sh BUILD_DIR
build=$1
source "$(dirname "$0")/common.sh"

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
check_installed_tree "$prefix"

# Nothing was written into the installed tree by running the programs.
leftovers=$(find "$prefix" -newer "$work/install.log" ! -type d)
[[ -z "$leftovers" ]] || fail "the programs wrote into the installed tree: $leftovers"

# Without its data the installed program says where it looked, beside itself.
mv "$prefix/share/pelorin" "$prefix/share/pelorin.away"
out=$(isolated "$prefix/bin/pelorin-deploy" --list 2>&1) && fail "--list without data succeeded"
grep -q "$prefix/bin/data/model_config.dat" <<<"$out" || fail "missing data not named: $out"
echo "installed tree works"
