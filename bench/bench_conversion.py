"""mesh_to_grid against the NGSolve work every conversion must do, and against NGSolve's own VTK file round trip.

First, the case of issue 12: a structured mesh of 93,750 tetrahedra (25 per axis) with a second-order H1 field and
its gradient, at subdivisions 1, 2 and 3. For each it prints
  - mesh_to_grid over the floor, serially and under ngsolve.TaskManager(), both timed side by side (alternately,
    best of several), where the floor is NGSolve's own work: one MapToAllElements call on the lattice rule, the
    coordinate evaluation and one evaluation of each field at the mapped points,
  - the peer over mesh_to_grid: VTKOutput(...).Do() of the same fields at the same subdivision, then
    vtkXMLUnstructuredGridReader,
  - the rise of the peak resident memory during the first mesh_to_grid of the process over the grid's own size
    (GetActualMemorySize).
Then, for structured tetrahedral meshes of about 1e4, 1e5 and 4e5 elements at subdivisions 1 and 2, with a
second-order H1 field, its gradient, a 3 x 3 tensor field and a complex scalar field, the same ratios with the
time per sample point; for the 1e5 mesh at subdivision 2 where mesh_to_grid's time goes next to the floor's steps;
and the sampler's grouping of coincident points and one smoothing against their NumPy formulation.
Every case runs in a fresh process, so that its peak memory is its own. Times exclude freeing the results.

    PYTHONPATH=build/dev-TAG/pkg .venv/bin/python bench/bench_conversion.py [--quick]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

SIZES = {"1e4": 12, "1e5": 26, "4e5": 40}  # elements per axis: 6 n^3 tetrahedra
SUBDIVISIONS = (1, 2)


def best_of(repeats, run):
    """The best time of `repeats` calls and the last result; each result is freed outside the timing."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def side_by_side(repeats, *runs):
    """The best time of each run, calling them in turn `repeats` times (a load on the machine then
    falls on all of them alike); results are freed outside the timing."""
    best = [float("inf")] * len(runs)
    for _ in range(repeats):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            result = run()
            best[i] = min(best[i], time.perf_counter() - start)
            del result
    return best


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def peer_round_trip(mesh, fields, subdivision, folder):
    """The peer: NGSolve's VTKOutput of the fields at the subdivision into `folder`, read back by VTK."""
    import ngsolve as ngs
    import vtk

    base = os.path.join(folder, "peer")

    def peer():
        ngs.VTKOutput(ma=mesh, coefs=list(fields.values()), names=list(fields), filename=base,
                      subdivision=subdivision, legacy=False).Do()
        reader = vtk.vtkXMLUnstructuredGridReader()
        reader.SetFileName(base + ".vtu")
        reader.Update()
        return reader.GetOutput()

    return peer


def structured_tets_and_field(n):
    """n**3 cubes of 6 tetrahedra each, and an order-2 H1 field on them."""
    import ngsolve as ngs
    from ngsolve.meshes import MakeStructured3DMesh

    mesh = MakeStructured3DMesh(hexes=False, nx=n, ny=n, nz=n)
    x, y, z = ngs.x, ngs.y, ngs.z
    u = ngs.GridFunction(ngs.H1(mesh, order=2))
    u.Set(ngs.sin(3 * x) * ngs.cos(2 * y) * (1 + z) + x * y)
    return mesh, u


def floor_of(mesh, subdivision, evaluations):
    """NGSolve's own work: MapToAllElements at the tetrahedron's lattice rule, the coordinates, and
    each of `evaluations` (callables of the mapped points); it returns what it made, for the caller
    to free outside the timing."""
    import ngsolve as ngs

    from vorlan.conversion import reference_lattice

    lattice = reference_lattice(ngs.ET.TET, subdivision)
    coordinates = ngs.CoefficientFunction((ngs.x, ngs.y, ngs.z))

    def floor():
        rule = ngs.IntegrationRule([tuple(p) for p in lattice.points], [0.0] * len(lattice.points))
        mapped = mesh.MapToAllElements({ngs.ET.TET: rule}, ngs.VOL)
        return [mapped, coordinates(mapped)] + [evaluate(mapped) for evaluate in evaluations]

    return floor


ISSUE_ELEMENTS_PER_AXIS = 25  # 6 * 25**3 = 93,750 tetrahedra
ISSUE_SUBDIVISIONS = (1, 2, 3)


def run_issue_case(n, subdivision, repeats):
    import ngsolve as ngs

    from vorlan.conversion import mesh_to_grid

    mesh, u = structured_tets_and_field(n)
    fields = {"u": u, "grad_u": ngs.grad(u)}

    rss_before = peak_rss_bytes()
    grid = mesh_to_grid(mesh, fields, subdivision=subdivision)
    rss_after = peak_rss_bytes()
    grid_bytes = grid.GetActualMemorySize() * 1024
    n_points = grid.GetNumberOfPoints()
    del grid

    floor = floor_of(mesh, subdivision, list(fields.values()))

    def ours():
        return mesh_to_grid(mesh, fields, subdivision=subdivision)

    t_ours, t_floor = side_by_side(repeats, ours, floor)
    with ngs.TaskManager():
        t_ours_tm, t_floor_tm = side_by_side(repeats, ours, floor)

    with tempfile.TemporaryDirectory() as folder:
        t_peer, t_ours_again = side_by_side(1 if n_points > 5e6 else 2, peer_round_trip(mesh, fields, subdivision, folder),
                                            ours)

    return {"elements": mesh.ne, "subdivision": subdivision, "points": n_points, "mesh_to_grid": t_ours,
            "floor": t_floor, "mesh_to_grid_tm": t_ours_tm, "floor_tm": t_floor_tm, "peer": t_peer,
            "mesh_to_grid_peer_run": t_ours_again, "grid_bytes": grid_bytes, "rss_rise": rss_after - rss_before}


def print_issue_table(quick):
    print("issue 12: 93,750 tetrahedra, an order-2 H1 field and its gradient; goals at subdivision 2: "
          "mesh_to_grid / floor <= 1.5 (serial), peer / mesh_to_grid >= 3, peak RSS rise / grid <= 1.4")
    print("| subdivision | points | mesh_to_grid / floor, serial | the same under TaskManager | "
          "VTKOutput.Do + read / mesh_to_grid | peak RSS rise / grid size |")
    print("|---|---|---|---|---|---|")
    for subdivision in ISSUE_SUBDIVISIONS[:2] if quick else ISSUE_SUBDIVISIONS:
        repeats = 5 if subdivision < 3 else 2
        r = in_fresh_process("--issue-case", ISSUE_ELEMENTS_PER_AXIS, subdivision, repeats)
        print(f"| {r['subdivision']} | {r['points']:,} | "
              f"{r['mesh_to_grid'] / r['floor']:.2f} ({r['mesh_to_grid']:.3f} s / {r['floor']:.3f} s) | "
              f"{r['mesh_to_grid_tm'] / r['floor_tm']:.2f} ({r['mesh_to_grid_tm']:.3f} s / {r['floor_tm']:.3f} s) | "
              f"{r['peer'] / r['mesh_to_grid_peer_run']:.1f} ({r['peer']:.3f} s / {r['mesh_to_grid_peer_run']:.3f} s) | "
              f"{r['rss_rise'] / r['grid_bytes']:.2f} (+{r['rss_rise'] / 2**20:.0f} MiB for "
              f"{r['grid_bytes'] / 2**20:.0f} MiB) |", flush=True)


def in_fresh_process(*args):
    out = subprocess.run([sys.executable, __file__, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_case(n, subdivision, repeats, breakdown_wanted=False):
    import ngsolve as ngs

    from vorlan.conversion import mesh_to_grid, reference_lattice

    mesh, u = structured_tets_and_field(n)
    x, y, z = ngs.x, ngs.y, ngs.z
    grad_u = ngs.grad(u)
    stress = ngs.OuterProduct(grad_u, grad_u) + u * ngs.Id(3)
    pressure = ngs.GridFunction(ngs.H1(mesh, order=2, complex=True))
    pressure.Set(ngs.exp(1j * (x + 2 * y)) * (1 + z))
    real_fields = {"u": u, "grad_u": grad_u, "stress": stress}
    fields = dict(real_fields, pressure=pressure)

    rss_before = peak_rss_bytes()
    start = time.perf_counter()
    grid = mesh_to_grid(mesh, fields, subdivision=subdivision)
    first_m2g = time.perf_counter() - start
    rss_after = peak_rss_bytes()
    grid_kib = grid.GetActualMemorySize()
    n_points = grid.GetNumberOfPoints()
    del grid

    lattice = reference_lattice(ngs.ET.TET, subdivision)
    coordinates = ngs.CoefficientFunction((x, y, z))

    def mapped_points():
        rule = ngs.IntegrationRule([tuple(p) for p in lattice.points], [0.0] * len(lattice.points))
        return mesh.MapToAllElements({ngs.ET.TET: rule}, ngs.VOL)

    floor = floor_of(mesh, subdivision, [pressure.realimag] + list(real_fields.values()))

    t_m2g, t_floor = first_m2g, float("inf")
    if repeats > 1:
        t_again, t_floor = side_by_side(repeats - 1, lambda: mesh_to_grid(mesh, fields, subdivision=subdivision),
                                        floor)
        t_m2g = min(t_m2g, t_again)
    else:
        t_floor, _ = best_of(1, floor)
    t_m2g_real, _ = best_of(repeats, lambda: mesh_to_grid(mesh, real_fields, subdivision=subdivision))

    with tempfile.TemporaryDirectory() as folder:
        t_peer, peer_grid = best_of(1 if n_points > 2e6 else repeats,
                                    peer_round_trip(mesh, real_fields, subdivision, folder))
        peer_points = peer_grid.GetNumberOfPoints()

    breakdown = {}
    if breakdown_wanted:
        from vorlan.conversion import MeshSampler, set_point_arrays

        breakdown["floor: map + coordinates"], _ = best_of(1, lambda: coordinates(mapped_points()))
        mapped = mapped_points()
        breakdown["MeshSampler"], sampler = best_of(1, lambda: MeshSampler(mesh, subdivision))
        grid = sampler.new_grid()
        for name, field in fields.items():
            raw = field.realimag if field.is_complex else field
            breakdown[f"floor: {name}"], _ = best_of(1, lambda: raw(mapped))
            breakdown[f"evaluate {name}"], arrays = best_of(1, lambda: sampler.evaluate(name, field))
            breakdown[f"set_point_arrays {name}"], _ = best_of(1, lambda: set_point_arrays(grid, arrays))
            del arrays

    return {
        "breakdown": breakdown,
        "elements": mesh.ne, "subdivision": subdivision, "points": n_points, "peer_points": peer_points,
        "mesh_to_grid": t_m2g, "mesh_to_grid_real": t_m2g_real, "floor": t_floor, "peer": t_peer,
        "grid_bytes": grid_kib * 1024, "rss_before": rss_before, "rss_after": rss_after,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="only the two smaller meshes")
    parser.add_argument("--case", nargs=2, type=int, metavar=("N", "SUBDIVISION"), help=argparse.SUPPRESS)
    parser.add_argument("--issue-case", nargs=3, type=int, metavar=("N", "SUBDIVISION", "REPEATS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--grouping", type=int, metavar="N", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.issue_case:
        print(json.dumps(run_issue_case(*args.issue_case)))
        return
    if args.case:
        n, subdivision = args.case
        wanted = (n, subdivision) == (SIZES["1e5"], 2)
        repeats = 4 if n < 20 else 3 if n < 30 else 1
        print(json.dumps(run_case(n, subdivision, repeats, breakdown_wanted=wanted)))
        return
    if args.grouping:
        print(json.dumps(run_grouping(args.grouping)))
        return

    print_issue_table(args.quick)
    print()

    sizes = {k: v for k, v in SIZES.items() if not (args.quick and k == "4e5")}
    print("four fields (an order-2 H1 field, its gradient, a 3 x 3 tensor, a complex scalar):")
    rows = []
    for label, n in sizes.items():
        for subdivision in SUBDIVISIONS:
            rows.append(in_fresh_process("--case", n, subdivision))
            r = rows[-1]
            print(f"{r['elements']:>7} tets  sub {subdivision}  {r['points']:>9} points | "
                  f"mesh_to_grid {r['mesh_to_grid']:7.3f} s  floor {r['floor']:7.3f} s  "
                  f"ratio {r['mesh_to_grid'] / r['floor']:4.2f} | real fields {r['mesh_to_grid_real']:7.3f} s  "
                  f"peer {r['peer']:7.3f} s  peer/ours {r['peer'] / r['mesh_to_grid_real']:5.1f} | "
                  f"{1e9 * r['mesh_to_grid'] / r['points']:6.0f} ns/point "
                  f"(floor {1e9 * r['floor'] / r['points']:4.0f})",
                  flush=True)
    print()
    for subdivision in SUBDIVISIONS:
        per_point = [r["mesh_to_grid"] / r["points"] for r in rows if r["subdivision"] == subdivision]
        print(f"subdivision {subdivision}: time per point, largest over smallest mesh: "
              f"{per_point[-1] / per_point[0]:.2f}")
    for r in rows:
        print(f"{r['elements']:>7} tets sub {r['subdivision']}: grid arrays {r['grid_bytes'] / 2**20:8.1f} MiB, "
              f"peak RSS {r['rss_before'] / 2**20:8.1f} MiB before mesh_to_grid, "
              f"{r['rss_after'] / 2**20:8.1f} MiB after (+{(r['rss_after'] - r['rss_before']) / r['grid_bytes']:.2f} "
              f"x grid); peer file points {r['peer_points']}")
    for r in rows:
        if r["breakdown"]:
            print(f"\nwhere the time goes, {r['elements']} tets at subdivision {r['subdivision']} (s):")
            for label, seconds in r["breakdown"].items():
                print(f"  {label:32s} {seconds:7.3f}")

    g = in_fresh_process("--grouping", SIZES["1e5"])
    print(f"\ngrouping of {g['points']} points into {g['groups']} groups: native {g['native']:.3f} s, "
          f"np.unique {g['numpy']:.3f} s ({g['numpy'] / g['native']:.1f} x), same result {g['same']}; "
          f"smoothing 3 columns: native {g['smooth']:.3f} s, bincount {g['bincount']:.3f} s "
          f"({g['bincount'] / g['smooth']:.1f} x), bitwise equal {g['smooth_same']}")


def run_grouping(n):
    import numpy as np
    from ngsolve.meshes import MakeStructured3DMesh
    from vtkmodules.util.numpy_support import vtk_to_numpy

    from vorlan.conversion import MeshSampler

    sampler = MeshSampler(MakeStructured3DMesh(hexes=False, nx=n, ny=n, nz=n), 2)
    t_native, (groups, counts, first) = best_of(1, sampler._grouping)

    def numpy_grouping():
        xyz = vtk_to_numpy(sampler._points.GetData())
        tolerance = max(float(np.ptp(xyz, axis=0).max()), 1e-300) * 1e-8
        keys = np.column_stack([np.round(xyz / tolerance), sampler.material_index])
        return np.unique(keys, axis=0, return_index=True, return_inverse=True, return_counts=True)

    t_numpy, (_, np_first, np_inverse, np_counts) = best_of(1, numpy_grouping)
    values = np.random.default_rng(0).random((sampler.n_points, 3))
    t_smooth, smoothed = best_of(3, lambda: sampler.smooth(values))

    def bincount_means():
        return np.column_stack([(np.bincount(groups, weights=values[:, c], minlength=len(counts)) / counts)[groups]
                                for c in range(values.shape[1])])

    t_bincount, expected = best_of(3, bincount_means)
    same = (np.array_equal(first, np_first) and np.array_equal(groups, np_inverse.ravel())
            and np.array_equal(counts, np_counts))
    return {"points": sampler.n_points, "groups": len(counts), "native": t_native, "numpy": t_numpy, "same": same,
            "smooth": t_smooth, "bincount": t_bincount, "smooth_same": bool(np.array_equal(smoothed, expected))}


if __name__ == "__main__":
    main()
