# Debian packages are made from debian/ with dpkg-buildpackage, which splits
# the installed tree as Debian lays it out: libbrevane1 (the library in the
# multiarch directory), libbrevane-dev (header, pkg-config and CMake files),
# brevane (the command, its manual page and completion) and python3-brevane.
# tests/check_deb.sh builds them, runs lintian, installs, uses and purges
# them.
