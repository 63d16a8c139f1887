"""Real-time capacity of FFmpeg run as N processes, judged by the rule
pellmark-bench --realtime uses, and of pellmark-bench itself in the same run.

Several streams make a mix: channel i decodes stream i mod their count, as
pellmark-bench S1 S2 --realtime does, and each channel is paced at its
stream's own rate unless --rate gives one for all. A stream the bench would
refuse is refused before any trial, with the bench's own reason.

A channel holds the rate when it never falls more than 0.5 s behind its
schedule: picture n is due (n - 1) / rate after the trial's start, when its
processes are started, so FFmpeg's start-up counts as the bench's does.
Each FFmpeg channel is `ffmpeg -re -stream_loop -1 -noautorotate -i STREAM
-t S -an -pix_fmt bgra -f null -` (at a rate other than the stream's,
-readrate and -t scaled to it; its sound is not decoded, its pictures not
turned by a rotation mark, as the bench's are not); `-progress` reports its picture
count every 0.1 s while pictures come, read here with the clock as it
comes. The lag is the time past the due time of the picture not shown yet,
at every report, and by the clock for a channel silent longer than a report
period (as of a period earlier, since it may have shown pictures it has not
reported: the rule leans, if at all, towards FFmpeg). A channel that fails
or shows fewer than S x rate pictures does not hold. A trial that did not
hold is not judged when other processes' load could account for it, by the
bench's rule: the machine not quiet, saturated, and the others' CPUs enough
to cover the shortfall (on the CPUs this process may use).

The search is pellmark-bench's: 1, 2, 4, ... channels until one fails,
then halving the gap; a trial not judged is tried again up to 3 times, and
still not judged ends the search with the count held as a lower bound
("at least N"), as is the bench's capacity when its search was cut short.
The exit code is then 1, as it is when the bench's own search was cut
short by a failure (a decode pass, a stall), which the last line gives in
the bench's words. FFmpeg runs at its default threading and with each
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
import resource
import selectors
import shutil
import subprocess
import sys
import tempfile
import time

from . import common

ALLOWED_LAG = 0.5
# FFmpeg's -stats_period: how often its -progress reports come while it runs.
REPORT_SECONDS = 0.1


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
    # The bench first: a file it refuses (no video, no media) gets its own
    # reason, before ffprobe's.
    facts = (common.bench_stream_facts("capacity-ffmpeg", checker, args.streams)
             if os.access(checker, os.X_OK) else None)
    read = [ffmpeg_rate(args, stream) for stream in args.streams]
    if facts is None:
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
               "-progress", "pipe:1", "-stats_period", f"{REPORT_SECONDS:g}"]
    if threads is not None:
        command += ["-threads", str(threads)]
    if abs(paced.read_speed - 1) < 1e-9:
        pace, length = ["-re"], args.seconds
    else:
        pace, length = ["-readrate", f"{paced.read_speed:.6g}"], args.seconds * paced.read_speed
    # -noautorotate: the bench decodes a rotated recording's pictures as
    # stored; turning each would be work it does not do.
    return command + pace + ["-stream_loop", "-1", "-noautorotate", "-i", paced.facts.path, "-t", f"{length:.6g}",
                             "-an", "-pix_fmt", "bgra", "-f", "null", "-"]


class Pace:
    """What one FFmpeg channel's -progress reports tell of its pace, by the
    rule of pellmark-bench --realtime: picture n is due (n - 1) / rate after
    the trial's start, and the lag is the time past the due time of the
    picture not shown yet. FFmpeg reports its count every REPORT_SECONDS
    while pictures come, at once: at a report the count is the channel's;
    between reports it may have shown more, so a silent channel is judged
    as of one report period earlier (leaning, if at all, towards FFmpeg)."""

    def __init__(self, rate, start, wanted):
        self.rate, self.start, self.wanted = rate, start, wanted
        self.frames = 0
        self.reported = start  # clock at the last report (the start before any)
        self.worst_lag = 0.0
        self.speed = None
        self.ended = False  # its reports are over (the process ended)

    def lag_at(self, now):
        if self.frames >= self.wanted:
            return 0.0  # every picture of the trial shown: none is due
        return now - (self.start + self.frames / self.rate)

    def take(self, line, now):
        key, _, value = line.strip().partition("=")
        if key == "frame":
            self.frames, self.reported = int(value), now
            self.worst_lag = max(self.worst_lag, self.lag_at(now))
        elif key == "speed":
            match = re.match(r"([0-9.]+)x", value.strip())
            self.speed = float(match.group(1)) if match else None

    def look(self, now):
        """The clock between reports: a channel silent for longer than a
        report period falls behind all the same."""
        if not self.ended and now - self.reported > REPORT_SECONDS:
            self.worst_lag = max(self.worst_lag, self.lag_at(now - REPORT_SECONDS))


def load_accounts_for_failure(machine_cpus, own_cpus, other_cpus, due, shown):
    """pellmark-bench's rule (docs/verdicts.md, "A busy machine"): other
    processes' load accounts for a trial that did not hold when the machine
    was not quiet (others at a tenth of its CPUs or more), it was saturated
    (FFmpeg and the others at nine tenths or more), and the others' CPUs
    would have covered the shortfall: the work grows with the pictures, so
    FFmpeg needed own x due / shown CPUs, and had own + others' within reach."""
    quiet = other_cpus < 0.1 * machine_cpus
    saturated = own_cpus + other_cpus >= 0.9 * machine_cpus
    covered = own_cpus * due <= (own_cpus + other_cpus) * shown
    return not quiet and saturated and covered


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_ffmpeg_trial(args, threads, count, paced):
    """Whether `count` FFmpeg channels all hold the rate, channel i on stream
    i mod their count: (True, False or None when the load could account for
    a failure), the worst lag, the slowest speed FFmpeg gave, and why a
    trial was not judged."""
    busy_before, own_before = common.busy_cpu_seconds(), children_cpu_seconds()
    started = time.monotonic()
    processes = [subprocess.Popen(ffmpeg_command(args, threads, paced[i % len(paced)]), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for i in range(count)]
    paces = [Pace(paced[i % len(paced)].rate, started, int(args.seconds * paced[i % len(paced)].rate))
             for i in range(count)]
    selector = selectors.DefaultSelector()
    for process, pace in zip(processes, paces):
        selector.register(process.stdout, selectors.EVENT_READ, pace)
    open_pipes = len(processes)
    # Generous: a machine far too busy ends the trial as failed, not hung.
    deadline = started + 3 * args.seconds + 30
    while open_pipes > 0 and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.05):
            line = key.fileobj.readline()
            if line == "":
                selector.unregister(key.fileobj)
                open_pipes -= 1
                key.data.ended = True
                continue
            key.data.take(line, time.monotonic())
        now = time.monotonic()
        for pace in paces:
            pace.look(now)
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stderr.read()
    ended = time.monotonic()
    wall = ended - started
    own = (children_cpu_seconds() - own_before) / wall
    other = max(0.0, (common.busy_cpu_seconds() - busy_before) / wall - own)
    holds = all(process.returncode == 0 and pace.frames >= pace.wanted - 1 and pace.worst_lag <= ALLOWED_LAG
                for process, pace in zip(processes, paces))
    worst = max(pace.worst_lag for pace in paces)
    speeds = [pace.speed for pace in paces if pace.speed is not None]
    why = ""
    if not holds and all(process.returncode == 0 for process in processes):
        cpus = common.usable_cpus()
        due = sum(min(pace.wanted, int(wall * pace.rate)) for pace in paces)
        shown = sum(min(pace.frames, pace.wanted) for pace in paces)
        if load_accounts_for_failure(cpus, own, other, due, shown):
            why = f"other processes took {other:.2f} of the {cpus} CPUs, which could account for it"
    return (None if why else holds), worst, (min(speeds) if speeds else None), why


NOT_JUDGED_RETRIES = 3


def search(trial, most, verbose, label):
    """pellmark-bench's search: doubling until a failure, then halving the
    gap. A trial not judged (the load could account for its failure) is
    run again up to NOT_JUDGED_RETRIES times; still not judged, it ends the
    search, the count held a lower bound. Answers the most channels held,
    the fewest that failed (None if none did), that count's lag, and why
    the search was cut short ("" when it was not)."""
    held, failed = 0, None
    count = 1
    notes = {}
    while count <= most:
        for retry in range(NOT_JUDGED_RETRIES + 1):
            if retry and verbose:
                print(f"  {label}: trying {channels_text(count, False)} again (retry {retry} of {NOT_JUDGED_RETRIES}): the last "
                      "trial was not judged", flush=True)
            holds, lag, speed, why = trial(count)
            if verbose:
                speed_text = f", slowest speed={speed:.2f}x" if speed is not None else ""
                verdict = "hold" if holds else "fail" if holds is False else f"not judged: {why}"
                print(f"  {label}: {channels_text(count, False)} {verdict} (worst lag {lag:.2f} s{speed_text})", flush=True)
            if holds is not None:
                break
        if holds is None:
            return held, failed, notes.get(failed), (f"{channels_text(count, False)} not judged after {NOT_JUDGED_RETRIES} "
                                                     f"retries: {why}")
        notes[count] = lag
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
    return held, failed, notes.get(failed), ""


def bench_capacity(found, limit, last_line=""):
    """The bench's answer from its --json records: the channels held, whether
    that is only a lower bound, the note the table gives it, and why its
    search ended early other than on a busy machine ("" when it did not):
    the bench's own reason, from its records, else its last line."""
    capacity = next((r for r in found if r["type"] == "capacity"), None)
    failed = min(((r["channels"], r["worst_lag_seconds"]) for r in found
                  if r["type"] == "trial" and r["held"] is False), default=None)
    cut = next((r["cut_short"] for r in found if r["type"] == "trial" and r.get("cut_short")), "")
    verdict = next((r["reason"] for r in found if r["type"] == "verdict" and r.get("reason")), "")
    if capacity is None:
        why = verdict or cut or last_line or "the bench's search did not end"
        return None, True, f"no capacity: {why}", why
    held = capacity["channels"]
    if not capacity.get("judged", True):
        return held, True, "not judged beyond: a busy machine cut the search short", ""
    if not capacity.get("complete", True):
        why = cut or verdict or last_line or "the bench did not say why"
        return held, True, f"the search was cut short: {why}", why
    if failed:
        return held, False, f"{failed[0]} fell {failed[1]:.2f} s behind", ""
    return held, False, f"all {capacity.get('limit', limit)} tried held", ""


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
    lines = [line for line in result.stdout.splitlines() if line.strip()]
    last = lines[-1] if lines else f"it ended with exit code {result.returncode} and said nothing"
    held, bound, note, why = bench_capacity(found, args.max, last)
    # --verbose: one line a trial, as FFmpeg's searches give; a search cut
    # short: how it ended.
    shown = [l for l in lines if l.startswith(("Bench: trial:", "Bench: trying "))] if args.verbose else []
    if bound:
        shown += [l for l in lines[-6:] if l not in shown]
    if shown:
        print("\n".join("  pellmark-bench: " + l for l in shown), flush=True)
    return held, bound, note, why


def held_text(held, bound):
    return "none" if held is None else f"at least {held}" if bound else str(held)


def channels_text(held, bound):
    """"1 channel", "at least 2 channels"."""
    return f"{held_text(held, bound)} channel{'' if held == 1 else 's'}"


def holds_line(label, held, bound, note):
    if held is None:
        return f"{label}: {note}"
    return f"{label}: {channels_text(held, bound)} {'holds' if held == 1 else 'hold'} ({note})"


def mix_rows(rows, paced, seconds):
    """What each held count shows of a mix, every channel at its stream's
    rate: per stream its channels, fps and pictures in a trial, and the
    whole mix in megapixels per second (never pictures of unlike sizes
    added as alike)."""
    table = []
    for label, held, bound, _ in rows:
        if held is None:
            continue
        channels = [sum(1 for i in range(held) if i % len(paced) == s) for s in range(len(paced))]
        cells = [f"{n} channel{'s' if n != 1 else ''}, {n * p.rate:g} fps, {n * p.rate * seconds:g} pictures"
                 for n, p in zip(channels, paced)]
        mpx = common.megapixels_per_second((p.facts.width, p.facts.height, n * p.rate)
                                             for n, p in zip(channels, paced))
        table.append([label, held_text(held, bound), *cells, f"{mpx:.2f}"])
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
    # The CPUs the trials may run on, as the busy-machine rule counts them.
    usable, machine = common.usable_cpus(), os.cpu_count()
    cpus = f"{usable} CPUs" if usable == machine else f"{usable} of the machine's {machine} CPUs"
    print(f"Capacity at {at}, trials of {args.seconds:g} s, lag allowed {ALLOWED_LAG} s: "
          f"{', '.join(p.facts.name for p in paced)}, {cpus} ({cpu})", flush=True)
    rows = []  # (tool, channels held, whether a lower bound, note)
    busy = []  # the tools whose searches a busy machine cut short
    bench_failures = []  # why the bench's searches ended early otherwise
    settings = [None] + args.threads
    for search_number, threads in enumerate(settings, 1):
        if args.bench:
            # The bench searches before each FFmpeg setting, in the same
            # conditions; several searches are told apart in the table.
            bench = "pellmark-bench" if len(settings) == 1 else f"pellmark-bench, search {search_number}"
            held, bound, note, why = run_pellmark(args)
            rows.append((bench, held, bound, note))
            if why:
                bench_failures.append(why)
            elif bound:
                busy.append("pellmark-bench")
            print(holds_line(bench, held, bound, note), flush=True)
        label = "ffmpeg default threads" if threads is None else f"ffmpeg -threads {threads}"
        held, failed, lag, cut = search(lambda n: run_ffmpeg_trial(args, threads, n, paced), args.max, args.verbose,
                                        label)
        note = (f"not judged beyond: {cut}" if cut else f"{failed} fell {lag:.2f} s behind" if failed
                else f"all {args.max} tried held")
        rows.append((label, held, bool(cut), note))
        if cut:
            busy.append(label)
        print(holds_line(label, held, bool(cut), note), flush=True)
    print("\n| tool | channels held | first count that failed |\n|---|---:|---|")
    for label, held, bound, note in rows:
        print(f"| {label} | {held_text(held, bound)} | {note} |")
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
    ffmpeg = [(h, b) for l, h, b, _ in rows if l.startswith("ffmpeg")]
    best = max(h for h, _ in ffmpeg)
    print(f"FFmpeg at its best: {channels_text(best, any(b for h, b in ffmpeg if h == best))}")
    ours = [(h, b) for l, h, b, _ in rows if l.startswith("pellmark-bench") and h is not None]
    if ours:
        low, high = min(ours), max(ours)
        print(f"pellmark-bench: {held_text(*low)} to {channels_text(*high)} over {len(ours)} "
              f"search{'es' if len(ours) != 1 else ''}")
    # A search cut short did not find what it was asked for: by the load,
    # or by the bench's own failure, which the bench names.
    if busy:
        print(f"capacity-ffmpeg: the capacity of {', '.join(dict.fromkeys(busy))} could not be judged on a "
              "busy machine; run it when the machine is quieter", file=sys.stderr)
    if bench_failures:
        print(f"capacity-ffmpeg: the search of pellmark-bench was cut short: {bench_failures[-1]}", file=sys.stderr)
    return 1 if busy or bench_failures else 0


def run():
    """The script's entry point."""
    sys.exit(main())
