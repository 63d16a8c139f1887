"""What bench/soak, bench/compare and bench/capacity-ffmpeg share: the
benchmark streams, the streams as pellmark-bench reads them, the bench's
JSON records and the few statistics they print."""

import argparse
import collections
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

# bench/, where streams.sh and the scripts are, and the source tree.
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH_DIR)
FFMPEG = os.environ.get("BENCH_FFMPEG", "ffmpeg")
FFPROBE = os.environ.get("BENCH_FFPROBE", "ffprobe")


def die(tool, message):
    print(f"{tool}: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


class ScriptParser(argparse.ArgumentParser):
    """argparse as the scripts have always read their command lines: a
    refusal is one line, "tool: why", with exit code 1; -h prints the
    script's own usage; an option's value is the word after it, even one
    that begins with "-" (a stream named "-clip.h264"); no option is
    abbreviated."""

    def __init__(self, tool, usage):
        super().__init__(prog=tool, add_help=False, allow_abbrev=False)
        self.tool, self.usage_text = tool, usage
        self.needs = {}
        self.add_argument("-h", "--help", action="store_true")
        self.add_argument("--version", action="store_true")

    def valued(self, option, needs, **settings):
        """An option with a value; `needs` says what, when it has none."""
        self.needs[option] = needs
        self.add_argument(option, **settings)

    def nonempty(self, option, needs):
        """A value that may not be empty."""
        def read(value):
            if not value:
                die(self.tool, f"{option} needs {needs}")
            return value
        return read

    def error(self, message):
        die(self.tool, message)

    def read(self, argv):
        words, args = [], list(argv)
        while args:
            arg = args.pop(0)
            if arg in self.needs:
                if not args:
                    die(self.tool, f"{arg} needs {self.needs[arg]}")
                arg = f"{arg}={args.pop(0)}"
            words.append(arg)
        known, unknown = self.parse_known_args(words)
        if unknown:
            print(self.usage_text, end="", file=sys.stderr)
            die(self.tool, f"unknown argument '{unknown[0]}'")
        if known.help:
            print(self.usage_text, end="")
            sys.exit(0)
        return known


def project_version():
    """Pellmark's version, as CMake's project(VERSION) states it."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        for line in cmake:
            found = re.match(r"\s*project\(\s*Pellmark\s+VERSION\s+([0-9.]+)", line)
            if found:
                return found.group(1)
    return "unknown"


def version_text(tool, bench):
    """--version of a script: its name, the project's version, and the bench
    it runs with its libavcodec, as that bench says them."""
    version = project_version()
    try:
        said = subprocess.run([bench, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=30)
        shown = said.stdout.strip() if said.returncode == 0 and said.stdout.strip() else f"{bench}: no version"
    except (OSError, subprocess.SubprocessError) as e:
        shown = f"{bench} cannot run ({e.strerror if isinstance(e, OSError) else e}): libavcodec unknown"
    return f"{tool} {version} (Pellmark {version}), running {shown}\n"


def _streams(function, *args):
    """Runs a function of bench/streams.sh, which makes the streams with
    ffmpeg; its messages go to our standard error."""
    script = 'source "$1"; shift; "$@"'
    run = subprocess.run(["bash", "-c", script, "streams", os.path.join(BENCH_DIR, "streams.sh"), function, *args],
                         stdout=subprocess.PIPE, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def make_stream(name, quick, cache):
    """The path of benchmark stream NAME, made when it is missing."""
    return _streams("bench_make_stream", name, "1" if quick else "0", cache)


def stream_label(name):
    return _streams("bench_stream_label", name)


class Records:
    """The bench's --json file, read as it grows: whole lines only."""

    def __init__(self, path, renames=()):
        """renames: (name, shown) pairs of paths; every text of the records
        names the file by `shown` where the bench wrote `name`."""
        self._file = open(path, "rb")
        self._partial = b""
        self.all = []
        # In a record a name may stand as it is or escaped as a JSON string.
        self._renames = [(form(name), form(shown)) for name, shown in renames
                         for form in (os.fsencode, lambda path: json.dumps(path).encode()[1:-1])]

    def new(self):
        chunk = self._file.read()
        lines = (self._partial + chunk).split(b"\n")
        self._partial = lines.pop()
        for name, shown in self._renames:
            lines = [line.replace(name, shown) for line in lines]
        fresh = [json.loads(line) for line in lines if line]
        self.all += fresh
        return fresh

    def of(self, kind):
        return [r for r in self.all if r["type"] == kind]

    def last(self, kind):
        found = self.of(kind)
        return found[-1] if found else None


# A stream as pellmark-bench reads it: its path, the name its reports give
# it, its picture size and its frame rate (0 when its timing information
# gives none).
StreamFacts = collections.namedtuple("StreamFacts", "path name width height rate")


def bench_stream_facts(tool, bench, streams):
    """Each stream as the bench sees it, from a run of one channel per stream
    halted at its first picture. A file the bench refuses (another codec, a
    bit depth it cannot convert, no media at all) ends the script with the
    bench's own one-line reason and exit code 2, before anything is timed."""
    with tempfile.TemporaryDirectory() as work:
        records = os.path.join(work, "streams.jsonl")
        # Absolute paths: a name such as "-clip.h264" is no option.
        run = subprocess.run([bench, *(os.path.abspath(s) for s in streams), "--channels", str(len(streams)),
                              "--frames", "1", "--quiet", "--json", records],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        lines = [line for line in run.stdout.splitlines() if line.strip()]
        if run.returncode == 2:
            said = [line for line in lines if line.startswith("pellmark-bench: ")]
            print((said or lines or [f"{tool}: {bench} refuses the streams"])[-1], file=sys.stderr, flush=True)
            sys.exit(2)
        channels = {}
        if run.returncode == 0:
            channels = {r["channel"]: r for r in read_records(records) if r["type"] == "channel"}
        if len(channels) != len(streams):
            sys.stderr.writelines(line + "\n" for line in lines[-20:])
            die(tool, f"{bench} could not read the streams (exit code {run.returncode})")
    return [StreamFacts(stream, channels[i + 1]["name"], channels[i + 1]["width"], channels[i + 1]["height"],
                        channels[i + 1]["stream_rate"]) for i, stream in enumerate(streams)]


def count_cpus(cpus):
    """The CPUs of a list such as 0-3,6,8-9 (taskset -c), or 0 when it is
    no such list; taskset itself refuses CPUs the machine lacks."""
    count = 0
    for part in cpus.split(","):
        if m := re.fullmatch(r"([0-9]+)-([0-9]+)", part):
            count += int(m[2]) - int(m[1]) + 1
        elif re.fullmatch(r"[0-9]+", part):
            count += 1
        else:
            return 0
    return count


def usable_cpus():
    """The CPUs this process may run on (and a child it starts, unless kept
    to fewer)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def busy_cpu_seconds():
    """CPU seconds every process has used so far on the CPUs this one may
    use, from /proc/stat's per-CPU lines: load elsewhere takes nothing from
    work kept to them (user, nice, system, irq, softirq, steal; USER_HZ
    ticks, 100 a second on Linux)."""
    mine = os.sched_getaffinity(0)
    ticks = 0
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if not name.startswith("cpu"):
                break
            if name != "cpu" and int(name[3:]) in mine:
                f = [int(v) for v in fields[:8]]
                ticks += f[0] + f[1] + f[2] + f[5] + f[6] + f[7]
    return ticks / os.sysconf("SC_CLK_TCK")


def megapixels_per_second(shown):
    """Of (width, height, pictures per second) items: pictures of unlike
    sizes are added by their pixels, never counted as alike."""
    return sum(width * height * fps for width, height, fps in shown) / 1e6


def read_records(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f if line.strip()]


def median(values):
    """The middle value; of an even number of values, the mean of the two
    middle ones. Every median the scripts print comes from here."""
    return statistics.median(values)


def spread_percent(values):
    """(slowest - fastest) / median."""
    return 100 * (max(values) - min(values)) / median(values)
