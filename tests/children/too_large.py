"""Work too large for the stack or the memory, one case a process: `python -m children.too_large NAME`
runs the case NAME under an address-space limit of 2 GiB beyond what the process has mapped, so
that a regression (a crash, a bad_alloc, a hang) fails that case alone, and prints its error as
"Type: message", or "returned"."""

import resource
import sys

import ngsolve as ngs
from ngsolve.meshes import MakeStructured2DMesh, MakeStructured3DMesh

from vorlan import conversion as cv

TRIANGLE = ((4, 0), (0, 4), (0, 0))
TETRAHEDRON = ((4, 0, 0), (0, 4, 0), (0, 0, 4), (0, 0, 0))


def tets():
    return MakeStructured3DMesh(hexes=False, nx=1, ny=1, nz=1)


def quads():
    return MakeStructured2DMesh(quads=True, nx=2, ny=2)


def cubes():
    return MakeStructured3DMesh(hexes=False, nx=8, ny=8, nz=8)


CASES = {
    "refine-triangle-deep": lambda: cv._refine_triangle(TRIANGLE, 2**30),
    "refine-tetrahedron-deep": lambda: cv._refine_tetrahedron(TETRAHEDRON, 62),
    "lattice-deep": lambda: cv.reference_lattice(ngs.ET.HEX, 62),
    "refine-triangle": lambda: cv._refine_triangle(TRIANGLE, 30),
    "refine-tetrahedron": lambda: cv._refine_tetrahedron(TETRAHEDRON, 11),
    "lattice": lambda: cv.reference_lattice(ngs.ET.TET, 10),
    "segment-lattice": lambda: cv.reference_lattice(ngs.ET.SEGM, 40),
    "mesh_to_grid-tets": lambda: cv.mesh_to_grid(tets(), subdivision=9),
    "mesh_to_grid-quads": lambda: cv.mesh_to_grid(quads(), subdivision=30),
    "sampler": lambda: cv.MeshSampler(tets(), 8),
    "facets": lambda: cv._sample(tets(), ngs.BND, 14, True),
    "field": lambda: cv.mesh_to_grid(cubes(), {"wide": ngs.CF((ngs.x,) * 3000)}),
}


def limit_address_space():
    with open("/proc/self/status") as status:
        mapped = int(next(line for line in status if line.startswith("VmSize:")).split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**31, resource.RLIM_INFINITY))


def main(name):
    limit_address_space()
    try:
        CASES[name]()
        print("returned", flush=True)
    except Exception as error:
        print(type(error).__name__ + ": " + str(error), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
