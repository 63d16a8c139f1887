# shellcheck shell=bash
# Benchmark streams, made with Debian's ffmpeg (libx264) when missing.
# Sourced by bench/compare and bench/soak; not run on its own.
#
#   A  1920x1080, High profile, 3 B-frames, synthetic picture (testsrc2), 600 frames
#   B  1920x1080, High profile, 3 B-frames, testsrc2 with temporal noise, ~15 Mbit/s, 300 frames
#   C  3840x2160, High profile, 3 B-frames, testsrc2, 120 frames
#   D  640x360, High profile, 3 B-frames, testsrc2, 3000 frames
#
# Quick variants (for a smoke check) keep the same settings with fewer frames.
# Each stream is cached with its frame count as ffprobe counts it (STREAM.frames).

BENCH_FFMPEG=${BENCH_FFMPEG:-ffmpeg}
BENCH_FFPROBE=${BENCH_FFPROBE:-ffprobe}

# bench_stream_frames NAME QUICK -> frames to generate
bench_stream_frames() {
    case "$1:$2" in
        A:0) echo 600 ;;
        A:1) echo 60 ;;
        B:0) echo 300 ;;
        B:1) echo 30 ;;
        C:0) echo 120 ;;
        C:1) echo 12 ;;
        D:0) echo 3000 ;;
        D:1) echo 300 ;;
        *) return 1 ;;
    esac
}

# bench_stream_label NAME -> a short description for tables
bench_stream_label() {
    case "$1" in
        A) echo "A 1080p High B-frames" ;;
        B) echo "B 1080p noise 15 Mbit/s" ;;
        C) echo "C 2160p High B-frames" ;;
        D) echo "D 360p High B-frames" ;;
        *) return 1 ;;
    esac
}

# bench_stream_path NAME QUICK CACHE -> path of the cached stream file
bench_stream_path() {
    local frames
    frames=$(bench_stream_frames "$1" "$2") || return 1
    case "$1" in
        A) echo "$3/A-1080p-high-${frames}.h264" ;;
        B) echo "$3/B-1080p-noise-15M-${frames}.h264" ;;
        C) echo "$3/C-2160p-high-${frames}.h264" ;;
        D) echo "$3/D-360p-high-${frames}.h264" ;;
    esac
}

# bench_make_stream NAME QUICK CACHE -> path; encodes the stream if it is not cached
bench_make_stream() {
    local name=$1 quick=$2 cache=$3 path frames size filter rate
    path=$(bench_stream_path "$name" "$quick" "$cache") || {
        echo "unknown stream '$name' (A, B, C or D)" >&2
        return 1
    }
    if [[ -s "$path" && -s "$path.frames" ]]; then
        echo "$path"
        return 0
    fi
    frames=$(bench_stream_frames "$name" "$quick")
    mkdir -p "$cache"
    case "$name" in
        A) size=1920x1080 filter="" rate=(-crf 20) ;;
        B) size=1920x1080 filter=",noise=alls=24:allf=t" rate=(-b:v 15M -maxrate 15M -bufsize 15M) ;;
        C) size=3840x2160 filter="" rate=(-crf 20) ;;
        D) size=640x360 filter="" rate=(-crf 20) ;;
    esac
    echo "Making stream $name ($size, $frames frames) in $path ..." >&2
    # Encode to a temporary name so that an interrupted run leaves no stream
    # that looks complete.
    if ! "$BENCH_FFMPEG" -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i "testsrc2=size=${size}:rate=30${filter}" -frames:v "$frames" \
        -c:v libx264 -preset medium -profile:v high -bf 3 "${rate[@]}" -pix_fmt yuv420p \
        -f h264 "$path.part"; then
        rm -f "$path.part"
        echo "ffmpeg could not make stream $name" >&2
        return 1
    fi
    local counted
    counted=$("$BENCH_FFPROBE" -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of default=noprint_wrappers=1:nokey=1 "$path.part")
    if [[ "$counted" != "$frames" ]]; then
        echo "stream $name: ffprobe counts $counted frames, $frames were asked for" >&2
        rm -f "$path.part"
        return 1
    fi
    mv -f "$path.part" "$path"
    echo "$counted" >"$path.frames"
    echo "$path"
}
