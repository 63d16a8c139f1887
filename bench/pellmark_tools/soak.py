"""Runs pellmark-bench on benchmark stream A for a set time: a reference pass
over the file, then the same looping decode pass as pellmark, every picture
of every pass checked against the reference's. Prints a line per pass (on a
terminal, one a period with the passes checked in it), fails
at once on a pass that differs or on any error line before our own SIGINT.
Then sends SIGINT and reports fps and resident memory per period (a minute
by default), whether the speed held, the memory growth from minute 1 (10 %
of the run for runs under 10 minutes) to the end, the time from SIGINT to
exit and the exit code. Every figure comes from the bench's --json records.
Given several streams (or --channels N), it runs that many pipelines at once
instead, channel i on stream i mod their count, and reports each channel;
a mix of streams also each stream's pictures and fps, and its speed as a
whole in megapixels per second, since its pictures differ in size.
"""

import collections
import ctypes
import dataclasses
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import common

PR_SET_PDEATHSIG = 1


def die_with_parent():
    # In the bench, before it starts: should the soak be killed, the kernel
    # ends the bench too rather than leave it decoding for ever.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

ROOT = common.ROOT
# How long a bench ended from outside has to remove its files before it is
# killed.
TERM_PATIENCE_SECONDS = 2.0
SPEED_TOLERANCE_PERCENT = 5
# One picture more or less moves a period's fps by 1 / pictures: below this
# many, a single picture at a period's edge decides a 5 % verdict.
LEAST_PICTURES = 100 // SPEED_TOLERANCE_PERCENT
# The memory baseline is taken once the loop has delivered this many
# pictures: a decoded picture buffer holds up to 16, and the pipeline's
# surfaces and threads' pictures in flight come on top; before that its
# pools are still growing, which is no leak.
WARM_PICTURES = 50

USAGE = f"""Usage: bench/soak [options]
  --bin PATH       pellmark-bench to run (default: {ROOT}/build/bin/pellmark-bench)
  --stream FILE    stream to decode (default: benchmark stream A, made if missing);
                   given again for each further stream, decoded by channels
                   at once (channel i on stream i mod their count) without
                   the picture check, which is for one pipeline
  --channels N     pipelines decoding at once (pellmark-bench --channels;
                   default: one per stream), reported each on its own
  --cache DIR      where benchmark streams are kept (default: {ROOT}/build/bench-streams)
  --minutes M      how long to run before SIGINT (default: 10)
  --seconds S      the same in seconds
  --interval S     seconds between samples of frames and memory (default: 5)
  --period S       seconds per row of the report and for the speed check
                   (a whole number of intervals; default: 60, or the interval
                   for runs under 3 minutes)
  --cpus LIST      run on these CPUs (taskset -c)
  --reference FILE first check every picture against FILE, FFmpeg's framemd5
                   list of the stream (pellmark-bench --reference)
  --stall S        end the soak as stalled when no picture came for S seconds
                   (pellmark-bench --stall; default: the bench's, 30)
  --no-check       do not check pictures pass against pass (to measure its cost)
  --in-place       decode FILE itself, not a private copy (another process may
                   then change it during the run; the bench's lock is advisory)
  --plot FILE.png  draw fps and resident memory over time, two panels headed
                   by the verdicts, the baseline of the memory growth marked
                   (a mix: each stream's fps and the mix's megapixels per
                   second); needs gnuplot, Debian gnuplot-nox
  --csv FILE       keep the samples: seconds, frames, VmRSS KiB, CPU seconds,
                   other processes' CPUs
  --strict         exit non-zero also when a target is missed (growth under
                   1 MiB, SIGINT to exit under 0.5 s, fps in the last period
                   at most {SPEED_TOLERANCE_PERCENT} % below the first) or a target could not be
                   judged for too few periods or pictures
  --version        print the version, the project's, and the bench's with the
                   libavcodec it runs on
  -h, --help       this text
The time given starts when the looping pass does: the check against the
--reference list and the reference pass come first, and the report says
how long they took; without them, when the loop's first sample places it.
The speed held when fps in the last period is at most {SPEED_TOLERANCE_PERCENT} % below the
first: a soak asks whether the pipeline slows down over time, so a faster
end (a first period slowed by start-up or load) is no miss. Both periods
must hold at least {LEAST_PICTURES} pictures (else "not judged": one picture more or
less would move it {SPEED_TOLERANCE_PERCENT} %).
Other processes' CPUs and the bench's own (from /proc/stat, on the CPUs
the bench may use) are shown per period. A period in which others took a
tenth of those CPUs or more while the machine was saturated (the bench and
they at nine tenths or more) may have held the bench back: its fps could
have been up to (the bench's + others' CPUs) / the bench's times what it
was. When the change within those bounds reaches both sides of the
-{SPEED_TOLERANCE_PERCENT} % line the speed is "not judged" (neither met nor missed; the
line gives the range; --strict does not fail on it, and says so). The same
holds for each channel of a mix. A mix of several streams is timed as a
whole in megapixels per second (width x height x pictures / s), not in
pictures of unlike sizes added as alike.
The memory growth is measured from the first sample at minute 1 (10 % of a
shorter run) by which the loop delivered {WARM_PICTURES} pictures or more, the
pipeline's pictures in flight all allocated; a run that never gets there
is "not judged" on it.
Exit code 0 for a soak without an error line, a differing picture, a
stall or a failed exit; 1 otherwise (the last line says why); 130 for
Ctrl+C while the stream is being made, before the run. Ctrl+C during the
run ends it with the report of what ran and exit code 1.
"""

# Names and numbers reach gnuplot as arguments (ARG1, ...), which it holds
# as strings: a file name is never read as part of the script.
# The speed file has a header row (each stream's name as the title of its
# column) and a tab between columns, so that a name may hold spaces. A mix
# draws each stream's fps and, on the right axis, the whole mix in
# megapixels per second; the verdicts head their panels.
PLOT_SCRIPT = """output = ARG1; title = ARG2; fps_file = ARG3; samples_file = ARG4; unit = ARG5; interval = ARG6
per = word(ARG7, 1) + 0.0; end_s = word(ARG7, 2) + 0.0; base_s = word(ARG7, 3) + 0.0
mem_low = word(ARG7, 4) + 0.0; mem_high = word(ARG7, 5) + 0.0; streams = word(ARG7, 6) + 0
speed_verdict = ARG8; memory_verdict = ARG9
set terminal pngcairo size 1000,700 noenhanced
set output output
set multiplot layout 2,1 title title
set grid
set xlabel unit
set xrange [0:end_s/per]
set ylabel 'frames per second'
set yrange [0:*]
set key bottom right
set title speed_verdict
set datafile separator tab
if (streams > 0) {
    set y2label 'megapixels per second'
    set y2range [0:*]
    set y2tics
    plot for [i=1:streams] fps_file using ($1/per):(column(i + 2)) with lines title columnhead(i + 2), \\
         fps_file using ($1/per):2 axes x1y2 with lines dashtype 3 title 'mix, megapixels/s per '.interval.' s'
} else {
    plot fps_file using ($1/per):2 with lines title 'fps per '.interval.' s'
}
unset y2label
unset y2tics
set datafile separator whitespace
set ylabel 'VmRSS (MiB)'
set yrange [mem_low:mem_high]
set title memory_verdict
if (base_s >= 0) {
    set arrow from base_s/per, graph 0 to base_s/per, graph 1 nohead dashtype 2
    set label 'baseline: memory growth measured from here' at base_s/per, graph 0.92 offset 2,0
}
plot samples_file using ($1/per):($3/1024.0) with linespoints pointsize 0.5 title 'VmRSS'
unset multiplot
"""


def die(message):
    common.die("soak", message)


def as_seconds(us):
    """Whole microseconds as seconds to the millisecond, cut, not rounded."""
    return f"{us // 1000000}.{us % 1000000 // 1000:03d}"


def now_us():
    return time.monotonic_ns() // 1000


def positive(option, text):
    if not (text and re.fullmatch(r"[0-9]+([.][0-9]+)?", text) and float(text) > 0):
        die(f"{option} needs a number above 0")
    return text


# The times the soak hands to pellmark-bench, within the bench's own range.
BENCH_TIMES = ("--interval", "--stall")
BENCH_LEAST_SECONDS, BENCH_MOST_SECONDS = 0.001, 10000000


@dataclasses.dataclass
class Options:
    """The soak's command line, read."""
    bin: str = f"{ROOT}/build/bin/pellmark-bench"
    streams: list = dataclasses.field(default_factory=list)
    cache: str = f"{ROOT}/build/bench-streams"
    duration: str = "600"  # seconds, as given (--minutes converted)
    interval: str = "5"
    period: str = ""
    cpus: str = ""
    plot: str = ""
    csv: str = ""
    strict: bool = False
    checking: bool = True
    in_place: bool = False
    reference: str = ""
    stall: str = ""
    channels: int = 0
    version: bool = False
    several: bool = False  # more than one pipeline: set once the streams are known


def parse_arguments(argv):
    parser = common.ScriptParser("soak", USAGE)

    def seconds(option):
        def read(value):
            positive(option, value)
            if option in BENCH_TIMES and not BENCH_LEAST_SECONDS <= float(value) <= BENCH_MOST_SECONDS:
                die(f"{option} needs a number from {BENCH_LEAST_SECONDS} to {BENCH_MOST_SECONDS}")
            return value
        return read

    def channels(value):
        if not (re.fullmatch(r"[0-9]+", value) and 1 <= int(value) <= 256):
            die("--channels needs a whole number from 1 to 256")
        return int(value)

    for option, needs, dest in (("--bin", "a path", "bin"), ("--cache", "a directory", "cache"),
                                ("--cpus", "a CPU list", "cpus"), ("--plot", "a file", "plot"),
                                ("--csv", "a file", "csv"), ("--reference", "a file", "reference")):
        parser.valued(option, needs, dest=dest, type=parser.nonempty(option, needs))
    parser.valued("--stream", "a file", dest="streams", action="append", type=parser.nonempty("--stream", "a file"))
    parser.valued("--channels", "a whole number from 1 to 256", type=channels)
    # --minutes and --seconds set one duration: the last given counts.
    parser.valued("--minutes", "a number above 0", dest="duration",
                  type=lambda value: f"{float(positive('--minutes', value)) * 60:.6g}")
    parser.valued("--seconds", "a number above 0", dest="duration", type=seconds("--seconds"))
    for option in ("--interval", "--period", "--stall"):
        parser.valued(option, "a number above 0", type=seconds(option))
    parser.add_argument("--no-check", dest="checking", action="store_false")
    parser.add_argument("--in-place", action="store_true")
    parser.add_argument("--strict", action="store_true")
    read = vars(parser.read(argv))
    read.pop("help")
    return Options(**{key: value for key, value in read.items() if value is not None})


def same_file(a, b):
    """Whether two names are one file: by device and inode when both exist,
    else by the path each resolves to (two names of a file not made yet)."""
    if os.path.exists(a) and os.path.exists(b):
        return os.path.samefile(a, b)
    return os.path.realpath(a) == os.path.realpath(b)


# A row of the report: a period's number, start and end (seconds), fps over
# it, resident KiB at its end, the pictures it holds, and the CPUs' worth
# that other processes and the bench took over it (other_cpus None when the
# bench did not say).
Row = collections.namedtuple("Row", "number start end fps kib pictures other_cpus own_cpus")
# A sample of the bench's: seconds into the loop, frames so far, resident
# KiB, the bench's CPU seconds so far and other processes' CPUs (None when
# the bench did not say).
Sample = collections.namedtuple("Sample", "seconds frames kib cpu_seconds other_cpus")


def period_rows(samples, period, interval):
    """One row per whole period of Sample-like (seconds, frames, resident
    KiB, CPU seconds, other CPUs) samples. The samples lie on a grid of
    intervals from the start, so a period ends at the sample nearest its
    boundary. Other CPUs: each sample's figure covers the time since the one
    before, so the period's is their mean weighted by those times; unknown
    if any sample lacks it."""
    rows = []
    period_start, frames_before, cpu_before = 0.0, 0, 0.0
    previous_s, other_cpu_seconds, other_known = 0.0, 0.0, True
    for seconds, frames, kib, cpu_seconds, other in samples:
        if other is None:
            other_known = False
        else:
            other_cpu_seconds += other * (seconds - previous_s)
        previous_s = seconds
        if seconds >= (len(rows) + 1) * period - interval / 2 and seconds > period_start:
            span = seconds - period_start
            other_cpus = round(other_cpu_seconds / span, 2) if other_known else None
            rows.append(Row(len(rows) + 1, period_start, seconds, round((frames - frames_before) / span, 2), kib,
                            frames - frames_before, other_cpus, round((cpu_seconds - cpu_before) / span, 2)))
            period_start, frames_before, cpu_before = seconds, frames, cpu_seconds
            other_cpu_seconds, other_known = 0.0, True
    return rows


def percent_text(value):
    return f"{value:+.1f}"


def held(percent):
    """Not slower than the tolerance allows, as printed to a tenth of a
    percent: a soak asks whether the pipeline slowed down over time, and a
    faster end is no sign of that."""
    return float(percent_text(percent)) >= -SPEED_TOLERANCE_PERCENT


# pellmark-bench's rule for a busy machine (docs/verdicts.md): others below
# this share of the CPUs leave the machine quiet; the bench and the others
# together at this share or above saturate it.
QUIET_SHARE = 0.1
SATURATED_SHARE = 0.9


def speed_bounds(row, cpus):
    """The fps the bench could have had in a period: what it showed, and,
    when others' load held it back, up to that with the others' CPUs given
    to it too. Load holds it back only on a machine that was not quiet and
    was saturated: with CPUs to spare it had all it asked for."""
    if row.other_cpus is None or row.own_cpus is None:
        return row.fps, row.fps
    contended = row.other_cpus >= QUIET_SHARE * cpus and row.own_cpus + row.other_cpus >= SATURATED_SHARE * cpus
    if not contended:
        return row.fps, row.fps
    if row.own_cpus <= 0:
        return row.fps, float("inf")
    return row.fps, row.fps * (row.own_cpus + row.other_cpus) / row.own_cpus


def speed_judgement(rows, cpus):
    """Whether the pipeline held its speed from the first period to the
    last, no more than 5 % slower: (verdict, why, load), the verdict "met",
    "MISSED" or "not judged", why it was not judged, and whether other
    processes' load is that reason.

    On a busy machine the bench's own change is known only within bounds:
    each end period's fps could have been up to (own + others' CPUs) / own
    times higher had the others not taken their share (speed_bounds). The
    verdict is given when every change within those bounds gives the same
    one, and is "not judged" when the load could account for a change
    across the line."""
    if len(rows) < 2:
        return "not judged", "fewer than two whole periods", False
    first, last = rows[0], rows[-1]
    for row in (first, last):
        if row.pictures < LEAST_PICTURES:
            return ("not judged", f"period {row.number} holds {row.pictures} pictures, fewer than the "
                    f"{LEAST_PICTURES} that tell a change of {SPEED_TOLERANCE_PERCENT} % from one picture more or less",
                    False)
    first_low, first_high = speed_bounds(first, cpus)
    last_low, last_high = speed_bounds(last, cpus)
    least, most = 100 * (last_low / first_high - 1), 100 * (last_high / first_low - 1)
    if held(least):
        return "met", "", False
    if not held(most):
        return "MISSED", "", False
    busy = [row for row in (first, last) if speed_bounds(row, cpus)[1] > row.fps]
    shown = " and ".join(f"{row.other_cpus:.2f} in period {row.number} (the bench {row.own_cpus:.2f})"
                         for row in busy)
    reach = f"{percent_text(most)} %" if most != float("inf") else "any speed-up"
    return ("not judged", f"the machine was saturated and other processes took {shown} of its {cpus_text(cpus)}: "
            f"the bench's own change could be anything from {percent_text(least)} % to {reach}, across the "
            f"-{SPEED_TOLERANCE_PERCENT} % line", True)


def cpus_text(count):
    return f"{count} CPU{'s' if count != 1 else ''}"


def speed_change(rows):
    """fps in the last period against the first, in percent, as printed."""
    first_fps, last_fps = rows[0].fps, rows[-1].fps
    return percent_text(100 * (last_fps - first_fps) / first_fps if first_fps > 0 else 0)


def speed_verdict(rows, cpus):
    return speed_judgement(rows, cpus)[0]


def speed_line(rows, period, cpus, unit="fps"):
    verdict, why, _ = speed_judgement(rows, cpus)
    target = f"target at most {SPEED_TOLERANCE_PERCENT} % slower: {verdict}"
    if len(rows) < 2:
        return f"fewer than two whole periods of {period} s, nothing to compare - {target}"
    target += f": {why}" if why else ""
    return (f"period {len(rows)} {rows[-1].fps:.2f} {unit} vs period 1 {rows[0].fps:.2f} {unit} "
            f"({speed_change(rows)} %) - {target}")


def mix_sizes(streams, channels, finals):
    """Each channel's picture size (channel i on stream i mod their count),
    from the bench's channel records; None unless every channel has one."""
    if len(streams) < 2 or any(channel not in finals for channel in range(1, channels + 1)):
        return None
    return [finals[channel]["width"] * finals[channel]["height"] for channel in range(1, channels + 1)]


def mix_megapixels(channel_frames, sizes):
    """The megapixels the channels have shown: pictures of unlike sizes
    counted by their pixels, not as alike."""
    return sum(frames * size for frames, size in zip(channel_frames, sizes)) / 1e6


def mix_rows(samples, sizes, period, interval):
    """A mix's rows: each period's speed in megapixels per second, its
    pictures still counted as pictures (for the least a period must hold)."""
    pictures = period_rows([(r["seconds"], r["frames"], r["resident_kib"], r["cpu_seconds"], r.get("other_cpus"))
                            for r in samples],
                           period, interval)
    megapixels = period_rows([(r["seconds"], mix_megapixels(r["channel_frames"], sizes), r["resident_kib"],
                               r["cpu_seconds"], r.get("other_cpus")) for r in samples], period, interval)
    return [row._replace(fps=mp.fps) for row, mp in zip(pictures, megapixels)]


def stream_totals(streams, finals):
    """Per stream of a mix: its channels, pictures and fps (the channels'
    own, added), and the mix's megapixels per second."""
    totals = []
    for index, stream in enumerate(streams):
        mine = [final for channel, final in sorted(finals.items()) if (channel - 1) % len(streams) == index]
        if not mine:
            continue
        totals.append((index + 1, mine[0]["name"], mine[0]["width"], mine[0]["height"], [m["channel"] for m in mine],
                       sum(m["frames"] for m in mine), sum(m["fps"] for m in mine)))
    megapixels = sum(final["width"] * final["height"] * final["fps"] for final in finals.values()) / 1e6
    return totals, megapixels


# Why the memory growth has no baseline, when it has none.
COLD_TEXT = (f"no sample before the last came after both 10 % of the run and the loop's first {WARM_PICTURES} "
             "pictures")


def memory_growth(samples, duration):
    """From the baseline to the last sample: (seconds, KiB) at both ends and
    the growth in KiB, the baseline's seconds and KiB None when there is
    none. Of (seconds, pictures, KiB) samples, pictures those of the channel
    that delivered fewest. The baseline is the first sample at minute 1 (10
    % of a shorter run) by which the loop delivered WARM_PICTURES: memory
    taken while the pipeline fills its pools is no leak. The last sample
    is no baseline: it has nothing after it to grow to."""
    baseline_at = min(duration / 10, 60)
    base_s, _, base_kib = next((s for s in samples[:-1] if s[0] >= baseline_at and s[1] >= WARM_PICTURES),
                               (None, None, None))
    end_s, _, end_kib = samples[-1]
    return base_s, base_kib, end_s, end_kib, None if base_kib is None else end_kib - base_kib


class Soak:
    def __init__(self, o):
        self.o = o
        self.proc = None
        self.interrupted = False
        self.work = tempfile.mkdtemp()
        self.log = os.path.join(self.work, "bench.log")
        self.json = os.path.join(self.work, "bench.jsonl")
        self.first_error = ""
        self.pass_differs = False
        self.elapsed = "0.000"
        self.before_loop = []
        self.renames = []  # (private copy, the user's stream)
        # On a terminal an identical pass is not shown on its own: one line a
        # period says which passes were checked (every pass stays in the
        # bench's JSON and so in the soak's figures).
        self.per_period = sys.stdout.isatty()
        self.period_passes = []
        self.periods_shown = 0

    def cleanup(self):
        # Never leave a decoder running behind us. SIGTERM first, so that the
        # bench removes its own copy of a container's video; killed only if
        # it does not go.
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=TERM_PATIENCE_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def bench_lines(self, since=0):
        """The bench's output from byte `since` on, each private copy named
        as the user named the stream."""
        with open(self.log, "rb") as log:
            log.seek(since)
            text = log.read()
        for private, own in self.renames:
            text = text.replace(os.fsencode(private), os.fsencode(own))
        return text.decode(errors="surrogateescape").splitlines()

    def show_output(self):
        print("--- pellmark-bench output ---", file=sys.stderr)
        for line in self.bench_lines():
            if not re.match(r"Bench: (pass [0-9]*:|sample:)", line):
                print(line, file=sys.stderr)
        print("-----------------------------", file=sys.stderr, flush=True)

    def read_new_records(self):
        for r in self.records.new():
            self.take(r)

    def take(self, r):
        """A pass line goes to standard output as it comes; the first error
        line and a differing pass are noted."""
        if r["type"] == "pass":
            damaged = r["damaged_differences"]
            if self.per_period and r["identical"] and not damaged:
                self.period_passes.append(r["pass"])
                return
            print(f"  pass {r['pass']}: {r['pictures']} pictures, digest {r['digest']}, {r['fps']:.2f} fps, "
                  + ("identical" if r["identical"] else "DIFFERS from the reference")
                  + (f" ({damaged} pictures marked damaged differ)" if damaged else ""), flush=True)
            self.pass_differs |= not r["identical"]
        elif r["type"] == "error_line" and not self.first_error:
            self.first_error = r["text"]
        elif r["type"] == "reference_list":
            print(f"  {r['text']}", flush=True)

    def show_period(self, until_sigint=False):
        """The line of the period that just ended: the passes checked in it."""
        self.periods_shown += 1
        period = float(self.o.period)
        start = (self.periods_shown - 1) * period
        span = f"{start:.1f} s to SIGINT" if until_sigint else f"{start:.1f}-{start + period:.1f} s"
        passes = self.period_passes
        checked = ("no pass ended" if not passes
                   else f"pass {passes[0]} checked, identical" if len(passes) == 1
                   else f"passes {passes[0]}-{passes[-1]} checked, all identical")
        print(f"  period {self.periods_shown} ({span}): {checked}", flush=True)
        self.period_passes = []

    def exit_status(self):
        code = self.proc.returncode
        return 128 - code if code < 0 else code

    def differs(self):
        check = self.records.last("check")
        return check["text"] if check and check["outcome"] == "differs" else ""

    def bench_failure(self):
        """What ended the bench by itself, as its records tell: a stall, a
        picture unlike the reference list, or its verdict."""
        stall = self.records.last("stall")
        if stall:
            return stall["text"]
        listed = self.records.last("reference_list")
        if listed and listed["outcome"] != "match":
            return listed["text"]
        verdict = self.records.last("verdict")
        if verdict and verdict["reason"]:
            return verdict["reason"]
        # A stream refused before any record: the bench's own line says why.
        refusal = [line for line in self.bench_lines() if line.startswith("pellmark-bench: ")]
        return refusal[-1].removeprefix("pellmark-bench: ") if refusal else ""

    def fail_running(self, message):
        """Ends the run on a failure found while it is going: halted as a user
        would, killed if it does not go. The bench's verdict says more
        (which picture differed, say)."""
        print(f"soak: FAILED: {message}", file=sys.stderr)
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self.read_new_records()
        self.show_output()
        die(f"FAILED: {self.differs() or message}")

    def wait_for_exit(self, seconds):
        """Waits for the bench to end, and answers whether it did; woken the
        moment it ends, so that the time to exit is measured as it is."""
        if self.proc.poll() is not None:
            return True
        try:
            fd = os.pidfd_open(self.proc.pid)
        except ProcessLookupError:  # reaped meanwhile
            self.proc.wait()
            return True
        try:
            ready, _, _ = select.select([fd], [], [], seconds)
        finally:
            os.close(fd)
        if ready:
            self.proc.wait()
        return bool(ready)

    def run(self):
        o = self.o
        duration_us = int(float(o.duration) * 1000000)
        channels = f", {o.channels} channels" if o.several else ""
        print(f"Soak: {o.bin} on {' '.join(o.streams)}{channels} for {o.duration} s, a sample every "
              f"{o.interval} s, rows every {o.period} s", file=sys.stderr, flush=True)
        # pellmark-bench holds its stream exclusively, as pellmark does: run
        # on a private copy so that a benchmark on the cached stream can run
        # meanwhile; a copy of the bytes only, since the bench opens its
        # stream for update and a read-only stream's mode must not come along.
        # Each copy keeps its stream's name, which the bench reports.
        # Absolute, so that the bench cannot read a name such as "-clip.h264"
        # as an option.
        decoded = [os.path.abspath(stream) for stream in o.streams]
        if not o.in_place:
            for i, stream in enumerate(o.streams):
                folder = os.path.join(self.work, f"stream{i + 1}")
                os.mkdir(folder)
                decoded[i] = os.path.join(folder, os.path.basename(stream))
                with open(stream, "rb") as src, open(decoded[i], "wb") as dst:
                    shutil.copyfileobj(src, dst)
        # Without the check the bench would decode the file once: it loops
        # until our SIGINT (its longest time limit is far beyond any soak).
        if o.several:
            mode = ["--channels", str(o.channels), "--seconds", "10000000"]
        else:
            mode = ["--check-passes"] if o.checking else ["--seconds", "10000000"]
        if o.reference:
            mode += ["--reference", os.path.abspath(o.reference)]
        if o.stall:
            mode += ["--stall", o.stall]
        launcher = ["taskset", "-c", o.cpus] if o.cpus else []
        open(self.json, "wb").close()
        self.renames = [(copy, os.path.abspath(stream)) for copy, stream in zip(decoded, o.streams)
                        if not o.in_place]
        self.records = common.Records(self.json, self.renames)
        # Ctrl+C (to the soak alone or to its whole process group) ends the
        # run early, with the report of what ran: noted here, acted on by
        # the poll loop. The bench, started after, keeps its own Ctrl+C.
        signal.signal(signal.SIGINT, lambda *_: setattr(self, "interrupted", True))
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(launcher + [o.bin, *decoded, *mode, "--interval", o.interval, "--quiet",
                                                     "--json", self.json], stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=die_with_parent)

        launched_us = now_us()

        # The clock starts with the looping pass, after the check against the
        # reference list and the reference pass, which the bench does first:
        # each is timed here from the bench's start, and reported. Without
        # the reference pass nothing marks the loop's start but its samples,
        # on a grid from it: the first one's arrival less its seconds places
        # the start, never before it, whatever the bench's own start-up took.
        first_sample_us = None

        def ready():
            listed = self.records.last("reference_list")
            return ((not o.reference or (listed and listed["outcome"] == "match"))
                    and (self.records.of("reference") if o.checking else first_sample_us is not None))

        early = []
        ended_before = launched_us
        while not ready():
            for r in self.records.new():
                if r["type"] == "sample" and first_sample_us is None:
                    first_sample_us = now_us() - int(r["seconds"] * 1000000)
                if r["type"] in ("reference_list", "reference"):
                    at = now_us()
                    name = "reference list check" if r["type"] == "reference_list" else "reference pass"
                    self.before_loop.append(f"{name} {as_seconds(at - ended_before)} s")
                    ended_before = at
                if r["type"] == "reference_list":
                    self.take(r)
                else:
                    early.append(r)
            if ready():
                break
            if self.interrupted or self.proc.poll() is not None:
                if self.interrupted:
                    self.proc.send_signal(signal.SIGINT)
                self.proc.wait()
                self.show_output()
                if self.interrupted:
                    die("interrupted (Ctrl+C) before the looping pass began"
                        + ("" if o.checking else " or gave its first sample"))
                self.records.new()
                why = self.bench_failure()
                die(f"FAILED: pellmark-bench ended before its looping pass began, exit code {self.exit_status()}"
                    + (f": {why}" if why else ""))
            time.sleep(0.1)
        if o.checking:
            r = self.records.last("reference")
            print(f"  reference pass: {r['pictures']} pictures, digest {r['digest']}, {r['fps']:.2f} fps "
                  "(the file decoded once, to its last picture)", flush=True)
        for r in early:
            self.take(r)
        start_us = now_us() if o.checking else first_sample_us
        # The sample at the end is due as the time runs out; the bench is
        # given a little longer for it, so that the last period is whole.
        last_sample_grace_us = int(max(1.0, float(o.interval) / 2) * 1000000)

        # A short poll, so that an error line or a differing pass ends the
        # soak soon.
        log_seen = 0
        while True:
            elapsed_us = now_us() - start_us
            self.elapsed = as_seconds(elapsed_us)
            running = self.proc.poll() is None
            # A Ctrl+C reached the bench as well when it came from the
            # terminal: what the bench wrote after it (its answer to the
            # halt) is not looked at as a failure of the run.
            if self.interrupted:
                break
            log_seen = os.path.getsize(self.log)
            self.read_new_records()
            if self.interrupted:
                break
            if self.first_error:
                self.fail_running(f"error line after {self.elapsed} s: {self.first_error}")
            if self.pass_differs:
                self.fail_running(f"a pass differs from the reference after {self.elapsed} s")
            if not running:
                self.read_new_records()
                self.show_output()
                why = self.bench_failure()
                die(f"FAILED: pellmark-bench ended by itself after {self.elapsed} s with exit code "
                    f"{self.exit_status()}" + (f": {why}" if why else ""))
            if self.per_period and self.o.checking:
                while elapsed_us >= (self.periods_shown + 1) * float(self.o.period) * 1e6:
                    self.show_period()
            if elapsed_us >= duration_us:
                last = self.records.last("sample")
                if ((last and last["seconds"] >= float(o.duration) - float(o.interval) / 2)
                        or elapsed_us >= duration_us + last_sample_grace_us):
                    break
            time.sleep(0.05 if elapsed_us >= duration_us else 0.2)

        # Everything written up to here was written before our SIGINT; after
        # a Ctrl+C, what was looked at before it.
        if not self.interrupted:
            log_seen = os.path.getsize(self.log)
            self.read_new_records()
        records_before_sigint = len(self.records.all)
        if self.per_period and self.o.checking and self.period_passes:
            self.show_period(until_sigint=True)
        # A second Ctrl+C now would only cut the report short; the bench is
        # being stopped already (and killed after a minute).
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        sigint_us = now_us()
        # After a Ctrl+C from the terminal the bench may be gone already.
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        # A pipeline that does not answer the halt is reported by the bench
        # as stalled within its stall limit (30 s by default) of SIGINT; one
        # still running well after that is stuck: kill it so that the report
        # still comes.
        patience = max(60.0, float(o.stall or 30) + 10)
        ended = self.wait_for_exit(patience)
        exit_seconds = as_seconds(now_us() - sigint_us)
        if not ended:
            self.proc.kill()
            self.proc.wait()
            print(f"soak: pellmark-bench did not end within {patience:g} s of SIGINT and was killed", file=sys.stderr)
        status = self.exit_status()
        self.read_new_records()
        stall = self.records.last("stall")
        if stall:
            self.show_output()
            die(f"FAILED: pellmark-bench, halted by SIGINT, ended with exit code {status}: {stall['text']}")
        self.report(log_seen, records_before_sigint, status, exit_seconds, duration_us)

    def report(self, log_seen, records_before_sigint, status, exit_seconds, duration_us):
        o = self.o
        errors = [r for r in self.records.all[:records_before_sigint] if r["type"] == "error_line"]
        if errors:
            self.show_output()
            die(f"FAILED: error line before SIGINT: {errors[0]['text']}")

        records = self.records.of("sample")
        samples = [Sample(r["seconds"], r["frames"], r["resident_kib"], r["cpu_seconds"], r.get("other_cpus"))
                   for r in records]
        duration = float(o.duration)
        interval = float(o.interval)
        period = float(o.period)
        if len(samples) < 2:
            if self.interrupted:
                self.show_output()
                self.interrupted_report("too few samples for a report")
            die(f"too few samples ({len(samples)}): run longer or sample more often")
        # Each channel's pipeline warms up on its own pictures.
        memory = [(r["seconds"], min(r.get("channel_frames") or [r["frames"]]), r["resident_kib"]) for r in records]
        base_s, base_kib, end_s, end_kib, growth_kib = memory_growth(memory, duration)
        busy = f"{samples[-1].cpu_seconds / end_s:.2f}"
        machine_cpus = self.bench_cpus()
        finals = {r["channel"]: r for r in self.records.of("channel")}
        sizes = mix_sizes(o.streams, o.channels, finals) if o.several else None
        if any(len(r.get("channel_frames", [])) != o.channels for r in records):
            sizes = None
        # A mix of streams is timed in megapixels per second: its pictures
        # are of unlike sizes.
        unit = "Mpx/s" if sizes else "fps"
        if sizes:
            rows = mix_rows(records, sizes, period, interval)
        else:
            rows = period_rows(samples, period, interval)
        judgements = [speed_judgement(rows, machine_cpus)]
        growth_verdict = "not judged" if growth_kib is None else "met" if growth_kib < 1024 else "MISSED"
        exit_verdict = "met" if float(exit_seconds) < 0.5 else "MISSED"

        def line(label, text):
            print(f"  {label:<24} {text}")

        stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        names = ", ".join(os.path.basename(stream) for stream in o.streams)
        print()
        print(f"Soak of {os.path.basename(o.bin)} on {names}"
              + (f" ({o.channels} channels)" if o.several else "") + f", {stamp}, {cpus_text(machine_cpus)}"
              + (f" (taskset -c {o.cpus})" if o.cpus else ""))
        machine = self.records.last("machine")
        if machine:
            line("machine:", f"{machine['cpu']}, {machine['cores']} cores, libavcodec {machine['libavcodec']}, "
                 f"pellmark-bench {machine['version']}")
        line("ran for:", f"{end_s:.3f} s, {len(samples)} samples, {busy} cores busy on average")
        if self.before_loop:
            line("before that:", ", ".join(self.before_loop) + " (from the bench's start, not in the soak's time)")
        if any(other is None for *_, other in samples):
            line("other processes:", "unknown (this pellmark-bench records no other_cpus); the speed is judged "
                 "as if they took nothing")
        else:
            other_cpu_seconds, previous_s = 0.0, 0.0
            for seconds, *_, other in samples:
                other_cpu_seconds, previous_s = other_cpu_seconds + other * (seconds - previous_s), seconds
            line("other processes:", f"{other_cpu_seconds / end_s:.2f} of the {cpus_text(machine_cpus)} on average")
        print(f"  {'period':<8} {'seconds':<18} {unit:>10} {'bench CPUs':>10} {'other CPUs':>10} {'resident KiB':>14}")
        for row in rows:
            other = "-" if row.other_cpus is None else f"{row.other_cpus:.2f}"
            print(f"  {row.number:<8d} {f'{row.start:.1f}-{row.end:.1f}':<18} {row.fps:10.2f} {row.own_cpus:10.2f} "
                  f"{other:>10} {row.kib:14d}")
        line("speed held:", speed_line(rows, o.period, machine_cpus, unit))
        if o.several:
            judgements += self.report_channels(records, period, interval, machine_cpus, line)
        if len(o.streams) > 1 and finals:
            totals, megapixels = stream_totals(o.streams, finals)
            for number, name, width, height, channels, frames, fps in totals:
                line(f"stream {number}:", f"{name}, {width}x{height}: {frames} pictures, {fps:.2f} fps (channel"
                     f"{'s' if len(channels) > 1 else ''} {', '.join(map(str, channels))})")
            line("mix:", f"{megapixels:.2f} megapixels per second (width x height x pictures / s, every channel)")
        result = self.records.last("channels" if o.several else "result")
        peak = f"{result['peak_resident_mib']:.1f} MiB" if result else ""
        if base_kib is not None:
            line(f"resident at {base_s:.3f} s:", f"{base_kib} KiB (the first sample after 10 % of the run and "
                 f"{WARM_PICTURES} pictures)")
        line(f"resident at {end_s:.3f} s:", f"{end_kib} KiB (peak {peak})")
        if growth_kib is None:
            line("memory growth:", f"not judged: {COLD_TEXT}")
        else:
            line("memory growth:",
                 f"{growth_kib} KiB ({growth_kib / 1024:.3f} MiB) - target < 1 MiB: {growth_verdict}")
        line("SIGINT to exit:", f"{exit_seconds} s - target < 0.5 s: {exit_verdict}")
        line("exit code:", status)
        differs = self.differs()
        if o.checking:
            check = self.records.last("check")
            if check and check["outcome"] == "identical":
                line("pictures:", "all identical: " + check["text"].removeprefix("passes identical: "))
            elif check and check["outcome"] == "damaged_only":
                line("pictures:", check["text"])
            else:
                line("pictures:", differs or "not checked to the end")
        elif o.several:
            line("pictures:", "not checked (pellmark-bench checks pictures pass against pass on one pipeline)")
        print("  output after SIGINT:")
        for text in self.bench_lines(log_seen):
            if not re.match(r"Bench: (pass [0-9]*:|sample:)", text):
                print(f"    {text}")
        sys.stdout.flush()

        if float(busy) < 0.2:
            print("soak: warning: pellmark-bench hardly used the CPU; is it decoding?", file=sys.stderr)
        if o.csv:
            with open(os.path.abspath(o.csv), "w") as csv:
                csv.write("seconds,frames,vmrss_kib,cpu_seconds,other_cpus\n")
                csv.writelines(f"{s:.3f},{f},{kib},{cpu:.2f},{'' if other is None else f'{other:.2f}'}\n"
                               for s, f, kib, cpu, other in samples)
        if o.plot:
            verdicts = self.plot_verdicts(judgements, rows, bool(sizes), growth_kib, base_s, growth_verdict, differs)
            self.plot(samples, base_s, end_s, duration_us, records, finals, verdicts)
            line("plot:", o.plot)
            sys.stdout.flush()

        if differs:
            die(f"FAILED: {differs}")
        if status != 0:
            die(f"FAILED: pellmark-bench's exit code is {status}")
        if self.interrupted:
            self.interrupted_report("the report covers the run up to then")
        if o.strict and "MISSED" in (growth_verdict, exit_verdict, *(verdict for verdict, _, _ in judgements)):
            die("a target was missed")
        # A strict soak passes a speed it could not judge only when other
        # processes' load is why: the same run on a quiet machine judges it.
        # Too few periods or pictures would never be judged.
        unjudged = [(why, load) for verdict, why, load in judgements if verdict == "not judged"]
        cannot_judge = []
        if any(not load for _, load in unjudged):
            cannot_judge.append("the speed could not be judged: " + next(
                why or "fewer than two whole periods" for why, load in unjudged if not load))
        if growth_kib is None:
            cannot_judge.append(f"the memory growth could not be judged: {COLD_TEXT}")
        if o.strict and cannot_judge:
            die("; ".join(cannot_judge) + "; run longer" + (" or with longer periods" if unjudged else ""))
        if o.strict and unjudged:
            print("soak: the speed was not judged, other processes' load could account for its change: "
                  "--strict counts it neither met nor missed", file=sys.stderr)

    def bench_cpus(self):
        """The CPUs the bench may run on: its own count when it records one,
        else those of --cpus, else ours, which it inherits. Its figure of
        other processes' load is of those CPUs alone."""
        machine = self.records.last("machine")
        if machine and machine.get("usable_cores"):
            return machine["usable_cores"]
        return (common.count_cpus(self.o.cpus) if self.o.cpus else 0) or common.usable_cpus()

    def plot_verdicts(self, judgements, rows, rows_in_megapixels, growth_kib, base_s, growth_verdict, differs):
        """The verdicts that head the plot's two panels: the speed (of each
        channel of a mix too), and the memory growth with the passes."""
        speed = ("speed held, megapixels/s of the mix: " if len(self.o.streams) > 1 and rows_in_megapixels
                 else "speed held: ") + judgements[0][0]
        if len(rows) >= 2:
            speed += f" ({speed_change(rows)} % from period 1 to period {len(rows)})"
        if len(judgements) > 1:
            speed += "; " + ", ".join(f"channel {n} {verdict}" for n, (verdict, _, _) in enumerate(judgements[1:], 1))
        memory = (f"memory growth not judged: {COLD_TEXT}" if growth_kib is None else
                  f"memory growth from {base_s:.1f} s: {growth_kib} KiB, target < 1 MiB: {growth_verdict}")
        check = self.records.last("check")
        if not self.o.checking:
            memory += "; pictures not checked"
        elif differs:
            memory += "; passes DIFFER"
        elif check and check["outcome"] == "identical":
            memory += f"; passes identical ({check['complete_passes']} complete passes)"
        elif check and check["outcome"] == "damaged_only":
            memory += "; passes identical but for damaged pictures"
        else:
            memory += "; passes not checked to the end"
        return speed, memory

    def report_channels(self, records, period, interval, machine_cpus, line):
        """A line per channel: its stream, its frames and fps up to SIGINT
        (the bench's own figures), and whether its speed held from the first
        period to the last. Answers the channels' speed judgements."""
        verdicts = []
        finals = {r["channel"]: r for r in self.records.of("channel")}
        for channel in range(1, self.o.channels + 1):
            counts = [(r["seconds"], r["channel_frames"][channel - 1], r["resident_kib"], r["cpu_seconds"],
                       r.get("other_cpus"))
                      for r in records if len(r.get("channel_frames", [])) >= channel]
            rows = period_rows(counts, period, interval)
            verdicts.append(speed_judgement(rows, machine_cpus))
            final = finals.get(channel)
            rate = f"{final['stream_rate']:g} fps" if final and final["stream_rate"] > 0 else "no frame rate"
            shown = (f"{final['name']}, {final['width']}x{final['height']}, {rate}: {final['frames']} frames, "
                     f"{final['fps']:.2f} fps" if final else "no figures at the end")
            line(f"channel {channel}:", shown)
            line("", "speed held: " + speed_line(rows, self.o.period, machine_cpus))
        return verdicts

    def plot(self, samples, base_s, end_s, duration_us, records, finals, verdicts):
        o = self.o
        unit, per = ("seconds", "1.0") if duration_us < 180000000 else ("minutes", "60.0")
        # fps from one sample to the next (the first from the start), drawn at
        # the later one; memory on a scale of at least 2 MiB, so that a
        # change of a few KiB does not look like a leak. A mix: each stream's
        # fps, and the whole mix in megapixels per second.
        streams = len(o.streams)
        sizes = mix_sizes(o.streams, o.channels, finals)
        if sizes and all(len(r.get("channel_frames", [])) == o.channels for r in records):
            columns = [finals[i + 1]["name"] for i in range(streams)]
            counts = [(r["seconds"], [mix_megapixels(r["channel_frames"], sizes)]
                       + [sum(r["channel_frames"][c::streams]) for c in range(streams)]) for r in records]
        else:
            columns = []
            counts = [(seconds, [frames]) for seconds, frames, *_ in samples]
        fps_file = os.path.join(self.work, "fps")
        samples_file = os.path.join(self.work, "samples")
        with open(fps_file, "w") as f:
            f.write("\t".join(["seconds", "total"] + [name.replace("\t", " ") for name in columns]) + "\n")
            previous = (0.0, [0] * len(counts[0][1]))
            for seconds, shown in counts:
                if seconds <= previous[0]:
                    continue  # samples closer than the printed time can tell apart
                span = seconds - previous[0]
                f.write("\t".join([f"{seconds:.3f}"] + [f"{(now - then) / span:.3f}"
                                                          for now, then in zip(shown, previous[1])]) + "\n")
                previous = (seconds, shown)
        with open(samples_file, "w") as f:
            f.writelines(f"{s:.3f} {fr} {kib} {cpu:.2f}\n" for s, fr, kib, cpu, _ in samples)
        resident = [kib for _, _, kib, *_ in samples]
        mem_low, mem_high = int(min(resident) / 1024 - 1), int(max(resident) / 1024 + 2)
        script = os.path.join(self.work, "plot.gp")
        with open(script, "w") as f:
            f.write(PLOT_SCRIPT)
        names = ", ".join(os.path.basename(stream) for stream in o.streams)
        title = (f"pellmark-bench soak: {names}, {time.strftime('%Y-%m-%d', time.gmtime())}, "
                 f"{cpus_text(self.bench_cpus())}")
        # gnuplot opens a name that begins with "|" or "<" as a pipe to a
        # command: every name it gets is absolute, so none does.
        files = [os.path.abspath(name) for name in (script, o.plot, fps_file, samples_file)]
        drawn = subprocess.run(["gnuplot", "-c", files[0], files[1], title, files[2], files[3], unit,
                                o.interval, f"{per} {end_s:.3f} {-1 if base_s is None else base_s:.3f} "
                                f"{mem_low} {mem_high} {len(columns)}",
                                *verdicts])
        if drawn.returncode != 0:
            die(f"gnuplot could not draw {o.plot} (exit code {drawn.returncode})")

    def interrupted_report(self, why):
        die(f"interrupted (Ctrl+C) after {self.elapsed} s of {self.o.duration} s; {why}")


def main():
    # File names need not be UTF-8: they are printed as the bytes they are.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    # Ended from outside, the soak still removes its private copy and takes
    # its bench along (cleanup).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("soak: terminated"))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit("soak: hung up"))
    o = parse_arguments(sys.argv[1:])
    if o.version:
        print(common.version_text("bench/soak", o.bin), end="")
        sys.exit(0)
    if not os.access(o.bin, os.X_OK):
        die(f"no pellmark-bench at {o.bin} (build it first, or give --bin)")
    if o.plot and not shutil.which("gnuplot"):
        die("--plot needs gnuplot (Debian package gnuplot-nox)")
    if not o.period:
        o.period = o.interval if float(o.duration) < 180 else "60"
    # Rows end on samples: a period of a whole number of intervals.
    ratio = float(o.period) / float(o.interval)
    if not (round(ratio) >= 1 and (ratio - round(ratio)) ** 2 < 1e-12):
        die(f"--period must be a whole number of intervals ({o.interval} s)")
    if not o.streams:
        o.streams = [common.make_stream("A", False, o.cache) or die("could not make stream A")]
    for stream in o.streams:
        if not os.path.isfile(stream):
            die(f"no stream at {stream}")
    o.channels = o.channels or len(o.streams)
    if o.channels < len(o.streams):
        die(f"{len(o.streams)} streams need at least as many channels, not {o.channels}")
    # Several pipelines: pellmark-bench checks passes on one only.
    o.several = o.channels > 1
    if o.several:
        if o.reference:
            die("--reference is for one stream on one channel")
        o.checking = False
    # What the soak writes must never land on an input (a stream, the
    # reference list) or on its other output, under any of their names.
    if o.csv and o.plot and same_file(o.csv, o.plot):
        die(f"--csv and --plot name the same file, {o.plot}")
    for output in (o.csv, o.plot):
        for stream in o.streams:
            if output and same_file(output, stream):
                die(f"{output} is the stream itself; refusing to overwrite it")
        if output and o.reference and same_file(output, o.reference):
            die(f"{output} is the --reference list itself; refusing to overwrite it")
        # Found out now, not after the whole run.
        if output and (os.path.isdir(output)
                       or not os.access(os.path.dirname(os.path.abspath(output)), os.W_OK | os.X_OK)):
            die(f"cannot write {output}")
    soak = Soak(o)
    try:
        soak.run()
    finally:
        soak.cleanup()


def run():
    """The script's entry point."""
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)  # Ctrl+C before the run started (making the stream): nothing to report
