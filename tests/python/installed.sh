#!/usr/bin/env bash
# Runs the Python tests against an install of the build folder BUILD into a
# temporary prefix, with nothing but PYTHONPATH set: the module must find
# the library of that prefix by itself.
#     tests/python/installed.sh BUILD
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
module=$(dirname "$(find "$prefix" -path '*/swfflip/__init__.py')")
cd "$prefix"
env -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$module")" SWFFLIP_LIBRARY_UNDER="$prefix" \
    python3 -W error::ResourceWarning "$here/test_swfflip.py"
