#!/usr/bin/env python3
"""Zips the client pack deterministically: the hand-written files of the pack's source tree
and the generated fonts, images and cursors, in byte order of their names, each deflated at
level 9 with a fixed time stamp (1980-01-01 00:00), Unix mode 0644 and no extra fields. The
same inputs and the same Python give the same bytes.

usage: make_pack.py SOURCE_DIR ASSETS_DIR OUTPUT.zip
  SOURCE_DIR: game-updater/pack (its init.lua, bootstrap, modules, data and layouts go in)
  ASSETS_DIR: output of make_fonts.py (as fonts/) and make_images.py (images/, cursors/), put
              below data/ in the archive
"""

import os
import sys
import zipfile

TOP_LEVEL = ("init.lua", "bootstrap", "modules", "data", "layouts")
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def collect(root, prefix, into):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            arc = prefix + rel
            if arc in into:
                sys.exit("make_pack: %s comes from two places" % arc)
            into[arc] = path


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, assets, output = sys.argv[1:]
    files = {}
    for top in TOP_LEVEL:
        path = os.path.join(source, top)
        if os.path.isdir(path):
            collect(path, top + "/", files)
        elif os.path.isfile(path):
            files[top] = path
        else:
            sys.exit("make_pack: %s is missing" % path)
    collect(assets, "data/", files)

    tmp = output + ".tmp"
    with zipfile.ZipFile(tmp, "w") as zf:
        for name in sorted(files, key=lambda n: n.encode("utf-8")):
            with open(files[name], "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
