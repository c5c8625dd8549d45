"""pillow_transfer SOURCE TARGET OUTPUT RED GREEN BLUE: the transfer as a user would write it with
Pillow and numpy: load both as arrays, select the exact colour, assign, save."""
import sys

import numpy
from PIL import Image


def main():
    # The benchmark's largest images are over Pillow's default decompression-bomb limit.
    Image.MAX_IMAGE_PIXELS = None
    source_path, target_path, output_path = sys.argv[1:4]
    colour = numpy.array([int(value) for value in sys.argv[4:7]], dtype=numpy.uint8)
    source = numpy.asarray(Image.open(source_path))
    target_image = Image.open(target_path)
    target = numpy.array(target_image)
    mask = numpy.all(source[:, :, :3] == colour, axis=2)
    target[:, :, :3][mask] = colour
    Image.fromarray(target, target_image.mode).save(output_path, format="BMP")


if __name__ == "__main__":
    main()
