"""Mutation fuzzing of vorlan.export.read_vtu. Seeds are files that VTK's writer makes (every data
mode, compressor, header type, id type and block size; cells of every family; arrays of every
kind; quadrature definitions; several pieces), and hand-made ones in the forms other writers use
(the older polyhedron layout, files before version 2.1). Each run damages a seed, at random
(bit flips, bytes, numbers, cuts, repeated chunks) and in ways aimed at what the reader trusts:
string arrays and their counts, nested and unnamed FieldData elements, offsets, component counts,
header attributes, huge counts, bit flips inside compressed blocks (re-encoded, so that only the
compressed data is wrong), polyhedron arrays and quadrature definitions. Every outcome must be a
grid, an OSError or a MemoryError; a crash, a sanitizer report, a hang (--timeout per run) or
another exception is a finding, and its file is kept in the output folder with what the worker
wrote.

Each worker limits its data segment to what it uses plus --memory GiB once vorlan is imported, so
that read_vtu sees that much memory available: an allocation of the reader that the memory check
did not foresee then fails (VTK 9.7 throws through the interpreter, a sanitizer reports it) and
is found, instead of succeeding on a large machine.

    PYTHONPATH=build/dev-TAG/pkg .venv/bin/python tools/fuzz_vtu_read.py --runs 20000 --jobs 2 --out DIR

--python runs the workers under another interpreter (a venv with another VTK). Under the
sanitizers, export LD_PRELOAD (their run-times), ASAN_OPTIONS=detect_leaks=0 and
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 before starting: the workers inherit them.
"""

import argparse
import base64
import json
import os
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time


# --- seeds ---------------------------------------------------------------------------------------

# The grids that the file tests read are seeds too (tests/vtu_samples.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

def mixed_grid():
    """Cells of every family and arrays of every kind."""
    import numpy as np
    import vtk
    from vtkmodules.util.numpy_support import numpy_to_vtk
    from vtu_samples import add_solver_field_data, string_array

    rng = np.random.default_rng(0)
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(rng.random((30, 3)), deep=True))
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    grid.InsertNextCell(vtk.VTK_HEXAHEDRON, 8, list(range(8)))
    grid.InsertNextCell(vtk.VTK_QUADRATIC_TRIANGLE, 6, [0, 1, 2, 3, 4, 5])
    grid.InsertNextCell(vtk.VTK_LAGRANGE_QUADRILATERAL, 9, list(range(9)))
    grid.InsertNextCell(vtk.VTK_BEZIER_TRIANGLE, 6, list(range(10, 16)))
    grid.InsertNextCell(vtk.VTK_LAGRANGE_HEXAHEDRON, 27, list(range(27)))
    grid.InsertNextCell(vtk.VTK_POLYGON, 5, [0, 1, 2, 3, 4])
    faces = vtk.vtkIdList()
    for value in [4, 3, 0, 1, 2, 3, 0, 1, 3, 3, 1, 2, 3, 3, 0, 2, 3]:
        faces.InsertNextId(value)
    grid.InsertNextCell(vtk.VTK_POLYHEDRON, faces)
    n_cells = grid.GetNumberOfCells()
    for name, values in [("s", rng.random(30)), ("v2", rng.random((30, 2))), ("v3", rng.random((30, 3)).astype(np.float32)),
                         ("t9", rng.random((30, 9))), ("i8", np.arange(30, dtype=np.int8)),
                         ("u16", np.arange(30, dtype=np.uint16)), ("i32", np.arange(30, dtype=np.int32)),
                         ("u64", np.arange(30, dtype=np.uint64))]:
        array = numpy_to_vtk(values, deep=True)
        array.SetName(name)
        grid.GetPointData().AddArray(array)
    grid.GetPointData().GetArray("t9").SetComponentName(0, "xx")
    ids = vtk.vtkIdTypeArray()
    ids.SetName("ids")
    for k in range(30):
        ids.InsertNextValue(k)
    grid.GetPointData().AddArray(ids)
    bits = vtk.vtkBitArray()
    bits.SetName("b")
    bits.SetNumberOfComponents(2)
    bits.SetNumberOfTuples(30)
    for k in range(60):
        bits.SetValue(k, k % 3 == 0)
    grid.GetPointData().AddArray(bits)
    grid.GetPointData().AddArray(string_array("labels", ["p" * (k % 4) for k in range(30)]))
    cell_values = numpy_to_vtk(np.arange(n_cells, dtype=np.int64), deep=True)
    cell_values.SetName("c")
    grid.GetCellData().AddArray(cell_values)
    degrees = numpy_to_vtk(np.full((n_cells, 3), 2.0), deep=True)
    degrees.SetName("HigherOrderDegrees")
    grid.GetCellData().AddArray(degrees)
    grid.GetCellData().SetActiveAttribute("HigherOrderDegrees", vtk.vtkDataSetAttributes.HIGHERORDERDEGREES)
    grid.GetPointData().SetActiveScalars("s")
    add_solver_field_data(grid)
    return grid


def seeds(directory):
    import vtk
    from vtu_samples import legacy_polyhedra_text, quadrature_grid

    made = []

    def write(grid, name, mode, compressor="None", header="UInt32", raw=False, block=None, id32=False, pieces=1):
        path = os.path.join(directory, name)
        writer = vtk.vtkXMLUnstructuredGridWriter()
        writer.SetFileName(path)
        writer.SetInputData(grid)
        getattr(writer, "SetDataModeTo" + mode)()
        getattr(writer, "SetCompressorTypeTo" + compressor)()
        getattr(writer, "SetHeaderTypeTo" + header)()
        if id32:
            writer.SetIdTypeToInt32()
        if block:
            writer.SetBlockSize(block)
        if raw:
            writer.EncodeAppendedDataOff()
        writer.SetNumberOfPieces(pieces)
        assert writer.Write() == 1
        made.append(open(path, "rb").read())

    mixed = mixed_grid()
    for mode in ("Ascii", "Binary", "Appended"):
        for compressor in ("None", "ZLib", "LZ4", "LZMA"):
            for header in ("UInt32", "UInt64"):
                if mode == "Ascii" and (compressor != "None" or header != "UInt32"):
                    continue
                for raw in ((False, True) if mode == "Appended" else (False,)):
                    for block in ((64, 40) if compressor != "None" else (None,)):
                        write(mixed, f"m-{mode}-{compressor}-{header}-{raw}-{block}.vtu", mode, compressor, header, raw,
                              block, id32=header == "UInt32" and mode == "Binary")
    quadrature = quadrature_grid()
    for mode in ("Ascii", "Binary", "Appended"):
        write(quadrature, f"q-{mode}.vtu", mode, "ZLib" if mode == "Binary" else "None")
    write(mixed, "pieces-ascii.vtu", "Ascii", pieces=2)
    write(mixed, "pieces-appended.vtu", "Appended", "ZLib", pieces=3)
    made.append(legacy_polyhedra_text().encode())
    # A file before version 2.1: its higher-order hexahedra are renumbered as it is read.
    made.append(re.sub(rb'(<VTKFile[^>]*) version="[^"]*"', rb'\1 version="1.0"', made[0], count=1))
    return made


# --- mutations -----------------------------------------------------------------------------------

INTERESTING = [b"0", b"-1", b"1", b"2", b"3", b"7", b"8", b"255", b"256", b"65536", b"2147483647", b"2147483648",
               b"-2147483649", b"4294967295", b"4294967296", b"9223372036854775807", b"9223372036854775808",
               b"-9223372036854775808", b"18446744073709551615", b"99999999999999999999", b"1e30", b"-1e30",
               b"1.5", b"nan", b"inf", b"", b" ", b"0x10", b"+5", b"1e"]
TYPES = [b"Int8", b"UInt8", b"Int16", b"UInt16", b"Int32", b"UInt32", b"Int64", b"UInt64", b"Float32", b"Float64",
         b"String", b"Bit", b"Int65", b""]


def pick(rng, pattern, data):
    found = list(re.finditer(pattern, bytes(data)))
    return rng.choice(found) if found else None


def set_attribute(data, rng, names, values):
    m = pick(rng, rb'\b(' + names + rb')="([^"]*)"', data)
    if m:
        data[m.start(2):m.end(2)] = rng.choice(values)


def flip_in_compressed_block(data, rng):
    """A bit flipped inside the compressed data of a base64 block, the block re-encoded: what is
    wrong is the compressed stream alone (or, now and then, its header)."""
    runs = [m for m in re.finditer(rb"[A-Za-z0-9+/]{40,}={0,2}", bytes(data)) if len(m.group()) % 4 == 0]
    if not runs:
        return
    m = rng.choice(runs)
    try:
        raw = bytearray(base64.b64decode(m.group()))
    except ValueError:
        return
    if not raw:
        return
    header = 32 if b'header_type="UInt64"' in data[:400] else 16
    start = header if len(raw) > header and rng.random() < 0.8 else 0
    at = rng.randrange(start, len(raw))
    raw[at] ^= 1 << rng.randrange(8)
    data[m.start():m.end()] = base64.b64encode(bytes(raw))


def flip_in_raw_appended(data, rng):
    at = data.find(b"<AppendedData")
    if at < 0:
        return
    start = data.find(b"_", at) + 1
    end = data.rfind(b"</AppendedData>")
    if 0 < start < end:
        k = rng.randrange(start, end)
        data[k] ^= 1 << rng.randrange(8)


def nest_field_data(data, rng):
    """FieldData children renamed, unnamed, nested in one another or repeated."""
    begin, end = data.find(b"<FieldData>"), data.find(b"</FieldData>")
    if begin < 0 or end < 0:
        return
    part = bytes(data[begin:end])
    choice = rng.randrange(5)
    if choice == 0:
        part = part.replace(b"<DataArray", b"<Array", 1).replace(b"</DataArray>", b"</Array>", 1)
    elif choice == 1:
        part = part.replace(b"<Array", b"<DataArray", 1).replace(b"</Array>", b"</DataArray>", 1)
    elif choice == 2:
        part = re.sub(rb' Name="[^"]*"', b"", part, count=1)
    elif choice == 3:
        first = re.search(rb"<(Data)?Array.*?</(Data)?Array>", part, re.S)
        if first:
            part = part[:first.end()] + first.group() * rng.randint(1, 3) + part[first.end():]
    else:
        first = re.search(rb"<(Data)?Array[^>]*>", part)
        if first:
            element = re.search(rb"<(Data)?Array.*?</(Data)?Array>", part, re.S)
            inner = element.group() if element else b"<DataArray/>"
            part = part[:first.end()] + inner + part[first.end():]
    data[begin:end] = part


def edit_strings(data, rng):
    m = pick(rng, rb'type="String"[^>]*NumberOfTuples="(\d+)"', data) or pick(rng, rb'NumberOfTuples="(\d+)"[^>]*type="String"', data)
    if m and rng.random() < 0.6:
        data[m.start(1):m.end(1)] = rng.choice([b"0", b"1", b"2", b"1000", b"2147483648"])
        return
    m = pick(rng, rb'type="(Int8|UInt8|Int32|Float64)"', data)
    if m:
        data[m.start(1):m.end(1)] = b"String"


def edit_offsets(data, rng):
    choice = rng.randrange(3)
    if choice == 0:
        set_attribute(data, rng, rb"offset", INTERESTING + [b"9223372036854775000", b"-64", b"1", b"3"])
    elif choice == 1:
        m = pick(rng, rb'format="(binary|ascii)"', data)
        if m:
            data[m.start():m.end()] = m.group() + b' offset="' + rng.choice([b"0", b"8", b"100", b"-8"]) + b'"'
    else:
        m = pick(rng, rb' format="appended"', data)
        if m:
            data[m.start():m.end()] = rng.choice([b"", b' format="binary"', b' format="ascii"'])


def edit_components(data, rng):
    m = pick(rng, rb'<DataArray type="[^"]*"', data)
    if m and rng.random() < 0.5:
        data[m.end():m.end()] = b' NumberOfComponents="' + rng.choice(INTERESTING) + b'"'
    else:
        set_attribute(data, rng, rb"NumberOfComponents", INTERESTING)


def edit_header(data, rng):
    name = rng.choice([b"header_type", b"byte_order", b"compressor", b"version", b"type", b"encoding"])
    values = {b"header_type": [b"UInt32", b"UInt64", b"UInt16", b"", b"Int64"],
              b"byte_order": [b"BigEndian", b"LittleEndian", b"", b"Middle"],
              b"compressor": [b"vtkZLibDataCompressor", b"vtkLZ4DataCompressor", b"vtkLZMADataCompressor", b"",
                              b"vtkFooCompressor"],
              b"version": [b"0.1", b"1.0", b"2.0", b"2.2", b"2.3", b"3.0", b"", b"x", b"2"],
              b"type": TYPES + [b"PolyData", b"ImageData"],
              b"encoding": [b"raw", b"base64", b""]}[name]
    if rng.random() < 0.2:
        m = pick(rng, rb" " + name + rb'="[^"]*"', data)
        if m:
            del data[m.start():m.end()]
            return
    set_attribute(data, rng, name, values)


def edit_counts(data, rng):
    set_attribute(data, rng, rb"NumberOfPoints|NumberOfCells|NumberOfTuples|length",
                  [b"1000000", b"1000000000", b"10000000000", b"4611686018427387904", b"-1", b"0", b"1"])


def edit_named_array(data, rng, names):
    """A number inside the data of an ASCII array with one of `names`."""
    m = pick(rng, rb'Name="(' + names + rb')"[^>]*format="ascii"[^>]*>([^<]*)<', data)
    if not m:
        return
    tokens = list(re.finditer(rb"-?[\d.e+]+", m.group(2)))
    if tokens:
        t = rng.choice(tokens)
        at = m.start(2)
        data[at + t.start():at + t.end()] = rng.choice(INTERESTING)


def edit_quadrature(data, rng):
    set_attribute(data, rng, rb"value", INTERESTING)


def edit_time_steps(data, rng):
    """Time values on the grid, and time steps on its arrays."""
    if rng.random() < 0.5:
        m = pick(rng, rb"<UnstructuredGrid", data)
        if m:
            data[m.end():m.end()] = b' TimeValues="' + rng.choice([b"0", b"0 1", b"1.5 2.5 3", b"x", b" "]) + b'"'
            return
    m = pick(rng, rb"<(Data)?Array ", data)
    if m:
        data[m.end():m.end()] = b'TimeStep="' + rng.choice([b"0", b"1", b"0 1", b"-1", b"2147483648", b""]) + b'" '


def edit_elements(data, rng):
    """An element renamed, removed, or moved before its predecessor."""
    choice = rng.randrange(3)
    tags = list(re.finditer(rb"<(DataArray|Array|PointData|CellData|Points|Cells|Piece|FieldData|InformationKey|Value)\b",
                            bytes(data)))
    if not tags:
        return
    m = rng.choice(tags)
    name = m.group(1)
    if choice == 0:
        new = rng.choice([b"Array", b"DataArray", b"Foo", b"PointData", b"CellData", b"Points", b"Cells"])
        data[m.start(1):m.end(1)] = new
        close = data.find(b"</" + name + b">", m.end())
        if close > 0:
            data[close + 2:close + 2 + len(name)] = new
        return
    element = re.compile(rb"<" + name + rb"\b.*?(/>|</" + name + rb">)", re.S).match(bytes(data), m.start())
    if not element:
        return
    if choice == 1:
        del data[element.start():element.end()]
    else:
        before = data.rfind(b"<" + name, 0, m.start())
        if before >= 0:
            chunk = bytes(data[element.start():element.end()])
            del data[element.start():element.end()]
            data[before:before] = chunk


def edit_information_keys(data, rng):
    keys = [(b"L2_NORM_RANGE", b"vtkDataArray"), (b"COMPONENT_RANGE", b"vtkDataArray"), (b"UNITS_LABEL", b"vtkDataArray"),
            (b"TIME_STEPS", b"vtkStreamingDemandDrivenPipeline"), (b"WHOLE_EXTENT", b"vtkStreamingDemandDrivenPipeline"),
            (b"DICTIONARY", b"vtkQuadratureSchemeDefinition"), (b"QUADRATURE_OFFSET_ARRAY_NAME", b"vtkQuadratureSchemeDefinition"),
            (b"PER_COMPONENT", b"vtkDataArray"), (b"NOPE", b"vtkNope")]
    m = pick(rng, rb'<InformationKey name="([^"]*)" location="([^"]*)"', data)
    if m:
        name, location = rng.choice(keys)
        data[m.start(1):m.end(2)] = name + b'" location="' + location
    else:
        set_attribute(data, rng, rb"length|index", INTERESTING)


def edit_array_attributes(data, rng):
    m = pick(rng, rb"<DataArray ", data)
    if m:
        data[m.end():m.end()] = rng.choice([b'IdType="1" ', b'IdType="0" ', b'Name="" ', b'ComponentName0="x" ',
                                            b'NumberOfTuples="2" ', b'format="appended" ', b'offset="0" '])


GENERIC = 7
CRAFTED = [flip_in_compressed_block, flip_in_raw_appended, nest_field_data, edit_strings, edit_offsets,
           edit_components, edit_header, edit_counts, edit_quadrature, edit_time_steps, edit_elements,
           edit_information_keys, edit_array_attributes,
           lambda d, r: edit_named_array(d, r, rb"polyhedron_offsets|polyhedron_to_faces|face_offsets|face_connectivity|faces|faceoffsets"),
           lambda d, r: edit_named_array(d, r, rb"offsets|connectivity|types|QuadratureOffset|HigherOrderDegrees")]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(GENERIC + len(CRAFTED))
        if kind >= GENERIC:
            CRAFTED[kind - GENERIC](data, rng)
        elif kind == 0 and data:
            at = rng.randrange(len(data))
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 2:
            m = pick(rng, rb'"-?\d+"', data)
            if m:
                data[m.start() + 1:m.end() - 1] = rng.choice(INTERESTING)
        elif kind == 3 and data:
            del data[rng.randrange(len(data)):]
        elif kind == 4 and len(data) > 8:
            a = rng.randrange(len(data))
            b = min(len(data), a + rng.randrange(1, 64))
            data[a:a] = data[a:b] * rng.randint(1, 8)
        elif kind == 5:
            m = pick(rng, rb"(?<=[ >\n])-?\d+(?=[ <\n])", data)
            if m:
                data[m.start():m.end()] = rng.choice(INTERESTING)
        else:
            set_attribute(data, rng, rb"NumberOfComponents|NumberOfTuples|offset|NumberOfCells|NumberOfPoints",
                          INTERESTING)
    return bytes(data)


# --- running -------------------------------------------------------------------------------------

WORKER = r"""
import resource, sys
from vorlan import export
used = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmData:")) * 1024
resource.setrlimit(resource.RLIMIT_DATA, (used + int(float(sys.argv[1]) * 2**30), resource.RLIM_INFINITY))
print("ready", flush=True)
for line in sys.stdin:
    try:
        export.read_vtu(line.strip())
        outcome = "grid"
    except (OSError, MemoryError) as error:
        outcome = type(error).__name__
    except BaseException as error:
        outcome = "FINDING " + type(error).__name__ + ": " + str(error)[:300].replace("\n", " ")
    print(outcome, flush=True)
"""


class Worker:
    def __init__(self, python, memory, log):
        self.log = open(log, "w+b")
        self.proc = subprocess.Popen([python, "-c", WORKER, str(memory)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        while (line := self.line(300)) != "ready":
            if not line:
                raise RuntimeError("the worker did not start: " + self.errors())

    def line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        return self.proc.stdout.readline().decode(errors="replace").strip()

    def errors(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-20000:].decode(errors="replace")

    def mark(self):
        """Empties the log (the worker writes to it where this file's offset stands)."""
        self.log.truncate(0)
        self.log.seek(0)
        return 0

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def signature(text, code):
    """One line naming a finding's kind."""
    for pattern in (r"ERROR: AddressSanitizer: [\w-]+", r"runtime error: [^\n]{0,120}", r"SUMMARY: \w+Sanitizer: [^\n]*",
                    r"terminate called[^\n]*", r"Fatal Python error: [^\n]*"):
        found = re.search(pattern, text)
        if found:
            return found.group()
    return f"exit {code}"


def worker(job, options, corpus):
    rng = random.Random(options.seed * 1000 + job)
    counts, findings = {}, []
    scratch = tempfile.mkdtemp(prefix=f"fuzz-{job}-")
    path = os.path.join(scratch, "case.vtu")
    log = os.path.join(scratch, "worker.log")
    current = None
    try:
        for run in range(options.runs):
            if current is None:
                current = Worker(options.python, options.memory, log)
            data = mutate(rng.choice(corpus), rng)
            with open(path, "wb") as f:
                f.write(data)
            start = current.mark()
            try:
                current.proc.stdin.write((path + "\n").encode())
                current.proc.stdin.flush()
                line = current.line(options.timeout)
            except BrokenPipeError:
                line = ""
            if line and not line.startswith("FINDING"):
                key = line.split()[0]
                counts[key] = counts.get(key, 0) + 1
                continue
            if line is None:
                kind, text = "hang", f"no outcome within {options.timeout} s"
                current.close()
                current = None
            elif line:
                kind, text = line[len("FINDING "):].split(":")[0], line
            else:
                code = current.proc.wait()
                current.log.seek(start)
                text = current.log.read().decode(errors="replace")[-20000:]
                kind = signature(text, code)
                current.close()
                current = None
            counts[kind] = counts.get(kind, 0) + 1
            name = f"finding-{job}-{run}"
            with open(os.path.join(options.out, name + ".vtu"), "wb") as f:
                f.write(data)
            with open(os.path.join(options.out, name + ".txt"), "w") as f:
                f.write(kind + "\n" + text)
            findings.append(kind)
    finally:
        if current is not None:
            current.close()
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out", default="fuzz-findings")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60, help="seconds a run may take")
    parser.add_argument("--memory", type=float, default=3, help="GiB each worker may allocate")
    parser.add_argument("--python", default=sys.executable, help="the workers' interpreter")
    parser.add_argument("--job", type=int, default=None, help=argparse.SUPPRESS)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as directory:
        corpus = seeds(directory)
    if options.job is not None:
        print(json.dumps(worker(options.job, options, corpus)), flush=True)
        return
    start = time.time()
    per_job = [options.runs // options.jobs + (j < options.runs % options.jobs) for j in range(options.jobs)]
    procs = [subprocess.Popen([sys.executable, __file__, "--runs", str(n), "--out", options.out, "--seed",
                               str(options.seed), "--timeout", str(options.timeout), "--memory", str(options.memory),
                               "--python", options.python, "--job", str(j)], stdout=subprocess.PIPE, text=True)
             for j, n in enumerate(per_job)]
    total = {}
    for proc in procs:
        output = proc.stdout.read().strip().splitlines()
        proc.wait()
        for key, value in json.loads(output[-1]).items():
            total[key] = total.get(key, 0) + value
    expected = {"grid", "OSError", "MemoryError"}
    found = {key: value for key, value in total.items() if key not in expected}
    print(json.dumps({"runs": sum(total.values()), "seeds": len(corpus), "seconds": round(time.time() - start),
                      "outcomes": {key: total[key] for key in sorted(total) if key in expected},
                      "findings": found}))


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
