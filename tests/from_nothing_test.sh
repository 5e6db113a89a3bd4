#!/usr/bin/env bash
# scripts/from-nothing's verdict, with stand-ins for what makes and enters a
# root (mmdebstrap, unshare, mount, pivot_root, umount, env) and for what runs
# in it: each row
# makes one step fail, and the run must exit 1 naming that step of that
# release; a run whose steps all pass exits 0. Also: the root tarball is made
# once, made afresh once a week old, and made anew for another recipe or
# archive.
#
#   from_nothing_test.sh SOURCE
set -euo pipefail
source=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || {
    echo "from-nothing runs as root only; skipped"
    exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fakes=$scratch/fakes
mkdir "$fakes"
fake() {
    printf '#!/usr/bin/env bash\n%s\n' "$2" >"$fakes/$1"
    chmod +x "$fakes/$1"
}
# A root tarball with what the steps look for, or with FAIL=tarball a truncated one.
fake mmdebstrap 'out=${@: -2:1}; echo "$*" >>"$CALLS"
    if [ "${FAIL:-}" = tarball ]; then head -c 700 /bin/sh >"$out"; exit; fi
    tree=$(mktemp -d); mkdir -p "$tree"/{etc,root,proc,dev/pts,dev/shm}
    tar -C "$tree" -cf "$out" .; rm -rf "$tree"'
fake unshare 'while [ "$1" != -- ]; do shift; done; shift; exec "$@"'
fake mount 'exit 0'
fake pivot_root 'exit 0'
fake umount 'exit 0'
# The README's commands, in the root (the folder in which the root is
# entered): FAIL=STEP:RELEASE makes that one fail.
fake env 'exec chroot "$(pwd -P)" "$@"'
fake chroot 'root=$1; shift; line=${*: -1}; clone=$root/root/main-setup
    release=$(basename "$root")
    if [ "$1" = dpkg-query ]; then echo "wine 1"; exit; fi
    case $line in
    *scripts/demo) [ "${FAIL:-}" = "demo:$release" ] && exit 0
        mkdir -p "$clone/build/demo"; for p in welcome question completion console; do echo x >"$clone/build/demo/$p.png"; done ;;
    *scripts/test) [ "${FAIL:-}" = "test:$release" ] && { echo "The following tests FAILED:"; echo "Errors while running CTest"; exit 8; }
        echo "100% tests passed, 0 tests failed out of 1"; echo "Total Test time (real) =   1.00 sec" ;;
    *scripts/release) mkdir -p "$clone/build/release"
        echo sums >"$clone/build/release/SHA256SUMS"
        [ "${FAIL:-}" = "sums:$release" ] && echo other >"$clone/build/release/SHA256SUMS"; exit 0 ;;
    esac'
fake dpkg-query 'echo installed'
# The Debian archive that apt names: ARCHIVE, if set.
fake apt-get 'echo "${ARCHIVE:-http://archive.invalid/debian}"'
# FAIL=clone: a git that cannot clone.
fake git 'if [ "${FAIL:-}" = clone ] && [ "$1" = clone ]; then echo "fatal: could not clone" >&2; exit 128; fi
    exec /usr/bin/git "$@"'

# Runs from-nothing, or the command given in its place, with FAIL=$1.
run() {
    local fail=$1
    shift
    PATH=$fakes:$PATH XDG_CACHE_HOME=$scratch/cache TMPDIR=$scratch CALLS=$scratch/calls FAIL=$fail \
        "${@:-$source/scripts/from-nothing}" bookworm trixie >"$scratch/out" 2>&1 && status=0 || status=$?
}

failures=0
# Runs with FAIL=$1: it must exit with status $2, say $3, and end with the table.
expect() {
    local fail=$1 expected=$2 said=$3
    rm -rf "$scratch/cache"
    run "$fail"
    if [ "$status" != "$expected" ] || ! grep -qF -- "$said" "$scratch/out" ||
        ! tail -n 1 "$scratch/out" | grep -q '^from-nothing: in all '; then
        echo "FAIL=$fail: expected status $expected and '$said'; got status $status:"
        sed 's/^/    /' "$scratch/out"
        failures=$((failures + 1))
    else
        echo "FAIL=$fail: status $status, '$said'"
    fi
}

expect "" 0 "scripts/release gives the same bytes in bookworm trixie"
expect tarball 1 "bookworm: unpacking the root FAILED with status 2"
expect clone 1 "bookworm: cloning the commit FAILED with status 128"
expect demo:trixie 1 "trixie: scripts/demo FAILED: it left no build/demo/welcome.png"
expect test:trixie 1 "trixie: scripts/test FAILED with status 8"
expect sums:trixie 1 "FAILED: scripts/release gives other bytes in trixie than in bookworm"

# The tarballs made by the first run are kept; one a week old is made afresh.
rm -rf "$scratch/cache" "$scratch/calls"
run ""
run ""
made=$(wc -l <"$scratch/calls")
touch -d '8 days ago' "$scratch"/cache/main-setup/debian-bookworm-*.tar
run ""
remade=$(($(wc -l <"$scratch/calls") - made))
if [ "$made" -ne 2 ] || [ "$remade" -ne 1 ]; then
    echo "two runs made $made root tarballs (expected 2), a run after a week $remade (expected 1)"
    failures=$((failures + 1))
else
    echo "two runs made the 2 root tarballs once; a week later bookworm's was made afresh"
fi

# Another --include list in the recipe (from-nothing's own text so edited, run
# from its place), or another archive: each makes both tarballs anew, after a
# run that made or kept those of the recipe and archive as they are.
edited=$(sed '/^recipe=/s/--include=[^ ]*/&,curl/' "$source/scripts/from-nothing")
for change in "--include list" archive; do
    run ""
    made=$(wc -l <"$scratch/calls")
    if [ "$change" = archive ]; then
        ARCHIVE=http://other.invalid/debian run ""
    else
        run "" bash -c "$edited" "$source/scripts/from-nothing"
    fi
    anew=$(($(wc -l <"$scratch/calls") - made))
    if [ "$anew" -ne 2 ]; then
        echo "another $change made $anew root tarballs (expected 2)"
        failures=$((failures + 1))
    else
        echo "another $change made the 2 root tarballs anew"
    fi
done
[ $failures -eq 0 ]
