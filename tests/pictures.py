"""What the rendering tests share, in their process and in their children: a small grid to draw
and the pixels of a picture."""

import numpy as np
import vtk
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy


def block_grid():
    """A 3 x 3 x 3 block of hexahedra carrying a scalar "p" and a vector "u"."""
    image = vtk.vtkImageData()
    image.SetDimensions(4, 4, 4)
    image.SetSpacing(1.0, 0.5, 0.25)
    to_grid = vtk.vtkAppendFilter()
    to_grid.AddInputData(image)
    to_grid.Update()
    grid = to_grid.GetOutput()
    xyz = vtk_to_numpy(grid.GetPoints().GetData())
    for name, values in {"p": xyz[:, 0] - xyz[:, 2], "u": xyz * [0.0, 0.1, 0.3]}.items():
        array = numpy_to_vtk(np.ascontiguousarray(values, dtype=np.float64), deep=True)
        array.SetName(name)
        grid.GetPointData().AddArray(array)
    return grid


def image_pixels(image):
    """The RGB pixels of a vtkImageData, shape (height, width, 3), top row first."""
    width, height, _ = image.GetDimensions()
    values = vtk_to_numpy(image.GetPointData().GetScalars())
    return values.reshape(height, width, -1)[::-1, :, :3].astype(int)


def png_pixels(path):
    """The PNG's RGB pixels, shape (height, width, 3), top row first."""
    reader = vtk.vtkPNGReader()
    reader.SetFileName(str(path))
    reader.Update()
    return image_pixels(reader.GetOutput())


def window_pixels(window):
    """The RGB pixels of what a render window last drew (its back buffer), top row first."""
    image = vtk.vtkWindowToImageFilter()
    image.SetInput(window)
    image.ReadFrontBufferOff()
    image.Update()
    return image_pixels(image.GetOutput())
