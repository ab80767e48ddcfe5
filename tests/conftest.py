"""Small NGSolve meshes shared by the test modules: one of every kind that the conversion meets."""

import os
import subprocess
import sys
import textwrap

import pytest

# NGSolve's task manager starts one thread per core; a few are plenty for these meshes.
os.environ.setdefault("NGS_NUM_THREADS", "2")


# The children's own modules (tests/children/) import from here.
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def isolated():
    """Run Python code, or a module of tests/children with `args` (python -m children.NAME ARGS),
    in a child process of this interpreter (same package, same display), so that a crash fails one
    test instead of ending the run; returns the finished process."""

    def run(code=None, timeout=300, *, module=None, args=()):
        command = ["-m", module, *map(str, args)] if module else ["-c", textwrap.dedent(code)]
        path = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))
        return subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, "PYTHONPATH": path})

    return run


@pytest.fixture(scope="session")
def solid_mesh():
    """3D tetrahedral mesh of two materials, "steel" (index 0) and "air" (1), with named faces:
    "left" (x = 0), "right" (x = 2) and "interface" (x = 1) among unnamed "default" faces."""
    import ngsolve
    from netgen.occ import X, Box, Glue, OCCGeometry, Pnt

    steel = Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).mat("steel")
    air = Box(Pnt(1, 0, 0), Pnt(2, 1, 1)).mat("air")
    steel.faces.Min(X).name = "left"
    steel.faces.Max(X).name = "interface"
    air.faces.Max(X).name = "right"
    return ngsolve.Mesh(OCCGeometry(Glue([steel, air])).GenerateMesh(maxh=0.6))


@pytest.fixture(scope="session")
def planar_mesh():
    """2D triangle mesh of two materials, "outer" (index 0) and "inner" (1), boundaries named."""
    import ngsolve
    from netgen.geom2d import SplineGeometry

    geo = SplineGeometry()
    geo.AddRectangle((0, 0), (1, 1), bcs=["bottom", "right", "top", "left"], leftdomain=1, rightdomain=0)
    geo.AddRectangle((0.3, 0.3), (0.6, 0.6), bc="core", leftdomain=2, rightdomain=1)
    geo.SetMaterial(1, "outer")
    geo.SetMaterial(2, "inner")
    return ngsolve.Mesh(geo.GenerateMesh(maxh=0.3))


@pytest.fixture(scope="session")
def quad_mesh():
    """2D structured mesh of 2 x 2 quadrilaterals on the unit square."""
    from ngsolve.meshes import MakeStructured2DMesh

    return MakeStructured2DMesh(quads=True, nx=2, ny=2)


@pytest.fixture(scope="session")
def hex_mesh():
    """3D structured mesh of 2 x 2 x 2 hexahedra on the unit cube."""
    from ngsolve.meshes import MakeStructured3DMesh

    return MakeStructured3DMesh(hexes=True, nx=2, ny=2, nz=2)


@pytest.fixture(scope="session")
def prism_mesh():
    """3D structured mesh of prisms on the unit cube (faces triangles and quadrilaterals)."""
    from ngsolve.meshes import MakeStructured3DMesh

    return MakeStructured3DMesh(hexes=False, prism=True, nx=2, ny=2, nz=1)


@pytest.fixture(scope="session")
def line_mesh():
    """1D mesh of 4 segments on [0, 1]."""
    from ngsolve.meshes import Make1DMesh

    return Make1DMesh(4)


@pytest.fixture(scope="session")
def surface_mesh():
    """3D mesh of 2 x 2 quadrilateral surface elements only (a flat shell), no volume elements."""
    from ngsolve.meshes import MakeStructuredSurfaceMesh

    return MakeStructuredSurfaceMesh(nx=2, ny=2)


@pytest.fixture(scope="session")
def shell_mesh():
    """3D mesh of the triangulated surface of a ball of radius 1 only, no volume elements."""
    import ngsolve
    from netgen.meshing import MeshingStep
    from netgen.occ import OCCGeometry, Pnt, Sphere

    geo = OCCGeometry(Sphere(Pnt(0, 0, 0), 1))
    return ngsolve.Mesh(geo.GenerateMesh(maxh=0.7, perfstepsend=MeshingStep.MESHSURFACE))


@pytest.fixture(scope="session")
def curved_mesh():
    """2D triangle mesh of the unit disk, curved to order 3 (its boundary follows the circle)."""
    import ngsolve
    from netgen.occ import Circle, OCCGeometry

    mesh = ngsolve.Mesh(OCCGeometry(Circle((0, 0), 1).Face(), dim=2).GenerateMesh(maxh=0.6))
    mesh.Curve(3)
    return mesh


@pytest.fixture(scope="session")
def pyramid_mesh():
    """3D mesh made by hand: one pyramid on the unit square with apex (0, 0, 1), and one
    tetrahedron on its triangular face x = 0, in materials "base" (0) and "cap" (1)."""
    import ngsolve
    from netgen.meshing import Element3D, FaceDescriptor, Mesh, MeshPoint, Pnt

    mesh = Mesh(dim=3)
    corners = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (-1, 0.5, 0.5)]
    p = [mesh.Add(MeshPoint(Pnt(*c))) for c in corners]
    mesh.Add(FaceDescriptor(surfnr=1, domin=1, bc=1))
    mesh.SetMaterial(1, "base")
    mesh.SetMaterial(2, "cap")
    mesh.Add(Element3D(1, [p[0], p[1], p[2], p[3], p[4]]))
    mesh.Add(Element3D(2, [p[0], p[3], p[4], p[5]]))
    return ngsolve.Mesh(mesh)
