"""Element sampling and point matching of vorlan.conversion against a plain NumPy formulation, side by side.

Run: PYTHONPATH=<package dir> python bench/bench_sampling.py [--maxh H] [--subdivision S] [--repeat R]
Builds a tetrahedral unit cube, samples its volume elements and its faces, and matches the face samples
to the volume samples. Prints the best time of each, their ratio (NumPy / native), and whether the
answers are equal.
"""

import argparse
import time

import ngsolve as ngs
import numpy as np
import vtk
from netgen.occ import Box, OCCGeometry, Pnt

from vorlan import conversion as cv


# ---- the NumPy formulation: types and regions element by element, cells broadcast per type ----


def oriented(cells, cell_type, xyz, normals):
    p = xyz[cells]
    if cell_type == vtk.VTK_TETRA:
        signed = np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p[:, 3] - p[:, 0])
    elif cell_type == vtk.VTK_TRIANGLE or (cell_type == vtk.VTK_QUAD and normals is not None):
        c = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
        signed = c[:, 2] if normals is None else np.einsum("ij,ij->i", c, normals[cells[:, 0]])
    else:
        return cells
    out = cells.copy()
    negative = signed < 0
    out[negative, 1:] = cells[negative, :0:-1]
    return out


def numpy_sample(mesh, vb, subdivision, oriented_by_normal):
    elements = list(mesh.Elements(vb))
    types = [el.type for el in elements]
    lattices = {t: cv.reference_lattice(t, subdivision) for t in dict.fromkeys(types)}
    counts = np.array([len(lattices[t].points) for t in types], dtype=np.int64)
    point_offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
    n_points = int(counts.sum())
    region = np.array([el.index for el in elements], dtype=np.int64)
    rules = {t: ngs.IntegrationRule([tuple(p) for p in lat.points], [0.0] * len(lat.points))
             for t, lat in lattices.items()}
    mapped = mesh.MapToAllElements(rules, vb)
    coords = (ngs.x, ngs.y, ngs.z)[: mesh.dim]
    xyz = np.asarray(ngs.CoefficientFunction(coords)(mapped)).reshape(n_points, -1)
    xyz = np.column_stack([xyz, np.zeros((n_points, 3 - xyz.shape[1]))])
    normals = np.asarray(ngs.specialcf.normal(3)(mapped)).reshape(n_points, -1) if oriented_by_normal else None
    names = np.array([str(t) for t in types])
    conn, sizes, cell_types, cell_region = [], [], [], []
    for t, lat in lattices.items():
        mask = names == str(t)
        cells = (lat.cells[None, :, :] + point_offsets[mask][:, None, None]).reshape(-1, lat.cells.shape[1])
        cells = oriented(cells, lat.cell_type, xyz, normals)
        conn.append(cells.ravel())
        sizes.append(np.full(len(cells), cells.shape[1], dtype=np.int64))
        cell_types.append(np.full(len(cells), lat.cell_type, dtype=np.uint8))
        cell_region.append(np.repeat(region[mask], len(lat.cells)))
    sizes = np.concatenate(sizes)
    return dict(xyz=xyz, point_region=np.repeat(region, counts), connectivity=np.concatenate(conn),
                cell_offsets=np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64),
                cell_types=np.concatenate(cell_types), cell_region=np.concatenate(cell_region))


def numpy_matching(targets, queries):
    extent = float(np.ptp(targets, axis=0).max()) if len(targets) else 0.0
    tol = max(extent, 1e-300) * 1e-8
    keys = np.round(np.vstack([targets, queries]) / tol)
    _, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    target_of = np.full(inverse.max() + 1 if len(inverse) else 0, -1, dtype=np.int64)
    target_of[inverse[: len(targets)]] = np.arange(len(targets))
    return target_of[inverse[len(targets):]]


def best_of(repeat, call):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--maxh", type=float, default=0.06)
    parser.add_argument("--subdivision", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    mesh = ngs.Mesh(OCCGeometry(Box(Pnt(0, 0, 0), Pnt(1, 1, 1))).GenerateMesh(maxh=args.maxh))
    print(f"mesh: {mesh.ne} tetrahedra, {mesh.GetNE(ngs.BND)} faces, subdivision {args.subdivision}")
    for label, vb, by_normal in [("volume", ngs.VOL, False), ("faces", ngs.BND, True)]:
        native_time, native = best_of(args.repeat, lambda: cv._sample(mesh, vb, args.subdivision, by_normal))
        numpy_time, reference = best_of(args.repeat, lambda: numpy_sample(mesh, vb, args.subdivision, by_normal))
        equal = all(np.array_equal(getattr(native, k), v) for k, v in reference.items())
        print(f"_sample {label:6s}   : native {native_time * 1e3:8.1f} ms  numpy {numpy_time * 1e3:8.1f} ms  "
              f"ratio {numpy_time / native_time:5.2f}  equal {equal}")

    volume = cv._sample(mesh, ngs.VOL, args.subdivision, False)
    faces = cv._sample(mesh, ngs.BND, args.subdivision, True)
    native_time, native = best_of(args.repeat, lambda: cv._matching_points(volume.xyz, faces.xyz))
    numpy_time, reference = best_of(args.repeat, lambda: numpy_matching(volume.xyz, faces.xyz))
    print(f"_matching_points : native {native_time * 1e3:8.1f} ms  numpy {numpy_time * 1e3:8.1f} ms  "
          f"ratio {numpy_time / native_time:5.2f}  equal {np.array_equal(native, reference)}")


if __name__ == "__main__":
    main()
