#!/usr/bin/env python3
"""pack_bundles.py DIR BUNDLE...: one archive of each bundle directory in
DIR, for the hosts of a batch whose live bundle differs; prints a JSON
object that names each bundle's archive. Links in a bundle are followed,
as its checksums read them: the archive holds directories and regular
files only."""
import json
import os
import sys
import tarfile


def main():
    out_dir, bundles = sys.argv[1], sys.argv[2:]
    archives = {}
    for n, bundle in enumerate(bundles):
        archives[bundle] = os.path.join(out_dir, "%d.tar" % n)
        with tarfile.open(archives[bundle], "w", dereference=True) as tar:
            tar.add(bundle, arcname=".")
    json.dump(archives, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
