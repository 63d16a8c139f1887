"""Real-time capacity of FFmpeg run as N processes, judged by the rule
pellmark-bench --realtime uses, and of pellmark-bench itself in the same run.

Several streams make a mix: channel i decodes stream i mod their count, as
pellmark-bench S1 S2 --realtime does, and each channel is paced at its
stream's own rate unless --rate gives one for all. A stream the bench would
refuse is refused before any trial, with the bench's own reason.

A channel holds the rate when it never falls more than 0.5 s behind its
schedule: picture n is due at first + (n - 1) / rate, counted from the
channel's first picture (the start-up before it is no part of the rate).
Each FFmpeg channel is `ffmpeg -re -stream_loop -1 -i STREAM -t S -pix_fmt
bgra -f null -` (at a rate other than the stream's, -readrate and -t scaled
to it); `-progress` reports its picture count every 0.1 s, read
here with the clock as it comes, and the lag is the time past the due time
of the picture not shown yet, at every report and at the process's end. A
report comes up to 0.1 s after the count it gives, so the first picture's
time is taken from the first report, which can only place it later and
lower the lag: the rule leans, if at all, towards FFmpeg. A channel that
ends early, fails or shows fewer than S x rate pictures does not hold.

The search is pellmark-bench's: 1, 2, 4, ... channels until one fails,
then halving the gap. FFmpeg runs at its default threading and with each
of --threads; the best of them is FFmpeg's capacity. With --bench,
pellmark-bench STREAM --realtime R --seconds S runs before each FFmpeg
setting, and the table gives both. For a mix, a second table gives what
each held count shows: every channel at its stream's rate, so each stream's
pictures and fps, and the whole mix in megapixels per second.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time

from . import common

ALLOWED_LAG = 0.5


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("streams", nargs="*", metavar="STREAM",
                        help="raw H.264, or MP4, MKV, MOV or MPEG-TS whose video is H.264")
    parser.add_argument("--stream", action="append", default=[], dest="more_streams", metavar="FILE",
                        help="a further stream; channel i decodes stream i mod their count")
    parser.add_argument("--rate", type=float,
                        help="frames per second every channel shows (default: each its stream's own rate)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of a trial (10)")
    parser.add_argument("--max", type=int, default=64, help="most channels tried (64)")
    parser.add_argument("--threads", default="1",
                        help="FFmpeg -threads values tried besides its default, comma-separated (1); '' for none")
    parser.add_argument("--bench", help="pellmark-bench to measure in the same run (the streams are shown to it, "
                        "or to the tree's build/bin/pellmark-bench, before any trial)")
    parser.add_argument("--ffmpeg", default="ffmpeg", help="ffmpeg program (ffmpeg)")
    parser.add_argument("--ffprobe", default="ffprobe", help="ffprobe program (ffprobe)")
    parser.add_argument("--verbose", action="store_true", help="one line per trial")
    args = parser.parse_args(argv)
    args.streams += args.more_streams
    if not args.streams:
        parser.error("give a stream")
    for stream in args.streams:
        if not os.path.isfile(stream):
            parser.error(f"no such stream: {stream}")
    if (args.rate is not None and args.rate <= 0) or args.seconds < 2 or args.max < 1:
        parser.error("--rate must be positive, --seconds at least 2, --max at least 1")
    if shutil.which(args.ffmpeg) is None:
        parser.error(f"{args.ffmpeg} not found (Debian package ffmpeg)")
    try:
        args.threads = [int(t) for t in args.threads.split(",") if t.strip()]
    except ValueError:
        parser.error("--threads takes whole numbers")
    return args


class Paced:
    """A stream as its channels run it: its facts, the rate each of its
    channels shows and how fast FFmpeg reads it for that (1: its own pace)."""

    def __init__(self, facts, rate, ffmpeg_rate):
        self.facts, self.rate = facts, rate
        self.read_speed = rate / ffmpeg_rate if ffmpeg_rate > 0 else 1.0


def ffmpeg_rate(args, stream):
    """The pictures per second FFmpeg's -re reads the stream at, by its
    timestamps (for raw H.264 without a rate, the demuxer's 25)."""
    said = subprocess.run([args.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=avg_frame_rate,r_frame_rate,width,height", "-of", "json", stream],
                          stdout=subprocess.PIPE, text=True)
    try:
        found = json.loads(said.stdout)["streams"][0]
    except (ValueError, LookupError):
        sys.exit(f"capacity-ffmpeg: {args.ffprobe} finds no video in {stream}")
    rate = 0.0
    for key in ("avg_frame_rate", "r_frame_rate"):
        top, _, bottom = found.get(key, "0/0").partition("/")
        if rate == 0 and float(bottom or 1) > 0:
            rate = float(top) / float(bottom or 1)
    return rate, found.get("width", 0), found.get("height", 0)


def pace_streams(args):
    """Each stream's facts (the bench's when there is one to ask, which
    refuses a file it cannot decode, with exit code 2) and pace."""
    checker = args.bench or os.path.join(common.ROOT, "build", "bin", "pellmark-bench")
    read = [ffmpeg_rate(args, stream) for stream in args.streams]
    if os.access(checker, os.X_OK):
        facts = common.bench_stream_facts("capacity-ffmpeg", checker, args.streams)
    else:
        facts = [common.StreamFacts(stream, os.path.basename(stream), width, height, rate)
                 for stream, (rate, width, height) in zip(args.streams, read)]
    paced = []
    for stream_facts, (read_rate, _, _) in zip(facts, read):
        rate = args.rate or stream_facts.rate
        if rate <= 0:
            print(f"capacity-ffmpeg: {stream_facts.name} gives no frame rate in its timing information (VUI): "
                  "give the rate, --rate R", file=sys.stderr)
            sys.exit(2)
        paced.append(Paced(stream_facts, rate, read_rate))
    return paced


def ffmpeg_command(args, threads, paced):
    """One FFmpeg channel: at its stream's own pace -re, else -readrate,
    with -t in the stream's time so that it shows S x rate pictures."""
    command = [args.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-nostats",
               "-progress", "pipe:1", "-stats_period", "0.1"]
    if threads is not None:
        command += ["-threads", str(threads)]
    if abs(paced.read_speed - 1) < 1e-9:
        pace, length = ["-re"], args.seconds
    else:
        pace, length = ["-readrate", f"{paced.read_speed:.6g}"], args.seconds * paced.read_speed
    return command + pace + ["-stream_loop", "-1", "-i", paced.facts.path, "-t", f"{length:.6g}",
                             "-pix_fmt", "bgra", "-f", "null", "-"]


class Channel:
    """One FFmpeg process and what its progress reports tell of its pace."""

    def __init__(self, args, threads, paced):
        self.process = subprocess.Popen(ffmpeg_command(args, threads, paced), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.rate = paced.rate
        self.first = None   # clock at the first report of a picture
        self.frames = 0
        self.worst_lag = 0.0
        self.ended = None
        self.speed = None

    def lag_at(self, now):
        if self.first is None:
            return 0.0
        # The picture not shown yet was due at first + frames / rate.
        return now - (self.first + self.frames / self.rate)

    def take(self, line, now):
        key, _, value = line.strip().partition("=")
        if key == "frame":
            frames = int(value)
            if frames > 0 and self.first is None:
                self.first = now
                self.frames = frames
                return
            self.frames = frames
            self.worst_lag = max(self.worst_lag, self.lag_at(now))
        elif key == "speed":
            match = re.match(r"([0-9.]+)x", value.strip())
            self.speed = float(match.group(1)) if match else None


def run_ffmpeg_trial(args, threads, count, paced):
    """Whether `count` FFmpeg channels all hold the rate, channel i on stream
    i mod their count; also the worst lag."""
    channels = [Channel(args, threads, paced[i % len(paced)]) for i in range(count)]
    started = time.monotonic()
    selector = selectors.DefaultSelector()
    for channel in channels:
        selector.register(channel.process.stdout, selectors.EVENT_READ, channel)
    open_pipes = len(channels)
    # Generous: a machine far too busy ends the trial as failed, not hung.
    deadline = started + 3 * args.seconds + 30
    while open_pipes > 0 and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.1):
            channel = key.data
            line = key.fileobj.readline()
            now = time.monotonic()
            if line == "":
                selector.unregister(key.fileobj)
                open_pipes -= 1
                channel.ended = now
                continue
            channel.take(line, now)
        # A channel that has stopped reporting falls behind by the clock too.
        now = time.monotonic()
        for channel in channels:
            if channel.ended is None:
                channel.worst_lag = max(channel.worst_lag, channel.lag_at(now))
    for channel in channels:
        if channel.process.poll() is None:
            channel.process.kill()
        channel.process.wait()
        channel.process.stderr.read()
    worst = 0.0
    holds = True
    for channel in channels:
        wanted = int(args.seconds * channel.rate)
        if channel.ended is not None and channel.first is not None:
            # The end of the run: every picture shown, judged as the next one would be.
            channel.worst_lag = max(channel.worst_lag, channel.lag_at(channel.ended) - 1.0 / channel.rate)
        ok = channel.process.returncode == 0 and channel.first is not None and channel.frames >= wanted - 1
        holds = holds and ok and channel.worst_lag <= ALLOWED_LAG
        worst = max(worst, channel.worst_lag if channel.first is not None else time.monotonic() - started)
    speeds = [c.speed for c in channels if c.speed is not None]
    return holds, worst, (min(speeds) if speeds else None)


def search(trial, most, verbose, label):
    """pellmark-bench's search: doubling until a failure, then halving the gap."""
    held, failed = 0, None
    count = 1
    notes = {}
    while count <= most:
        holds, lag, speed = trial(count)
        notes[count] = (holds, lag)
        if verbose:
            speed_text = f", slowest speed={speed:.2f}x" if speed is not None else ""
            print(f"  {label}: {count} channels {'hold' if holds else 'fail'} (worst lag {lag:.2f} s{speed_text})",
                  flush=True)
        if holds:
            held = count
            if failed is None:
                count *= 2
                if count > most:
                    count = most if held < most else most + 1
            else:
                count = (held + failed) // 2
        else:
            failed = count
            count = (held + failed) // 2
        if failed is not None and failed - held <= 1:
            break
    return held, failed, notes.get(failed, (False, 0.0))[1] if failed else None


def run_pellmark(args):
    """The bench's own search over the same streams and rates; its figures
    from its --json records."""
    rate = [f"{args.rate:g}"] if args.rate else []
    with tempfile.TemporaryDirectory() as work:
        records = os.path.join(work, "capacity.jsonl")
        command = [args.bench, *(os.path.abspath(s) for s in args.streams), "--realtime", *rate,
                   "--seconds", f"{args.seconds:g}", "--channels", str(args.max), "--json", records]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
        found = common.read_records(records) if os.path.exists(records) else []
    capacity = next((r for r in found if r["type"] == "capacity"), None)
    held = capacity["channels"] if capacity else None
    failed = min(((r["channels"], r["worst_lag_seconds"]) for r in found
                  if r["type"] == "trial" and r["held"] is False), default=None)
    failed_text = f"{failed[0]} fell {failed[1]:.2f} s behind" if failed else f"all {args.max} tried held"
    if args.verbose or held is None:
        print("\n".join("  pellmark-bench: " + l for l in result.stdout.splitlines()[-6:]), flush=True)
    return held, failed_text


def mix_rows(rows, paced, seconds):
    """What each held count shows of a mix, every channel at its stream's
    rate: per stream its channels, fps and pictures in a trial, and the
    whole mix in megapixels per second (never pictures of unlike sizes
    added as alike)."""
    table = []
    for label, held, _ in rows:
        if held is None:
            continue
        channels = [sum(1 for i in range(held) if i % len(paced) == s) for s in range(len(paced))]
        cells = [f"{n} channel{'s' if n != 1 else ''}, {n * p.rate:g} fps, {n * p.rate * seconds:g} pictures"
                 for n, p in zip(channels, paced)]
        mpx = common.megapixels_per_second((p.facts.width, p.facts.height, n * p.rate)
                                             for n, p in zip(channels, paced))
        table.append([label, str(held), *cells, f"{mpx:.2f}"])
    return table


def main(argv=None):
    args = parse_args(argv)
    paced = pace_streams(args)
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    rates = {p.rate for p in paced}
    at = f"{rates.pop():g} fps" if len(rates) == 1 else "each stream's own rate"
    print(f"Capacity at {at}, trials of {args.seconds:g} s, lag allowed {ALLOWED_LAG} s: "
          f"{', '.join(p.facts.name for p in paced)}, {os.cpu_count()} CPUs ({cpu})", flush=True)
    rows = []
    for threads in [None] + args.threads:
        if args.bench:
            held, note = run_pellmark(args)
            rows.append(("pellmark-bench", held, note))
            print(f"pellmark-bench: {held} channels hold ({note})", flush=True)
        label = "ffmpeg default threads" if threads is None else f"ffmpeg -threads {threads}"
        held, failed, lag = search(lambda n: run_ffmpeg_trial(args, threads, n, paced), args.max, args.verbose,
                                   label)
        note = f"{failed} fell {lag:.2f} s behind" if failed else f"all {args.max} tried held"
        rows.append((label, held, note))
        print(f"{label}: {held} channels hold ({note})", flush=True)
    print("\n| tool | channels held | first count that failed |\n|---|---:|---|")
    for label, held, note in rows:
        print(f"| {label} | {held} | {note} |")
    if len(paced) > 1:
        print(f"\nWhat each held count shows, channel i on stream i mod {len(paced)}, every channel at its "
              f"stream's rate (pictures in a trial of {args.seconds:g} s):\n")
        print("| tool | channels held | "
              + " | ".join(f"{p.facts.name} ({p.facts.width}x{p.facts.height}, {p.rate:g} fps)" for p in paced)
              + " | megapixels/s |")
        print("|---|---:|" + "---:|" * len(paced) + "---:|")
        for row in mix_rows(rows, paced, args.seconds):
            print("| " + " | ".join(row) + " |")
        print()
    ffmpeg_best = max(h for l, h, _ in rows if l.startswith("ffmpeg"))
    print(f"FFmpeg at its best: {ffmpeg_best} channels")
    ours = [h for l, h, _ in rows if l == "pellmark-bench" and h is not None]
    if ours:
        print(f"pellmark-bench: {min(ours)} to {max(ours)} channels over {len(ours)} searches")
    return 0


def run():
    """The script's entry point."""
    sys.exit(main())
