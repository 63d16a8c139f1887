#!/bin/sh
# The re-init client (reinit_client.c) over a stream that grows: a 176x144
# sequence then a 352x288 one, B-frames in both, the second beginning with
# its own parameter sets at an IDR (two x264 streams one after the other).
# FFmpeg's decode of the whole stream, each picture at its own size, is the
# reference. The runtime is found through LD_LIBRARY_PATH.
#   reinit_client_check.sh CLIENT RUNTIME_DIR WORK_PARENT
set -eu

client=$1
runtime_dir=$2
work_parent=$3

[ -f "$runtime_dir/libmfx-gen.so.1.2" ] || { echo "FAIL: no runtime in $runtime_dir" >&2; exit 1; }
work=$(mktemp -d "$work_parent/reinit_client.XXXXXX")

encode() { # SIZE FRAMES OUTPUT
    ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=$1:rate=25" -frames:v "$2" -pix_fmt yuv420p \
        -c:v libx264 -bf 3 -g 12 -threads 1 -f h264 "$3"
}
encode 176x144 40 "$work/small.h264"
encode 352x288 45 "$work/large.h264"
cat "$work/small.h264" "$work/large.h264" >"$work/grows.h264"
seam=$(wc -c <"$work/small.h264")

# Each picture at its own size (-autoscale 0), NV12 like the decoder's.
ffmpeg -v error -nostdin -threads 1 -i "$work/grows.h264" -fps_mode passthrough -autoscale 0 \
    -pix_fmt nv12 -f rawvideo "$work/reference.nv12"
first=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
    "$work/small.h264")

# Read 4096 bytes at a time (the seam inside one read), then all at once
# (both sequences in the decoder's input from the first call).
for read_bytes in 4096 $(wc -c <"$work/grows.h264"); do
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        LD_LIBRARY_PATH="$runtime_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$client" "$work/grows.h264" "$seam" "$first" "$work/reference.nv12" "$read_bytes"
done
rm -rf "$work"
