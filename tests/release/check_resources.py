"""Checks the built main-setup.exe: the kind of program it is, what it
imports, and its icon, manifest and version information."""

import os
import pathlib
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

from releasing import VERSION, version_information

EXE = os.environ["LAUNCHER_EXE"]
ICON = pathlib.Path(__file__).resolve().parents[2] / "res" / "main-setup.ico"
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24

WINDOWS_7 = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
WINDOWS_8 = "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"
WINDOWS_8_1 = "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


def resources(pe):
    """Maps each resource type to a list of (id, bytes), in the file's order."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.setdefault(kind.id, []).append((name.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


PE = pefile.PE(EXE)
RESOURCES = resources(PE)


class Shape(unittest.TestCase):
    def test_is_a_64_bit_console_program(self):
        self.assertEqual(PE.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(PE.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
        self.assertEqual(PE.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])

    def test_imports_only_system_dlls(self):
        dlls = sorted(entry.dll.decode() for entry in PE.DIRECTORY_ENTRY_IMPORT)
        self.assertEqual(dlls, ["KERNEL32.dll", "USER32.dll", "msvcrt.dll"])

    def test_fits_in_24_kib(self):
        self.assertLessEqual(os.path.getsize(EXE), 24 * 1024)


class Icon(unittest.TestCase):
    def test_first_icon_group_is_the_projects_icon(self):
        """The first group holds, in order, each image of res/main-setup.ico."""
        ico = ICON.read_bytes()
        _, group = RESOURCES[RT_GROUP_ICON][0]
        images = dict(RESOURCES[RT_ICON])
        count = struct.unpack_from("<H", group, 4)[0]
        self.assertEqual(count, struct.unpack_from("<H", ico, 4)[0])
        for k in range(count):
            # The group's entry is the file's, with the image's resource id in
            # place of its offset in the file.
            in_group = group[6 + 14 * k : 6 + 14 * k + 14]
            in_file = ico[6 + 16 * k : 6 + 16 * k + 16]
            self.assertEqual(in_group[:12], in_file[:12])
            size, offset = struct.unpack_from("<II", in_file, 8)
            self.assertEqual(images[struct.unpack_from("<H", in_group, 12)[0]], ico[offset : offset + size])

    def test_holds_16_to_256_pixels_the_largest_as_png(self):
        ico = ICON.read_bytes()
        entries = [struct.unpack_from("<B7xII", ico, 6 + 16 * k) for k in range(struct.unpack_from("<H", ico, 4)[0])]
        self.assertEqual([width or 256 for width, _, _ in entries], [16, 24, 32, 48, 256])
        png = [ico[offset : offset + 8] == b"\x89PNG\r\n\x1a\n" for _, _, offset in entries]
        self.assertEqual(png, [False, False, False, False, True])


class Manifest(unittest.TestCase):
    def setUp(self):
        self.manifest = dict(RESOURCES[RT_MANIFEST]).get(1)
        self.assertIsNotNone(self.manifest, "no process manifest (RT_MANIFEST, id 1)")
        self.root = ElementTree.fromstring(self.manifest)

    def elements(self, name):
        return [e for e in self.root.iter() if e.tag.split("}")[-1] == name]

    def test_is_well_formed_xml(self):
        check = subprocess.run(["xmllint", "--noout", "-"], input=self.manifest, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stderr.decode())

    # Windows reads these two, like the DPI and Common-Controls entries, only
    # at their place in their own namespaces, and ignores them silently
    # anywhere else: so each is looked for by its full path.

    def test_runs_as_the_invoker(self):
        path = f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel"
        self.assertEqual([e.get("level") for e in self.root.iterfind(path)], ["asInvoker"])

    def test_supports_windows_7_to_11(self):
        path = f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/{COMPATIBILITY}supportedOS"
        self.assertEqual([e.get("Id") for e in self.root.iterfind(path)],
                         [WINDOWS_7, WINDOWS_8, WINDOWS_8_1, WINDOWS_10_AND_11])

    def test_depends_on_common_controls_6(self):
        identities = [e.attrib for e in self.root.iterfind(f"*/*/{ASM_V1}assemblyIdentity")]
        self.assertEqual(identities, [{
            "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
            "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*",
        }])

    def test_is_dpi_aware_per_monitor(self):
        settings = f"{ASM_V3}application/{ASM_V3}windowsSettings/"
        self.assertEqual([e.text for e in self.root.iterfind(settings + SETTINGS_2005 + "dpiAware")],
                         ["true/pm"])
        self.assertEqual([e.text for e in self.root.iterfind(settings + SETTINGS_2016 + "dpiAwareness")],
                         ["PerMonitorV2, PerMonitor"])

    def test_leaves_the_code_page_to_the_system(self):
        self.assertEqual(self.elements("activeCodePage"), [])


class VersionInformation(unittest.TestCase):
    def setUp(self):
        self.assertTrue(hasattr(PE, "VS_VERSIONINFO"), "no version information")
        self.tables = [table for info in PE.FileInfo[0] if info.Key == b"StringFileInfo" for table in info.StringTable]
        self.strings = version_information(PE)[1]

    def test_fixed_part_says_the_version(self):
        self.assertEqual(PE.VS_VERSIONINFO[0].Key, b"VS_VERSION_INFO")
        self.assertEqual(PE.VS_FIXEDFILEINFO[0].Signature, 0xFEEF04BD)
        self.assertEqual(version_information(PE)[0], [VERSION, VERSION])

    def test_strings(self):
        self.assertEqual(self.strings["CompanyName"], "Olvantis")
        self.assertEqual(self.strings["ProductName"], "Quennix")
        self.assertEqual(self.strings["FileVersion"], VERSION)
        self.assertEqual(self.strings["ProductVersion"], VERSION)
        self.assertEqual(self.strings["OriginalFilename"], "main-setup.exe")
        self.assertEqual(self.strings["FileDescription"], "Quennix 安装程序")

    def test_translation_names_the_string_table(self):
        """Windows finds the strings through VarFileInfo\\Translation, which
        has to name the language and code page of the one string table, and
        only those."""
        tables = [table.LangID.decode() for table in self.tables]
        self.assertEqual(tables, ["080404B0"])  # Simplified Chinese (PRC), Unicode
        [translation] = [var for info in PE.FileInfo[0] if info.Key == b"VarFileInfo" for var in info.Var]
        # pefile keeps only the last (language, code page) pair; each takes 4 bytes.
        self.assertEqual(translation.ValueLength, 4, "more than one translation")
        language, code_page = (int(word, 16) for word in translation.entry[b"Translation"].split())
        self.assertEqual(f"{language:04X}{code_page:04X}", tables[0], "Translation names another table")


if __name__ == "__main__":
    sys.exit(unittest.main())
