#!/usr/bin/env python3
"""Builds a signed update package from a build, and writes its feed entry.

Every file goes under lib/app/ (the program as lib/app/Quillmere, the updater as lib/app/Update). Each ELF
image gets a detached CMS signature beside it (NAME.p7s) made with the maker's key, unless it already has one
(a library vendor's). With --revocation-list, the root's CRL travels as revocation.crl (PEM: the CRL, then the
root's certificate), which the program keeps as the list in force; the root's own signature covers it, and it
stays out of the lists of files, which earlier updaters would otherwise refuse. Then files-with-sizes.sha256 lists
the SHA-256 and the size of every file under lib/app/ and is signed likewise; files.sha256, the same list without
sizes, is signed beside it for the updaters installed before sizes were listed, which read only that one.

  make-update-package.py --cert maker.pem --key maker.key --root root.pem \\
      --add build/bin/Quillmere --add build/bin/QuillmereHelper [--updater PATH] [--revocation-list root.crl] \\
      --out Quillmere-0.1.0-full.zip [--feed releases.linux-release.json] [--version 0.1.0]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

APP_FOLDER = "lib/app/"
PROGRAM_NAME = "Quillmere"
UPDATER_NAME = "Update"
FILE_LIST = "files-with-sizes.sha256"
# Read by updaters installed before sizes were listed; later ones ignore it.
UNSIZED_FILE_LIST = "files.sha256"
REVOCATION_LIST = "revocation.crl"
SIGNATURE_SUFFIX = ".p7s"


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def sign(path, cert, key, root):
    subprocess.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", path, "-signer", cert,
                    "-inkey", key, "-certfile", root, "-outform", "DER", "-out", path + SIGNATURE_SUFFIX],
                   check=True)


def product_version(program):
    """The description of the program's version note (owner Quillmere, type 1), as readelf shows it; the program's
    role note (type 2) shares the owner and may come first."""
    notes = subprocess.run(["readelf", "--notes", "--wide", program], check=True, capture_output=True,
                           text=True).stdout
    match = re.search(r"^\s*Quillmere\s+0x[0-9a-f]+\s+NT_VERSION\b[^\n]*\n?\s*description data: ([0-9a-f ]+)",
                      notes, re.M)
    if not match:
        sys.exit(f"{program} has no product version note")
    return bytes.fromhex(match.group(1)).split(b"\0")[0].decode("ascii").strip()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def stage(args, folder):
    """Copies the files into folder/lib/app/, signs the images and writes the signed file list."""
    app = os.path.join(folder, APP_FOLDER)
    sources = [(source, os.path.basename(source)) for source in args.add]
    if args.updater:
        sources.append((args.updater, UPDATER_NAME))
    for source, name in sources:
        target = os.path.join(app, name)
        shutil.copyfile(source, target)
        shutil.copymode(source, target)
        if os.path.exists(source + SIGNATURE_SUFFIX):
            shutil.copyfile(source + SIGNATURE_SUFFIX, target + SIGNATURE_SUFFIX)
        elif is_elf(target):
            sign(target, args.cert, args.key, args.root)
    if args.revocation_list:
        write_revocation_list(args.revocation_list, args.root, os.path.join(folder, REVOCATION_LIST))
    names = sorted(os.listdir(app))
    digests = {name: sha256_of(os.path.join(app, name)) for name in names}
    with open(os.path.join(folder, FILE_LIST), "w", encoding="ascii") as listing:
        for name in names:
            listing.write(f"{digests[name]}  {os.path.getsize(os.path.join(app, name))}  {APP_FOLDER}{name}\n")
    with open(os.path.join(folder, UNSIZED_FILE_LIST), "w", encoding="ascii") as listing:
        for name in names:
            listing.write(f"{digests[name]}  {APP_FOLDER}{name}\n")
    for listing in (FILE_LIST, UNSIZED_FILE_LIST):
        sign(os.path.join(folder, listing), args.cert, args.key, args.root)


def write_revocation_list(crl, root, target):
    """The CRL (PEM or DER) as PEM, followed by the root's certificate, which the program checks it with."""
    text = subprocess.run(["openssl", "crl", "-in", crl, "-inform", "PEM" if is_pem(crl) else "DER"],
                          check=True, capture_output=True, text=True).stdout
    with open(root, encoding="ascii") as f:
        text += f.read()
    with open(target, "w", encoding="ascii") as f:
        f.write(text)


def is_pem(path):
    with open(path, "rb") as f:
        return f.read(5) == b"-----"


def write_package(folder, out):
    names = [FILE_LIST, FILE_LIST + SIGNATURE_SUFFIX, UNSIZED_FILE_LIST, UNSIZED_FILE_LIST + SIGNATURE_SUFFIX]
    if os.path.exists(os.path.join(folder, REVOCATION_LIST)):
        names.append(REVOCATION_LIST)
    names += [APP_FOLDER + name for name in sorted(os.listdir(os.path.join(folder, APP_FOLDER)))]
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as package:
        for name in names:
            package.write(os.path.join(folder, name), name)


def write_feed(feed, package, version):
    entries = {"Assets": []}
    if os.path.exists(feed):
        with open(feed, encoding="utf-8") as f:
            entries = json.load(f)
    name = os.path.basename(package)
    entries["Assets"] = [asset for asset in entries["Assets"] if asset.get("FileName") != name]
    entries["Assets"].append({"PackageId": PROGRAM_NAME, "Version": version, "Type": "Full", "FileName": name,
                              "SHA256": sha256_of(package), "Size": os.path.getsize(package)})
    with open(feed, "w", encoding="utf-8") as f:
        json.dump(entries, f, indent=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="the maker's signing certificate (PEM)")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--root", required=True, help="the root certificate the signatures carry (PEM)")
    parser.add_argument("--add", action="append", default=[], help="a file to install under lib/app/")
    parser.add_argument("--updater", help="the updater program")
    parser.add_argument("--revocation-list", help="a newer CRL of the root (PEM or DER) for the package to ship")
    parser.add_argument("--out", required=True, help="the package to write")
    parser.add_argument("--feed", help="the feed file to add the package's entry to")
    parser.add_argument("--version", help="the version the feed lists (default: the program's own)")
    args = parser.parse_args()
    programs = [source for source in args.add if os.path.basename(source) == PROGRAM_NAME]
    if not programs:
        sys.exit(f"a package needs its {PROGRAM_NAME}")
    version = args.version or product_version(programs[0])
    with tempfile.TemporaryDirectory(prefix="quillmere-package-") as folder:
        os.makedirs(os.path.join(folder, APP_FOLDER))
        stage(args, folder)
        write_package(folder, args.out)
    if args.feed:
        write_feed(args.feed, args.out, version)
    print(f"{args.out}: version {version}")


if __name__ == "__main__":
    main()
