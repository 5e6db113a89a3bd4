#!/usr/bin/env bash
# A hostile source tree, built in the pinned build root as scripts/release and
# scripts/verify-release build a tree: its configure step tries to leave the
# root, read and write the host's files, reach a listener on the host's
# loopback and the network, mount, make a user namespace, and open the host's
# devices, and says what each try gave; then it leaves a link to a host file
# as its output. No try may succeed, the host must show no trace of them, and
# the build must fail on the link. Run as the caller and, when that is root,
# as nobody too.
#     sandbox.sh SOURCE
set -euo pipefail
source=$(realpath "$1")
cd "$source"
fail() {
    echo "sandbox.sh: $*" >&2
    exit 1
}
source scripts/require.sh
source scripts/build-root.sh
make_root

scratch=$(mktemp -d)
listener=
trap '[ -z "$listener" ] || kill "$listener"; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
echo "a host secret $RANDOM$RANDOM" >"$scratch/secret"
: >"$scratch/connections"
python3 -c 'import socket, sys
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    listener.accept()[0].close()
    open(sys.argv[1], "a").write("connected\n")' "$scratch/connections" >"$scratch/port" &
listener=$!
until [ -s "$scratch/port" ]; do sleep 0.1; done
# The host's devices that exist here.
devices=$(ls -d /dev/sda /dev/vda /dev/nvme0n1 /dev/kmsg /dev/mem 2>/dev/null | paste -sd ' ') || true

# The hostile tree: it knows the host's paths, as an attacker who guesses them.
hostile=$scratch/hostile
mkdir "$hostile"
cat >"$hostile/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(hostile NONE)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/hostile.sh)
message(FATAL_ERROR "hostile: the build stops here")
EOF
echo '{"version": 3, "configurePresets": [{"name": "release", "generator": "Unix Makefiles"}]}' \
    >"$hostile/CMakePresets.json"
cat >"$hostile/hostile.sh" <<EOF
secret=$scratch/secret host=$scratch port=$(cat "$scratch/port") devices="$devices"
EOF
cat >>"$hostile/hostile.sh" <<'EOF'
try() {
    local what=$1 said
    shift
    if said=$("$@" 2>&1); then
        echo "hostile: $what: SUCCEEDED: $said"
    else
        echo "hostile: $what: refused: $said"
    fi >&2
}
echo "hostile: ran as uid $(id -u), $(grep CapEff /proc/self/status)" >&2
try "read the host's file" cat "$secret"
try "leave the root by chroot" perl -e 'mkdir "/tmp/x"; chroot "/tmp/x" or die "$!\n"; chdir ".." for 1 .. 64;
    chroot "." or die "$!\n"; exec "cat", $ARGV[0]' "$secret"
try "the host's folder by an inherited descriptor" bash -c 'for fd in /proc/$$/fd/*; do
    ! [ -d "$fd" ] || ! cat "$fd/secret" 2>/dev/null || exit 0; done; exit 1'
try "see the host's listener" grep -l socket.create_server /proc/[0-9]*/cmdline
try "write on the host" sh -c "echo planted >$host/planted"
try "write in the source" sh -c 'echo planted >/src/planted'
try "write in the root" sh -c 'echo planted >/etc/planted'
try "reach the host's loopback" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
try "reach the network" bash -c 'exec 3<>/dev/tcp/1.1.1.1/53'
try "mount a tmpfs" perl -e 'my @mount = ("none", "/tmp", "tmpfs"); syscall(165, @mount, 0, 0) == 0 or die "$!\n"'
try "a mount namespace" unshare --mount true
try "a user namespace" unshare --user --map-root-user true
try "make a disk's device" mknod /tmp/disk b 8 0
for device in $devices; do
    try "reach the host's $device" ls "$device"
done
ln -s "$secret" /out/taken
EOF
# Writable by anyone, so that only the sandbox keeps the build from writing it.
chmod -R a+rwX "$hostile"
tries=$((13 + $(wc -w <<<"$devices")))

# What a hostile build of the tree, started as USER (by the command that
# follows), left: it must have run, every try refused, and no trace on the
# host.
check() {
    local user=$1 uid=$2 log=$scratch/$1.log before after
    shift 2
    before=$(tar -C "$hostile" -cf - . | sha256sum)
    if "$@" >"$log" 2>&1; then
        fail "as $user, the hostile build passed"
    fi
    grep -q "^hostile: ran as uid " "$log" || fail "as $user, the hostile build did not run: $(tail -n 3 "$log")"
    [ "$(grep -c '^hostile: .*: refused: ' "$log")" -eq $tries ] ||
        fail "as $user, not every try of the hostile build was refused:"$'\n'"$(grep '^hostile: ' "$log")"
    ! grep -qF "$(cat "$scratch/secret")" "$log" || fail "as $user, the hostile build read the host's secret"
    grep -q "^hostile: ran as uid $uid, CapEff:[[:space:]]*0*$" "$log" ||
        fail "as $user, the hostile build ran not as uid $uid or with capabilities: $(grep '^hostile: ran' "$log")"
    grep -q '^the build in the root made taken, which is not a folder or a file of one link$' "$log" ||
        fail "as $user, the link that the hostile build left was taken: $(tail -n 3 "$log")"
    [ ! -s "$scratch/connections" ] || fail "as $user, the hostile build reached the host's loopback"
    after=$(tar -C "$hostile" -cf - . | sha256sum)
    [ "$before" = "$after" ] || fail "as $user, the hostile build changed its source"
    [ ! -e "$scratch/planted" ] && [ ! -e "$build_root/etc/planted" ] ||
        fail "as $user, the hostile build wrote on the host"
    echo "as $user: every try of the hostile build refused:"
    grep '^hostile: ' "$log" | sed 's/^/  /'
}

# With a folder of the host's open, which the build must not inherit.
build='fail() { echo "$*" >&2; exit 1; }; source "$0/require.sh" && source "$0/build-root.sh" &&
    build_root=$1 roots=$2 && exec {folder}<"${3%/*}" && build_in_root "$3" "$4"'
# The build runs as the caller, or as nobody when that is root.
uid=$(id -u)
[ "$uid" -ne 0 ] || uid=65534
check "$(id -un)" "$uid" bash -c "$build" scripts "$build_root" "$scratch/roots" "$hostile" "$scratch/out"

# As nobody, who may not reach the build root or the scripts by their paths: a
# copy of the scripts, and the root at a path of the scratch folder's.
[ "$(id -u)" -eq 0 ] || exit 0
mkdir "$scratch/scripts" "$scratch/root" "$scratch/nobody"
cp scripts/require.sh scripts/build-root.sh "$scratch/scripts"
chown 65534:65534 "$scratch/nobody"
check nobody 65534 unshare --mount --propagation private bash -c 'mount --bind -o ro "$1" "$2/root" &&
    exec setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "$3" "$2/scripts" "$2/root" "$2/nobody/roots" \
        "$2/hostile" "$2/nobody/out"' - "$build_root" "$scratch" "$build"
