"""scripts/verify-release, step by step, each step's tests in a module of its
own, on the releases that verifying.py makes once for all of them:

    check_verify.py SOURCE WINE_PREFIX STAGE3 LAUNCHER [TEST...]
"""

import sys
import unittest

MODULES = ["verify_file", "verify_list", "verify_signatures", "verify_build", "verify_newer"]

if __name__ == "__main__":
    names = sys.argv[5:] or MODULES
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    sys.exit(not unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful())
