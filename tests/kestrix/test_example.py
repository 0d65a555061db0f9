"""examples/estimator.py end to end, on a short run."""

import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "estimator.py"


@pytest.mark.skipif(not EXAMPLE.is_file(), reason="examples/ is not part of this checkout")
def test_grid_search_example_plots_every_setting(tmp_path):
    pytest.importorskip("matplotlib")  # the examples extra; the wheel's test environment has none
    png = tmp_path / "curves.png"
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--max-iter", "30", "--cv", "2", "--output", str(png)],
        capture_output=True, text=True, check=False, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert len(re.findall(r"^\s+0\.\d{4}  alpha=", result.stdout, flags=re.MULTILINE)) == 8
    assert png.stat().st_size > 10_000 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert float(re.search(r"Held-out accuracy: ([0-9.]+)", result.stdout).group(1)) > 0.95
