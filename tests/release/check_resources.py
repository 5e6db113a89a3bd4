"""Checks the manifest and the version information embedded in main-setup.exe."""

import os
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

from pe_resources import resources, version_node

RT_VERSION, RT_MANIFEST = 16, 24
EXE = os.environ["LAUNCHER_EXE"]

WINDOWS_7 = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
WINDOWS_8 = "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"
WINDOWS_8_1 = "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


class Manifest(unittest.TestCase):
    def setUp(self):
        self.manifest = resources(EXE).get((RT_MANIFEST, 1))
        self.assertIsNotNone(self.manifest, "no process manifest (RT_MANIFEST, id 1)")

    def elements(self, name):
        return [e for e in ElementTree.fromstring(self.manifest).iter() if e.tag.split("}")[-1] == name]

    def test_is_well_formed_xml(self):
        check = subprocess.run(["xmllint", "--noout", "-"], input=self.manifest, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stderr.decode())

    def test_runs_as_the_invoker(self):
        levels = [e.get("level") for e in self.elements("requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])

    def test_supports_windows_7_to_11(self):
        ids = [e.get("Id") for e in self.elements("supportedOS")]
        self.assertEqual(ids, [WINDOWS_7, WINDOWS_8, WINDOWS_8_1, WINDOWS_10_AND_11])

    def test_depends_on_common_controls_6(self):
        found = [(e.get("name"), e.get("version")) for e in self.elements("assemblyIdentity")]
        self.assertIn(("Microsoft.Windows.Common-Controls", "6.0.0.0"), found)

    def test_leaves_the_code_page_to_the_system(self):
        self.assertEqual(self.elements("activeCodePage"), [])


class VersionInformation(unittest.TestCase):
    def setUp(self):
        blob = resources(EXE).get((RT_VERSION, 1))
        self.assertIsNotNone(blob, "no version information (RT_VERSION, id 1)")
        self.key, self.fixed, children = version_node(blob)
        tables = dict((key, nodes) for key, _, nodes in children)["StringFileInfo"]
        self.strings = {
            key: value.decode("utf-16-le").rstrip("\0") for table in tables for key, value, _ in table[2]
        }

    def test_fixed_part_says_1_0_0_0(self):
        self.assertEqual(self.key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", self.fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (0x10000, 0, 0x10000, 0))

    def test_strings(self):
        self.assertEqual(self.strings["CompanyName"], "Olvantis")
        self.assertEqual(self.strings["ProductName"], "Quennix")
        self.assertEqual(self.strings["FileVersion"], "1.0.0.0")
        self.assertEqual(self.strings["ProductVersion"], "1.0.0.0")
        self.assertEqual(self.strings["OriginalFilename"], "main-setup.exe")
        self.assertEqual(self.strings["FileDescription"], "Quennix 安装程序")


if __name__ == "__main__":
    sys.exit(unittest.main())
