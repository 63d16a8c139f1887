#!/bin/sh
# Installs the build into a scratch prefix and checks that the installed
# binaries find the installed runtime with no help from the environment:
# the same $ORIGIN-relative layout as the build tree.
#   installed_tree_check.sh <build dir> <sample stream> <elf checker>
set -eu
build=$1
sample=$2
check_elf=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for binary in pellmark pellmark-bench; do
  sh "$check_elf" rpath "$prefix/bin/$binary"
done
[ -f "$prefix/lib/pellmark/libmfx-gen.so.1.2" ] || { echo "FAIL: runtime not installed" >&2; exit 1; }

cp "$sample" "$prefix/sample.h264"
unset LD_LIBRARY_PATH
out=$("$prefix/bin/pellmark-bench" "$prefix/sample.h264" --once --quiet)
echo "$out"
echo "$out" | grep -q '^Bench: frames delivered: 75$' || { echo "FAIL: the installed tree did not decode" >&2; exit 1; }
