"""What making a .vtu file durable costs: write_vtu of a grid that makes a file of some 300 MB, against the same
steps done here without fsync and with it.

The grid holds random points and two random point arrays (a vector and a scalar), which compression hardly
shrinks. Three writers of the same grid run side by side, in turn, best of several:
  - write_vtu:        ours (VTK makes the file in memory; written beside the target, synced, renamed, the folder
                      synced);
  - without fsync:    the same in Python: VTK's XML writer in binary data mode into a string, the bytes written to a
                      new file beside the target, renamed onto it;
  - with fsync:       the same, with os.fsync of the file before the rename and of its folder after it.
It prints the times, the ratio of the last two (what fsync costs) and of ours to the writer without fsync, and
the time of the two fsync calls alone. The files go to --folder (the file system they land on is what is measured;
by default a new temporary folder), and are removed at the end.

    PYTHONPATH=build/dev-TAG/pkg .venv/bin/python bench/bench_vtu_write.py [--points 4250000] [--repeats 3]
        [--folder DIR]
"""

import argparse
import os
import shutil
import tempfile
import time


def random_grid(n_points):
    import numpy as np
    import vtk
    from vtkmodules.util.numpy_support import numpy_to_vtk

    rng = np.random.default_rng(0)
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(rng.random((n_points, 3)), deep=True))
    grid.SetPoints(points)
    grid.SetCells(vtk.vtkUnsignedCharArray(), vtk.vtkCellArray())
    for name, width in (("u", 3), ("p", 1)):
        array = numpy_to_vtk(rng.random((n_points, width)) if width > 1 else rng.random(n_points), deep=True)
        array.SetName(name)
        grid.GetPointData().AddArray(array)
    return grid


def python_writer(grid, path, durable, fsync_times):
    import vtk

    def write():
        writer = vtk.vtkXMLUnstructuredGridWriter()
        writer.SetInputData(grid)
        writer.SetDataModeToBinary()
        writer.WriteToOutputStringOn()
        assert writer.Write() == 1
        data = writer.GetOutputString()
        data = data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data
        folder = os.path.dirname(path)
        new = os.path.join(folder, ".bench-new.tmp")
        with open(new, "wb") as file:
            file.write(data)
            file.flush()
            if durable:
                start = time.perf_counter()
                os.fsync(file.fileno())
                fsync_times.append(time.perf_counter() - start)
        os.replace(new, path)
        if durable:
            start = time.perf_counter()
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
            fsync_times[-1] += time.perf_counter() - start

    return write


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=4_250_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--folder", default=None)
    args = parser.parse_args()

    from vorlan.export import write_vtu

    grid = random_grid(args.points)
    folder = tempfile.mkdtemp(prefix="bench-vtu-", dir=args.folder)
    try:
        fsync_times = []
        runs = {
            "write_vtu": lambda: write_vtu(grid, os.path.join(folder, "ours.vtu")),
            "without fsync": python_writer(grid, os.path.join(folder, "plain.vtu"), False, fsync_times),
            "with fsync": python_writer(grid, os.path.join(folder, "durable.vtu"), True, fsync_times),
        }
        best = dict.fromkeys(runs, float("inf"))
        for _ in range(args.repeats):
            for name, run in runs.items():
                start = time.perf_counter()
                run()
                best[name] = min(best[name], time.perf_counter() - start)
        size = os.path.getsize(os.path.join(folder, "ours.vtu"))
        assert size == os.path.getsize(os.path.join(folder, "durable.vtu"))

        print(f"{args.points} points, a file of {size / 1e6:.0f} MB in {folder}, best of {args.repeats}")
        for name, seconds in best.items():
            print(f"  {name:<14} {seconds:7.3f} s")
        print(f"  with fsync / without fsync:  {best['with fsync'] / best['without fsync']:.3f}")
        print(f"  write_vtu / without fsync:   {best['write_vtu'] / best['without fsync']:.3f}")
        print(f"  the two fsync calls alone:   {min(fsync_times):.3f} s (best), {max(fsync_times):.3f} s (worst)")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
