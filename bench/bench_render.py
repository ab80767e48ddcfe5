"""Memory that render_pngs keeps per call, against plain VTK doing the same steps, and renders per shot.

Each peer runs in a fresh process under the caller's display (run it under xvfb-run) and repeats one call: a new
window, one 64 x 48 picture rendered, read back and written as a PNG, the window finalised.
  - ours:            a new Scene of a small grid, shown and fitted, then render_pngs with one shot;
  - plain VTK:       a new vtkRenderWindow with one empty renderer, rendered, read back by vtkWindowToImageFilter,
                     written by vtkPNGWriter and finalised (the peer of issue 11);
  - plain VTK, same: the same steps with the props a Scene draws built from VTK alone (two renderers, a light kit, a
                     lit surface coloured through a lookup table, a hidden context actor, a text actor, a scalar bar).
After a warm-up the resident size is sampled every 20 calls; the slope of a least-squares line is the memory kept per
call. The growth is split by where it lies: executable anonymous mappings (the code that the OpenGL driver compiles
for the shaders of a context) and everything else (heap, Python, VTK objects). The table is made twice: as the calls
come, and with one other OpenGL context kept alive meanwhile (as an application's own window would be); Mesa's
llvmpipe keeps compiled code only when the process's last context goes, so the driver's share shows in the first table
alone. Then, in one process, the renders per shot: StartEvent of the window counted over 5 shots of one render_pngs
call.

    PYTHONPATH=build/dev-TAG/pkg xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" .venv/bin/python bench/bench_render.py
        [--calls 200] [--repeats 1]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile

WARM_UP, SAMPLE_EVERY, WIDTH, HEIGHT = 30, 20, 64, 48


def block_grid():
    """The small block of hexahedra that the render tests draw."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    from pictures import block_grid

    return block_grid()


def ours(grid, png):
    from vorlan.render import render_pngs
    from vorlan.scene import Scene
    from vorlan.settings import DisplaySettings

    scene = Scene(grid)

    def prepare():
        scene.show("p", DisplaySettings())
        scene.fit_camera()

    render_pngs(scene, [(prepare, png)], width=WIDTH, height=HEIGHT)


def read_back_and_write(window, png):
    import vtk

    window.SetSize(WIDTH, HEIGHT)
    window.Render()
    image = vtk.vtkWindowToImageFilter()
    image.SetInput(window)
    image.ReadFrontBufferOff()
    image.ShouldRerenderOff()
    image.Update()
    writer = vtk.vtkPNGWriter()
    writer.SetFileName(png)
    writer.SetInputConnection(image.GetOutputPort())
    writer.Write()
    window.Finalize()


def plain(grid, png):
    import vtk

    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.AddRenderer(vtk.vtkRenderer())
    read_back_and_write(window, png)


def plain_same_props(grid, png):
    import vtk

    renderer = vtk.vtkRenderer()
    renderer.TwoSidedLightingOn()
    renderer.SetViewport(0.0, 0.0, 0.85, 1.0)
    vtk.vtkLightKit().AddLightsToRenderer(renderer)
    surface = vtk.vtkGeometryFilter()
    surface.SetInputData(grid)
    normals = vtk.vtkPolyDataNormals()
    normals.SetInputConnection(surface.GetOutputPort())
    table = vtk.vtkLookupTable()
    table.SetTableRange(-0.75, 3.0)
    table.Build()
    mapper = vtk.vtkPolyDataMapper()
    mapper.SetInputConnection(normals.GetOutputPort())
    mapper.SetScalarModeToUsePointFieldData()
    mapper.SelectColorArray("p")
    mapper.SetLookupTable(table)
    mapper.SetScalarRange(-0.75, 3.0)
    actor = vtk.vtkActor()
    actor.SetMapper(mapper)
    renderer.AddActor(actor)
    context = vtk.vtkActor()
    context.SetMapper(vtk.vtkPolyDataMapper())
    context.VisibilityOff()
    renderer.AddActor(context)
    label = vtk.vtkTextActor()
    label.SetInput("")
    renderer.AddActor(label)
    renderer.ResetCamera()
    bar_renderer = vtk.vtkRenderer()
    bar_renderer.SetViewport(0.85, 0.0, 1.0, 1.0)
    bar = vtk.vtkScalarBarActor()
    bar.SetLookupTable(table)
    bar.SetTitle("p")
    bar.SetNumberOfLabels(5)
    bar.UnconstrainedFontSizeOn()
    bar_renderer.AddActor(bar)
    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.AddRenderer(renderer)
    window.AddRenderer(bar_renderer)
    read_back_and_write(window, png)


PEERS = {"ours": ours, "plain VTK": plain, "plain VTK, same props": plain_same_props}


def resident_bytes_by_kind():
    """Resident bytes of executable anonymous mappings and of all others, from /proc/self/smaps."""
    executable = other = 0
    anonymous_code = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                anonymous_code = "x" in fields[1] and len(fields) == 5
            elif fields[0] == "Rss:":
                kilobytes = int(fields[1]) * 1024
                if anonymous_code:
                    executable += kilobytes
                else:
                    other += kilobytes
    return executable, other


def slope(xs, ys):
    n = len(xs)
    mean_x, mean_y = sum(xs) / n, sum(ys) / n
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / sum((x - mean_x) ** 2 for x in xs)


def measure(peer, calls, keep_context):
    import vtk

    grid = block_grid()
    step = PEERS[peer]
    if keep_context:
        other_window = vtk.vtkRenderWindow()
        other_window.SetOffScreenRendering(1)
        other_window.Initialize()
    with tempfile.TemporaryDirectory() as directory:
        png = os.path.join(directory, "shot.png")
        for _ in range(WARM_UP):
            step(grid, png)
        done, executable, other = [], [], []
        for i in range(calls + 1):
            if i % SAMPLE_EVERY == 0:
                gc.collect()
                code, rest = resident_bytes_by_kind()
                done.append(i)
                executable.append(code)
                other.append(rest)
            if i < calls:
                step(grid, png)
    return {"executable": slope(done, executable) / 1024, "other": slope(done, other) / 1024}


def renders_per_shot(shots=5):
    from vorlan.render import render_pngs
    from vorlan.scene import Scene
    from vorlan.settings import DisplaySettings

    scene = Scene(block_grid())
    starts = []

    def prepare():
        if not starts:
            scene.renderer.GetRenderWindow().AddObserver("StartEvent", lambda *_: starts.append(1))
            starts.append(0)
        scene.show("p", DisplaySettings())
        scene.fit_camera()

    with tempfile.TemporaryDirectory() as directory:
        render_pngs(scene, [(prepare, os.path.join(directory, f"{i}.png")) for i in range(shots)],
                    width=WIDTH, height=HEIGHT)
    return sum(starts) / shots


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def table(calls, repeats, keep_context):
    results = {peer: [] for peer in PEERS}
    for _ in range(repeats):
        for peer in PEERS:  # interleaved, so that the machine's load falls on every peer alike
            command = [sys.executable, __file__, "--child", peer, "--calls", str(calls)]
            child = subprocess.run(command + (["--keep-context"] if keep_context else []),
                                   capture_output=True, text=True, check=True)
            results[peer].append(json.loads(child.stdout.splitlines()[-1]))
    condition = "with another OpenGL context alive" if keep_context else "as the calls come"
    print(f"\nmemory kept per call, {condition} (kB per call; {WIDTH} x {HEIGHT} pixels, {calls} calls after "
          f"{WARM_UP}, median of {repeats})")
    print(f"  {'peer':24s} {'total':>8s} {'driver code':>12s} {'other':>8s}")
    totals = {}
    for peer, runs in results.items():
        executable = median([run["executable"] for run in runs])
        other = median([run["other"] for run in runs])
        totals[peer] = (executable + other, other)
        print(f"  {peer:24s} {executable + other:8.2f} {executable:12.2f} {other:8.2f}")
    ours, ours_other = totals["ours"]
    print(f"  ours - plain VTK:                      {ours - totals['plain VTK'][0]:+7.2f}  (goal: at most +3)")
    print(f"  ours - plain VTK, same props:          {ours - totals['plain VTK, same props'][0]:+7.2f}")
    print(f"  outside driver code, ours - same props: {ours_other - totals['plain VTK, same props'][1]:+7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--keep-context", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.calls, args.keep_context)))
        return
    for keep_context in (False, True):
        table(args.calls, args.repeats, keep_context)
    print(f"\nrenders per shot in render_pngs: {renders_per_shot():.2f}")


if __name__ == "__main__":
    main()
