#!/usr/bin/env bash
# The riltobcp Python package as users install it, two ways, each run from
# the installed tree only (no build tree or source tree on sys.path):
#   1. cmake --install into a temporary prefix; the interpreter finds the
#      package under <prefix>/<RILTOBCP_PYTHON_INSTALL_DIR>;
#   2. pip install from a copy of the source tree into a virtual environment
#      made with --system-site-packages, with --no-index and
#      --no-build-isolation, so Debian's packages are all it uses.
# Each then runs the pytest suite against the installed package.
#
# Usage: tests/python/install_check.sh BUILD_DIR PYTHON
# Nothing is left behind; exit status 0 when both ways pass.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD_DIR PYTHON" >&2
    exit 2
fi
tests_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$tests_dir/../.." && pwd)
build_dir=$(cd "$1" && pwd)
python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/riltobcp-python-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

step() { echo "=== $*"; }
fail() {
    echo "python install check: FAIL: $*" >&2
    exit 1
}

# Runs the suite on the package that `interpreter` imports from `expected_dir`,
# from a folder of its own, so nothing else can be imported in its place.
run_suite() {
    local interpreter=$1 expected_dir=$2
    local found
    found=$(cd "$work" && "$interpreter" -c 'import riltobcp, os; print(os.path.dirname(riltobcp.__file__))') ||
        fail "import riltobcp with $interpreter"
    [[ $found == "$expected_dir" ]] || fail "riltobcp imported from $found, not $expected_dir"
    for file in py.typed __init__.pyi; do
        [[ -e $expected_dir/$file ]] || fail "$file is not installed in $expected_dir"
    done
    mkdir -p "$work/suite"
    cp "$tests_dir"/*.py "$tests_dir/pytest.ini" "$work/suite/"
    (cd "$work/suite" && PYTHONDONTWRITEBYTECODE=1 "$interpreter" -m pytest -q) || fail "the suite against $expected_dir"
}

step "cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install"; }
site_dir=$(sed -n 's/^RILTOBCP_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[[ -n $site_dir ]] || fail "RILTOBCP_PYTHON_INSTALL_DIR is not in $build_dir/CMakeCache.txt"
package_dir=$prefix/$site_dir/riltobcp
[[ -d $package_dir ]] || fail "the package is not in $package_dir"
PYTHONPATH=$prefix/$site_dir run_suite "$python" "$package_dir"
unset PYTHONPATH

step "pip install into a virtual environment (--system-site-packages, --no-index, --no-build-isolation)"
# A copy of the sources without build trees: pip builds in the folder it is given.
mkdir -p "$work/source"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude='__pycache__' -cf - . | tar -C "$work/source" -xf -
"$python" -m venv --system-site-packages "$work/venv" || fail "python3 -m venv"
"$work/venv/bin/python" -m pip install --no-index --no-build-isolation --disable-pip-version-check -q \
    "$work/source/python" >"$work/pip.log" 2>&1 || { tail -50 "$work/pip.log" >&2; fail "pip install"; }
venv_site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
run_suite "$work/venv/bin/python" "$venv_site/riltobcp"

echo "python install check: the package passes its suite installed with cmake --install and with pip"
