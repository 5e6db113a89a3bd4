# Sourced by the scripts beside it.

# Runs a command as root, through sudo when not root already; with neither,
# says what to run as root instead and stops.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "$0: not root and no sudo here; as root, run: $*" >&2
        exit 1
    fi
}

# Installs the Debian packages named that are not installed yet, and nothing
# when all of them are.
require() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        echo "$0: not root and no sudo here; as root, run: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the launcher for Windows takes.
require_windows_build() {
    require cmake make g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
}

# What building it for Windows and for the host, with its unit tests, takes.
require_build() {
    require_windows_build
    require g++ libgtest-dev
}

# What configuring the Windows build with its tests takes, and running the
# launcher under Wine, for those tests and the demo: Python with pefile for the
# checks of the built file, Wine, a virtual display with a window manager
# (openbox, and xprop from x11-utils to see that it runs) and keys for its
# boxes, a terminal for its console, pictures of the screen, Wine's own fonts
# and a Chinese one for the boxes, tesseract with its Simplified Chinese data
# to read the boxes' texts back from the pictures, and the glibc locale
# zh_CN.UTF-8, without which Wine draws the console's Chinese as "?".
require_e2e() {
    require python3 python3-pefile libxml2-utils wine wine64 xvfb openbox x11-utils xdotool tmux \
        imagemagick fonts-wine fonts-wqy-microhei tesseract-ocr tesseract-ocr-chi-sim locales
    locale -a | grep -qx zh_CN.utf8 || as_root localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
}

# What the release's tests take: osslsigncode, a software token (SoftHSM2)
# made with OpenSC's pkcs11-tool and reached through OpenSSL's pkcs11 engine,
# zip and unzip for the release ZIP, and git for the commit's time.
require_signing_tests() {
    require osslsigncode openssl softhsm2 opensc libengine-pkcs11-openssl zip unzip git
}

# The address of Debian's package archive, as this machine's apt configuration
# names it, from which Debian roots are made; it is read each time, never
# written into a file.
debian_archive() {
    local uri
    uri=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian' 'Identifier: Packages' 2>/dev/null |
        sort -u | head -n 1)
    [ -n "$uri" ] || {
        echo "$0: apt names no Debian archive here to make a Debian root from" >&2
        exit 1
    }
    echo "$uri"
}
