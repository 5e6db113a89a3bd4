#!/usr/bin/env bash
# Checks that docs/verifying.md's toolchain table shows what release/build-root.txt
# pins, the packages the build asks for, in the same order.
set -euo pipefail
cd "$1"
fail() { echo "$*" >&2; exit 1; }
source scripts/build-root.sh
table=$(sed -n '/^| toolchain package | version |$/,/^$/ s/^| \([^ |]*\) | \([^ |]*\) |$/\1 \2/p' docs/verifying.md)
[ -n "$table" ] || fail "docs/verifying.md has no toolchain table"
diff <(echo "$table") <(pinned_toolchain) || fail "docs/verifying.md's toolchain table differs from release/build-root.txt"
echo "docs/verifying.md's toolchain table: $(pinned_toolchain | wc -l) packages, as pinned"
