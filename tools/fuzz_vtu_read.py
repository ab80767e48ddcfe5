"""Mutation fuzzing of vorlan.export.read_vtu: files that VTK's writer makes (every data mode,
compressor and header type, cells of every family, every kind of array) are damaged at random
(bit flips, bytes, numbers in attributes, cuts, repeated chunks) and read. Every outcome must be
a grid, an OSError or a MemoryError; a crash, a hang or another exception is a finding, and its
file is kept in the output folder.

    PYTHONPATH=build/dev-TAG/pkg .venv/bin/python tools/fuzz_vtu_read.py --runs 20000 --jobs 8 --out DIR

Under sanitizers, preload their runtimes (LD_PRELOAD) and set ASAN_OPTIONS=detect_leaks=0; a
report from them ends the worker, which counts as a crash.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile


def seeds(directory):
    import numpy as np
    import vtk
    from vtkmodules.util.numpy_support import numpy_to_vtk

    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(np.random.default_rng(0).random((12, 3)), deep=True))
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    grid.InsertNextCell(vtk.VTK_QUADRATIC_TRIANGLE, 6, [0, 1, 2, 3, 4, 5])
    grid.InsertNextCell(vtk.VTK_LAGRANGE_QUADRILATERAL, 9, list(range(9)))
    faces = vtk.vtkIdList()
    for value in [4, 3, 0, 1, 2, 3, 0, 1, 3, 3, 1, 2, 3, 3, 0, 2, 3]:
        faces.InsertNextId(value)
    grid.InsertNextCell(vtk.VTK_POLYHEDRON, faces)
    for name, values in [("s", np.arange(12.0)), ("v2", np.ones((12, 2))), ("i", np.arange(12, dtype=np.int32))]:
        a = numpy_to_vtk(values, deep=True)
        a.SetName(name)
        grid.GetPointData().AddArray(a)
    c = numpy_to_vtk(np.arange(4, dtype=np.int8), deep=True)
    c.SetName("c")
    grid.GetCellData().AddArray(c)
    bits = vtk.vtkBitArray()
    bits.SetName("b")
    bits.SetNumberOfComponents(2)
    bits.SetNumberOfTuples(12)
    grid.GetPointData().AddArray(bits)
    text = vtk.vtkStringArray()
    text.SetName("notes")
    for t in ["one", "two", "three"]:
        text.InsertNextValue(t)
    grid.GetFieldData().AddArray(text)
    made = []
    for mode in ("Ascii", "Binary", "Appended"):
        for compressor in ("None", "ZLib", "LZ4", "LZMA"):
            for header in ("UInt32", "UInt64"):
                if mode == "Ascii" and (compressor != "None" or header != "UInt32"):
                    continue
                for raw in ((False, True) if mode == "Appended" else (False,)):
                    path = os.path.join(directory, f"seed-{mode}-{compressor}-{header}-{raw}.vtu")
                    w = vtk.vtkXMLUnstructuredGridWriter()
                    w.SetFileName(path)
                    w.SetInputData(grid)
                    getattr(w, "SetDataModeTo" + mode)()
                    getattr(w, "SetCompressorTypeTo" + compressor)()
                    getattr(w, "SetHeaderTypeTo" + header)()
                    w.SetBlockSize(64)
                    if raw:
                        w.EncodeAppendedDataOff()
                    assert w.Write() == 1
                    made.append(open(path, "rb").read())
    return made


INTERESTING = [b"0", b"-1", b"1", b"2", b"3", b"7", b"255", b"65536", b"2147483647", b"2147483648", b"-2147483649",
               b"4294967296", b"9223372036854775807", b"99999999999999999999", b"1e30", b"", b" ", b"nan"]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(7)
        if kind == 0 and data:
            at = rng.randrange(len(data))
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            at = rng.randrange(len(data))
            data[at] = rng.randrange(256)
        elif kind == 2:
            numbers = list(re.finditer(rb'"-?\d+"', bytes(data)))
            if numbers:
                m = rng.choice(numbers)
                data[m.start() + 1:m.end() - 1] = rng.choice(INTERESTING)
        elif kind == 3 and data:
            del data[rng.randrange(len(data)):]
        elif kind == 4 and len(data) > 8:
            a = rng.randrange(len(data))
            b = min(len(data), a + rng.randrange(1, 64))
            data[a:a] = data[a:b] * rng.randint(1, 8)
        elif kind == 5:
            tokens = list(re.finditer(rb"(?<=[ >\n])-?\d+(?=[ <\n])", bytes(data)))
            if tokens:
                m = rng.choice(tokens)
                data[m.start():m.end()] = rng.choice(INTERESTING)
        else:
            names = list(re.finditer(rb'(NumberOfComponents|NumberOfTuples|offset|NumberOfCells|NumberOfPoints)="',
                                     bytes(data)))
            if names:
                m = rng.choice(names)
                end = data.index(b'"', m.end())
                data[m.end():end] = rng.choice(INTERESTING)
    return bytes(data)


WORKER = r"""
import os, signal, sys
from vorlan import export
signal.signal(signal.SIGALRM, lambda *a: (_ for _ in ()).throw(TimeoutError("hang")))
for line in sys.stdin:
    path = line.strip()
    signal.alarm(30)
    try:
        export.read_vtu(path)
        outcome = "grid"
    except (OSError, MemoryError) as error:
        outcome = type(error).__name__
    except BaseException as error:
        outcome = "FINDING " + type(error).__name__ + ": " + str(error)[:300]
    signal.alarm(0)
    print(outcome, flush=True)
"""


def worker(job, runs, corpus, out, seed):
    rng = random.Random(seed)
    counts = {}
    findings = 0
    with tempfile.TemporaryDirectory() as scratch:
        done = 0
        while done < runs:
            proc = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            while done < runs:
                data = mutate(rng.choice(corpus), rng)
                path = os.path.join(scratch, f"case-{job}.vtu")
                with open(path, "wb") as f:
                    f.write(data)
                try:
                    proc.stdin.write(path + "\n")
                    proc.stdin.flush()
                    line = proc.stdout.readline().strip()
                except BrokenPipeError:
                    line = ""
                done += 1
                if not line:
                    proc.wait()
                    findings += 1
                    kept = os.path.join(out, f"crash-{job}-{done}.vtu")
                    with open(kept, "wb") as f:
                        f.write(data)
                    with open(kept + ".txt", "w") as f:
                        f.write(f"exit {proc.returncode}\n" + proc.stderr.read()[-20000:])
                    break
                if line.startswith("FINDING"):
                    findings += 1
                    with open(os.path.join(out, f"finding-{job}-{done}.vtu"), "wb") as f:
                        f.write(data)
                    with open(os.path.join(out, f"finding-{job}-{done}.txt"), "w") as f:
                        f.write(line)
                key = line.split()[0] if line else "crash"
                counts[key] = counts.get(key, 0) + 1
            if proc.poll() is None:
                proc.stdin.close()
                proc.wait()
    return counts, findings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out", default="fuzz-findings")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--job", type=int, default=None, help=argparse.SUPPRESS)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as directory:
        corpus = seeds(directory)
    if options.job is not None:
        counts, findings = worker(options.job, options.runs, corpus, options.out, options.seed * 1000 + options.job)
        print(json.dumps(counts), flush=True)
        return
    procs = [subprocess.Popen([sys.executable, __file__, "--runs", str(options.runs // options.jobs), "--out",
                               options.out, "--seed", str(options.seed), "--job", str(j)],
                              stdout=subprocess.PIPE, text=True) for j in range(options.jobs)]
    total, findings = {}, 0
    for proc in procs:
        counts = json.loads(proc.stdout.read().strip().splitlines()[-1])
        proc.wait()
        for key, value in counts.items():
            total[key] = total.get(key, 0) + value
    findings = sum(1 for name in os.listdir(options.out) if name.endswith(".txt"))
    print(f"runs {sum(total.values())}: {total}; findings kept in {options.out}: {findings}")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
