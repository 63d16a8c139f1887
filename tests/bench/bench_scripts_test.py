#!/usr/bin/python3
"""The figures bench/compare and bench/soak print, from runs written out as
compare keeps its timings and the bench writes its --json records: each
expected figure worked out by hand from them, so that a median of the wrong
list, an inverted ratio, a "best" that is the slowest or a growth of the
wrong sign fails here."""

import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

# Nothing of ours leaves a bytecode cache in the source tree.
sys.dont_write_bytecode = True
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
sys.path.insert(0, BENCH)
from pellmark_tools import capacity, common, compare, soak  # noqa: E402

# The bench the runs of real streams use; CTest names it.
PELLMARK_BENCH = os.environ.get("PELLMARK_BENCH", "")
SAMPLE_STREAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "sample.h264")
HIGH10_STREAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "unsupported", "high10.h264")

TOOLS = ["pellmark", "bgra:auto", "bgra:5", "decode:auto", "decode:5"]
LABELS = {tool: tool for tool in TOOLS}
SETTINGS = ["auto", "5"]
# Three rounds of one stream of 600 frames: each tool's wall seconds, CPU
# seconds and peak KiB. pellmark-bench is slowest in round 2; FFmpeg's
# faster setting changes from round to round.
ROUNDS = [
    {"pellmark": (2.00, 3.9, 100000), "bgra:auto": (2.40, 4.2, 117000), "bgra:5": (2.30, 4.3, 130000),
     "decode:auto": (2.10, 3.6, 103000), "decode:5": (2.20, 3.7, 116000)},
    {"pellmark": (2.50, 4.1, 101000), "bgra:auto": (2.60, 4.1, 118000), "bgra:5": (2.80, 4.4, 131000),
     "decode:auto": (2.40, 3.7, 102000), "decode:5": (2.30, 3.6, 117000)},
    {"pellmark": (2.20, 4.0, 99000), "bgra:auto": (2.86, 4.0, 116000), "bgra:5": (2.64, 4.2, 129000),
     "decode:auto": (2.31, 3.5, 104000), "decode:5": (2.09, 3.8, 118000)},
]


class CompareFigures(unittest.TestCase):
    def test_one_round_compares_with_the_fastest_ffmpeg_setting(self):
        ratios = compare.round_ratios({tool: run[0] for tool, run in ROUNDS[0].items()}, SETTINGS)
        # FFmpeg's time over ours: above 1 when pellmark-bench is the faster.
        self.assertAlmostEqual(ratios["bgra:auto"], 2.40 / 2.00)
        self.assertAlmostEqual(ratios["bgra:best"], 2.30 / 2.00)   # -threads 5 was the faster
        self.assertAlmostEqual(ratios["decode:auto"], 2.10 / 2.00)
        self.assertAlmostEqual(ratios["decode:best"], 2.10 / 2.00)  # the default was the faster

    def test_rows_hold_each_tools_medians_and_the_medians_of_round_ratios(self):
        rows = compare.table_rows("A", 600, TOOLS, LABELS, ROUNDS, SETTINGS)
        self.assertEqual([row[2] for row in rows], TOOLS)
        by_tool = {row[2]: row[3:] for row in rows}
        # median s, spread %, fps, CPU ms/frame, peak MiB, then the ratios.
        # pellmark: times 2.00 2.50 2.20 (median 2.20, not the mean 2.233;
        # spread 0.50 / 2.20), CPU median 4.0 s / 600, peak 101000 KiB.
        # Ratios per round against bgra default 1.20 1.04 1.30, against its
        # best 1.15 1.04 1.20, decode default 1.05 0.96 1.05, its best 1.05
        # 0.92 0.95: the medians 1.20 1.15 1.05 0.95. (Ratios of the medians
        # would give 1.18 for the first.)
        self.assertEqual(by_tool["pellmark"],
                         ["2.200", "22.7", "272.7", "6.67", "99", "1.20", "1.15", "1.05", "0.95"])
        # bgra:5: 2.30 2.80 2.64 (median 2.64), CPU 4.3 4.4 4.2, peak 131000.
        self.assertEqual(by_tool["bgra:5"], ["2.640", "18.9", "227.3", "7.17", "128", "", "", "", ""])
        # decode:auto: 2.10 2.40 2.31, CPU 3.6 3.7 3.5, peak 104000.
        self.assertEqual(by_tool["decode:auto"], ["2.310", "13.0", "259.7", "6.00", "102", "", "", "", ""])

    def test_an_even_number_of_rounds_takes_the_mean_of_the_middle_two(self):
        self.assertEqual(common.median([4.0, 1.0, 3.0, 2.0]), 2.5)
        self.assertEqual(common.median([7.0, 3.0]), 5.0)
        fourth = {"pellmark": (2.30, 4.2, 100500), "bgra:auto": (2.50, 4.1, 117500), "bgra:5": (2.70, 4.3, 130500),
                  "decode:auto": (2.53, 3.6, 103500), "decode:5": (2.40, 3.7, 116500)}
        rows = compare.table_rows("A", 600, TOOLS, LABELS, ROUNDS + [fourth], SETTINGS)
        by_tool = {row[2]: row[3:] for row in rows}
        # pellmark: times 2.00 2.20 2.30 2.50 (median 2.25, where the lower
        # middle gives 2.20 and the upper 2.30; spread 0.50 / 2.25), CPU
        # 3.9 4.0 4.1 4.2 (4.05 s / 600). Round ratios sorted: bgra default
        # 1.04 1.087 1.20 1.30, its best 1.04 1.087 1.15 1.20, decode default
        # 0.96 1.05 1.05 1.10, its best 0.92 0.95 1.043 1.05: the medians
        # 1.14 1.12 1.05 1.00.
        self.assertEqual(by_tool["pellmark"],
                         ["2.250", "22.2", "266.7", "6.75", "99", "1.14", "1.12", "1.05", "1.00"])
        # decode:auto: 2.10 2.31 2.40 2.53 (2.355), CPU 3.5 3.6 3.6 3.7.
        self.assertEqual(by_tool["decode:auto"], ["2.355", "18.3", "254.8", "6.00", "102", "", "", "", ""])


class CapacitySearch(unittest.TestCase):
    """capacity-ffmpeg's search, on the cases pellmark-bench's own search is
    held to (tests/bench/capacity_search_test.cpp) where an FFmpeg trial can
    answer them: held or not, no trial broken or left not judged."""

    @staticmethod
    def searched(limit, holds_up_to):
        tried = []

        def trial(count):
            tried.append(count)
            return count <= holds_up_to, 0.1 * count, None, ""

        held, failed, _, _ = capacity.search(trial, limit, False, "")
        return tried, held, failed is None

    def test_doubles_then_halves_the_gap(self):
        cases = [  # name, limit, holds up to, counts tried, held, every count held
            ("capacity between powers of two", 256, 9, [1, 2, 4, 8, 16, 12, 10, 9], 9, False),
            ("capacity a power of two", 256, 8, [1, 2, 4, 8, 16, 12, 10, 9], 8, False),
            ("not even one channel", 256, 0, [1], 0, False),
            ("one channel only", 256, 1, [1, 2], 1, False),
            ("every count up to the limit", 4, 100, [1, 2, 4], 4, True),
            ("limit not a power of two, all held", 5, 100, [1, 2, 4, 5], 5, True),
            ("limit not a power of two, last fails", 6, 5, [1, 2, 4, 6, 5], 5, False),
            ("limit of one", 1, 1, [1], 1, True),
            ("largest limit, all held", 256, 1000, [1, 2, 4, 8, 16, 32, 64, 128, 256], 256, True),
        ]
        for name, limit, holds_up_to, tried, held, every in cases:
            self.assertEqual(self.searched(limit, holds_up_to), (tried, held, every), name)

    def test_ends_when_trials_contradict_each_other(self):
        tried = []

        def trial(count):
            tried.append(count)
            return count % 2 == 1, 0.0, None, ""

        self.assertEqual(capacity.search(trial, 256, False, "")[:2], (1, 2))
        self.assertEqual(tried, [1, 2])

    def test_the_failed_count_reports_its_own_lag(self):
        held, failed, lag, cut = capacity.search(lambda n: (n <= 2, 0.25 * n, None, ""), 8, False, "")
        self.assertEqual((held, failed, lag, cut), (2, 3, 0.75, ""))

    def test_a_trial_the_load_spoiled_is_tried_again_then_ends_the_search(self):
        # Up to 4 channels hold; a trial of 8 fails, but is not judged the
        # first `spoiled` times: after 3 retries the search goes on, after a
        # fourth it ends with 4 as a lower bound.
        for spoiled, tried, held, cut in ((3, [1, 2, 4, 8, 8, 8, 8, 6, 5], 4, ""),
                                          (4, [1, 2, 4, 8, 8, 8, 8], 4, "8 channels not judged after 3 retries: "
                                                                        "load")):
            counts = []

            def trial(count):
                counts.append(count)
                if count == 8 and counts.count(8) <= spoiled:
                    return None, 0.9, None, "load"
                return count <= 4, 0.1 * count, None, ""

            result = capacity.search(trial, 16, False, "")
            self.assertEqual((counts, result[0], result[3]), (tried, held, cut), spoiled)

    def test_the_load_accounts_for_a_failure_by_the_benchs_rule(self):
        # The cases pellmark-bench's own rule is held to: (machine CPUs,
        # FFmpeg's, others', pictures due, shown).
        cases = [((2, 0.4, 1.6, 100, 90), True), ((2, 0.1, 1.9, 30, 30), True),
                 ((2, 1.95, 0.05, 100, 60), False), ((2, 1.85, 0.19, 100, 99), False),
                 ((2, 0.5, 1.0, 100, 90), False), ((2, 1.0, 1.0, 100, 50), True), ((2, 1.0, 1.0, 100, 49), False),
                 ((2, 0.5, 1.5, 30, 0), False)]
        for load, accounts in cases:
            self.assertEqual(capacity.load_accounts_for_failure(*load), accounts, load)

    def test_the_lag_counts_from_the_trials_start(self):
        # 25 fps from a start at 100.0 s: FFmpeg's first picture, reported
        # at 100.8 s, is 0.76 s late (picture 2 was due at 100.04 s), however
        # well it keeps pace after.
        pace = capacity.Pace(25, 100.0, 50)
        for n, at in ((1, 100.8), (10, 101.16), (50, 102.76)):
            pace.take(f"frame={n}", at)
        self.assertAlmostEqual(pace.worst_lag, 0.76)
        # Silent: judged by the clock as of a report period earlier; none is
        # due once the trial's pictures are all shown.
        pace = capacity.Pace(25, 100.0, 50)
        pace.take("frame=10", 100.3)
        pace.look(100.95)
        self.assertAlmostEqual(pace.worst_lag, 100.85 - 100.4)
        pace.take("frame=50", 101.9)
        pace.look(105.0)
        self.assertAlmostEqual(pace.worst_lag, 0.45)

    def test_a_bench_capacity_cut_short_is_a_lower_bound(self):
        trial = {"type": "trial", "channels": 32, "held": None, "worst_lag_seconds": 0.9, "not_judged": "load"}
        capacity_record = {"type": "capacity", "channels": 16, "limit": 32, "every_count_held": False,
                           "complete": False, "judged": False}
        self.assertEqual(capacity.bench_capacity([trial, capacity_record], 32),
                         (16, True, "not judged beyond: a busy machine cut the search short", ""))
        failed = dict(trial, held=False, not_judged="")
        self.assertEqual(capacity.bench_capacity([failed, dict(capacity_record, complete=True, judged=True)], 32),
                         (16, False, "32 fell 0.90 s behind", ""))
        self.assertEqual(capacity.held_text(16, True), "at least 16")

    def test_a_bench_search_cut_short_by_a_failure_gives_the_benchs_reason(self):
        failure = "the decode pass failed: Error: decoder/h264decoder.cpp(826) Device operation failure"
        cut = {"type": "trial", "channels": 2, "held": None, "worst_lag_seconds": 0.1, "cut_short": failure,
               "not_judged": ""}
        held_one = {"type": "capacity", "channels": 1, "limit": 2, "every_count_held": False, "complete": False,
                    "judged": True}
        verdict = {"type": "verdict", "exit_code": 1, "failures": [failure], "reason": failure}
        cases = [  # records, the bench's last line, answer
            ([cut, held_one, verdict], "", (1, True, f"the search was cut short: {failure}", failure)),
            # Stalled or crashed before its capacity: its verdict, else its last line.
            ([verdict], "", (None, True, f"no capacity: {failure}", failure)),
            ([], "Segmentation fault", (None, True, "no capacity: Segmentation fault", "Segmentation fault")),
            # A busy machine is no failure of the bench's.
            ([dict(held_one, judged=False)], "", (1, True, "not judged beyond: a busy machine cut the search short",
                                                  "")),
        ]
        for records, last, answer in cases:
            self.assertEqual(capacity.bench_capacity(records, 2, last), answer, answer[2])

    FAKE_BENCH = """#!/usr/bin/python3
import json, sys
args = sys.argv[1:]
with open(args[args.index("--json") + 1], "w") as out:
    if "--frames" in args:
        out.write(json.dumps({"type": "channel", "channel": 1, "name": "sample.h264", "width": 352, "height": 288,
                              "stream_rate": 25}) + "\\n")
        sys.exit(0)
    why = "the decode pass failed: Error: (826) Device operation failure"
    out.write(json.dumps({"type": "trial", "channels": 2, "held": None, "worst_lag_seconds": 0.1,
                          "cut_short": why}) + "\\n")
    out.write(json.dumps({"type": "capacity", "channels": 1, "limit": 2, "complete": False, "judged": True}) + "\\n")
    out.write(json.dumps({"type": "verdict", "exit_code": 1, "failures": [why], "reason": why}) + "\\n")
for retry in range(8):
    print(f"Bench: trial: 1 channel at 25 fps for 2.0 s: held (retry {retry})")
print("Bench: trial: 2 channels at 25 fps for 2.0 s: cut short: " + why)
print("Bench: " + why)
sys.exit(1)
"""

    @unittest.skipUnless(shutil.which("ffprobe") and shutil.which("taskset") and (os.cpu_count() or 1) > 1,
                         "needs ffprobe, taskset and two CPUs")
    def test_the_last_line_gives_the_benchs_failure_and_the_header_the_usable_cpus(self):
        with tempfile.TemporaryDirectory() as here:
            bench = os.path.join(here, "pellmark-bench")
            with open(bench, "w") as f:
                f.write(self.FAKE_BENCH)
            os.chmod(bench, 0o755)
            # An FFmpeg that fails at once: its search ends at its first trial.
            run = subprocess.run(["taskset", "-c", "0", sys.executable, os.path.join(BENCH, "capacity-ffmpeg"),
                                  SAMPLE_STREAM, "--seconds", "2", "--max", "1", "--threads", "", "--bench", bench,
                                  "--ffmpeg", "false"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=60)
        lines = run.stdout.splitlines()
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn(f"sample.h264, 1 of the machine's {os.cpu_count()} CPUs (", lines[0])
        self.assertIn("pellmark-bench: at least 1 channel holds (the search was cut short: the decode pass failed: "
                      "Error: (826) Device operation failure)", lines)
        self.assertNotIn("busy machine", run.stdout)
        self.assertEqual(lines[-1], "capacity-ffmpeg: the search of pellmark-bench was cut short: the decode pass "
                         "failed: Error: (826) Device operation failure", run.stdout)

    def with_fake_bench(self, *arguments):
        """capacity-ffmpeg on the sample with FAKE_BENCH as its bench and an
        FFmpeg that fails at once."""
        with tempfile.TemporaryDirectory() as here:
            bench = os.path.join(here, "pellmark-bench")
            with open(bench, "w") as f:
                f.write(self.FAKE_BENCH)
            os.chmod(bench, 0o755)
            return subprocess.run([sys.executable, os.path.join(BENCH, "capacity-ffmpeg"), SAMPLE_STREAM,
                                   "--seconds", "2", "--bench", bench, "--ffmpeg", "false", *arguments],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)

    def test_the_benchs_searches_before_each_ffmpeg_setting_are_told_apart(self):
        run = self.with_fake_bench("--max", "1", "--threads", "1")
        for search in (1, 2):
            self.assertIn(f"\n| pellmark-bench, search {search} | at least 1 | the search was cut short", run.stdout)
        self.assertIn("pellmark-bench: at least 1 to at least 1 channel over 2 searches", run.stdout)

    def test_verbose_gives_every_trial_of_the_benchs_search(self):
        run = self.with_fake_bench("--max", "2", "--threads", "", "--verbose")
        for retry in range(8):
            self.assertIn(f"  pellmark-bench: Bench: trial: 1 channel at 25 fps for 2.0 s: held (retry {retry})",
                          run.stdout)
        self.assertIn("  pellmark-bench: Bench: trial: 2 channels at 25 fps for 2.0 s: cut short", run.stdout)
        self.assertEqual(run.stdout.count("Bench: trial: 2 channels"), 1, run.stdout)


class CapacityMix(unittest.TestCase):
    """capacity-ffmpeg over the user's streams: FFmpeg's channels on stream
    i mod their count, each paced at its stream's rate, and a mix's figures
    in megapixels, not pictures of unlike sizes added."""

    def paced(self, rate, read_rate, width=320, height=240):
        facts = common.StreamFacts("/s/clip.mp4", "clip.mp4", width, height, rate)
        return capacity.Paced(facts, rate, read_rate)

    def test_ffmpeg_reads_at_the_pace_of_the_rate_asked_for(self):
        args = capacity.parse_args([SAMPLE_STREAM, "--seconds", "4"])
        # The stream's own rate: -re and the trial's length as it is; the
        # pictures as stored, never turned, as the bench decodes them.
        command = capacity.ffmpeg_command(args, None, self.paced(25, 25))
        self.assertEqual(command[command.index("-stream_loop") - 1:],
                         ["-re", "-stream_loop", "-1", "-noautorotate", "-i", "/s/clip.mp4", "-t", "4", "-an",
                          "-pix_fmt", "bgra", "-f", "null", "-"])
        # 50 fps of a 25 fps stream: read twice as fast, 8 s of the stream
        # in the 4 s trial, so that it shows 200 pictures.
        command = capacity.ffmpeg_command(args, 3, self.paced(50, 25))
        self.assertNotIn("-re", command)
        self.assertEqual(command[command.index("-threads"):command.index("-i")],
                         ["-threads", "3", "-readrate", "2", "-stream_loop", "-1", "-noautorotate"])
        self.assertEqual(command[command.index("-t") + 1], "8")

    def test_a_mix_is_summed_in_megapixels_by_the_channels_each_stream_has(self):
        paced = [self.paced(30, 30, 1920, 1080), self.paced(25, 25, 640, 360)]
        rows = capacity.mix_rows([("pellmark-bench", 3, True, ""), ("ffmpeg default threads", 0, False, ""),
                                  ("ffmpeg -threads 1", None, False, "")], paced, 10)
        # 3 channels: two of the 1080p stream (60 fps), one of the 360p (25
        # fps): 2 x 30 x 2.0736 + 25 x 0.2304 megapixels a second.
        self.assertEqual(rows, [["pellmark-bench", "at least 3", "2 channels, 60 fps, 600 pictures",
                                 "1 channel, 25 fps, 250 pictures", "130.18"],
                                ["ffmpeg default threads", "0", "0 channels, 0 fps, 0 pictures",
                                 "0 channels, 0 fps, 0 pictures", "0.00"]])

    @unittest.skipUnless(PELLMARK_BENCH and shutil.which("ffmpeg"), "needs pellmark-bench (CTest names it) and ffmpeg")
    def test_a_mix_of_two_streams_on_short_trials(self):
        with tempfile.TemporaryDirectory() as here:
            small = os.path.join(here, "small.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
                            "-frames:v", "60", "-c:v", "libx264", "-pix_fmt", "yuv420p", small], check=True)
            # FFmpeg's command lines, kept by a wrapper around it.
            kept = os.path.join(here, "commands")
            wrapper = os.path.join(here, "ffmpeg")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\necho \"$*\" >> '{kept}'\nexec ffmpeg \"$@\"\n")
            os.chmod(wrapper, 0o755)
            run = subprocess.run([sys.executable, os.path.join(BENCH, "capacity-ffmpeg"), SAMPLE_STREAM, "--stream",
                                  small, "--seconds", "2", "--max", "2", "--threads", "", "--ffmpeg", wrapper,
                                  "--bench", PELLMARK_BENCH], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=120)
            # A machine others keep busy may leave a search cut short: said so, with exit code 1.
            self.assertEqual(run.returncode, 1 if "could not be judged on a busy machine" in run.stdout else 0,
                             run.stdout)
            self.assertIn("Capacity at each stream's own rate, trials of 2 s, lag allowed 0.5 s: sample.h264, "
                          "small.mp4, ", run.stdout)
            with open(kept) as f:
                commands = f.read().splitlines()
            # Trials of 1 and 2 channels (each maybe tried again on a busy
            # machine): the first channel on the first stream, the second on
            # the second (started at once, in either order), each at its own
            # pace, without sound.
            inputs = "".join("a" if c.split(" -i ")[1].split(" -t ")[0] == SAMPLE_STREAM else "b" for c in commands)
            self.assertRegex(inputs, r"^a+(ab|ba)*$", commands)
            self.assertTrue(all(" -re " in c and " -t 2 -an " in c for c in commands), commands)
            self.assertIn("| tool | channels held | sample.h264 (352x288, 25 fps) | small.mp4 (160x120, 30 fps) "
                          "| megapixels/s |\n", run.stdout)
            for tool in ("pellmark-bench", "ffmpeg default threads"):
                shown = re.search(rf"\n\| {re.escape(tool)} \| ((?:at least )?([0-9]+)) \| ", run.stdout)
                held = int(shown[2])
                first, second = (held + 1) // 2, held // 2
                self.assertIn(f"\n| {tool} | {shown[1]} | {first} channel{'s' if first != 1 else ''}, {first * 25} fps, "
                              f"{first * 50} pictures | {second} channel{'s' if second != 1 else ''}, {second * 30} "
                              f"fps, {second * 60} pictures | "
                              f"{(first * 25 * 352 * 288 + second * 30 * 160 * 120) / 1e6:.2f} |\n", run.stdout)

    @unittest.skipUnless(PELLMARK_BENCH and shutil.which("ffmpeg"), "needs pellmark-bench (CTest names it) and ffmpeg")
    def test_a_stream_the_bench_refuses_is_refused_before_any_trial(self):
        def refused(stream):
            run = subprocess.run([sys.executable, os.path.join(BENCH, "capacity-ffmpeg"), SAMPLE_STREAM, "--stream",
                                  stream, "--seconds", "2", "--bench", PELLMARK_BENCH], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertEqual(run.returncode, 2, run.stdout)
            return run.stdout.splitlines()

        self.assertEqual(refused(HIGH10_STREAM),
                         [f"pellmark-bench: {os.path.abspath(HIGH10_STREAM)}: its H.264 video is 10-bit 4:2:0 "
                          "(yuv420p10le): the runtime converts only 8-bit 4:2:0 and monochrome; convert it first, e.g. "
                          f"ffmpeg -i {os.path.abspath(HIGH10_STREAM)} -c:v libx264 -pix_fmt yuv420p -an out.mp4"])
        # Files with no video at all, which ffprobe finds nothing in either:
        # the bench's own word on them, as for any file it refuses.
        with tempfile.TemporaryDirectory() as here:
            sound = os.path.join(here, "sound.m4a")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", sound],
                           check=True)
            text = os.path.join(here, "text.mp4")
            with open(text, "w") as f:
                f.write("not a film\n")
            for stream, why in ((sound, "with no video stream"), (text, "not a media file")):
                said = refused(stream)
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].startswith(f"pellmark-bench: {stream}: "), said)
                self.assertIn(why, said[0])


class SoakOnRealStreams(unittest.TestCase):
    """bench/soak with the real pellmark-bench, on files made here."""

    @unittest.skipUnless(PELLMARK_BENCH and shutil.which("ffmpeg"), "needs pellmark-bench (CTest names it) and ffmpeg")
    def test_a_refused_stream_is_named_as_the_user_gave_it_with_the_benchs_reason(self):
        # The soak decodes a private copy of the file: the bench's lines, its
        # advice and the soak's last line must still name the user's file.
        with tempfile.TemporaryDirectory() as here:
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-frames:v",
                            "5", "-c:v", "libx265", "-x265-params", "log-level=error", "hevc.mp4"], cwd=here,
                           check=True)
            run = subprocess.run([sys.executable, os.path.join(BENCH, "soak"), "--bin", PELLMARK_BENCH, "--stream",
                                  "hevc.mp4", "--seconds", "3", "--interval", "0.5"], cwd=here,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(run.returncode, 1, run.stdout)
            mine = os.path.join(here, "hevc.mp4")
            said = [line for line in run.stdout.splitlines() if line.startswith("pellmark-bench: ")]
            self.assertEqual(len(said), 1, run.stdout)
            self.assertTrue(said[0].startswith(f"pellmark-bench: {mine}: its video is H.265"), run.stdout)
            self.assertIn(f"convert it first, e.g. ffmpeg -i {mine} -c:v libx264", said[0])
            self.assertEqual(run.stdout.splitlines()[-1], "soak: FAILED: pellmark-bench ended before its looping "
                             "pass began, exit code 2: " + said[0].removeprefix("pellmark-bench: "))
            self.assertNotIn("/stream1/hevc.mp4", run.stdout)


def sample(seconds, frames, kib, cpu, channel_frames=None, other_cpus=None):
    record = {"type": "sample", "seconds": seconds, "frames": frames, "resident_kib": kib, "cpu_seconds": cpu}
    if channel_frames:
        record["channel_frames"] = channel_frames
    if other_cpus is not None:
        record["other_cpus"] = other_cpus
    return record


def with_other_cpus(samples, other_cpus):
    """The samples with other processes' CPUs, one figure per sample."""
    return [dict(r, other_cpus=other) for r, other in zip(samples, other_cpus)]


# A soak of 3 s, a sample every 0.5 s (some of them late), rows every 1 s:
# 200 fps in periods 1 and 2, 180 in period 3, and resident memory growing
# by 1300 KiB from the baseline (the first sample at 10 % of the run, 0.5 s)
# to the end.
SLOWING = [sample(0.5, 100, 40000, 0.9), sample(1.02, 204, 40100, 1.9), sample(1.5, 300, 40200, 2.8),
           sample(1.98, 400, 40800, 3.8), sample(2.5, 490, 41100, 4.7), sample(3.0, 580, 41300, 5.6)]
# The same run holding its speed (198 then 196 fps, -2 %) and its memory
# (+200 KiB).
STEADY = [sample(0.5, 100, 40000, 0.9), sample(1.0, 198, 40100, 1.9), sample(1.5, 297, 40200, 2.8),
          sample(2.0, 396, 40200, 3.8), sample(2.5, 494, 40200, 4.7), sample(3.0, 592, 40200, 5.6)]


def memory(samples):
    return [(r["seconds"], r["frames"], r["resident_kib"]) for r in samples]


def periods(samples):
    return [(r["seconds"], r["frames"], r["resident_kib"], r["cpu_seconds"], r.get("other_cpus")) for r in samples]


def row(number, fps, pictures, other_cpus=None, own_cpus=1.0):
    """A row of the report as speed_judgement reads it (times and memory unused)."""
    return soak.Row(number, number - 1.0, float(number), fps, 1, pictures, other_cpus, own_cpus)


class SoakFigures(unittest.TestCase):
    def test_a_row_per_period_ends_at_the_sample_nearest_its_boundary(self):
        self.assertEqual(soak.period_rows(periods(SLOWING), 1.0, 0.5),
                         [(1, 0.0, 1.02, 200.0, 40100, 204, None, 1.86), (2, 1.02, 1.98, 204.17, 40800, 196, None, 1.98),
                          (3, 1.98, 3.0, 176.47, 41300, 180, None, 1.76)])

    def test_a_periods_other_cpus_is_its_samples_weighted_by_their_intervals(self):
        # Period 1 ends at 1.02: 0.2 CPUs over 0.5 s and 1.0 over 0.52 s give
        # 0.61 (their plain mean, 0.6, would not); period 3 lacks a figure.
        loaded = with_other_cpus(SLOWING, [0.2, 1.0, 0.5, 0.5, 0.1, None])
        rows = soak.period_rows(periods(loaded), 1.0, 0.5)
        self.assertEqual([r.other_cpus for r in rows], [0.61, 0.5, None])

    def test_speed_held_compares_the_last_period_with_the_first(self):
        slowing = soak.period_rows(periods(SLOWING), 1.0, 0.5)
        self.assertEqual(soak.speed_line(slowing, "1", 2),
                         "period 3 176.47 fps vs period 1 200.00 fps (-11.8 %) - target at most 5 % slower: MISSED")
        steady = soak.period_rows(periods(STEADY), 1.0, 0.5)
        self.assertEqual(soak.speed_line(steady, "1", 2),
                         "period 3 196.00 fps vs period 1 198.00 fps (-1.0 %) - target at most 5 % slower: met")
        # A soak asks whether the pipeline slowed down: a faster end (a first
        # period held back by its start-up) held; 5.0 % slower still held.
        for last_fps, verdict in ((106.0, "met"), (466.0, "met"), (95.0, "met"), (94.9, "MISSED")):
            self.assertEqual(soak.speed_verdict([row(1, 100.0, 100), row(2, last_fps, 106)], 2), verdict, last_fps)
        # One period has nothing to compare with: no verdict, met or missed.
        self.assertEqual(soak.speed_verdict([row(1, 100.0, 100)], 2), "not judged")
        self.assertEqual(soak.speed_line([row(1, 100.0, 100)], "1", 2),
                         "fewer than two whole periods of 1 s, nothing to compare - target at most 5 % slower: "
                         "not judged")

    def test_a_period_of_too_few_pictures_is_no_baseline_nor_end(self):
        # The first period of a slow stream held no picture: 1.01 fps against
        # 0 is no speed held. A picture more or less must not move a period
        # by 5 % or more: 20 pictures at least, at either end.
        for first, last, verdict in ((row(1, 0.0, 0), row(8, 1.01, 1), "not judged"),
                                     (row(1, 19.0, 19), row(2, 19.0, 19), "not judged"),
                                     (row(1, 100.0, 100), row(2, 19.0, 19), "not judged"),
                                     (row(1, 20.0, 20), row(2, 20.0, 20), "met"),
                                     (row(1, 40.0, 40), row(2, 20.0, 20), "MISSED")):
            self.assertEqual(soak.speed_verdict([first, last], 2), verdict, (first, last))
        self.assertEqual(soak.speed_line([row(1, 0.0, 0), row(2, 1.01, 1)], "1", 2),
                         "period 2 1.01 fps vs period 1 0.00 fps (+0.0 %) - target at most 5 % slower: not judged: "
                         "period 1 "
                         "holds 0 pictures, fewer than the 20 that tell a change of 5 % from one picture more or less")

    def test_the_speed_is_judged_only_where_other_load_cannot_account_for_the_change(self):
        # fps in periods 1 and 2, what other processes and the bench took of
        # 2 CPUs in each, and the verdict. A period held back by load (others
        # at 0.2 CPUs or more, 1.8 or more busy in all) could have been up to
        # (bench + others) / bench times as fast; any other is what the bench
        # could do.
        cases = [
            # Saturated in both, others steady: -14 % is within what
            # neighbours' load alone does to the bench (-31.2 % to +11.0 %).
            (200.0, 172.0, (0.4, 1.6), (0.45, 1.55), "not judged"),
            # A quiet machine, or one with CPUs to spare: the bench's own.
            (200.0, 180.0, (0.05, 1.9), (0.05, 1.9), "MISSED"),
            (200.0, 180.0, (0.2, 0.8), (0.6, 0.8), "MISSED"),
            (200.0, 198.0, (0.05, 1.9), (0.6, 0.8), "met"),
            # Load that went away can hide a slowdown: period 1 could have
            # been twice as fast, so anything from -50 % to +0 %.
            (200.0, 200.0, (1.0, 1.0), (0.1, 1.0), "not judged"),
            # Slower by 20 % than a period 1 that could only have been faster.
            (200.0, 160.0, (1.0, 1.0), (0.1, 1.0), "MISSED"),
            # Load that came: the end could only have been faster.
            (200.0, 200.0, (0.1, 1.0), (1.0, 1.0), "met"),
            (200.0, 180.0, (0.1, 1.0), (1.0, 1.0), "not judged"),
            # The bench had no CPU in a saturated period: no bound at all.
            (200.0, 150.0, (0.05, 1.0), (2.0, 0.0), "not judged"),
            # Load unknown (a bench that does not record it): fps alone.
            (200.0, 180.0, (None, 1.0), (None, 1.0), "MISSED"),
            (200.0, 198.0, (None, 1.0), (0.5, 1.0), "met"),
        ]
        for first_fps, last_fps, (first_other, first_own), (last_other, last_own), verdict in cases:
            rows = [row(1, first_fps, int(first_fps), first_other, first_own),
                    row(2, last_fps, int(last_fps), last_other, last_own)]
            judged, why, load = soak.speed_judgement(rows, 2)
            case = (first_fps, last_fps, first_other, first_own, last_other, last_own)
            self.assertEqual(judged, verdict, case)
            self.assertEqual(load, verdict == "not judged", case)
        # The line says plainly what range the load leaves.
        self.assertEqual(soak.speed_line([row(1, 200.0, 200, 1.0, 1.0), row(2, 200.0, 200, 0.1, 1.0)], "1", 2),
                         "period 2 200.00 fps vs period 1 200.00 fps (+0.0 %) - target at most 5 % slower: not "
                         "judged: the machine was saturated and other processes took 1.00 in period 1 (the bench "
                         "1.00) of its 2 CPUs: the bench's own change could be anything from -50.0 % to +0.0 %, "
                         "across the -5 % line")

    def test_memory_growth_from_the_baseline_to_the_last_sample(self):
        # A 3 s run takes its baseline at 0.3 s: the first sample from then.
        self.assertEqual(soak.memory_growth(memory(SLOWING), 3.0), (0.5, 40000, 3.0, 41300, 1300))
        # A 20-minute run at minute 1; memory that shrinks has a negative growth.
        late = [(30.0, 900, 50000), (60.0, 1800, 52000), (600.0, 18000, 51000), (1200.0, 36000, 50500)]
        self.assertEqual(soak.memory_growth(late, 1200.0), (60.0, 52000, 1200.0, 50500, -1500))
        # A pipeline still filling its pools at minute 1 (fewer than 50
        # pictures) is measured from the first sample after them; one that
        # gets there only at its last sample is not measured at all.
        slow = [(30.0, 20, 50000), (60.0, 40, 52000), (600.0, 400, 54000), (1200.0, 800, 54100)]
        self.assertEqual(soak.memory_growth(slow, 1200.0), (600.0, 54000, 1200.0, 54100, 100))
        self.assertEqual(soak.memory_growth(slow[:2] + [(1200.0, 800, 54100)], 1200.0),
                         (None, None, 1200.0, 54100, None))


class ReplayedSoak(unittest.TestCase):
    """bench/soak as a user runs it, its bench a replay of recorded --json
    records (tests/bench/replay_bench): every figure of the report comes from
    the recording, only the time from SIGINT to exit is the soak's own."""

    REPLAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "replay_bench")

    def soak(self, records, extra=(), exit_delay=0.0, streams=1, cwd=None):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        recording = os.path.join(work.name, "records.jsonl")
        with open(recording, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
        stream_args = []
        for i in range(streams):
            stream = os.path.join(work.name, f"stream{i + 1}.h264")
            with open(stream, "wb") as f:
                f.write(b"\0\0\1")
            stream_args += ["--stream", stream]
        environment = dict(os.environ, REPLAY_RECORDS=recording, REPLAY_EXIT_DELAY=str(exit_delay))
        run = subprocess.run([sys.executable, os.path.join(BENCH, "soak"), "--bin", self.REPLAY, *stream_args,
                              "--seconds", "3", "--interval", "0.5", "--period", "1", *extra],
                             env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120,
                             cwd=cwd)
        return run.returncode, run.stdout

    @staticmethod
    def checked_run(samples):
        """A --check-passes run as the bench records it: the reference pass,
        passes and samples, then SIGINT and the records of the end."""
        passes = [{"type": "pass", "pass": n, "pictures": 75, "digest": "8f2a6c0f3e1d2b4a", "fps": 210.5,
                   "identical": True, "damaged_differences": 0} for n in (1, 2, 3)]
        return ([{"type": "reference", "pictures": 75, "digest": "8f2a6c0f3e1d2b4a", "fps": 190.25}] + passes
                + samples + [{"type": "sigint"},
                             {"type": "error_line", "text": "Error: decoder/h264decoder.cpp(826) Operation aborted",
                              "answers_halt": True},
                             {"type": "result", "stream": "s.h264", "stop_reason": "ctrl_c", "frames": 600,
                              "wall_seconds": 3.1, "fps": 193.55, "cpu_ms_per_frame": 9.5, "cores_busy": 1.84,
                              "peak_resident_mib": 40.4},
                             {"type": "check", "outcome": "identical", "complete_passes": 8, "pictures_of_next": 0,
                              "pictures_per_pass": 75, "file_once_pictures": 75, "reference": "file", "pass": 0,
                              "picture": 0, "digest": "0000000000000000", "expected": "0000000000000000",
                              "text": "passes identical: 8 complete passes and 0 pictures of the next"},
                             {"type": "verdict", "exit_code": 0, "failures": [], "reason": ""}])

    # The records a run without the check ends with.
    NO_CHECK_END = [{"type": "result", "stream": "s.h264", "stop_reason": "ctrl_c", "frames": 600,
                     "wall_seconds": 3.1, "fps": 193.55, "cpu_ms_per_frame": 9.5, "cores_busy": 1.84,
                     "peak_resident_mib": 40.4},
                    {"type": "verdict", "exit_code": 0, "failures": [], "reason": ""}]

    # The records a two-channel run ends with.
    MIX_END = [{"type": "channel", "channel": 1, "frames": 330, "fps": 106.45, "name": "stream1.h264",
                "width": 352, "height": 288, "stream_rate": 25},
               {"type": "channel", "channel": 2, "frames": 300, "fps": 96.77, "name": "stream2.h264",
                "width": 320, "height": 240, "stream_rate": 29.97},
               {"type": "channels", "stream": "stream1.h264 stream2.h264", "channels": 2,
                "stop_reason": "ctrl_c", "frames": 630, "fps": 203.23, "seconds": 3.1, "cpu_ms_per_frame": 9.5,
                "cores_busy": 1.93, "peak_resident_mib": 40.1},
               {"type": "verdict", "exit_code": 0, "failures": [], "reason": ""}]

    def test_missed_targets_are_reported_and_fail_only_a_strict_soak(self):
        code, output = self.soak(self.checked_run(SLOWING))
        self.assertEqual(code, 0, output)
        self.assertIn("  speed held:              period 3 176.47 fps vs period 1 200.00 fps (-11.8 %) "
                      "- target at most 5 % slower: MISSED\n", output)
        self.assertIn("  memory growth:           1300 KiB (1.270 MiB) - target < 1 MiB: MISSED\n", output)
        self.assertIn("  pictures:                all identical: 8 complete passes and 0 pictures of the next\n",
                      output)
        code, output = self.soak(self.checked_run(SLOWING), ["--strict"])
        self.assertEqual(code, 1, output)
        self.assertTrue(output.rstrip().endswith("soak: a target was missed"), output)

    def test_a_slow_exit_after_sigint_is_measured_and_fails_a_strict_soak(self):
        code, output = self.soak(self.checked_run(STEADY), ["--strict"], exit_delay=0.8)
        self.assertEqual(code, 1, output)
        self.assertIn("target at most 5 % slower: met\n", output)
        self.assertIn("  memory growth:           200 KiB (0.195 MiB) - target < 1 MiB: met\n", output)
        shown = re.search(r"\n  SIGINT to exit: +([0-9.]+) s - target < 0.5 s: (\S+)\n", output)
        self.assertIsNotNone(shown, output)
        self.assertGreaterEqual(float(shown[1]), 0.8, output)
        self.assertLess(float(shown[1]), 60, output)
        self.assertEqual(shown[2], "MISSED", output)
        self.assertTrue(output.rstrip().endswith("soak: a target was missed"), output)

    def test_a_channel_that_slows_is_missed_while_the_total_holds(self):
        # Two channels: the first speeds up as much as the second slows (100
        # then 110 fps, held, and 100 then 90 fps, missed), so 200 pictures a
        # second in all.
        # Their pictures differ in size (352x288 and 320x240, 101376 and
        # 76800 pixels): the mix is timed in megapixels per second, 17.82
        # (100 x 101376 + 100 x 76800) in period 1, 18.06 (110 x 101376 + 90
        # x 76800) in period 3, and holds.
        samples = [sample(0.5, 100, 40000, 0.9, [50, 50]), sample(1.0, 200, 40000, 1.9, [100, 100]),
                   sample(1.5, 300, 40000, 2.8, [152, 148]), sample(2.0, 400, 40000, 3.8, [205, 195]),
                   sample(2.5, 500, 40000, 4.7, [260, 240]), sample(3.0, 600, 40000, 5.6, [315, 285])]
        code, output = self.soak(samples + [{"type": "sigint"}] + self.MIX_END, ["--strict"], streams=2)
        self.assertEqual(code, 1, output)
        self.assertRegex(output, r"\n  period +seconds +Mpx/s +bench CPUs +other CPUs +resident KiB\n"
                                 r"  1 +0\.0-1\.0 +17\.82 +1\.90 +- +40000\n  2 +1\.0-2\.0 +17\.94 +1\.90 +- +40000\n")
        self.assertIn("  speed held:              period 3 18.06 Mpx/s vs period 1 17.82 Mpx/s (+1.3 %) "
                      "- target at most 5 % slower: met\n", output)
        self.assertIn("  channel 1:               stream1.h264, 352x288, 25 fps: 330 frames, 106.45 fps\n"
                      "                           speed held: period 3 110.00 fps vs period 1 100.00 fps (+10.0 %) "
                      "- target at most 5 % slower: met\n", output)
        self.assertIn("  channel 2:               stream2.h264, 320x240, 29.97 fps: 300 frames, 96.77 fps\n"
                      "                           speed held: period 3 90.00 fps vs period 1 100.00 fps (-10.0 %) "
                      "- target at most 5 % slower: MISSED\n", output)
        # Each stream's pictures and fps, the channels' own, and the whole
        # mix by its pixels: 106.45 x 101376 + 96.77 x 76800.
        self.assertIn("  stream 1:                stream1.h264, 352x288: 330 pictures, 106.45 fps (channel 1)\n"
                      "  stream 2:                stream2.h264, 320x240: 300 pictures, 96.77 fps (channel 2)\n"
                      "  mix:                     18.22 megapixels per second (width x height x pictures / s, every "
                      "channel)\n", output)
        self.assertTrue(output.rstrip().endswith("soak: a target was missed"), output)

    def test_a_streams_totals_add_up_its_channels(self):
        # Three channels on two streams: channels 1 and 3 decode stream 1.
        samples = [sample(t / 2, 125 * t, 40000, 0.9 * t, [50 * t, 25 * t, 50 * t]) for t in range(1, 7)]
        end = [{"type": "channel", "channel": 1, "frames": 300, "fps": 100.0, "name": "stream1.h264",
                "width": 352, "height": 288, "stream_rate": 25},
               {"type": "channel", "channel": 2, "frames": 150, "fps": 50.0, "name": "stream2.h264",
                "width": 320, "height": 240, "stream_rate": 30},
               {"type": "channel", "channel": 3, "frames": 294, "fps": 98.0, "name": "stream1.h264",
                "width": 352, "height": 288, "stream_rate": 25}] + self.MIX_END[2:]
        code, output = self.soak(samples + [{"type": "sigint"}] + end, ["--channels", "3"], streams=2)
        self.assertEqual(code, 0, output)
        # 198 fps of 101376 pixels and 50 of 76800.
        self.assertIn("  stream 1:                stream1.h264, 352x288: 594 pictures, 198.00 fps (channels 1, 3)\n"
                      "  stream 2:                stream2.h264, 320x240: 150 pictures, 50.00 fps (channel 2)\n"
                      "  mix:                     23.91 megapixels per second", output)
        # Every period: (100 + 100) x 101376 + 50 x 76800 pixels a second.
        self.assertIn("  speed held:              period 3 24.12 Mpx/s vs period 1 24.12 Mpx/s (+0.0 %)", output)

    def test_a_first_period_without_a_picture_is_no_baseline(self):
        # A stream of a picture a second, its first picture late: period 1
        # holds none, so no verdict on the total nor on the channel; a strict
        # soak fails, since the same run would never be judged.
        samples = [sample(0.5, 0, 40000, 0.5, [0]), sample(1.0, 0, 40000, 1.0, [0]),
                   sample(1.5, 1, 40000, 1.5, [1]), sample(2.0, 2, 40000, 2.0, [2]),
                   sample(2.5, 2, 40000, 2.5, [2]), sample(3.0, 3, 40000, 3.0, [3])]
        run = self.checked_run(samples)
        code, output = self.soak(run)
        self.assertEqual(code, 0, output)
        self.assertIn("  speed held:              period 3 1.00 fps vs period 1 0.00 fps (+0.0 %) - target at most 5 % "
                      "slower: not judged: period 1 holds 0 pictures, fewer than the 20 that tell a change of 5 % from "
                      "one picture more or less\n", output)
        code, output = self.soak(run, ["--strict"])
        self.assertEqual(code, 1, output)
        self.assertIn("\nsoak: the speed could not be judged: period 1 holds 0 pictures, fewer than the 20 that tell "
                      "a change of 5 % from one picture more or less; ", output)
        self.assertTrue(output.rstrip().endswith("; run longer or with longer periods"), output)
        # A mix: the total holds 100 fps in each period, its first channel
        # shows nothing in period 1 (and the second slows as the first
        # starts, which is missed).
        mix = [sample(0.5, 50, 40000, 0.9, [0, 50]), sample(1.0, 100, 40000, 1.9, [0, 100]),
               sample(1.5, 150, 40000, 2.8, [25, 125]), sample(2.0, 200, 40000, 3.8, [50, 150]),
               sample(2.5, 250, 40000, 4.7, [75, 175]), sample(3.0, 300, 40000, 5.6, [100, 200])]
        code, output = self.soak(mix + [{"type": "sigint"}] + self.MIX_END, streams=2)
        self.assertEqual(code, 0, output)
        # 100 pictures a second throughout, but first all of the smaller
        # stream: 7.68 megapixels per second, then 8.91.
        self.assertIn("  speed held:              period 3 8.91 Mpx/s vs period 1 7.68 Mpx/s (+16.0 %) "
                      "- target at most 5 % slower: met\n", output)
        self.assertIn("  channel 1:               stream1.h264, 352x288, 25 fps: 330 frames, 106.45 fps\n"
                      "                           speed held: period 3 50.00 fps vs period 1 0.00 fps (+0.0 %) - "
                      "target at most 5 % slower: not judged: period 1 holds 0 pictures", output)

    def test_a_change_other_load_accounts_for_is_neither_met_nor_missed(self):
        # SLOWING (-11.8 %, its memory steady) on a bench of 2 CPUs busy with
        # 1.86 of them in period 1 and 1.76 in period 3, while other
        # processes took 1.00 in period 3 and nothing before: the machine
        # saturated, period 3 could have been 2.76 / 1.76 times as fast, so
        # the bench's own change lies anywhere from -11.8 % to +38.4 %. With
        # a quiet machine throughout it is missed.
        machine = {"type": "machine", "cpu": "Test CPU", "cores": 2, "usable_cores": 2, "libavcodec": "59.37.100",
                   "version": "0.1"}
        slowing = [dict(r, resident_kib=40000) for r in SLOWING]
        loaded = [machine] + self.checked_run(with_other_cpus(slowing, [0.0, 0.0, 0.0, 0.0, 1.0, 1.0]))
        code, output = self.soak(loaded, ["--strict"])
        self.assertEqual(code, 0, output)
        self.assertIn("  speed held:              period 3 176.47 fps vs period 1 200.00 fps (-11.8 %) - target "
                      "at most 5 % slower: not judged: the machine was saturated and other processes took 1.00 in "
                      "period 3 (the bench 1.76) of its 2 CPUs: the bench's own change could be anything from "
                      "-11.8 % to +38.4 %, across the -5 % line\n", output)
        # Beside each period's fps, and on average over the run: the last
        # two samples' 1.02 s of the 3 s.
        self.assertRegex(output, r"\n  period +seconds +fps +bench CPUs +other CPUs +resident KiB\n"
                                 r"  1 +0\.0-1\.0 +200\.00 +1\.86 +0\.00 +40000\n")
        self.assertIn("\n  3        2.0-3.0                176.47       1.76       1.00          40000\n", output)
        self.assertIn(f"  other processes:         {1.02 / 3:.2f} of the 2 CPUs on average\n", output)
        self.assertIn("soak: the speed was not judged, other processes' load could account for its change: "
                      "--strict counts it neither met nor missed", output)
        quiet = [machine] + self.checked_run(with_other_cpus(slowing, [0.1] * 6))
        code, output = self.soak(quiet, ["--strict"])
        self.assertEqual(code, 1, output)
        self.assertIn("(-11.8 %) - target at most 5 % slower: MISSED\n", output)
        # Each channel of a mix is judged the same way: channel 2's 20 %
        # slowdown in a saturated period 3 (the bench 1.80, others 0.50)
        # falls within what the load could do; channel 1 kept its speed in
        # that period, and could only have been faster.
        mix = [sample(0.5, 100, 40000, 0.9, [50, 50], 0.0), sample(1.0, 200, 40000, 1.9, [100, 100], 0.0),
               sample(1.5, 295, 40000, 2.8, [150, 145], 0.0), sample(2.0, 390, 40000, 3.8, [200, 190], 0.0),
               sample(2.5, 480, 40000, 4.7, [250, 230], 0.5), sample(3.0, 570, 40000, 5.6, [300, 270], 0.5)]
        code, output = self.soak([machine] + mix + [{"type": "sigint"}] + self.MIX_END, ["--strict"], streams=2)
        self.assertEqual(code, 0, output)
        self.assertIn("                           speed held: period 3 80.00 fps vs period 1 100.00 fps (-20.0 %) - "
                      "target at most 5 % slower: not judged: the machine was saturated and other processes took "
                      "0.50 in period 3 (the bench 1.80)", output)
        self.assertIn("  channel 1:               stream1.h264, 352x288, 25 fps: 330 frames, 106.45 fps\n"
                      "                           speed held: period 3 100.00 fps vs period 1 100.00 fps (+0.0 %) - "
                      "target at most 5 % slower: met\n", output)

    def test_the_memory_baseline_waits_for_the_pipeline_to_warm_up(self):
        # A 2160p stream of a few pictures: memory climbs while the
        # pipeline's first pictures fill its pools, then stays flat. 10 % of
        # the run (0.3 s) falls on its sixth picture; the baseline is the
        # first sample after 50, at 1.5 s.
        warming = [sample(0.5, 6, 180000, 0.9), sample(1.0, 30, 220000, 1.9), sample(1.5, 60, 250100, 2.8),
                   sample(2.0, 90, 250180, 3.8), sample(2.5, 120, 250180, 4.7), sample(3.0, 150, 250180, 5.6)]
        code, output = self.soak(self.checked_run(warming), ["--strict"])
        self.assertEqual(code, 0, output)
        self.assertIn("  resident at 1.500 s:     250100 KiB (the first sample after 10 % of the run and 50 "
                      "pictures)\n", output)
        self.assertIn("  memory growth:           80 KiB (0.078 MiB) - target < 1 MiB: met\n", output)
        # Never 50 pictures before the last sample: nothing to measure from.
        cold = [dict(r, frames=r["frames"] // 4) for r in warming]
        code, output = self.soak(self.checked_run(cold), ["--strict"])
        self.assertEqual(code, 1, output)
        self.assertIn("  memory growth:           not judged: no sample before the last came after both 10 % of "
                      "the run and the loop's first 50 pictures\n", output)
        self.assertIn("; the memory growth could not be judged: no sample before the last came after both 10 % of "
                      "the run and the loop's first 50 pictures; run longer", output)

    def test_the_soaks_time_starts_after_the_reference_list_check(self):
        # The bench spends 4 s on the list check before its loop: all of a
        # 3 s soak, had the soak's clock run meanwhile.
        records = ([{"type": "replay_pause", "seconds": 4},
                    {"type": "reference_list", "outcome": "match", "text": "reference list: all 75 pictures match"}]
                   + STEADY + [{"type": "sigint"},
                               {"type": "result", "stream": "s.h264", "stop_reason": "ctrl_c", "frames": 600,
                                "wall_seconds": 3.1, "fps": 193.55, "cpu_ms_per_frame": 9.5, "cores_busy": 1.84,
                                "peak_resident_mib": 40.4},
                               {"type": "verdict", "exit_code": 0, "failures": [], "reason": ""}])
        code, output = self.soak(records, ["--no-check", "--reference", "list.framemd5", "--strict"])
        self.assertEqual(code, 0, output)
        self.assertIn("  reference list: all 75 pictures match\n", output)
        self.assertIn("  ran for:                 3.000 s, 6 samples", output)
        shown = re.search(r"\n  before that: +reference list check ([0-9.]+) s \(from the bench's start, not in "
                          r"the soak's time\)\n", output)
        self.assertIsNotNone(shown, output)
        self.assertGreaterEqual(float(shown[1]), 4.0, output)
        self.assertLess(float(shown[1]), 60, output)

    def test_without_the_check_the_soaks_time_starts_with_the_loop(self):
        # A bench 1.5 s in starting up, then a sample every 0.5 s as the loop
        # runs: the soak's 3 s are the loop's, with all six samples, not the
        # 3 s from the bench's start.
        paced = [{"type": "replay_pause", "seconds": 1.0}]
        for r in STEADY:
            paced += [{"type": "replay_pause", "seconds": 0.5}, r]
        for extra, streams in ((["--no-check"], 1), ([], 2)):
            samples = [dict(r, channel_frames=[r["frames"] // 2, r["frames"] - r["frames"] // 2])
                       if "frames" in r and streams == 2 else r for r in paced]
            end = self.MIX_END if streams == 2 else self.NO_CHECK_END
            code, output = self.soak(samples + [{"type": "sigint"}] + end, extra, streams=streams)
            self.assertEqual(code, 0, output)
            self.assertIn("  ran for:                 3.000 s, 6 samples", output)

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is missing (Debian package gnuplot-nox)")
    def test_a_plot_named_as_a_pipe_is_a_file(self):
        # gnuplot's "set output" opens a name beginning with "|" as a pipe to
        # a command: the plot must be drawn into a file of that name.
        with tempfile.TemporaryDirectory() as here:
            name = "|touch ran-from-plot"
            code, output = self.soak(self.checked_run(STEADY), ["--plot", name, "--csv", "|touch ran-from-csv"],
                                     cwd=here)
            self.assertEqual(code, 0, output)
            self.assertEqual(sorted(os.listdir(here)), ["|touch ran-from-csv", name], output)
            with open(os.path.join(here, name), "rb") as plot:
                self.assertEqual(plot.read(4), b"\x89PNG", output)

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is missing (Debian package gnuplot-nox)")
    def test_the_plot_shows_its_verdicts_each_streams_speed_and_the_baseline(self):
        """The plot drawn again as text (gnuplot's dumb terminal), from the
        script and arguments the soak gave gnuplot, kept by a wrapper."""
        gnuplot = shutil.which("gnuplot")
        mix = [sample(0.5, 100, 40000, 0.9, [50, 50]), sample(1.0, 200, 40000, 1.9, [100, 100]),
               sample(1.5, 300, 40000, 2.8, [152, 148]), sample(2.0, 400, 40000, 3.8, [205, 195]),
               sample(2.5, 500, 40000, 4.7, [260, 240]), sample(3.0, 600, 40000, 5.6, [315, 285])]
        cases = [
            (self.checked_run(STEADY), 1, ["speed held: met (-1.0 % from period 1 to period 3)",
                                           "memory growth from 0.5 s: 200 KiB, target < 1 MiB: met; passes identical "
                                           "(8 complete passes)", "fps per 0.5 s"]),
            (self.checked_run(SLOWING), 1, ["speed held: MISSED (-11.8 % from period 1 to period 3)",
                                            "memory growth from 0.5 s: 1300 KiB, target < 1 MiB: MISSED"]),
            (mix + [{"type": "sigint"}] + self.MIX_END, 2,
             ["speed held, megapixels/s of the mix: met (+1.3 % from period 1 to period 3); channel 1 met, "
              "channel 2 MISSED", "pictures not checked", "stream1.h264", "stream2.h264",
              "mix, megapixels/s per 0.5 s"]),
        ]
        for records, streams, shown in cases:
            with tempfile.TemporaryDirectory() as here:
                kept = os.path.join(here, "kept")
                os.mkdir(kept)
                wrapper = os.path.join(here, "gnuplot")
                with open(wrapper, "w") as f:
                    f.write(f"#!/bin/sh\ncp \"$2\" \"$5\" \"$6\" '{kept}'\nprintf '%s\\n' \"$@\" > '{kept}/arguments'\n"
                            f"exec '{gnuplot}' \"$@\"\n")
                os.chmod(wrapper, 0o755)
                old_path = os.environ["PATH"]
                os.environ["PATH"] = f"{here}:{old_path}"
                try:
                    code, output = self.soak(records, ["--plot", os.path.join(here, "soak.png")], streams=streams)
                finally:
                    os.environ["PATH"] = old_path
                self.assertEqual(code, 0, output)
                with open(os.path.join(kept, "arguments")) as f:
                    arguments = f.read().splitlines()
                with open(os.path.join(kept, "plot.gp")) as f:
                    script = f.read().replace("set terminal pngcairo size 1000,700", "set terminal dumb size 240,80")
                with open(os.path.join(kept, "plot.gp"), "w") as f:
                    f.write(script)
                # The same arguments, the data files as kept and text out.
                arguments[1:3] = [os.path.join(kept, "plot.gp"), os.path.join(here, "plot.txt")]
                arguments[4:6] = [os.path.join(kept, "fps"), os.path.join(kept, "samples")]
                drawn = subprocess.run([gnuplot, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, timeout=60)
                self.assertEqual(drawn.returncode, 0, drawn.stdout)
                with open(os.path.join(here, "plot.txt")) as f:
                    text = f.read()
                for words in shown + ["baseline: memory growth measured from here"]:
                    self.assertIn(words, text)

    def test_an_output_never_lands_on_an_input_or_the_other_output(self):
        with tempfile.TemporaryDirectory() as here:
            listed = os.path.join(here, "s.md5")
            with open(listed, "w") as f:
                f.write("#format: frame checksums\n")
            os.symlink("s.md5", os.path.join(here, "link.md5"))
            cases = [(["--reference", listed, "--csv", listed], f"soak: {listed} is the --reference list itself"),
                     (["--reference", listed, "--csv", os.path.join(here, "link.md5")], "is the --reference list itself")]
            if shutil.which("gnuplot"):
                later = os.path.join(here, "later")
                cases += [(["--reference", listed, "--plot", listed], "is the --reference list itself"),
                          (["--csv", later, "--plot", os.path.join(here, ".", "later")],
                           f"soak: --csv and --plot name the same file, {here}/./later"),
                          (["--csv", listed, "--plot", os.path.join(here, "link.md5")],
                           "soak: --csv and --plot name the same file")]
            for extra, says in cases:
                code, output = self.soak([{"type": "sigint"}], extra)
                self.assertEqual(code, 1, output)
                self.assertTrue(output.startswith("soak: ") and says in output, f"{extra}\n{output}")
                self.assertNotIn("Soak:", output)
            with open(listed) as f:
                self.assertEqual(f.read(), "#format: frame checksums\n")
            self.assertFalse(os.path.exists(os.path.join(here, "later")))

    def test_times_the_bench_would_refuse_are_refused_first(self):
        for extra, says in ((["--interval", "0.0001"], "soak: --interval needs a number from 0.001 to 10000000"),
                            (["--stall", "0.0001"], "soak: --stall needs a number from 0.001 to 10000000"),
                            (["--stall", "99999999"], "soak: --stall needs a number from 0.001 to 10000000")):
            code, output = self.soak([{"type": "sigint"}], extra)
            self.assertEqual(code, 1, output)
            self.assertEqual(output.strip(), says)

    def test_a_stream_named_as_an_option_reaches_the_bench_as_a_stream(self):
        # The bench's command line as the soak gives it, kept by a wrapper
        # around the replay.
        with tempfile.TemporaryDirectory() as here:
            with open(os.path.join(here, "-clip.h264"), "wb") as f:
                f.write(b"\0\0\1")
            kept = os.path.join(here, "arguments")
            wrapper = os.path.join(here, "bench")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{kept}'\nexec '{self.REPLAY}' \"$@\"\n")
            os.chmod(wrapper, 0o755)
            recording = os.path.join(here, "records.jsonl")
            with open(recording, "w") as f:
                f.writelines(json.dumps(r) + "\n" for r in self.checked_run(STEADY))
            run = subprocess.run([sys.executable, os.path.join(BENCH, "soak"), "--bin", wrapper, "--in-place",
                                  "--stream", "-clip.h264", "--seconds", "3", "--interval", "0.5"],
                                 env=dict(os.environ, REPLAY_RECORDS=recording), cwd=here, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout)
            with open(kept) as f:
                arguments = f.read().splitlines()
            self.assertEqual(arguments[0], os.path.join(os.path.realpath(here), "-clip.h264"), arguments)

    def test_ended_from_outside_the_soak_and_its_bench_leave_no_private_copy(self):
        # The soak's copy of the stream and the bench's own (of a container's
        # video, which the bench removes when SIGTERM ends it).
        for sent, said in ((signal.SIGHUP, "soak: hung up"), (signal.SIGTERM, "soak: terminated")):
            with self.subTest(said), tempfile.TemporaryDirectory() as here:
                scratch = os.path.join(here, "tmp")
                os.mkdir(scratch)
                stream = os.path.join(here, "s.h264")
                with open(stream, "wb") as f:
                    f.write(b"\0\0\1")
                recording = os.path.join(here, "records.jsonl")
                with open(recording, "w") as f:
                    f.writelines(json.dumps(r) + "\n" for r in self.checked_run(STEADY))
                soak = subprocess.Popen([sys.executable, os.path.join(BENCH, "soak"), "--bin", self.REPLAY,
                                         "--stream", stream, "--seconds", "600", "--interval", "0.5"],
                                        env=dict(os.environ, REPLAY_RECORDS=recording, REPLAY_PRIVATE_COPY="1",
                                                 TMPDIR=scratch),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                # Both copies made, the run under way.
                for line in soak.stdout:
                    if line.startswith("  reference pass:"):
                        break
                self.assertEqual(len(os.listdir(scratch)), 2)
                soak.send_signal(sent)
                output = soak.communicate(timeout=60)[0]
                self.assertEqual(soak.returncode, 1, output)
                self.assertIn(said, output)
                self.assertEqual(os.listdir(scratch), [])

    def test_on_a_terminal_a_line_a_period_says_which_passes_were_checked(self):
        """Passes 1-3 come at once, 4-6 after 1.5 s of the 3 s soak's
        periods of 1 s: on a terminal one line a period, no line a pass;
        piped, a line a pass as before."""
        records = self.checked_run(STEADY)
        passes = [r for r in records if r["type"] == "pass"]
        later = [dict(p, **{"pass": p["pass"] + 3}) for p in passes]
        records = records[:4] + [{"type": "replay_pause", "seconds": 1.5}] + later + records[4:]
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        recording = os.path.join(work.name, "records.jsonl")
        with open(recording, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
        stream = os.path.join(work.name, "stream.h264")
        with open(stream, "wb") as f:
            f.write(b"\0\0\1")
        command = [sys.executable, os.path.join(BENCH, "soak"), "--bin", self.REPLAY, "--stream", stream,
                   "--seconds", "3", "--interval", "0.5", "--period", "1"]
        environment = dict(os.environ, REPLAY_RECORDS=recording)
        main, terminal = pty.openpty()
        run = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(main)
        self.assertEqual(run.wait(timeout=60), 0, shown)
        text = shown.decode().replace("\r\n", "\n")
        self.assertNotRegex(text, r"\n  pass [0-9]+:")
        self.assertIn("\n  period 1 (0.0-1.0 s): passes 1-3 checked, all identical\n", text)
        self.assertIn("\n  period 2 (1.0-2.0 s): passes 4-6 checked, all identical\n", text)
        self.assertIn("\n  period 3 (2.0-3.0 s): no pass ended\n", text)

        piped = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=60)
        self.assertEqual(piped.returncode, 0, piped.stdout)
        self.assertEqual(re.findall(r"\n  pass ([0-9]+):", piped.stdout), [str(n) for n in range(1, 7)])
        self.assertNotIn("\n  period 1 (", piped.stdout)

    def test_the_report_names_the_machine_the_bench_measured_on(self):
        machine = {"type": "machine", "cpu": "Test CPU @ 3.00GHz", "cores": 12, "usable_cores": 12,
                   "libavcodec": "59.37.100", "version": "0.1"}
        code, output = self.soak([machine] + self.checked_run(STEADY))
        self.assertEqual(code, 0, output)
        self.assertIn("\n  machine:                 Test CPU @ 3.00GHz, 12 cores, libavcodec 59.37.100, "
                      "pellmark-bench 0.1\n", output)

    def test_the_load_is_of_the_cpus_the_bench_may_use(self):
        # Kept to one CPU by --cpus, the bench counts other processes' load
        # on that CPU alone: the report's CPUs are that one, not the
        # machine's; a bench that records its own count is taken at its word.
        loaded = self.checked_run(with_other_cpus(STEADY, [0.5] * 6))
        machine = {"type": "machine", "cpu": "Test CPU", "cores": 8, "usable_cores": 3, "libavcodec": "59.37.100",
                   "version": "0.1"}
        for records, extra, cpus in ((loaded, ["--cpus", "0"], "1 CPU"), ([machine] + loaded, [], "3 CPUs")):
            code, output = self.soak(records, extra)
            self.assertEqual(code, 0, output)
            self.assertRegex(output, rf"\nSoak of replay_bench on stream1.h264, [^\n]*, {cpus}"
                             + (r" \(taskset -c 0\)\n" if extra else r"\n"))
            self.assertIn(f"  other processes:         0.50 of the {cpus} on average\n", output)

    def test_version_names_the_project_and_the_bench_with_its_libavcodec(self):
        with open(os.path.join(BENCH, "..", "CMakeLists.txt")) as cmake:
            project = re.search(r"project\(Pellmark VERSION ([0-9.]+)", cmake.read()).group(1)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        bench = os.path.join(work.name, "bench")
        with open(bench, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = --version ] && echo "pellmark-bench 7.7 (Pellmark 7.7), on libavcodec 1.2.3"\n')
        os.chmod(bench, 0o755)
        for tool, option in (("soak", "--bin"), ("compare", "--bench")):
            for args in ([option, bench, "--version"], ["--version", option, bench]):
                run = subprocess.run([sys.executable, os.path.join(BENCH, tool), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stdout)
                self.assertEqual(run.stdout, f"bench/{tool} {project} (Pellmark {project}), running pellmark-bench "
                                 "7.7 (Pellmark 7.7), on libavcodec 1.2.3\n")

    def test_a_mix_refuses_what_is_for_one_pipeline(self):
        for extra, says in ((["--reference", "list.framemd5"], "soak: --reference is for one stream on one channel"),
                            (["--channels", "1"], "soak: 2 streams need at least as many channels, not 1")):
            code, output = self.soak([{"type": "sigint"}], extra, streams=2)
            self.assertEqual(code, 1, output)
            self.assertEqual(output.strip(), says)


if __name__ == "__main__":
    unittest.main()
