#!/bin/sh
# The re-init client (reinit_client.c) over streams that grow: a 176x144
# sequence then a 352x288 one, B-frames in both, the second beginning with
# its own parameter sets at an IDR, the first one's sets sent ahead of the
# smaller sequence in two of them.
# FFmpeg's decode of the whole stream, each picture at its own size, is the
# reference. The runtime is found through LD_LIBRARY_PATH.
#   reinit_client_check.sh CLIENT RUNTIME_DIR WORK_PARENT
set -eu

client=$1
runtime_dir=$2
work_parent=$3

[ -f "$runtime_dir/libmfx-gen.so.1.2" ] || { echo "FAIL: no runtime in $runtime_dir" >&2; exit 1; }
work=$(mktemp -d "$work_parent/reinit_client.XXXXXX")

encode() { # SIZE FRAMES OUTPUT [X264_PARAMS]
    ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=$1:rate=25" -frames:v "$2" -pix_fmt yuv420p \
        -c:v libx264 -bf 3 -g 12 -threads 1 ${4:+-x264-params "$4"} -f h264 "$3"
}
units() { # INPUT FILTER OUTPUT: the NAL units of INPUT that filter_units lets through
    ffmpeg -v error -nostdin -y -i "$1" -c:v copy -bsf:v "filter_units=$2" -f h264 "$3"
}
encode 176x144 40 "$work/small.h264"
encode 352x288 45 "$work/large.h264"
# The larger sequence with its parameter sets at id 1, and those sets alone.
encode 352x288 45 "$work/large1.h264" sps-id=1
encode 352x288 1 "$work/one1.h264" sps-id=1
units "$work/one1.h264" pass_types=7-8 "$work/sets1.h264"
units "$work/small.h264" pass_types=7-8 "$work/small_sets.h264"
units "$work/small.h264" remove_types=7-8 "$work/small_rest.h264"

# Three streams that grow: one x264 stream after the other; the larger
# sequence's sets (id 1) sent at the head, before the smaller (id 0) runs;
# and both pairs before the first slice, as an MP4 whose header holds both
# gives in Annex B. The larger sequence begins where its first slice is.
cat "$work/small.h264" "$work/large.h264" >"$work/grows.h264"
cat "$work/sets1.h264" "$work/small.h264" "$work/large1.h264" >"$work/ahead.h264"
cat "$work/small_sets.h264" "$work/sets1.h264" "$work/small_rest.h264" "$work/large1.h264" >"$work/both.h264"
first=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
    "$work/small.h264")

for name in grows ahead both; do
    stream="$work/$name.h264"
    seam=$(($(wc -c <"$stream") - $(wc -c <"$work/large.h264")))
    [ "$name" = grows ] || seam=$(($(wc -c <"$stream") - $(wc -c <"$work/large1.h264")))
    # Each picture at its own size (-autoscale 0), NV12 like the decoder's.
    ffmpeg -v error -nostdin -threads 1 -i "$stream" -fps_mode passthrough -autoscale 0 \
        -pix_fmt nv12 -f rawvideo -y "$work/reference.nv12"
    # Read 4096 bytes at a time (the seam inside one read), then all at once
    # (both sequences in the decoder's input from the first call).
    for read_bytes in 4096 $(wc -c <"$stream"); do
        echo "$name.h264, reads of $read_bytes bytes"
        ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
            LD_LIBRARY_PATH="$runtime_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
            timeout 120 "$client" "$stream" "$seam" "$first" "$work/reference.nv12" "$read_bytes"
    done
done
rm -rf "$work"
