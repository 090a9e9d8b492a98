# Written by CMake from the project version when the build is configured.
__version__ = "1.0.2"
