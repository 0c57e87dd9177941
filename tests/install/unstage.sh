#!/bin/sh
# Removes the staging directory once every install test has run.
. "$(dirname "$0")/lib.sh"
rm -rf "$stage"
finish
