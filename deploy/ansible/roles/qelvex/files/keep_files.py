"""Keeps files on the controller in one call: python3 keep_files.py DIR
reads a JSON object {name: text or null} on standard input and, for each
name, replaces DIR/name whole with the text (mode 0644), or removes it
where the text is null. DIR is made when missing. A name is a plain file
name: no "/" and no leading ".". Used by the qelvex role for the discovery
reports and the fleet summary, so that the controller's copies of a whole
batch cost one task, not one or two per host."""

import json
import os
import sys
import tempfile


def keep(folder, files):
    os.makedirs(folder, mode=0o755, exist_ok=True)
    for name, text in sorted(files.items()):
        if not name or "/" in name or name.startswith("."):
            raise SystemExit("keep_files: not a plain file name: %r" % name)
        path = os.path.join(folder, name)
        if text is None:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            continue
        fd, temp = tempfile.mkstemp(dir=folder, prefix="." + name + ".")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(temp, 0o644)
            os.replace(temp, path)
        except BaseException:
            os.unlink(temp)
            raise


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: python3 keep_files.py DIR <{name: text or null}")
    keep(sys.argv[1], json.load(sys.stdin))
