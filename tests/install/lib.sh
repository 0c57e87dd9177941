# Shared by the install tests: where the staged board image is, and a tally of failed
# checks that sets each script's exit status. Sourced with the build and source
# directories as $1 and $2.
set -u
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
stage=$build/install-stage
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Ends the script: 0 when every check passed, 1 otherwise.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

need_stage() {
    if [ ! -d "$stage" ]; then
        echo "FAIL: no staged image at $stage (the install.stage test makes it)" >&2
        exit 1
    fi
}
