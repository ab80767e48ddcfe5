"""vorlan's demo: an L-shaped bracket of steel and aluminium, solved with NGSolve, written as a
.vtu file and rendered as PNG pictures.

The bracket's base plate is bolted to a wall at its one end (face "fixed"); the top face of its
upright (face "load") carries a traction. Solved are the static displacement and stress and the
harmonic response to the same traction oscillating at FREQUENCY, with light structural damping. Units: mm, N, MPa, tonnes and seconds.

Run it as `./dev demo` (it renders under a virtual X server), or with an interpreter that has
vorlan installed: `python examples/demo.py [OUTPUT_DIRECTORY]` (default: out).
"""

import math
import sys
import time
from pathlib import Path

import ngsolve as ngs
from netgen.occ import Box, Glue, OCCGeometry, Pnt, X, Y

from vorlan.conversion import mesh_to_grid
from vorlan.export import write_vtu
from vorlan.render import render_pngs
from vorlan.scene import Scene
from vorlan.settings import DisplaySettings

MATERIALS = {  # Young's modulus [MPa], Poisson's ratio, density [t/mm^3]
    "steel": (210e3, 0.30, 7.85e-9),
    "aluminium": (70e3, 0.33, 2.70e-9),
}
TRACTION = (1.0, -0.5, 0.0)  # [MPa] on the face "load"
FREQUENCY = 1100.0  # [Hz], between the bracket's first two natural frequencies (about 460 and 1210 Hz)
LOSS_FACTOR = 0.02  # structural damping: stiffness times (1 + i * LOSS_FACTOR)


def bracket_mesh():
    # y is up, as the scene's camera has it.
    base = Box(Pnt(0, 0, 0), Pnt(100, 8, 40))
    base.mat("steel")
    base.faces.Min(X).name = "fixed"
    upright = Box(Pnt(88, 8, 0), Pnt(100, 60, 40))
    upright.mat("aluminium")
    upright.faces.Max(Y).name = "load"
    return ngs.Mesh(OCCGeometry(Glue([base, upright])).GenerateMesh(maxh=8))


def material_cf(mesh, column):
    return mesh.MaterialCF({name: values[column] for name, values in MATERIALS.items()})


def solve(mesh):
    """Static displacement and stress, and the complex harmonic response at FREQUENCY."""
    young, poisson, density = (material_cf(mesh, i) for i in range(3))
    shear = young / (2 * (1 + poisson))
    lame = young * poisson / ((1 + poisson) * (1 - 2 * poisson))

    def stress(u):
        strain = ngs.Sym(ngs.Grad(u))
        return 2 * shear * strain + lame * ngs.Trace(strain) * ngs.Id(3)

    results = {}
    omega = 2 * math.pi * FREQUENCY
    for harmonic in (False, True):
        space = ngs.VectorH1(mesh, order=2, dirichlet="fixed", complex=harmonic)
        u, v = space.TnT()
        stiffness = ngs.InnerProduct(stress(u), ngs.Sym(ngs.Grad(v))) * ngs.dx
        if harmonic:
            system = (1 + 1j * LOSS_FACTOR) * stiffness - omega**2 * density * u * v * ngs.dx
        else:
            system = stiffness
        a = ngs.BilinearForm(system).Assemble()
        f = ngs.LinearForm(ngs.CF(TRACTION) * v * ngs.ds("load")).Assemble()
        displacement = ngs.GridFunction(space)
        displacement.vec.data = a.mat.Inverse(space.FreeDofs(), inverse="sparsecholesky") * f.vec
        prefix = "harmonic_" if harmonic else ""
        results[prefix + "displacement"] = displacement
        results[prefix + "stress"] = stress(displacement)
    return results


def shots(scene, out):
    """One shot per picture: the array shown, the array warped by, the colour bar's title, the file."""
    at = f"at {FREQUENCY:g} Hz"
    pictures = [
        ("displacement", "displacement", "Displacement [mm]", "displacement.png"),
        ("stress_von_mises", "displacement", "von Mises [MPa]", "von_mises.png"),
        ("material", None, "Material", "materials.png"),
        # A complex field's "_abs" array is its amplitude; a stress invariant's is its peak over a cycle.
        ("harmonic_displacement_abs", "harmonic_displacement_re", f"Amplitude {at}", "harmonic_amplitude.png"),
        ("harmonic_stress_von_mises_abs", "harmonic_displacement_re", f"Peak von Mises {at}", "harmonic_peak.png"),
    ]
    background = {"background": (0.82, 0.85, 0.9), "background_top": (1.0, 1.0, 1.0)}
    for array, warp, title, file_name in pictures:
        settings = DisplaySettings(deformed=warp is not None, colorbar_title=title, **background)

        def prepare(array=array, warp=warp, settings=settings):
            scene.show(array, settings, warp_array=warp, sequential=array != "material")
            scene.fit_camera()

        yield prepare, out / file_name


def main(out):
    start = time.perf_counter()
    mesh = bracket_mesh()
    fields = solve(mesh)
    solved = time.perf_counter()
    grid = mesh_to_grid(mesh, fields, color_by_material=True)
    converted = time.perf_counter()
    written = [write_vtu(grid, out / "bracket.vtu")]
    scene = Scene(grid)
    written += render_pngs(scene, shots(scene, out))
    done = time.perf_counter()

    materials = ", ".join(f"{i} {name}" for i, name in enumerate(mesh.GetMaterials()))
    print(f"Bracket of {mesh.ne} tetrahedra (material {materials}), sampled at {grid.GetNumberOfPoints()} points")
    largest = [("displacement", "mm"), ("stress_von_mises", "MPa")]
    largest += [("harmonic_displacement_abs", "mm"), ("harmonic_stress_von_mises_abs", "MPa")]
    for name, unit in largest:
        print(f"  largest {name}: {grid.GetPointData().GetArray(name).GetRange(-1)[1]:.3g} {unit}")
    print(f"Solved in {solved - start:.1f} s, converted in {converted - solved:.1f} s, "
          f"written and rendered in {done - converted:.1f} s:")
    for path in written:
        print(f"  {path}  ({Path(path).stat().st_size / 1024:.0f} KiB)")


if __name__ == "__main__":
    main(Path(sys.argv[1] if len(sys.argv) > 1 else "out"))
