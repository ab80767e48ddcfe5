"""Reading a large .vtu file: read_vtu against VTK's plain vtkXMLUnstructuredGridReader, each read in
a fresh process, side by side in one run. Prints the time ratio, the peak memory of each read
(the rise of the peak resident size over the process's size before reading), and the memory that
read_vtu's estimate states against its measured peak.

    PYTHONPATH=build/dev-TAG/pkg .venv/bin/python bench/bench_vtu_read.py [--repeat N] [--dir D]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap

MAKE = """
import sys
import numpy as np, vtk
from vtkmodules.util.numpy_support import numpy_to_vtk
n, path, mode, compressor, field = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] == "1"
rng = np.random.default_rng(0)
grid = vtk.vtkUnstructuredGrid()
points = vtk.vtkPoints()
points.SetData(numpy_to_vtk(rng.random((n, 3)), deep=True))
grid.SetPoints(points)
cells = vtk.vtkCellArray()
m = n // 4 * 4
cells.SetData(numpy_to_vtk(np.arange(0, m + 1, 4, dtype=np.int64), deep=True, array_type=vtk.VTK_ID_TYPE),
              numpy_to_vtk(rng.permutation(m).astype(np.int64), deep=True, array_type=vtk.VTK_ID_TYPE))
grid.SetCells(vtk.VTK_TETRA, cells)
for name, comps in [("s", 1), ("v", 3)]:
    a = numpy_to_vtk(rng.random((n, comps)) if comps > 1 else rng.random(n), deep=True)
    a.SetName(name)
    grid.GetPointData().AddArray(a)
if field:
    time_value = numpy_to_vtk(np.array([1.5]), deep=True)
    time_value.SetName("TimeValue")
    grid.GetFieldData().AddArray(time_value)
w = vtk.vtkXMLUnstructuredGridWriter()
w.SetFileName(path)
w.SetInputData(grid)
getattr(w, "SetDataModeTo" + mode)()
getattr(w, "SetCompressorTypeTo" + compressor)()
if mode == "Appended":
    w.EncodeAppendedDataOff()
assert w.Write() == 1
"""

READ = """
import resource, sys, time
import vtk
from vorlan import export
path, how = sys.argv[1], sys.argv[2]
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
before = rss()
start = time.perf_counter()
if how == "vtk":
    r = vtk.vtkXMLUnstructuredGridReader()
    r.SetFileName(path)
    r.Update()
    grid = r.GetOutput()
else:
    grid = export.read_vtu(path)
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(elapsed, peak - before, grid.GetNumberOfPoints())
"""

# The estimate, from the memory error of a read that may take almost nothing.
ESTIMATE = """
import resource, sys
from vorlan import export
# A read-only file map does not count against the data limit: 1 MiB of room leaves only the estimate.
data = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmData:")) * 1024
resource.setrlimit(resource.RLIMIT_DATA, (data + (1 << 20), resource.RLIM_INFINITY))
try:
    export.read_vtu(sys.argv[1])
    print("read")
except MemoryError as error:
    print(error)
"""


def run(code, *args):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None)
    options = parser.parse_args()
    directory = options.dir or tempfile.mkdtemp(prefix="bench-vtu-")
    os.makedirs(directory, exist_ok=True)
    # A file with field arrays is parsed twice: the reader reads those arrays while it parses.
    cases = [("binary inline, zlib", 4_500_000, "Binary", "ZLib", False),
             ("raw appended, no compression", 6_000_000, "Appended", "None", False),
             ("binary inline, zlib, a field array", 4_500_000, "Binary", "ZLib", True)]
    for label, n, mode, compressor, field in cases:
        path = os.path.join(directory, f"{mode}-{compressor}{'-field' if field else ''}.vtu")
        if not os.path.exists(path):
            run(MAKE, n, path, mode, compressor, int(field))
        size = os.path.getsize(path)
        times = {"vtk": [], "vorlan": []}
        peaks = {"vtk": [], "vorlan": []}
        for _ in range(options.repeat):
            for how in ("vtk", "vorlan"):
                elapsed, peak, points = run(READ, path, how).split()
                assert int(points) == n
                times[how].append(float(elapsed))
                peaks[how].append(int(peak))
        message = run(ESTIMATE, path)
        found = re.search(r"needs ([\d.]+) (bytes|KiB|MiB|GiB|TiB)", message)
        units = {"bytes": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "TiB": 2**40}
        estimate = float(found.group(1)) * units[found.group(2)] if found else None
        best = {how: min(t) for how, t in times.items()}
        peak = {how: max(p) for how, p in peaks.items()}
        print(f"{label}: {size / 1e6:.0f} MB file, {n} points")
        print(f"  time    read_vtu {best['vorlan']:.3f} s, plain VTK {best['vtk']:.3f} s, "
              f"ratio {best['vorlan'] / best['vtk']:.3f} (best of {options.repeat})")
        print(f"  peak    read_vtu {peak['vorlan'] / 1e6:.0f} MB, plain VTK {peak['vtk'] / 1e6:.0f} MB")
        if estimate:
            print(f"  estimate {estimate / 1e6:.0f} MB, estimate / read_vtu's peak {estimate / peak['vorlan']:.3f}")
        else:
            print(f"  estimate: not found ({message[:200]})")


if __name__ == "__main__":
    main()
