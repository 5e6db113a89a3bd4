# Sourced by scripts/release and scripts/verify-release, after require.sh and
# with a fail function: the build root, a minimal Debian of the release that
# release/build-root.txt names with exactly the packages it pins, so that the
# release's bytes do not depend on the toolchain of the machine that builds it.
# The root is made on first use from Debian's archive and kept, under build/
# (or BUILD_ROOTS, which the tests point at one shared folder), while that
# file is unchanged.

pins=release/build-root.txt
roots=$(realpath -m "${BUILD_ROOTS:-build}")

# The Debian release, and the pinned packages as package=version.
pinned_suite() { awk '$1 == "debian" { print $2 }' "$pins"; }
pinned_packages() { awk '!/^#/ && NF == 2 && $1 != "debian" { print $1 "=" $2 }' "$pins"; }
# The first group, what the build asks for, as package and version.
pinned_toolchain() { awk '$1 == "debian" { d = 1; next } d && NF == 2 { print; g = 1; next } g { exit }' "$pins"; }

# Sets build_root to the root of the pin file in the current folder, making it
# first when there is none: as root, or else in a user namespace.
make_root() {
    local suite key archive lock
    suite=$(pinned_suite)
    key=$(sha256sum <"$pins" | cut -c 1-16)
    build_root=$roots/root-$key
    require bubblewrap
    if [ ! -d "$build_root" ]; then
        if [ "$(id -u)" -ne 0 ]; then
            unshare --user --map-root-user true 2>/dev/null && grep -q "^$(id -un):" /etc/subuid &&
                grep -q "^$(id -un):" /etc/subgid ||
                fail "making the build root takes root, or unprivileged user namespaces and a range of $(id -un) in /etc/subuid and /etc/subgid"
        fi
        require mmdebstrap
        archive=$(debian_archive) || exit 1
        (umask 022 && mkdir -p "$roots")
        # Before its lock file is opened, which another could have made a link.
        sound "$roots"
        # One run makes it; the others wait for it.
        exec {lock}>"$roots/roots.lock"
        flock "$lock"
        [ -d "$build_root" ] || new_root "$roots" "$key" "$suite" "$archive"
        exec {lock}>&-
    fi
    sound "$build_root"
    local refused
    refused=$(in_root true 2>&1) ||
        fail "the build's sandbox cannot start here (it takes user namespaces, which Linux refuses in a chroot): $refused"
}

# Stops unless FOLDER, under the roots' folder, and every folder above it up
# to the roots' folder are the caller's and writable by no one else, as ssh
# refuses a key file that others can write: what is kept there is taken for
# what its name says, which anyone can compute from public source, so no one
# else may have been able to plant it or swap it for another.
sound() {
    local folder=$1 owner mode
    while :; do
        read -r owner mode < <(stat -L -c '%u %a' "$folder") || fail "cannot read $folder"
        [ "$owner" = "$(id -u)" ] && (((8#$mode & 8#022) == 0)) ||
            fail "$folder is not $(id -un)'s alone (owner uid $owner, mode $mode), so what is kept in it may be" \
                "another's: remove $1, or set BUILD_ROOTS to a folder that no one else can write"
        [ "$folder" != "$roots" ] || return 0
        folder=${folder%/*}
    done
}

new_root() {
    local roots=$1 key=$2 suite=$3 archive=$4 new missing error extra
    local started=$SECONDS
    new=$(mktemp -d "$roots/new-root.XXXXXX")
    echo "making the build root: Debian $suite with the packages of $pins"
    # The essential packages' names, to tell from them what the pinned ones
    # pull in.
    if ! mmdebstrap --variant=essential --include="$(pinned_packages | paste -sd ,)" \
        --essential-hook='chroot "$1" dpkg-query -W -f="\${Package}\n" >"$1/essential"' \
        "$suite" "$new/root.tar" "deb $archive $suite main" >"$new/log" 2>&1; then
        missing=$(sed -n "s/^E: Version '\(.*\)' for '\(.*\)' was not found$/\2 \1/p" "$new/log" | head -n 1)
        error=$(grep -m 1 '^E: ' "$new/log" || tail -n 1 "$new/log")
        rm -rf "$new"
        [ -z "$missing" ] || fail "the archive has no $missing, which $pins pins"
        fail "cannot make the build root: $error"
    fi
    mkdir "$new/tree"
    tar -C "$new/tree" --exclude='./dev/*' -xf "$new/root.tar"
    extra=$(sed -n 's/^Package: //p' "$new/tree/var/lib/dpkg/status" |
        grep -vxF -f <(pinned_packages | cut -d = -f 1) -f "$new/tree/essential" | paste -sd ' ') || true
    if [ -n "$extra" ]; then
        rm -rf "$new"
        fail "the pinned packages pull in $extra, which $pins does not pin"
    fi
    rm "$new/tree/essential"
    mkdir "$new/tree/src" "$new/tree/out"
    mv "$new/tree" "$build_root"
    rm -rf "$new"
    # What a maker's first release costs, which the next releases reuse.
    echo "made the build root ${build_root#"$PWD/"} in $((SECONDS - started)) s; it takes $(du -sh "$build_root" | cut -f 1)"
    # The roots of earlier pin files, and their builds.
    find "$roots" -mindepth 1 -maxdepth 1 -name 'root-*' ! -name "root-$key" -exec rm -rf {} +
    rm -rf "$roots/builds"
}

# Runs a command in the root, sandboxed by bubblewrap: in user, mount, PID,
# network, IPC and UTS namespaces of its own, with no capabilities, no
# network and no new user namespaces, as the caller or, when that is root, as
# nobody, since nothing from a source tree may run as the host's root. It sees
# the root, read-only, with a /proc, a minimal /dev and a /tmp of its own;
# SOURCE (--source SOURCE) at /src and each DIR of --in DIR PATH at PATH, under
# /out, read-only; and OUT (--out OUT), a new folder that it makes, writable,
# at /out, where the command starts. Its processes end with it, and it has no
# file descriptor of the caller's but standard input, output and error. OUT
# then holds only folders and files of one link each, the caller's and
# writable by no one else.
in_root() {
    local out= source= ins=() i
    while [[ $1 == --* ]]; do
        case $1 in
        --out) out=$2 ;;
        --source) source=$2 ;;
        --in) ins+=("$2" "$3") && shift ;;
        esac
        shift 2
    done
    if [ -n "$out" ]; then
        mkdir "$out" || return
        # The mount points of the folders of --in.
        for ((i = 1; i < ${#ins[@]}; i += 2)); do
            mkdir -p "$out/${ins[i]#/out/}" || return
        done
        [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$out" || return
    fi
    local status=0
    (
        for fd in "/proc/$BASHPID/fd/"*; do
            fd=${fd##*/}
            # The one that listed them is closed already.
            [ "$fd" -le 2 ] || [ ! -L "/proc/$BASHPID/fd/$fd" ] || exec {fd}<&-
        done
        if [ "$(id -u)" -eq 0 ]; then
            exec unshare --mount --propagation private bash -ec "$(declare -f staged sandbox); staged \"\$@\"" \
                staged "$build_root" "$out" "$source" "${ins[@]}" -- "$@"
        fi
        sandbox "$build_root" "$out" "$source" "${ins[@]}" -- "$@"
    ) || status=$?
    [ -n "$out" ] || return $status
    chown -R -h "$(id -u):$(id -g)" "$out" && chmod -R u+rwX,go-w "$out" || return 1
    local odd
    odd=$(find "$out" ! -type d ! \( -type f -links 1 \) -print -quit)
    [ -z "$odd" ] || {
        echo "the build in the root made ${odd#"$out/"}, which is not a folder or a file of one link" >&2
        return 1
    }
    return $status
}

# Root's way into the sandbox, in a mount namespace of its own: nobody may
# not reach the folders by their paths (a maker's clone in /root), so root
# mounts them in the root's tree, as the sandbox sees them, and shows that tree
# to nobody at /mnt; bwrap binds it read-only, with all that is mounted in it,
# and /out writable again.
staged() {
    local tree=$1 out=$2 source=$3
    shift 3
    [ -z "$out" ] || mount --bind "$out" "$tree/out"
    [ -z "$source" ] || mount --bind "$source" "$tree/src"
    while [ "$1" != -- ]; do
        mount --bind -o ro "$1" "$tree$2"
        shift 2
    done
    shift
    mount --rbind "$tree" /mnt
    sandbox /mnt "${out:+/mnt/out}" "" -- "$@"
}

# bwrap, with the root TREE and the folders OUT, SOURCE and each of DIR PATH
# as in_root gives them to the command.
sandbox() {
    local tree=$1 out=$2 source=$3 binds=() user=()
    shift 3
    [ -z "$out" ] || binds+=(--bind "$out" /out)
    [ -z "$source" ] || binds+=(--ro-bind "$source" /src)
    while [ "$1" != -- ]; do
        binds+=(--ro-bind "$1" "$2")
        shift 2
    done
    shift
    [ "$(id -u)" -ne 0 ] || user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    # What it makes, readable by nobody in the next sandbox whatever the
    # caller's umask.
    umask 022
    exec "${user[@]}" bwrap --unshare-all --unshare-user --disable-userns --die-with-parent --new-session \
        --ro-bind "$tree" / "${binds[@]}" --proc /proc --dev /dev --tmpfs /tmp --chdir /out \
        --clearenv --setenv PATH /usr/bin:/bin --setenv HOME /tmp --setenv LC_ALL C.UTF-8 "$@"
}

# Packs the release folder NAME, in the current folder, into NAME.zip: in name
# order, each entry with the time EPOCH (seconds since 1970, as UTC), mode 755
# or 644, and without the owner and the other times (-X), which would differ
# between runs; and COMMENT, the commit it was built from, as the ZIP's
# comment, where git archive keeps it too. The same folder, time and comment
# always give the same bytes.
pack() {
    local name=$1 epoch=$2 comment=$3
    chmod -R u=rwX,go=rX "$name"
    find "$name" -exec touch -d "@$epoch" {} +
    find "$name" | LC_ALL=C sort | in_root --out "$name.pack" --in "$name" "/out/$name" sh -c \
        'TZ=UTC zip -q -X -@ "$1.zip" && { [ -z "$2" ] || printf "%s" "$2" | zip -q -z "$1.zip"; }' sh "$name" "$comment" &&
        mv "$name.pack/$name.zip" "$name.zip" && rm -rf "$name.pack"
}

# Builds the release preset of SOURCE in the root into OUT/release/NAME, and
# sets name to NAME. Each build is kept under the roots' folder, keyed by every
# byte of SOURCE but its build/ and .git/, by this recipe and by the root, and
# the same key takes the kept build: the same source in the same root builds
# to the same bytes, which the release tests check by building afresh.
build_in_root() {
    local source=$1 out=$2 key kept new
    key=$({
        declare -f build_in_root fresh_build in_root staged sandbox
        basename "$build_root"
        tar -C "$source" --exclude=./build --exclude=./.git --sort=name --mtime=@0 --owner=0 --group=0 \
            --numeric-owner -cf - .
    } | sha256sum | cut -c 1-32) || fail "cannot read the source in $source"
    kept=$roots/builds/$key
    if [ ! -d "$kept" ]; then
        (umask 022 && mkdir -p "$roots/builds")
        sound "$roots/builds"
        new=$(mktemp -d "$roots/builds/new.XXXXXX")
        fresh_build "$source" "$new" || {
            rm -rf "$new"
            return 1
        }
        # Another run may have kept the same build meanwhile.
        mv -T "$new/out/release" "$kept" 2>/dev/null || true
        rm -rf "$new"
        # Builds unused for a week.
        find "$roots/builds" -mindepth 1 -maxdepth 1 -mtime +7 -exec rm -rf {} +
    fi
    # Kept by this run or an earlier one: the caller's alone, to the last file.
    sound "$kept"
    local odd
    odd=$(find "$kept/" \( ! -user "$(id -u)" -o -perm /022 -o ! \( -type f -o -type d \) \) -print -quit)
    [ -z "$odd" ] || fail "$odd, in a kept build, is not a file or folder of $(id -un)'s alone, so the build may be" \
        "another's: remove $kept"
    touch "$kept"
    mkdir -p "$out/release"
    cp -R "$kept/." "$out/release/"
    name=$(ls "$kept")
}

# Builds the release preset of SOURCE in the root, in folder DIR/out: CMake's
# build in DIR/out/build, the release folder in DIR/out/release/NAME.
fresh_build() {
    in_root --out "$2/out" --source "$1" sh -c 'cmake --preset release -S /src -B build >/dev/null &&
        cmake --build build >/dev/null &&
        name=$(sed -n "s/^set(CPACK_PACKAGE_FILE_NAME \"\(.*\)\")$/\1/p" build/CPackConfig.cmake) &&
        cmake --install build --prefix "/out/release/$name" >/dev/null'
}

# Builds the bundle of SOURCE around the files of the release folder
# OUT/release/NAME in the root, in OUT: OUT/release/NAME.exe, which names
# COMMIT, the text of the ZIP's comment.
build_bundle() {
    local source=$1 out=$2 name=$3 commit=$4
    # Readable by nobody, who builds it when root runs this.
    chmod -R u=rwX,go=rX "$out/release/$name" &&
        in_root --out "$out/bundle" --source "$source" --in "$out/release/$name" "/out/release/$name" sh -c \
            'cmake --preset release -S /src -B bundle -DBUNDLE_FOLDER="/out/release/$1" -DBUNDLE_COMMIT="$2" >/dev/null &&
            cmake --build bundle --target bundle >/dev/null && cp "bundle/$1.exe" "release/$1.exe"' sh "$name" "$commit" &&
        mv "$out/bundle/release/$name.exe" "$out/release/$name.exe" && rm -rf "$out/bundle"
}

# The release's buildinfo, in the form of Debian's .buildinfo files (deb822):
# what was built and from which commit, the SHA-256 of every file shipped,
# the time of the ZIP's entries as the build's date, and the root's Debian
# release and every package in it with its version. Run in the folder that
# holds the release folder NAME and its ZIP.
buildinfo() {
    local name=$1 epoch=$2 commit=$3 files file sum size checksums=() architecture date distribution packages
    # Each value first, so that a step that fails stops the release rather
    # than leaving its field empty.
    files=$(find "$name.zip" "$name" -type f | LC_ALL=C sort) || fail "cannot list the files of $name"
    while read -r file; do
        sum=$(sha256sum <"$file") && size=$(stat -c %s "$file") || fail "cannot read $file for the buildinfo"
        checksums+=(" ${sum%% *} $size $file")
    done <<<"$files"
    architecture=$(in_root dpkg --print-architecture) || fail "the build root cannot tell its architecture"
    date=$(LC_ALL=C date -u -R -d "@$epoch") || fail "no date for the time $epoch"
    distribution=$(in_root sh -c '. /etc/os-release && echo "$VERSION_CODENAME"') ||
        fail "the build root cannot tell its Debian release"
    packages=$(in_root dpkg-query -W -f '${Package} (= ${Version})\n') ||
        fail "the build root cannot list its packages"
    echo "Format: 1.0"
    echo "Source: ${name%-*}"
    echo "Version: ${name##*-}"
    [ -z "$commit" ] || echo "Git-Commit: $commit"
    echo "Checksums-Sha256:"
    printf '%s\n' "${checksums[@]}"
    echo "Build-Origin: Debian"
    echo "Build-Architecture: $architecture"
    echo "Build-Date: $date"
    echo "Distribution: $distribution"
    echo "Installed-Build-Depends:"
    sed 's/^/ /; $!s/$/,/' <<<"$packages"
}
