#!/bin/sh
# FFmpeg's h264_qsv decoder, a real client, decodes every test stream through
# Debian's dispatcher into our runtime built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Every frame it outputs must equal FFmpeg's own
# software decode byte for byte, and the sanitizers must stay silent.
#   h264_qsv_check.sh RUNTIME_DIR STREAM_DIR SAMPLE WORK_PARENT
# RUNTIME_DIR holds our libmfx-gen.so.1.2, STREAM_DIR the conformance streams
# (tests/conformance/make_streams.sh), SAMPLE tests/data/sample.h264; scratch
# files go to a private directory under WORK_PARENT, removed when all passed.
#
# h264_qsv finds no VA device and drops the first GOP, so each stream is
# written twice into one file: the second copy is decoded whole. Two streams
# are made here besides: a full-range BT.709 one, and one whose second
# sequence is larger (not doubled: h264_qsv must re-initialise at the seam
# and give every picture from the second key frame on).
set -eu

runtime_dir=$1
stream_dir=$2
sample=$3
work_parent=$4

ffmpeg_timeout=240

die() {
    echo "FAIL: $*" >&2
    exit 1
}

# What each stream must do through h264_qsv; every stream not named here
# must decode.
expectation() {
    case $1 in
        # Its parameter sets announce 16384x16000 pictures over 176x144
        # slices: FFmpeg makes no reference of it, and h264_qsv allocates and
        # zeroes gigabytes of surfaces for it (88 s and 7 GiB for one frame).
        oversized) echo skip ;;
        # A 176x144 sequence after a 352x288 one: doubled, the file grows
        # back to 352x288 at the seam, and the reference's crop takes one
        # size for every picture. The decode pass's tests check it.
        shrinks) echo skip ;;
        # No NV12 form (10-bit, 4:2:2, 4:4:4): DecodeHeader answers
        # MFX_ERR_UNSUPPORTED and h264_qsv outputs nothing.
        high10 | high422 | high444) echo unsupported ;;
        # A 300x168 crop window at 26,60 of 352x288: FFmpeg 5.1 sizes its
        # system-memory surfaces by the crop window (pitch 384, UV plane 192
        # rows after Y) but describes them as 352x288. The runtime must
        # refuse them with an error status instead of writing past them.
        cropwindow) echo refused ;;
        # Made below: decoded once, through h264_qsv's re-initialisation.
        grows) echo grows ;;
        *) echo decode ;;
    esac
}

# Reference frames (0-based, of the doubled stream's FFmpeg decode) whose
# pixels are left unchecked, given the reference's frame count.
unchecked_frames() {
    case $1 in
        # Cut in the middle of its last access unit (no B frames, so the last
        # picture of each copy): libavcodec conceals it differently for each
        # thread count, and the runtime decodes with frame threads.
        truncated) echo "$(($2 / 2 - 1)) $(($2 - 1))" ;;
    esac
}

runtime=$runtime_dir/libmfx-gen.so.1.2
[ -f "$runtime" ] || die "no runtime at $runtime"
# The sanitizer runtime must come first in the process: preload the very
# libasan the runtime was linked against.
asan=$(ldd "$runtime" | awk '$1 ~ /^libasan\.so/ { print $3; exit }')
[ -n "$asan" ] && [ -f "$asan" ] || die "$runtime is not linked against libasan (not a sanitizer build?)"
ffmpeg -hide_banner -decoders 2>/dev/null | grep -q ' h264_qsv ' || die "this ffmpeg has no h264_qsv decoder"

work=$(mktemp -d "$work_parent/h264_qsv.XXXXXX")

# Leak detection stays on: FFmpeg itself leaks nothing on these streams, so a
# leak report is ours. A distinct exit code tells a sanitizer's end from
# FFmpeg's own failures. The one exception is h264_qsv's re-initialisation at
# a larger sequence, which leaks FFmpeg's old surface pool: a third argument,
# $leak_suppressions, names that leak for the stream that grows alone (its
# stacks unwound without frame pointers, which FFmpeg's libraries lack).
sanitizer_exit=86
leak_suppressions=$(dirname "$0")/h264_qsv_reinit.lsan.supp
[ -f "$leak_suppressions" ] || die "no $leak_suppressions"
qsv_decode() {
    env LD_PRELOAD="$asan" LD_LIBRARY_PATH="$runtime_dir" \
        ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=$sanitizer_exit${3:+:fast_unwind_on_malloc=0}" \
        LSAN_OPTIONS="${3:+suppressions=$3:print_suppressions=1}" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=$sanitizer_exit" \
        timeout "$ffmpeg_timeout" \
        ffmpeg -hide_banner -nostdin -loglevel error -y -c:v h264_qsv -i "$1" \
        -fps_mode passthrough -autoscale 0 -f framemd5 "$2"
}

# FFmpeg 5.1's h264_qsv shows the top-left CropW x CropH of each surface and
# ignores CropX/CropY, so the reference is the same window of the whole coded
# picture: decoded without cropping, then cut, in NV12 like h264_qsv's frames
# (a lossless re-interleave). -flags unaligned and -threads 1 as in
# make_streams.sh. showinfo logs which frames are key frames.
# The planes are compared in the stream's own range: FFmpeg decodes a
# full-range stream to yuvj420p, which format=nv12 alone would rescale to
# limited range; with both ranges set to full the conversion copies Y and
# interleaves U and V unchanged.
# A third argument "each-size": every picture at its own size (-autoscale
# 0), for a stream whose pictures change size; it must need no cropping.
reference_decode() {
    stream_facts=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height,pix_fmt -of csv=p=0 "$1")
    size=$(echo "$stream_facts" | cut -d, -f1,2 | tr , :)
    pix_fmt=$(echo "$stream_facts" | cut -d, -f3)
    case $size in
        *[0-9]:[0-9]*) ;;
        *) echo "ffprobe found no picture size: '$size'" >&2; return 1 ;;
    esac
    case $pix_fmt in
        yuvj420p) to_nv12=scale=in_range=full:out_range=full,format=nv12 ;;
        *) to_nv12=format=nv12 ;;
    esac
    if [ "${3:-}" = each-size ]; then
        timeout "$ffmpeg_timeout" \
            ffmpeg -hide_banner -nostdin -nostats -loglevel info -y -flags unaligned -threads 1 -i "$1" \
            -autoscale 0 -vf "showinfo,$to_nv12" -fps_mode passthrough -f framemd5 "$2"
        return
    fi
    timeout "$ffmpeg_timeout" \
        ffmpeg -hide_banner -nostdin -nostats -loglevel info -y -flags unaligned -flags2 +ignorecrop \
        -threads 1 -i "$1" -vf "showinfo,crop=$size:0:0:exact=1,$to_nv12" \
        -fps_mode passthrough -f framemd5 "$2"
}

# Indexes of the key frames in a reference decode's log.
key_frames() {
    awk '/Parsed_showinfo/ && / iskey:1 / && match($0, /n: *[0-9]+ /) {
        n = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", n); print n
    }' "$1"
}

# "SIZE HASH" per frame, in output order.
frame_lines() {
    awk -F', *' '!/^#/ && NF >= 6 { print $5, $6 }' "$1"
}

dimensions() {
    sed -n 's/^#dimensions 0: //p' "$1"
}

# A sanitizer or a signal ended the process, or a sanitizer wrote a report.
sanitizer_trouble() {
    status=$1 log=$2
    [ "$status" -eq "$sanitizer_exit" ] || [ "$status" -gt 128 ] ||
        grep -q -E 'Sanitizer|runtime error:' "$log"
}

# h264_qsv's frames are the tail of the reference's from a key frame on (it
# drops what precedes its first decodable GOP), at least one whole copy of the
# stream, none missing or added.
# A fifth argument bounds the frames dropped at the start to that many.
compare_tail() {
    ref=$1 got=$2 unchecked=$3 keys=$4 most_dropped=${5:-}
    awk -v unchecked="$unchecked" -v keys="$keys" -v most_dropped="$most_dropped" '
        FNR == NR { ref[n++] = $0; next }
        { got[m++] = $0 }
        END {
            split(unchecked, list, " ")
            for (k in list) skip[list[k]] = 1
            split(keys, list, " ")
            for (k in list) key[list[k]] = 1
            copy = int((n + 1) / 2)
            if (m < copy) {
                printf "h264_qsv output %d frames, less than one copy of the stream (%d of %d)\n", m, copy, n
                exit 1
            }
            if (m > n) {
                printf "h264_qsv output %d frames, the reference has %d\n", m, n
                exit 1
            }
            if (most_dropped != "" && n - m > most_dropped + 0) {
                printf "h264_qsv output %d of %d frames: it dropped %d, more than its first GOP (%d)\n", m, n, n - m, most_dropped
                exit 1
            }
            if (!((n - m) in key)) {
                printf "h264_qsv output %d frames: the first would be reference frame %d, not a key frame (a frame lost or added)\n", m, n - m
                exit 1
            }
            bad = 0
            for (i = 0; i < m; i++) {
                j = n - m + i
                if (got[i] == ref[j] || (j in skip))
                    continue
                if (bad < 5)
                    printf "h264_qsv frame %d (reference frame %d): size and MD5 %s, FFmpeg %s\n", i, j, got[i], ref[j]
                bad++
            }
            if (bad) {
                printf "%d of %d frames differ\n", bad, m
                exit 1
            }
        }' "$ref" "$got"
}

failures=0
decoded=0
refused=0
skipped=""

report_failure() {
    echo "FAIL $name: $1"
    if [ -s "$work/$name.qsv.err" ]; then
        echo "  ffmpeg -c:v h264_qsv said (exit status $status):"
        sed -n '1,80s/^/    /p' "$work/$name.qsv.err"
    fi
    failures=$((failures + 1))
}

check_stream() {
    name=$1 stream=$2
    kind=$(expectation "$name")
    if [ "$kind" = skip ]; then
        skipped="$skipped $name"
        return
    fi
    if [ "$kind" = grows ]; then
        doubled=$stream suppressions=$leak_suppressions sizes=each-size
    else
        doubled=$work/$name.h264 suppressions= sizes=
        cat "$stream" "$stream" >"$doubled"
    fi

    status=0
    qsv_decode "$doubled" "$work/$name.qsv.md5" $suppressions 2>"$work/$name.qsv.err" || status=$?
    if sanitizer_trouble "$status" "$work/$name.qsv.err"; then
        report_failure "sanitizer report or crash"
        return
    fi
    [ "$status" -ne 124 ] || { report_failure "timed out after $ffmpeg_timeout s"; return; }
    frame_lines "$work/$name.qsv.md5" >"$work/$name.qsv.frames" 2>/dev/null || : >"$work/$name.qsv.frames"
    got=$(wc -l <"$work/$name.qsv.frames")

    case $kind in
        unsupported | refused)
            if [ "$kind" = unsupported ]; then
                want='Error decoding stream header: unsupported'
            else
                want='Error during QSV decoding'
            fi
            if [ "$got" -ne 0 ]; then
                report_failure "expected no frame ($kind), h264_qsv output $got"
            elif ! grep -q "$want" "$work/$name.qsv.err"; then
                report_failure "expected ffmpeg to report '$want'"
            else
                echo "ok   $name: $kind, no frame, sanitizers silent"
                refused=$((refused + 1))
            fi
            return
            ;;
    esac

    if [ "$status" -ne 0 ]; then
        report_failure "ffmpeg -c:v h264_qsv exited with status $status"
        return
    fi
    if grep -q 'Error during QSV decoding' "$work/$name.qsv.err"; then
        report_failure "the runtime answered an error status"
        return
    fi
    if ! reference_decode "$doubled" "$work/$name.ref.md5" $sizes 2>"$work/$name.ref.err"; then
        echo "FAIL $name: FFmpeg's own decode failed:"
        grep -v Parsed_showinfo "$work/$name.ref.err" | tail -n 20 | sed 's/^/    /'
        failures=$((failures + 1))
        return
    fi
    frame_lines "$work/$name.ref.md5" >"$work/$name.ref.frames"
    want=$(wc -l <"$work/$name.ref.frames")
    if [ "$want" -eq 0 ]; then
        report_failure "FFmpeg's own decode gave no frame"
        return
    fi
    if [ "$got" -gt 0 ] && [ "$(dimensions "$work/$name.qsv.md5")" != "$(dimensions "$work/$name.ref.md5")" ]; then
        report_failure "h264_qsv frames are $(dimensions "$work/$name.qsv.md5"), FFmpeg's $(dimensions "$work/$name.ref.md5")"
        return
    fi
    # A stream that grows is decoded once: every frame from its second key
    # frame on, through the re-initialisation.
    most_dropped=
    [ "$kind" != grows ] || most_dropped=$(key_frames "$work/$name.ref.err" | sed -n 2p)
    if ! diff=$(compare_tail "$work/$name.ref.frames" "$work/$name.qsv.frames" "$(unchecked_frames "$name" "$want")" \
        "$(key_frames "$work/$name.ref.err")" $most_dropped); then
        report_failure "$diff"
        return
    fi
    sizes_seen=$(awk -F', *' '!/^#/ && NF >= 6 { print $5 }' "$work/$name.qsv.md5" | sort -u | wc -l)
    if [ "$kind" = grows ] && [ "$sizes_seen" -lt 2 ]; then
        report_failure "h264_qsv gave pictures of one size only"
        return
    fi
    echo "ok   $name: $got of $want frames identical to FFmpeg's, sanitizers silent${suppressions:+ (FFmpeg's own leak at its re-init suppressed)}"
    decoded=$((decoded + 1))
}

# Made here, as no conformance stream is either: a full-range BT.709 stream
# (yuvj420p to FFmpeg), and a 176x144 sequence followed by a 352x288 one,
# B-frames in both, the parameter sets repeated at every key frame
# (dump_extra) as a stream a player joins late carries them.
made=$work/made
mkdir "$made"
ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 36 -pix_fmt yuv420p \
    -f yuv4mpegpipe - |
    x264 --quiet --threads 1 --demuxer y4m --range pc --colorprim bt709 --transfer bt709 --colormatrix bt709 \
        --bframes 2 --keyint 12 -o "$made/fullrange709.h264" - 2>/dev/null
[ "$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,color_range,color_space -of csv=p=0 \
    "$made/fullrange709.h264")" = yuvj420p,pc,bt709 ] || die "the full-range BT.709 stream is not described as such"
for part in 176x144:40 352x288:45; do
    ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=${part%:*}:rate=25" -frames:v "${part#*:}" \
        -pix_fmt yuv420p -c:v libx264 -bf 3 -g 12 -threads 1 -bsf:v dump_extra -f h264 "$made/${part%:*}.h264"
done
cat "$made/176x144.h264" "$made/352x288.h264" >"$made/grows.h264"

check_stream sample "$sample"
check_stream fullrange709 "$made/fullrange709.h264"
check_stream grows "$made/grows.h264"
found=0
for stream in "$stream_dir"/*.h264; do
    [ -f "$stream" ] || continue
    name=$(basename "$stream" .h264)
    # make_streams.sh copies SAMPLE there unchanged; checked above.
    [ "$name" != sample ] || continue
    found=$((found + 1))
    check_stream "$name" "$stream"
done
[ "$found" -gt 0 ] || die "no stream in $stream_dir (did the conformance_streams fixture run?)"
# The lists above must name streams that exist.
for name in oversized shrinks high10 high422 high444 cropwindow truncated; do
    [ -f "$stream_dir/$name.h264" ] || {
        echo "FAIL $name: listed above, but not in $stream_dir"
        failures=$((failures + 1))
    }
done

echo "h264_qsv: $decoded streams identical to FFmpeg's decode, $refused refused as expected," \
    "skipped:${skipped:- none}; $failures failing"
if [ "$failures" -ne 0 ]; then
    echo "scratch files kept in $work"
    exit 1
fi
rm -rf "$work"
