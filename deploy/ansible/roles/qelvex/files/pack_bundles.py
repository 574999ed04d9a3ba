#!/usr/bin/env python3
"""pack_bundles.py DIR BUNDLE...: one archive of each bundle directory, as
DIR/<sha1 of the bundle's path>.tar, for the hosts of a batch whose live
bundle differs. Links in a bundle are followed, as its checksums read
them: the archive holds directories and regular files only."""
import hashlib
import os
import sys
import tarfile


def main():
    out_dir, bundles = sys.argv[1], sys.argv[2:]
    for bundle in bundles:
        name = hashlib.sha1(bundle.encode()).hexdigest() + ".tar"
        with tarfile.open(os.path.join(out_dir, name), "w", dereference=True) as tar:
            tar.add(bundle, arcname=".")
    return 0


if __name__ == "__main__":
    sys.exit(main())
