#!/bin/sh
# The low-latency client (low_latency_client.c): AsyncDepth 1 and complete
# frames, one access unit a call, on a stream without B-frames and on a
# stream of a single IDR picture; each picture must come out of the call
# that brings its unit, equal to FFmpeg's decode. The runtime is found
# through LD_LIBRARY_PATH.
#   low_latency_client_check.sh CLIENT RUNTIME_DIR WORK_PARENT
set -eu

client=$1
runtime_dir=$2
work_parent=$3

[ -f "$runtime_dir/libmfx-gen.so.1.2" ] || { echo "FAIL: no runtime in $runtime_dir" >&2; exit 1; }
work=$(mktemp -d "$work_parent/low_latency_client.XXXXXX")

for case in "calls 352x288 50" "one_idr 176x144 1"; do
    set -- $case
    ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=$2:rate=25" -frames:v "$3" -pix_fmt yuv420p \
        -c:v libx264 -bf 0 -g 25 -threads 1 -f h264 "$work/$1.h264"
    ffmpeg -v error -nostdin -threads 1 -i "$work/$1.h264" -fps_mode passthrough -pix_fmt nv12 -f rawvideo \
        "$work/$1.nv12"
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        LD_LIBRARY_PATH="$runtime_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$client" low "$work/$1.h264" "$work/$1.nv12"
done
rm -rf "$work"
