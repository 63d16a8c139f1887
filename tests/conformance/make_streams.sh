#!/bin/sh
# Builds the conformance streams and their independent references into OUT:
#   NAME.h264   the stream (Debian's x264 through ffmpeg, or the x264 CLI)
#   NAME.bgra   FFmpeg's own decode, converted with the colour conversion pinned
#               (BT.601, limited range in, full range out), cropped size, raw
#   NAME.probe  ffprobe -show_streams (key=value)
#   NAME.sps    the first sequence parameter set as name=value, from FFmpeg's
#               trace_headers bitstream filter
#   NAME.framemd5  FFmpeg's own decode, an MD5 per frame of its planes as
#               decoded (no conversion), cropped exactly
#   NAME.yuv, NAME.sizes  for the streams whose pictures change size: FFmpeg's
#               own decode as planar 4:2:0, each picture cropped at its own
#               size, and those sizes ("width,height" a line)
# A stream whose NAME.done exists is left alone, so a rerun only adds what is
# missing. Usage: make_streams.sh OUT SAMPLE_H264 DROP_REORDER_LIMIT
# (the last one is the tool that rewrites a stream's parameter sets without
# their bitstream restriction).
set -eu

out=$1
sample=$2
rewrite_sps=$3
mkdir -p "$out"
cd "$out"

ff="ffmpeg -hide_banner -nostdin -loglevel error -y"

# Libx264 through ffmpeg: NAME SIZE RATE FRAMES PIXFMT [encoder options...]
lavfi_x264() {
    name=$1 size=$2 rate=$3 frames=$4 pixfmt=$5
    shift 5
    $ff -f lavfi -i "testsrc2=size=$size:rate=$rate" -frames:v "$frames" \
        -pix_fmt "$pixfmt" -c:v libx264 "$@" -f h264 "$name.tmp"
    mv "$name.tmp" "$name.h264"
}

# The x264 CLI, for what ffmpeg's wrapper cannot express (a left/top crop).
# NAME SIZE RATE FRAMES [x264 options...]
cli_x264() {
    name=$1 size=$2 rate=$3 frames=$4
    shift 4
    $ff -f lavfi -i "testsrc2=size=$size:rate=$rate" -frames:v "$frames" \
        -pix_fmt yuv420p -f yuv4mpegpipe - |
        x264 --quiet --log-level error --threads 1 --demuxer y4m "$@" -o "$name.tmp.h264" - 2>/dev/null
    mv "$name.tmp.h264" "$name.h264"
}

# -flags unaligned: without it FFmpeg rounds a left crop down to keep its
# planes aligned and hands back a wider picture than the stream describes.
# -threads 1: how libavcodec conceals a damaged picture depends on its thread
# count, which FFmpeg otherwise takes from the machine.
reference() {
    name=$1
    $ff -flags unaligned -threads 1 -i "$name.h264" \
        -vf scale=in_color_matrix=bt601:in_range=tv:out_range=pc,format=bgra \
        -f rawvideo "$name.bgra.tmp"
    mv "$name.bgra.tmp" "$name.bgra"
}

# -fps_mode passthrough: one line per decoded frame, none duplicated or
# dropped to make a constant rate. -autoscale 0: a picture of a later, smaller
# sequence keeps its size instead of being scaled to the first one's.
checksums() {
    name=$1
    $ff -flags unaligned -threads 1 -i "$name.h264" -fps_mode passthrough -autoscale 0 \
        -f framemd5 "$name.framemd5.tmp"
    mv "$name.framemd5.tmp" "$name.framemd5"
}

decoded() {
    name=$1
    $ff -flags unaligned -threads 1 -i "$name.h264" -fps_mode passthrough -autoscale 0 \
        -pix_fmt yuv420p -f rawvideo "$name.yuv.tmp"
    mv "$name.yuv.tmp" "$name.yuv"
    # Frames with side data get a line of their own after their size.
    ffprobe -v error -flags unaligned -threads 1 -select_streams v:0 -show_entries frame=width,height \
        -of csv=p=0 "$name.h264" | awk -F, 'NF >= 2 && $1 != "" { print $1 "," $2 }' > "$name.sizes.tmp"
    mv "$name.sizes.tmp" "$name.sizes"
}

describe() {
    name=$1
    ffprobe -v error -show_streams -select_streams v:0 "$name.h264" > "$name.probe.tmp"
    mv "$name.probe.tmp" "$name.probe"
    # Trace lines read "[trace_headers @ 0x..] BITPOS NAME BITS = VALUE"; keep
    # the first parameter set only.
    $ff -loglevel info -i "$name.h264" -c copy -bsf:v trace_headers -frames:v 1 \
        -f null - 2>&1 |
        awk '/Sequence Parameter Set/ { n++; next }
             /Parameter Set|Slice|Supplemental|Access Unit/ { if (n) exit }
             n == 1 && $(NF-1) == "=" { print $(NF-3) "=" $NF }' > "$name.sps.tmp"
    mv "$name.sps.tmp" "$name.sps"
}

finish() {
    reference "$1"
    describe "$1"
    touch "$1.done"
}

want() { [ ! -e "$1.done" ]; }

if want sample; then
    cp "$sample" sample.h264
    chmod u+w sample.h264
    finish sample
fi

# Constrained Baseline: CAVLC, P frames only, one reference.
if want baseline; then
    lavfi_x264 baseline 176x144 25 24 yuv420p -profile:v baseline -refs 1 -g 12 \
        -x264-params threads=1
    finish baseline
fi

# Main: CABAC, B frames (pyramid), four references.
if want main; then
    lavfi_x264 main 176x144 25 30 yuv420p -profile:v main -bf 3 -refs 4 -g 15 \
        -x264-params threads=1:b-pyramid=normal
    finish main
fi

# High: CABAC, 8x8 transform, weighted prediction, B frames, four
# references, an NTSC frame rate and a table sample aspect ratio (12:11).
if want high; then
    lavfi_x264 high 320x240 30000/1001 30 yuv420p -vf setsar=12/11 -profile:v high \
        -bf 3 -refs 4 -g 30 -x264-params threads=1:weightp=2:8x8dct=1
    finish high
fi

# Four slices per picture.
if want slices; then
    lavfi_x264 slices 176x144 25 24 yuv420p -profile:v high -bf 2 -refs 3 \
        -x264-params threads=1:slices=4
    finish slices
fi

# Access unit delimiters, parameter sets repeated before every picture and an
# IDR picture every 8 frames.
if want repeated; then
    lavfi_x264 repeated 176x144 25 24 yuv420p -profile:v high -bf 2 -g 8 \
        -x264-params threads=1:aud=1:repeat-headers=1
    finish repeated
fi

# MBAFF interlaced, top field first; 144 lines need 160 coded lines here.
if want mbaff; then
    lavfi_x264 mbaff 176x144 25 24 yuv420p -profile:v high -bf 2 -refs 3 \
        -x264-params threads=1:interlaced=1:tff=1
    finish mbaff
fi

# Monochrome: High profile, chroma_format_idc 0, limited range.
if want mono; then
    lavfi_x264 mono 176x144 25 24 gray -color_range tv -profile:v high -bf 2 \
        -x264-params threads=1
    finish mono
fi

# 202x124 displayed out of 208x128 coded, with a left and a top crop, an
# extended sample aspect ratio (5:4) and 24 fps.
if want crop; then
    cli_x264 crop 206x126 24 24 --crop-rect 4,2,0,0 --sar 5:4 --bframes 2 --ref 3
    finish crop
fi

# A crop window far inside the coded picture: 300x168 at 26,60 of 352x288.
# A client that sizes its surfaces by the crop window gets surfaces too small
# for the coded picture.
if want cropwindow; then
    cli_x264 cropwindow 352x288 25 24 --crop-rect 26,60,26,60 --bframes 2 --ref 3
    finish cropwindow
fi

# Full range with a BT.709 matrix, its colour description in the VUI; the
# primaries (6) and transfer (13) differ from the matrix (1) and from each
# other, so that no field can be read in place of another.
if want fullrange709; then
    lavfi_x264 fullrange709 176x144 25 12 yuvj420p -color_range pc -colorspace bt709 -color_primaries smpte170m \
        -color_trc iec61966-2-1 -profile:v high -bf 2 -x264-params threads=1
    finish fullrange709
fi

# A stray sequence and picture parameter set (id 0, 320x240 Baseline, no
# slice after them), then the access units of a 1280x720 High stream whose
# own parameter sets, also id 0, replace them before the first picture, as
# in a stream cut from a live source.
if want straysets; then
    lavfi_x264 straysets.small 320x240 25 1 yuv420p -profile:v baseline -x264-params threads=1
    $ff -i straysets.small.h264 -c copy -bsf:v 'filter_units=pass_types=7|8' -f h264 straysets.head.tmp
    lavfi_x264 straysets.hd 1280x720 25 10 yuv420p -profile:v high -bf 2 -x264-params threads=1:aud=1
    cat straysets.head.tmp straysets.hd.h264 > straysets.tmp
    rm straysets.small.h264 straysets.head.tmp straysets.hd.h264
    mv straysets.tmp straysets.h264
    finish straysets
fi

# The baseline stream cut in the middle of its last access unit (no B frames:
# the damaged unit is also the last picture shown).
if want truncated; then
    cut=$(ffprobe -v error -show_entries packet=pos,size -of default=nw=1 baseline.h264 |
        awk -F= '/^pos=/ { p = $2 } /^size=/ { s = $2 } END { print p + int(s / 2) }')
    head -c "$cut" baseline.h264 > truncated.tmp
    mv truncated.tmp truncated.h264
    finish truncated
fi

# Deep reordering with nothing in the stream to say how deep: B-frame
# pyramids of seven (output lags decoding by up to three pictures), the
# parameter sets rewritten without their bitstream restriction, so a decoder
# must take the depth from the level.
if want reorder; then
    cli_x264 reorder.restricted 640x320 25 17 --profile main --bframes 7 --b-adapt 0 --b-pyramid normal
    "$rewrite_sps" drop-reorder-limit reorder.restricted.h264 reorder.h264
    rm reorder.restricted.h264
    finish reorder
fi

# A picture larger than a few hundred MiB of address space can hold with
# libavcodec's frame threads.
if want large; then
    lavfi_x264 large 4096x2304 25 5 yuv420p -preset ultrafast -x264-params threads=1
    touch large.done
fi

# Parameter sets announcing 16384x16000 pictures (about the largest
# libavcodec takes) over the slices of 176x144 ones: a decoder that decodes
# and conceals them needs over 400 MiB a picture. No reference: FFmpeg takes
# seconds and GiBs for each picture.
if want oversized; then
    "$rewrite_sps" size 16384x16000 baseline.h264 oversized.h264
    touch oversized.done
fi

# A smaller sequence after a larger one: 352x288 Main with B-frames (its
# last pictures still held for reordering when the new sequence begins),
# then 176x144 High. No .bgra: FFmpeg would scale the second sequence to the
# first's size; NAME.yuv keeps each picture at its own.
if want shrinks; then
    lavfi_x264 shrinks.large 352x288 25 20 yuv420p -profile:v main -bf 3 -refs 3 -g 20 \
        -x264-params threads=1
    lavfi_x264 shrinks.small 176x144 25 12 yuv420p -profile:v high -bf 2 -x264-params threads=1
    cat shrinks.large.h264 shrinks.small.h264 > shrinks.tmp
    rm shrinks.large.h264 shrinks.small.h264
    mv shrinks.tmp shrinks.h264
    describe shrinks
    touch shrinks.done
fi
for name in baseline shrinks; do
    [ -e "$name.sizes" ] || decoded "$name"
done

# Formats 8-bit NV12 cannot carry, the committed streams that every level of
# the tests refuses: no reference, only the description.
data=$(dirname "$sample")/unsupported
for name in high10 high422 high444; do
    if want "$name"; then
        cp "$data/$name.h264" "$name.h264"
        chmod u+w "$name.h264"
        describe "$name"
        touch "$name.done"
    fi
done

# Every stream gets its checksums, also one made before they existed.
for done in *.done; do
    name=${done%.done}
    [ "$name" = oversized ] && continue
    [ -e "$name.framemd5" ] || checksums "$name"
done
