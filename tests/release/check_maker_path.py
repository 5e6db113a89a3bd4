"""Follows docs/shipping.md's trial of a signed release as written: the sh
blocks of its section "Trying a signed release", in order, as one bash script
in a home of their own, whose ~/quennix is a clone of the source.

    check_maker_path.py SOURCE STAGE3

The trial takes its 3.exe from scripts/demo's build, which the README's
commands run: STAGE3 stands in for it here.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from releasing import BUILD_ROOTS, commit, copy_source, sh_blocks


def main(source, stage3):
    script = sh_blocks(source / "docs/shipping.md", "## Trying a signed release")
    with tempfile.TemporaryDirectory() as home:
        home = pathlib.Path(home)
        clone = home / "quennix"
        clone.mkdir()
        copy_source(source, clone)
        commit(clone, "The source")
        built = clone / "build/windows-demo/demo/3.exe"
        built.parent.mkdir(parents=True)
        shutil.copy(stage3, built)
        # The maker's git knows who they are; the build roots are the tests' shared ones.
        env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_") and k != "SOURCE_DATE_EPOCH"}
        env |= {"HOME": str(home), "BUILD_ROOTS": str(BUILD_ROOTS), "GIT_AUTHOR_NAME": "Maker",
                "GIT_AUTHOR_EMAIL": "maker@example.com", "GIT_COMMITTER_NAME": "Maker",
                "GIT_COMMITTER_EMAIL": "maker@example.com"}
        # Each command is echoed before it runs, so that the log shows the trial as run.
        run = subprocess.run(["bash", "-c", "set -euo pipefail -x\n" + script], cwd=home, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=840)
        print(run.stdout)
        if run.returncode != 0:
            sys.exit(f"FAIL: the trial ended with status {run.returncode}")
        # The stage folder follows every rule the release checks: it warns of none.
        warned = [line for line in run.stdout.splitlines() if re.match(r"release: [12]\.bat ", line)]
        if warned:
            sys.exit("FAIL: the release warned of the stage folder's batch files:\n" + "\n".join(warned))
        # One verdict for the ZIP, one for the bundle, each naming the trial's signer as listed.
        verdicts = [line for line in run.stdout.splitlines() if re.match(r"verify-release: .* is the build of commit", line)]
        if len(verdicts) != 2 or not all("listed as Trial signer in release/signers.txt of this clone" in v for v in verdicts):
            sys.exit("FAIL: the trial did not end with verify-release vouching for the ZIP and the bundle")
        print("the trial of docs/shipping.md ran as written, and verify-release vouched for its download")


if __name__ == "__main__":
    main(*(pathlib.Path(arg) for arg in sys.argv[1:3]))
