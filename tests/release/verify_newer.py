"""scripts/verify-release on the older and the newer of two tagged releases:
the verdict on the older names the newer version and its tag, as origin
holds them when last fetched, and the status stays 0; on the newer it says
nothing of any. A tag of a higher version that the user's clone has, on a
commit that none of origin's branches holds, names nothing."""

import re
import shutil
import subprocess

from check_signing import git
from releasing import VERSION, commit, next_version, run_release
from verifying import Verifying


class NewerRelease(Verifying):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = cls.root / "newer"
        folder.mkdir()
        # origin: the maker's repository, the download's commit tagged, then
        # the next version, released (the launcher alone) and tagged.
        cls.origin, cls.user = folder / "origin", folder / "user"
        subprocess.run(["git", "clone", "-q", cls.maker, cls.origin], check=True)
        subprocess.run([*git(cls.origin), "tag", f"v{VERSION}", cls.commit], check=True)
        cls.next = next_version(cls.origin)
        changelog = cls.origin / "CHANGELOG.md"
        changelog.write_text(changelog.read_text().replace(f"## {VERSION} ",
                                                           f"## {cls.next}\n\nMends a fault.\n\n## {VERSION} ", 1))
        cls.newer_commit = commit(cls.origin, "The next version")
        released = run_release(cls.origin, SIGN_PKCS12=str(cls.pki / "good.p12"),
                               SIGN_PASSWORD_FILE=str(cls.pki / "password"))
        assert released.returncode == 0, released.stderr
        subprocess.run([*git(cls.origin), "tag", f"v{cls.next}", cls.newer_commit], check=True)
        cls.newer = folder / "newer-download"
        shutil.copytree(cls.origin / "build/release", cls.newer)
        # The user's clone, with a tag of its own on a commit of its own.
        subprocess.run(["git", "clone", "-q", cls.origin, cls.user], check=True)
        commit(cls.user, "Of the user's own")
        subprocess.run([*git(cls.user), "tag", "v99.0.0.0"], check=True)

    def test_the_older_release_names_the_newer(self):
        status, said, _ = self.verify(self.download, self.pki / "ca.pem", checkout=self.user)
        print(said[-1])
        self.assertEqual(status, 0, said)
        self.assertRegex(said[-1], rf"^verify-release: {re.escape(str(self.download))} is the build of commit "
                                   rf"{self.commit}, .*; but it is an older release: origin, as this clone last "
                                   rf"fetched it, has the newer {re.escape(self.next)}, tagged v{re.escape(self.next)}, "
                                   "which may mend faults of this one$")

    def test_the_newer_release_names_none(self):
        download = self.newer / f"quennix-setup-{self.next}.zip"
        status, said, _ = self.verify(download, self.pki / "ca.pem", checkout=self.user)
        self.assertEqual(status, 0, said)
        self.assertRegex(said[-1], rf"^verify-release: {re.escape(str(download))} is the build of commit "
                                   rf"{self.newer_commit}, ")
        self.assertNotIn("older release", said[-1])
