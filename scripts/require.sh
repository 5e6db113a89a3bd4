# Sourced by the scripts beside it: installs the Debian packages named that are
# not installed yet, and nothing when all of them are.
require() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the launcher for Windows and for the host takes.
require_build() {
    require cmake make g++ libgtest-dev g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
}
