#!/usr/bin/env bash
# Builds main-setup.exe from two copies of the source in two differently named
# folders and checks that the two files are the same, byte for byte.
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for copy in one "第二份 copy"; do
    mkdir -p "$scratch/$copy"
    tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/$copy" -xf -
    cmake --preset windows -S "$scratch/$copy" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$scratch/$copy/build/windows" --target main-setup >/dev/null
done
cmp "$scratch/one/build/windows/main-setup.exe" "$scratch/第二份 copy/build/windows/main-setup.exe"
echo "identical: $(sha256sum <"$scratch/one/build/windows/main-setup.exe" | cut -d' ' -f1)"
