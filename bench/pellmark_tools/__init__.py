"""The bench's scripts: bench/soak, bench/compare and bench/capacity-ffmpeg
are thin entry points to the modules here, which the tests import."""
