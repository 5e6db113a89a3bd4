"""What the release tests share: copies of the source, scripts/release run in
one, and the maker's stages that a release packs in."""

import os
import pathlib
import re
import shutil
import subprocess

TESTS = pathlib.Path(__file__).resolve().parents[1]
# The copies of the source have no git history, so their ZIPs' entries carry
# this time (2026-01-01 00:00:00 UTC).
EPOCH = 1767225600
# Every copy builds in the source's own build root, made once.
BUILD_ROOTS = TESTS.parent / "build"


def release_name(cpack_config):
    """The release's name, quennix-setup-VERSION, as a build's CPackConfig.cmake
    gives it to scripts/release."""
    return re.search(r'^set\(CPACK_PACKAGE_FILE_NAME "(.*)"\)$', cpack_config.read_text(), re.M)[1]


# The version that project() in CMakeLists.txt sets, as the tests' build took
# it (the CTest tests name that build; a run by hand takes the windows preset's).
NAME = release_name(pathlib.Path(os.environ.get("CPACK_CONFIG", BUILD_ROOTS / "windows/CPackConfig.cmake")))
VERSION = NAME.rsplit("-", 1)[1]


def copy_source(source, folder):
    """Copies the source into folder, without its builds and git history."""
    subprocess.run(f"tar -C '{source}' --exclude=./build --exclude=./.git -cf - . | tar -C '{folder}' -xf -",
                   shell=True, check=True)


def building_afresh(folder):
    """A folder of build roots that links to the shared ones, and so holds none
    of their kept builds: a release with BUILD_ROOTS set to it builds afresh."""
    folder.mkdir(parents=True, exist_ok=True)
    for root in BUILD_ROOTS.glob("root-*"):
        (folder / root.name).symlink_to(root)
    return folder


def leftovers(source):
    """What source's build/ holds but the release in use: build/release, a link
    to a folder in build/releases/, that folder and the releases' lock file."""
    build = source / "build"
    kept = {"release", "releases", "releases/lock", os.path.dirname(os.readlink(build / "release"))}
    found = {str(path.relative_to(build)) for path in [*build.iterdir(), *(build / "releases").iterdir()]}
    return sorted(found - kept)


def run_release(source, *args, umask=-1, cwd=None, **changes):
    """scripts/release in source with these arguments and these changes to the
    environment (None unsets a variable), started in cwd, with no signing
    variables but those and SOURCE_DATE_EPOCH set to EPOCH and BUILD_ROOTS to
    BUILD_ROOTS unless changed."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.update({"SOURCE_DATE_EPOCH": str(EPOCH), "BUILD_ROOTS": str(BUILD_ROOTS)} | changes)
    return subprocess.run([source / "scripts/release", *args], env={k: v for k, v in env.items() if v is not None},
                          umask=umask, cwd=cwd, capture_output=True, text=True, timeout=600)


def make_stages(folder, stage3, fixtures=TESTS / "e2e"):
    """A stage folder: the end-to-end tests' 1.bat and 2.bat, and stage3 as 3.exe."""
    folder.mkdir(parents=True, exist_ok=True)
    for stage in ("1.bat", "2.bat"):
        shutil.copy(fixtures / stage, folder / stage)
    shutil.copy(stage3, folder / "3.exe")
    return folder


def fingerprint(certificate):
    """The SHA-256 fingerprint of a PEM certificate file, as release/signers.txt lists it."""
    said = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha256"],
                          check=True, capture_output=True, text=True).stdout
    return said.strip().split("=", 1)[1].replace(":", "").lower()


def list_signers(folder, *certificates):
    """Lists each certificate (a PEM file) in folder's release/signers.txt, named by its file."""
    with open(folder / "release/signers.txt", "a") as signers:
        for certificate in certificates:
            signers.write(f"{fingerprint(certificate)} {pathlib.Path(certificate).stem}\n")


def commit(folder, message="Release"):
    """Commits every file of folder, a git checkout made first if need be, at
    the time EPOCH; returns the commit's id."""
    git = ["git", "-C", folder, "-c", "user.name=Maker", "-c", "user.email=maker@example.com"]
    env = dict(os.environ, GIT_AUTHOR_DATE=f"@{EPOCH} +0000", GIT_COMMITTER_DATE=f"@{EPOCH} +0000")
    if not (folder / ".git").exists():
        subprocess.run([*git, "init", "-q"], check=True)
    for args in (["add", "-A"], ["commit", "-q", "--allow-empty", "-m", message]):
        subprocess.run([*git, *args], check=True, env=env)
    return subprocess.run([*git, "rev-parse", "HEAD"], check=True, capture_output=True, text=True).stdout.strip()


# The version that the docs' commands name as their example; the tests run
# those commands with the build's version in its place.
DOCS_VERSION = "1.0.0.0"


def sh_blocks(page, heading):
    """The sh blocks of a section of a page, in order, joined, with the build's
    version for the docs' example: what the page tells a reader to run there."""
    text = page.read_text()
    start = text.index(heading + "\n")
    end = text.find("\n## ", start + len(heading))
    blocks = re.findall(r"^```sh\n(.*?)^```$", text[start:end if end >= 0 else None], re.S | re.M)
    assert blocks, f"no sh block in {page}'s section {heading!r}"
    return "".join(blocks).replace(DOCS_VERSION, VERSION)


def next_version(source):
    """Gives the source's project() the version after VERSION, its one
    place, and returns that version."""
    *head, last = VERSION.split(".")
    version = ".".join([*head, str(int(last) + 1)])
    lists = source / "CMakeLists.txt"
    text, count = re.subn(rf"^(project\(main-setup VERSION ){re.escape(VERSION)}( )", rf"\g<1>{version}\2",
                          lists.read_text(), flags=re.M)
    assert count == 1, "no project() line with the version in CMakeLists.txt"
    lists.write_text(text)
    return version


def version_information(pe):
    """A program's version information, read by pefile: its fixed part's file
    and product versions, dotted, and its strings."""
    fixed = pe.VS_FIXEDFILEINFO[0]
    dotted = [".".join(str(word >> shift & 0xFFFF) for word in (high, low) for shift in (16, 0))
              for high, low in ((fixed.FileVersionMS, fixed.FileVersionLS),
                                (fixed.ProductVersionMS, fixed.ProductVersionLS))]
    strings = {key.decode(): value.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for key, value in table.entries.items()}
    return dotted, strings
