#!/bin/sh
# Installs the build into a fresh staging directory, as a board image is made: the default
# install, then the simulator's component of a developer's image. The tight umask shows that
# the image's modes do not come from the maker's. A second install, as over a board in use,
# keeps the board's settings and renews the factory defaults.
#   stage.sh BUILD_DIR SOURCE_DIR CMAKE
. "$(dirname "$0")/lib.sh"
cmake=$3
rm -rf "$stage"
umask 077
install_image() {
    DESTDIR=$stage "$cmake" --install "$build" "$@" >/dev/null || fail "cmake --install $* failed"
}
install_image
[ -e "$stage/usr/bin/ata-sim" ] && fail "the default install holds the simulator"
install_image --component sim

conf=$stage/etc/ata.conf
cp -p "$conf" "$conf.first"
echo "TELPORT=2" >>"$conf"
echo "TELPORT=2" >>"$conf.factory"
install_image
grep -qx "TELPORT=2" "$conf" || fail "a second install replaced the board's settings"
grep -qx "TELPORT=2" "$conf.factory" && fail "a second install left the factory defaults as they were"
mv "$conf.first" "$conf"
finish
