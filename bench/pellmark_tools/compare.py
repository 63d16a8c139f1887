"""Times pellmark-bench against FFmpeg on the same streams and the same CPUs:
  pellmark-bench STREAM --once --frames N             (decode + RGB4 conversion)
  ffmpeg [-threads T] -i STREAM -an -pix_fmt bgra -f null -   (decode + BGRA conversion)
  ffmpeg [-threads T] -i STREAM -an -f null -                 (decode alone)
(an MP4 or MOV read with -ignore_editlist 1, so that FFmpeg shows every
picture the bench decodes, and every file with -noautorotate, so that
FFmpeg shows them as stored, as the bench does; no tool decodes sound)
FFmpeg runs at its own default threading (what a user gets) and at each
further thread count asked for; "best" is the faster of them, round by round.
Whole processes, alternating, several runs each; prints the medians as a
Markdown table with the fps ratios of pellmark-bench to FFmpeg, taken round
by round, CPU time per frame and peak resident memory. The bench's frame
count comes from its --json records.
"""

import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from . import common
from .common import median, spread_percent

ROOT = common.ROOT
USAGE = f"""Usage: bench/compare [options]
  --bench PATH     pellmark-bench to time (default: {ROOT}/build/bin/pellmark-bench)
  --cache DIR      where the benchmark streams are kept (default: {ROOT}/build/bench-streams)
  --streams LIST   which benchmark streams, from A,B,C,D (default: A,B,C,D, or
                   none when --stream is given)
  --stream FILE    a stream of your own, given again for each further one:
                   raw H.264, or MP4, MKV, MOV or MPEG-TS whose video is H.264
                   (pellmark-bench extracts it, within its time; FFmpeg reads
                   the file as it is, its sound left out and an MP4's or
                   MOV's edit list ignored, its pictures not turned by a
                   rotation mark, so that both do the same work); one the
                   bench refuses is refused
                   before anything is timed (exit code 2)
  --ffmpeg-threads LIST
                   FFmpeg thread counts tried besides its default (default: 5)
  --runs N         timed runs of each tool per stream (default: 5)
  --cpus LIST      CPU list for taskset -c, e.g. 0-1 or 0,2 (default: every CPU this shell may use)
  --quick          short streams and 2 runs: checks that everything works, measures little
  --keep-logs DIR  keep every run's output in DIR (refused when its runs.log is one of the streams)
  --version        print the version, the project's, and the bench's with the
                   libavcodec it runs on
  -h, --help       this text
Needs ffmpeg, ffprobe (Debian package ffmpeg), taskset (util-linux) and GNU time.
"""


def die(message):
    common.die("compare", message)


@dataclasses.dataclass
class Options:
    """compare's command line, read."""
    bench: str = f"{ROOT}/build/bin/pellmark-bench"
    cache: str = f"{ROOT}/build/bench-streams"
    streams: str = None  # the benchmark streams named; None: the default
    user_streams: list = dataclasses.field(default_factory=list)
    ffmpeg_threads: str = "5"
    runs: str = ""
    cpus: str = ""
    quick: bool = False
    keep_logs: str = ""
    version: bool = False


@dataclasses.dataclass
class Stream:
    """A stream to time: as the table names it, as the busy-machine line
    names it, its path and the frames every tool must decode of it."""
    label: str
    name: str
    path: str
    frames: int


def parse_arguments(argv):
    parser = common.ScriptParser("compare", USAGE)

    for option, needs, dest in (("--bench", "a path", "bench"), ("--cache", "a directory", "cache"),
                                ("--streams", "a list", "streams"), ("--runs", "a number", "runs"),
                                ("--cpus", "a CPU list", "cpus"), ("--keep-logs", "a directory", "keep_logs")):
        parser.valued(option, needs, dest=dest, type=parser.nonempty(option, needs))
    parser.valued("--stream", "a file", dest="user_streams", action="append", type=parser.nonempty("--stream", "a file"))
    # An empty list is allowed: FFmpeg at its default alone.
    parser.valued("--ffmpeg-threads", "a list", dest="ffmpeg_threads")
    parser.add_argument("--quick", action="store_true")
    read = vars(parser.read(argv))
    read.pop("help")
    return Options(**{key: value for key, value in read.items() if value is not None})


def stream_frames(stream):
    """A benchmark stream's frame count, as ffprobe counted it when it was made."""
    with open(f"{stream}.frames") as f:
        return int(f.read())


def input_options(stream):
    """FFmpeg's options for reading the stream as the bench does: every
    picture of its bitstream. An MP4 or MOV edit list (a copy of raw H.264
    into MP4 gets one) hides pictures from FFmpeg's output that the bench
    decodes and shows, so it is ignored."""
    run = subprocess.run([common.FFPROBE, "-v", "error", "-show_entries", "format=format_name", "-of",
                          "default=noprint_wrappers=1:nokey=1", stream], stdout=subprocess.PIPE, text=True)
    return ["-ignore_editlist", "1"] if "mov" in run.stdout.strip().split(",") else []


def counted_frames(stream):
    """The frames FFmpeg decodes of a user's stream, as ffprobe counts them."""
    run = subprocess.run([common.FFPROBE, "-v", "error", *input_options(stream), "-count_frames", "-select_streams",
                          "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", stream],
                         stdout=subprocess.PIPE, text=True)
    counted = run.stdout.strip()
    if run.returncode != 0 or not counted.isdigit() or int(counted) == 0:
        die(f"ffprobe counts no frames in {stream}")
    return int(counted)


def machine_busy_seconds():
    """CPU seconds every process on the machine has used so far (/proc/stat
    counts in USER_HZ ticks, 100 a second on Linux)."""
    with open("/proc/stat") as stat:
        ticks = [int(v) for v in stat.readline().split()[1:]]
    return round((ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7]) / 100, 2)


class Runner:
    """Timed runs of whole processes on the chosen CPUs, with GNU time."""

    def __init__(self, o, cpus, logs):
        self.o, self.cpus, self.logs = o, cpus, logs
        self.last_log = os.path.join(logs, "last.log")
        self.last_json = os.path.join(logs, "last.jsonl")
        self.inputs = {}

    def input_options(self, stream):
        if stream not in self.inputs:
            self.inputs[stream] = input_options(stream)
        return self.inputs[stream]

    def time_run(self, command):
        """Answers wall seconds, CPU seconds (user + system, which other load
        on the machine disturbs less than wall time) and peak resident KiB."""
        times = os.path.join(self.logs, "time")
        with open(self.last_log, "wb") as log:
            status = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", times, "taskset", "-c", self.cpus,
                                     *command], stdout=log, stderr=subprocess.STDOUT).returncode
        with open(times) as t:
            elapsed, user, system, peak_kib = t.read().splitlines()[-1].split()
        shown = " ".join(command)
        if self.o.keep_logs:
            os.makedirs(self.o.keep_logs, exist_ok=True)
            with open(os.path.join(self.o.keep_logs, "runs.log"), "ab") as kept, open(self.last_log, "rb") as log:
                kept.write(f"$ {shown}\n".encode() + log.read())
        if status != 0:
            with open(self.last_log, errors="replace") as log:
                sys.stderr.writelines(log.readlines()[-20:])
            die(f"exit code {status} from: {shown}")
        return float(elapsed), round(float(user) + float(system), 3), int(peak_kib)

    def frames_of_pellmark(self):
        result = [r for r in common.read_records(self.last_json) if r["type"] == "result"]
        return result[-1]["frames"] if result else None

    def frames_of_ffmpeg(self):
        with open(self.last_log, errors="replace") as log:
            found = re.findall(r"(?:^|[\r\n])frame= *([0-9]+)", log.read())
        return int(found[-1]) if found else None

    def run_tool(self, tool, stream, frames):
        """Tools are pellmark, bgra:T and decode:T, with T a thread count or
        "auto" for FFmpeg's own choice."""
        threads = [] if tool == "pellmark" or tool.endswith(":auto") else ["-threads", tool.split(":")[1]]
        # A rotation mark would have FFmpeg turn every picture, which the
        # bench does not do.
        ffmpeg = [common.FFMPEG, "-hide_banner", "-nostdin", *threads, *self.input_options(stream), "-noautorotate",
                  "-i", stream]
        if tool == "pellmark":
            figures = self.time_run([self.o.bench, stream, "--once", "--frames", str(frames), "--quiet",
                                     "--json", self.last_json])
            got = self.frames_of_pellmark()
        elif tool.startswith("bgra:"):
            figures = self.time_run(ffmpeg + ["-an", "-pix_fmt", "bgra", "-f", "null", "-"])
            got = self.frames_of_ffmpeg()
        else:
            figures = self.time_run(ffmpeg + ["-an", "-f", "null", "-"])
            got = self.frames_of_ffmpeg()
        # A run that decoded another number of frames did other work: refuse it.
        if got != frames:
            die(f"{tool} decoded {got if got is not None else 'no'} frames of {stream}, not {frames}")
        return figures


def round_ratios(round_time, settings):
    """One round's ratios of pellmark-bench's fps to FFmpeg's, for each kind
    of FFmpeg run: against its default threading and against the fastest of
    its thread settings in that round. Every tool decodes the same frames, so
    the ratio of fps is the inverse ratio of times: above 1 when
    pellmark-bench is the faster."""
    ratios = {}
    for kind in ("bgra", "decode"):
        best = min(round_time[f"{kind}:{t}"] for t in settings)
        ratios[f"{kind}:auto"] = round_time[f"{kind}:auto"] / round_time["pellmark"]
        ratios[f"{kind}:best"] = best / round_time["pellmark"]
    return ratios


def table_rows(stream_name, frames, tools, label, rounds, settings):
    """The table's rows of one stream, from its timed rounds: each round a
    dict of tool to (wall seconds, CPU seconds, peak resident KiB). Medians
    of each tool's own runs; the ratios, medians of each round's own ratio,
    on the pellmark-bench row."""
    ratios = [round_ratios({tool: run[0] for tool, run in timed.items()}, settings) for timed in rounds]
    rows = []
    for tool in tools:
        times = [timed[tool][0] for timed in rounds]
        cpu_times = [timed[tool][1] for timed in rounds]
        peaks = [timed[tool][2] for timed in rounds]
        seconds = median(times)
        row = [stream_name, str(frames), label[tool], f"{seconds:.3f}", f"{spread_percent(times):.1f}",
               f"{frames / seconds:.1f}", f"{1000 * median(cpu_times) / frames:.2f}", f"{max(peaks) / 1024:.0f}"]
        keys = ("bgra:auto", "bgra:best", "decode:auto", "decode:best")
        row += [f"{median([r[key] for r in ratios]):.2f}" for key in keys] if tool == "pellmark" else [""] * 4
        rows.append(row)
    return rows


def main():
    o = parse_arguments(sys.argv[1:])
    if o.version:
        print(common.version_text("bench/compare", o.bench), end="")
        sys.exit(0)
    runs = o.runs or ("2" if o.quick else "5")
    if not re.fullmatch(r"[1-9][0-9]*", runs):
        die("--runs needs a whole number above 0")
    runs = int(runs)
    if not os.access(o.bench, os.X_OK):
        die(f"no pellmark-bench at {o.bench} (build it first, or give --bench)")
    for tool in (common.FFMPEG, common.FFPROBE, "taskset"):
        if not shutil.which(tool):
            die(f"{tool} is missing (Debian packages ffmpeg, util-linux)")
    if not os.access("/usr/bin/time", os.X_OK):
        die("/usr/bin/time is missing (Debian package time)")
    extra_threads = [t for t in o.ffmpeg_threads.split(",")] if o.ffmpeg_threads else []
    for t in extra_threads:
        if not re.fullmatch(r"[1-9][0-9]*", t):
            die(f"--ffmpeg-threads needs whole numbers above 0, not '{t}'")

    # The CPU list this process may use, as taskset prints it (e.g. "0-3").
    cpus = o.cpus or subprocess.run(["taskset", "-pc", str(os.getpid())], stdout=subprocess.PIPE,
                                       text=True).stdout.split(":")[-1].strip()
    cpu_count = common.count_cpus(cpus) or die(f"cannot read the CPU list '{cpus}'")
    if subprocess.run(["taskset", "-c", cpus, "true"]).returncode != 0:
        die(f"taskset refuses the CPU list '{cpus}'")

    # Every stream first: the kept log must never land on one of them, under
    # any of its names, and is refused before anything runs; so is a stream
    # of the user's that the bench would refuse.
    for stream in o.user_streams:
        if not os.path.isfile(stream):
            die(f"no stream at {stream}")
    if o.user_streams:
        common.bench_stream_facts("compare", o.bench, o.user_streams)
    made = o.streams if o.streams is not None else ("" if o.user_streams else "A,B,C,D")
    streams = []
    for name in made.split(",") if made else []:
        stream = common.make_stream(name, o.quick, o.cache) or die(f"no stream {name}")
        streams.append(Stream(common.stream_label(name), name, stream, stream_frames(stream)))
    for stream in o.user_streams:
        # The bench gets it by its absolute path, so that no name reads as an option.
        name = os.path.basename(stream)
        streams.append(Stream(name, name, os.path.abspath(stream), counted_frames(stream)))
    if o.keep_logs:
        kept = os.path.join(o.keep_logs, "runs.log")
        for stream in streams:
            for path in (o.keep_logs, kept):
                if os.path.exists(path) and os.path.samefile(path, stream.path):
                    die(f"{path} is the stream {stream.path} itself; refusing to overwrite it")

    tools = ["pellmark"] + [f"{kind}:{t}" for kind in ("bgra", "decode") for t in ["auto"] + extra_threads]
    label = {"pellmark": "pellmark-bench"}
    for tool in tools[1:]:
        kind, t = tool.split(":")
        label[tool] = (f"ffmpeg {'decode+bgra' if kind == 'bgra' else 'decode'}, "
                       + ("default threads" if t == "auto" else f"-threads {t}"))
    rows, foreign_report, busy_machine = [], [], False
    logs = tempfile.mkdtemp()
    try:
        runner = Runner(o, cpus, logs)
        for chosen in streams:
            stream_name, name, stream, frames = chosen.label, chosen.name, chosen.path, chosen.frames
            print(f"Stream {stream_name}: {frames} frames, {stream}", file=sys.stderr, flush=True)
            # One untimed run of each tool warms the page cache and checks
            # the frame counts before anything is measured.
            for tool in tools:
                runner.run_tool(tool, stream, frames)

            rounds = []
            busy_start = machine_busy_seconds()
            ours = wall = 0.0
            for run in range(runs):
                timed = {}
                # Rotate the order so that no tool always runs first or last.
                for k in range(len(tools)):
                    tool = tools[(run + k) % len(tools)]
                    elapsed, cpu, peak = runner.run_tool(tool, stream, frames)
                    timed[tool] = (elapsed, cpu, peak)
                    ours += cpu
                    wall += elapsed
                    print(f"  run {run + 1}/{runs}  {label[tool]:<20} {elapsed:8.3f} s  (CPU {cpu:.3f} s)",
                          file=sys.stderr, flush=True)
                # Kept round by round: a round's runs follow each other, so
                # they share whatever speed the machine had then, and ratios
                # within a round drift much less than medians taken apart.
                rounds.append(timed)

            # What the machine did beyond our own runs, as a share of all its CPUs.
            foreign = max(0.0, (machine_busy_seconds() - busy_start - ours) / (wall * os.cpu_count()) * 100)
            foreign_report.append(f"{name} {foreign:.1f}%")
            busy_machine |= round(foreign, 1) > 5
            rows += table_rows(stream_name, frames, tools, label, rounds, ["auto"] + extra_threads)
    finally:
        shutil.rmtree(logs, ignore_errors=True)

    with open("/proc/cpuinfo") as info:
        model = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "")
    version_line = subprocess.run([common.FFMPEG, "-version"], stdout=subprocess.PIPE, text=True).stdout
    version = m[1] if (m := re.match(r"ffmpeg version (\S+)", version_line)) else ""
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print()
    print(f"Decode benchmark, {stamp}: {cpu_count} CPUs ({cpus}) of {model or 'an unknown CPU'}, "
          f"{os.cpu_count()} on the machine;")
    print(f"FFmpeg {version} at its default threading and with -threads {o.ffmpeg_threads or '(none)'}; "
          f"median wall time of {runs} whole-process runs per tool"
          + (", QUICK streams (not for the record)" if o.quick else "") + ".")
    print()
    print("| stream | frames | tool | median s | spread % | fps | CPU ms/frame | peak MiB "
          "| vs ffmpeg decode+bgra, default | vs its best | vs ffmpeg decode, default | vs its best |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    print("Ratios: fps of pellmark-bench over FFmpeg's, median over the rounds of each round's own ratio "
          "(a round runs every tool back to back);")
    print("\"best\" is the faster of FFmpeg's thread settings in that round. Peak: the largest peak resident "
          "memory of the runs.")
    print("Spread: (slowest - fastest) / median. CPU used by other processes while the runs were timed: "
          f"{', '.join(foreign_report)}.")
    if busy_machine:
        print("WARNING: other work took more than 5% of the machine's CPU time during the runs; "
              "these figures are not fit for the record.")


def run():
    """The script's entry point."""
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)  # Ctrl+C: the runs so far are not a comparison
