"""The version of colour-transfer that this package belongs to, which --version prints: the
project's version in CMakeLists.txt (a test holds the two alike)."""

__version__ = "1.1.0"
