#!/bin/sh
# The allocator-model client (allocator_client.c) against FFmpeg's decode of
# a stream: FFmpeg writes the references, the client decodes and converts
# through the system dispatcher, which finds our runtime through
# LD_LIBRARY_PATH as it finds any runtime installed beside an application.
#   allocator_client_check.sh CLIENT RUNTIME_DIR STREAM WORK_PARENT
# Scratch files go to a private directory under WORK_PARENT, removed when
# the client passed.
set -eu

client=$1
runtime_dir=$2
stream=$3
work_parent=$4

[ -f "$runtime_dir/libmfx-gen.so.1.2" ] || { echo "FAIL: no runtime in $runtime_dir" >&2; exit 1; }
work=$(mktemp -d "$work_parent/allocator_client.XXXXXX")

# One thread: FFmpeg's reference does not depend on the machine. The BGRA
# reference pins the conversion the runtime does (BT.601 limited range to
# full range), as the conformance references do.
ffmpeg -v error -nostdin -threads 1 -i "$stream" -f rawvideo -pix_fmt nv12 "$work/reference.nv12"
ffmpeg -v error -nostdin -threads 1 -i "$stream" \
    -vf scale=in_color_matrix=bt601:in_range=tv:out_range=pc,format=bgra -f rawvideo "$work/reference.bgra"

# In the sanitizer build the client carries AddressSanitizer itself, so the
# runtime loaded under it is checked, leaks included.
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    LD_LIBRARY_PATH="$runtime_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$client" "$stream" "$work/reference.nv12" "$work/reference.bgra"
rm -rf "$work"
