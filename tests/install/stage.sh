#!/bin/sh
# Installs the build into a fresh staging directory, as a board image is made: the default
# install, then the simulator's component of a developer's image. The tight umask shows that
# the image's modes do not come from the maker's.
#   stage.sh BUILD_DIR SOURCE_DIR CMAKE
. "$(dirname "$0")/lib.sh"
cmake=$3
rm -rf "$stage"
umask 077
DESTDIR=$stage "$cmake" --install "$build" >/dev/null || fail "cmake --install failed"
[ -e "$stage/usr/bin/ata-sim" ] && fail "the default install holds the simulator"
DESTDIR=$stage "$cmake" --install "$build" --component sim >/dev/null ||
    fail "cmake --install --component sim failed"
finish
