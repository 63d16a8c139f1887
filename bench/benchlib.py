"""What bench/soak and bench/compare share: the benchmark streams, the
bench's JSON records and the few statistics they print."""

import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FFMPEG = os.environ.get("BENCH_FFMPEG", "ffmpeg")
FFPROBE = os.environ.get("BENCH_FFPROBE", "ffprobe")


def die(tool, message):
    print(f"{tool}: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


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
    run = subprocess.run(["bash", "-c", script, "streams", os.path.join(HERE, "streams.sh"), function, *args],
                         stdout=subprocess.PIPE, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def make_stream(name, quick, cache):
    """The path of benchmark stream NAME, made when it is missing."""
    return _streams("bench_make_stream", name, "1" if quick else "0", cache)


def stream_label(name):
    return _streams("bench_stream_label", name)


class Records:
    """The bench's --json file, read as it grows: whole lines only."""

    def __init__(self, path):
        self._file = open(path, "rb")
        self._partial = b""
        self.all = []

    def new(self):
        chunk = self._file.read()
        lines = (self._partial + chunk).split(b"\n")
        self._partial = lines.pop()
        fresh = [json.loads(line) for line in lines if line]
        self.all += fresh
        return fresh

    def of(self, kind):
        return [r for r in self.all if r["type"] == kind]

    def last(self, kind):
        found = self.of(kind)
        return found[-1] if found else None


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
