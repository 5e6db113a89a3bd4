"""scripts/release with stages, twice, from two copies of one commit in
folders of other names, the second building the launcher afresh: the two
bundles are the same bytes, SHA256SUMS lists them, and the launcher and the
stages in them (resources 1 to 4) are the bytes of the ZIP's files.

    check_bundle.py SOURCE STAGE3
"""

import concurrent.futures
import hashlib
import pathlib
import sys
import tempfile
import zipfile

import pefile

from releasing import NAME, building_afresh, commit, copy_source, make_stages, run_release

CARRIED = ["main-setup.exe", "1.bat", "2.bat", "3.exe"]
KNOWN_DLLS = ["advapi32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll"]


def carried(bundle):
    """The bundle's RCDATA resources by number."""
    image = pefile.PE(data=bundle)
    [rcdata] = [entry for entry in image.DIRECTORY_ENTRY_RESOURCE.entries if entry.id == pefile.RESOURCE_TYPE["RT_RCDATA"]]
    found = {}
    for resource in rcdata.directory.entries:
        [language] = resource.directory.entries
        found[resource.id] = image.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
    return found


def main(source, stage3):
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        stages = make_stages(scratch / "stages", stage3)
        copies = [scratch / "one", scratch / "第二份 copy"]
        for copy in copies:
            copy.mkdir()
            copy_source(pathlib.Path(source), copy)
            commit(copy)
        roots = [{}, {"BUILD_ROOTS": str(building_afresh(scratch / "roots"))}]
        with concurrent.futures.ThreadPoolExecutor() as pool:
            runs = list(pool.map(lambda copy, env: run_release(copy, stages, **env), copies, roots))
        for run in runs:
            assert run.returncode == 0, run.stderr
        bundles = [(copy / "build/release" / f"{NAME}.exe").read_bytes() for copy in copies]
        assert bundles[0] == bundles[1], "two releases of one commit and one stage folder made two bundles"
        # The two builds may well run in the same second: a time stamp would
        # not differ between them.
        image = pefile.PE(data=bundles[0])
        stamp = image.FILE_HEADER.TimeDateStamp
        assert stamp == 0, f"the bundle carries the link time stamp {stamp}"
        # Only Windows' known DLLs, which it loads from its own folder: any
        # other would be looked for first beside the bundle, in the downloads.
        imports = sorted(entry.dll.decode().lower() for entry in image.DIRECTORY_ENTRY_IMPORT)
        assert imports == KNOWN_DLLS, f"the bundle links {imports}"
        release = copies[0] / "build/release"
        sums = (release / "SHA256SUMS").read_text().splitlines()
        assert f"{hashlib.sha256(bundles[0]).hexdigest()}  {NAME}.exe" in sums, sums
        with zipfile.ZipFile(release / f"{NAME}.zip") as packed:
            shipped = [packed.read(f"{NAME}/{name}") for name in CARRIED]
        assert carried(bundles[0]) == dict(enumerate(shipped, 1)), "the bundle does not carry the ZIP's files"
        print(f"the same bundle, carrying the ZIP's files: {hashlib.sha256(bundles[0]).hexdigest()}")


if __name__ == "__main__":
    main(*sys.argv[1:])
